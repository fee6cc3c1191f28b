#!/usr/bin/env bash
# npm fetches runtimes and models; machines of this kind ship Node.js with npm.
set -euo pipefail
if command -v npm >/dev/null; then
	echo "setup: npm $(npm --version) is installed"
	exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
size=$(LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 install --no-install-recommends --assume-no nodejs npm \
	2>/dev/null | sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/\1/p' || true)
echo "setup: installing nodejs and npm, Debian packages (${size:-size unknown} to download)"
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nodejs npm >/dev/null
