#!/usr/bin/env bash
# npm fetches runtimes and models; machines of this kind ship Node.js with npm.
set -euo pipefail
command -v npm >/dev/null && exit 0
echo "setup: installing nodejs and npm"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nodejs npm
