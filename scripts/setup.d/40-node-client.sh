#!/usr/bin/env bash
# Installs the Node client's packages into clients/node/node_modules at the
# versions that clients/node/package-lock.json pins (the TypeScript compiler,
# Node's type declarations, koffi and sharp with their shipped binaries), from
# the npm registry through an npm cache beside the other fetched packages.
# Install scripts are not run: both native packages ship ready binaries.
# Idempotent: nothing is fetched while the installed tree matches the lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
client=$top/clients/node
cache=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}
stamp=$client/node_modules/.glimsel-package-lock.json

if [ -f "$stamp" ] && cmp -s "$stamp" "$client/package-lock.json"; then
	echo "setup: the Node client's packages are already in clients/node/node_modules"
	exit 0
fi
echo "setup: installing the Node client's packages from npm (typescript, @types/node, koffi, sharp; about 130 MB unpacked) into clients/node/node_modules"
mkdir -p "$cache/client"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$client" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --logs-max=0 --cache "$cache/client") >"$log" 2>&1; then
	{
		echo "setup: npm could not install the Node client's packages from the registry" \
			"$(npm config get registry --logs-max=0) into $client/node_modules; npm said:"
		sed 's/^/  /' "$log"
	} >&2
	exit 1
fi
cp "$client/package-lock.json" "$stamp"
echo "setup: the Node client's packages are in clients/node/node_modules"
