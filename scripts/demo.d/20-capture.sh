#!/usr/bin/env bash
# glimsel-capture on headless desktops: a screenshot through the real desktop
# portal (sway headless, PipeWire, xdg-desktop-portal), then the click watcher
# reporting xdotool clicks on Xvfb. The screenshot stays in GLIMSEL_DEMO_OUT.
set -euo pipefail
top=${GLIMSEL_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
export GLIMSEL_BUILD=$build
capture=$build/capture/glimsel-capture
desktop=$top/tests/harness/run.py
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/20-capture}
mkdir -p "$out"
rm -f "$out/shot.png"

echo "-- screenshot: an 800x600 headless desktop filled with #3366cc"
echo "   (a private desktop: sway without a screen, PipeWire and the desktop portal on their own"
echo "   session bus; with --interactive 0 the portal takes the picture without asking anyone)"
echo "\$ glimsel-capture screenshot --output $out/shot.png --interactive 0"
/usr/bin/python3 "$desktop" portal --size 800x600 --background '#3366cc' -- \
	"$capture" screenshot --output "$out/shot.png" --interactive 0
/usr/bin/python3 - "$top/tests/harness" "$out/shot.png" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import png
pic = png.read_png(sys.argv[2])
colours = {"#%02x%02x%02x" % c for c in (pic.pixel(x, y) for y in range(0, pic.height, 10) for x in range(0, pic.width, 10))}
print(f"   the file is a {pic.width}x{pic.height} PNG picture, colours seen: {', '.join(sorted(colours))}")
PY

echo "-- clicks: glimsel-capture clicks on a 1024x768 Xvfb, clicks made with xdotool"
/usr/bin/python3 "$desktop" xvfb --size 1024x768 -- bash -c '
	set -u
	coproc W { exec "$0" clicks; }
	out=${W[0]} in=${W[1]} pid=$W_PID
	said() { local l; if read -r -t 5 l <&"$out"; then echo "   glimsel-capture: $l"; else echo "   (no line within 5 s)"; fi; }
	said
	for step in "100 200 1" "300 400 3" "300 400 4" "640 480 1" "1023 767 1"; do
		set -- $step
		echo "   xdotool: button $3 at $1,$2"
		xdotool mousemove "$1" "$2" click "$3"
		[ "$3" = 1 ] && said
	done
	echo "   (buttons 3 and 4, a right click and a wheel step, printed nothing)"
	echo "   host writes: quit"
	echo quit >&"$in"
	wait "$pid"; echo "   glimsel-capture exited with status $?"
' "$capture"
