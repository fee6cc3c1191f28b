#!/usr/bin/env bash
# The glimsel command line of clients/node/, run as a person would: on a
# headless desktop with the portal, a window of notes (desktop_window.py), its
# screenshot and a 3 s recording of it, then the text read from that
# screenshot; the cut-out of a picture, a web page on Xvfb, and an archive
# packed and read back. Commands and what they printed go to commands.txt in
# GLIMSEL_DEMO_OUT, beside their files. Without the command line the step says
# so in one line (and in skipped.txt) and ends successfully.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export GLIMSEL_BUILD=${GLIMSEL_BUILD:-$top/build}
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/60-cli}
cli=$top/clients/node/dist/cli.js
harness=$top/tests/harness/run.py
mkdir -p "$out"
rm -rf "${out:?}"/*
cd "$out"

# skip WHY: the one line of a step that cannot run here.
skip() {
	echo "skipped: $1" | tee "$out/skipped.txt"
	exit 0
}
[ -e "$top/clients/node/src/cli.ts" ] || skip "clients/node/ has no glimsel command line on this branch yet"
# The build leaves the client out when the set-up has not installed its
# packages (clients/node/node_modules); a failed compile stops the build.
[ -f "$cli" ] || skip "the glimsel command line is not built: clients/node/node_modules is missing (scripts/setup.sh installs it)"

log=$out/commands.txt
failed=0
# run WORDS...: shows and logs "$ glimsel WORDS" with what it printed and its status.
run() {
	printf '$ glimsel %s\n' "$*" | tee -a "$log"
	# sed -u: each progress line shows as the command prints it
	node "$cli" "$@" 2>&1 | sed -u 's/^/  /' | tee -a "$log"
	local status=${PIPESTATUS[0]}
	[ "$status" -eq 0 ] || { echo "  (exit status $status)" | tee -a "$log"; failed=1; }
	return 0
}
export -f run
export cli log

echo "-- on an 800x600 headless desktop with the portal, a window of notes whose clock line moves (it turns red while recording)"
/usr/bin/python3 "$harness" portal --size 800x600 --background '#2b5797' -- bash -c '
	cd "$0"
	failed=0
	state=$PWD/window-state
	/usr/bin/python3 "$1" "$PWD/window-shown" "$state" 2>window.log &
	window=$!
	for i in $(seq 100); do [ -e window-shown ] && break; sleep 0.1; done
	[ -e window-shown ] || { echo "  the window of notes did not show; its output:"; tail -3 window.log; }
	run screenshot screenshot.png
	echo "recording" >"$state"
	run record record.mp4 --seconds 3
	rm -f "$state" window-shown
	kill "$window" 2>/dev/null; wait "$window" 2>/dev/null
	exit $failed
' "$out" "$here/desktop_window.py" || failed=1
if [ -s "$out/record.mp4" ]; then
	frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height \
		-of csv=p=0 "$out/record.mp4")
	echo "  ffprobe: width,height,frames = $frames" | tee -a "$log"
	ffmpeg -hide_banner -loglevel error -y -i "$out/record.mp4" -vf "select=eq(n\,$((${frames##*,} / 2)))" \
		-frames:v 1 "$out/record-still.png" || failed=1
fi

echo "-- the text of the screenshot"
run ocr screenshot.png
# A script asks for JSON: each line with its box, drawn over the screenshot.
run ocr screenshot.png --json
/usr/bin/python3 - "$log" "$out/ocr-words.txt" <<'PY'
import json, sys
last = [l for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if l.startswith("  {")][-1]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    for line in json.loads(last).get("lines", []):
        b = line["box"]
        f.write(f"{b['x']},{b['y']},{b['width']}x{b['height']}\t{line['text']}\n")
PY
[ -s "$out/ocr-words.txt" ] && /usr/bin/python3 "$here/models_host.py" boxes "$out/screenshot.png" "$out/ocr-words.txt" "$out/ocr-boxes.png"

echo "-- a picture with a red ball, cut out"
/usr/bin/python3 "$here/models_host.py" picture "$out/picture.png"
run cutout picture.png cutout.png
if [ -f "$out/cutout.png" ]; then
	/usr/bin/python3 "$here/models_host.py" checker "$out/cutout.png" "$out/cutout-checker.png"
	/usr/bin/python3 - "$out/cutout.png" <<'PY' | tee -a "$log"
import sys
from PIL import Image
img = Image.open(sys.argv[1])
if "A" not in img.getbands():
    print(f"  cutout.png is {img.mode} without transparency: NOT a cut-out")
else:
    a = img.getchannel("A")
    print(f"  cutout.png alpha: {a.getpixel((5, 5))} in a background corner, {a.getpixel((760, 330))} in the ball")
PY
fi

echo "-- a page served on loopback, on a 1024x768 Xvfb"
mkdir -p "$out/site"
cat >"$out/site/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Glimsel</title></head>
<body style="margin:0;font:40px sans-serif;background:#f4f1ea">
<div style="background:#2b5797;color:white;padding:40px">glimsel web, from the command line</div>
<div style="display:flex;gap:20px;padding:40px"><div style="flex:1;height:160px;background:#e81123"></div>
<div style="flex:1;height:160px;background:#00a300"></div><div style="flex:1;height:160px;background:#ffc40d"></div></div>
</body></html>
HTML
HOME=$out/tmp-home XDG_CACHE_HOME=$out/tmp-home/cache /usr/bin/python3 "$harness" xvfb --size 1024x768 -- bash -c '
	cd "$0"
	failed=0
	exec 3< <(exec /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory site 0 2>/dev/null)
	server=$!
	read -r -t 20 first <&3
	port=$(sed -E "s/.* port ([0-9]+) .*/\1/" <<<"$first")
	run web "http://127.0.0.1:$port/" web.png --width 1024 --height 600
	kill "$server"
	exit $failed
' "$out" || failed=1
rm -rf "$out/tmp-home"

echo "-- an archive of a small folder, one file kept outside it, and one read back"
mkdir -p "$out/app/lib"
printf 'console.log("hello from the archive")\n' >"$out/app/main.js"
printf '{"name":"demo"}\n' >"$out/app/package.json"
printf 'binary addon' >"$out/app/lib/addon.node"
(cd "$out" && run pack app app.asar --unpack '*.node' && run extract app.asar main.js
	exit $failed) || failed=1

if [ $failed -ne 0 ]; then
	echo "a glimsel command failed; see above" >&2
	exit 1
fi
echo "files in $out: screenshot.png, record.mp4, record-still.png, ocr-boxes.png, cutout.png, cutout-checker.png, web.png, app.asar"
