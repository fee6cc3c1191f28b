# Sourced by the set-up steps that fetch from npm (not a step itself).

# npm_pack PACKAGE DIR FOR: fetches PACKAGE's tarball into DIR with npm pack.
# npm works through a throwaway cache in DIR, removed afterwards, so the
# tarball is not kept a second time in npm's own cache. When the fetch fails,
# prints npm's own error, which package it was, the registry asked and where
# the package was going (FOR), and returns 1.
npm_pack() {
	local pkg=$1 dir=$2 for=$3 log rc=0
	log=$(mktemp)
	(cd "$dir" && npm pack --ignore-scripts --loglevel=error --logs-max=0 --cache "$dir/.npm-cache" "$pkg") >"$log" 2>&1 || rc=$?
	if [ $rc -ne 0 ]; then
		{
			echo "setup: could not fetch $pkg from the npm registry $(npm config get registry --logs-max=0 --cache "$dir/.npm-cache")" \
				"for $for; npm exited with status $rc and said:"
			sed 's/^/  /' "$log"
		} >&2
	fi
	rm -rf "$dir/.npm-cache" "$log"
	return $rc
}
