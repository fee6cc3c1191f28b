#!/usr/bin/env bash
# Installs everything the build, tests, benchmarks and demonstration need on a
# fresh Debian 12. Safe to run again: only missing packages are installed.
# Each phase prints one line saying what it fetches or installs and about how
# much. --list prints the Debian packages the lists name, once each, and exits.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The packages of every list, in order, each once.
wanted=()
declare -A seen=()
for list in "$here"/packages/*.txt; do
	while read -r pkg _; do
		case "$pkg" in '' | '#'*) continue ;; esac
		[ -n "${seen[$pkg]:-}" ] && continue
		seen[$pkg]=1
		wanted+=("$pkg")
	done <"$list"
done

if [ "${1:-}" = "--list" ]; then
	printf '%s\n' "${wanted[@]}"
	exit 0
fi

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
	export DEBIAN_FRONTEND=noninteractive
	wait_for_dpkg
	apt-get -o DPkg::Lock::Timeout=600 update -qq
	# apt's own estimate of the download, from a dry run.
	size=$(LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 install --no-install-recommends --assume-no \
		"${missing[@]}" 2>/dev/null | sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/\1/p' || true)
	echo "setup: installing ${#missing[@]} Debian packages and what they need" \
		"(${size:-size unknown} to download): ${missing[*]}"
	wait_for_dpkg
	apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
	echo "setup: all ${#wanted[@]} Debian packages of scripts/packages/ are installed"
fi

# Further steps (fetched runtimes, models) live in setup.d/.
for step in "$here"/setup.d/*.sh; do
	[ -e "$step" ] || continue
	bash "$step"
done
echo "setup: done"
