#!/usr/bin/env bash
# glimsel-web on Xvfb: a test site served on loopback by the demonstration is
# opened, loaded, its title read with eval, one frame saved as PNG and one
# preview as JPEG (the host's side is web_host.py beside this script), in
# GLIMSEL_DEMO_OUT with the site.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=${GLIMSEL_SOURCE:-$(cd "$here/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/50-web}
mkdir -p "$out"
rm -f "$out/frame.png" "$out/preview.jpg"
# WebKit keeps caches under the home folder: give it a scratch one there.
home=$out/webkit-home
rm -rf "$home"
mkdir -p "$home"
trap 'rm -rf "$home"' EXIT
echo "-- website capture: glimsel-web on a 1024x768 Xvfb"
HOME=$home XDG_CACHE_HOME=$home/cache /usr/bin/python3 "$top/tests/harness/run.py" xvfb --size 1024x768 -- \
	/usr/bin/python3 "$here/web_host.py" "$build/web/glimsel-web" "$out"
