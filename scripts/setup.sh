#!/usr/bin/env bash
# Installs everything the build, tests, benchmarks and demonstration need on a
# fresh Debian 12. Safe to run again: only missing packages are installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

wanted=()
for list in "$here"/packages/*.txt; do
	while read -r pkg _; do
		case "$pkg" in ''|'#'*) continue ;; esac
		wanted+=("$pkg")
	done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
	status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
	[ "$status" = "install ok installed" ] || missing+=("$pkg")
done

wait_for_dpkg() {
	command -v fuser >/dev/null || return 0
	local n=0
	while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; do
		[ $n -eq 0 ] && echo "setup: waiting for the package manager lock"
		n=$((n + 1))
		[ $n -gt 600 ] && { echo "setup: the package manager lock is still held after 10 minutes" >&2; exit 1; }
		sleep 1
	done
}

if [ ${#missing[@]} -gt 0 ]; then
	echo "setup: installing ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	wait_for_dpkg
	apt-get -o DPkg::Lock::Timeout=600 update -qq
	wait_for_dpkg
	apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Further steps (fetched runtimes, models) live in setup.d/.
for step in "$here"/setup.d/*.sh; do
	[ -e "$step" ] || continue
	bash "$step"
done
echo "setup: done"
