#!/usr/bin/env bash
# Sets up the machine, builds, and walks through the whole system, printing
# what happens. Each step lives in demo.d/ and writes into its own folder of
# one output folder (GLIMSEL_DEMO_OUT, by default demo-output/ at the top of
# the tree); the last step makes a page of pictures there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build
root=${GLIMSEL_DEMO_OUT:-$top/demo-output}
mkdir -p "$root"
root=$(cd "$root" && pwd)
# Each run starts from empty step folders; nothing else in the folder is touched.
for step in scripts/demo.d/*.sh; do rm -rf "${root:?}/$(basename "$step" .sh)"; done
rm -rf "$root/tmp" "$root/page.html" "$root/page.png"
# Scratch files of the steps and of the desktops they start go to a folder
# of the system's own: the desktops' compositor runs as another user, who
# may not enter the folder of the checkout (a home folder closed to others).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/glimsel-demo.XXXXXX")
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch GLIMSEL_DEMO_ROOT=$root
export GLIMSEL_BUILD="$top/build" GLIMSEL_SOURCE="$top"
for step in scripts/demo.d/*.sh; do
	[ -e "$step" ] || continue
	name=$(basename "$step" .sh)
	echo "== $name"
	GLIMSEL_DEMO_OUT=$root/$name bash "$step"
done
echo "== done"
echo "page of pictures: $root/page.html"
echo "its screenshot:   $root/page.png"
echo "everything the demonstration wrote is in $root"
