#!/usr/bin/env bash
# glimsel-capture record on the real headless desktop: 3 s at 30 fps through
# Debian's ffmpeg into an MP4 file while the desktop changes colour each second,
# then ffprobe's view of the file and three stills taken out of it
# (still-0.png, still-1.png, still-2.png), all in GLIMSEL_DEMO_OUT.
set -euo pipefail
top=${GLIMSEL_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
export GLIMSEL_BUILD=$build
capture=$build/capture/glimsel-capture
desktop=$top/tests/harness/run.py
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/25-record}
mkdir -p "$out"
rm -f "$out"/record.mp4 "$out"/args "$out"/still-*.png

echo "-- record: 3 s at 30 fps of an 800x600 headless desktop: #cc3366, then #3366cc, then #33aa55"
/usr/bin/python3 "$desktop" portal --size 800x600 --background '#cc3366' -- bash -c '
	set -u
	capture=$0 out=$1
	echo "   \$ glimsel-capture record --fps 30 --cursor 0 --source monitor --token \"\""
	coproc R { exec "$capture" record --fps 30 --cursor 0 --source monitor --token ""; }
	from=${R[0]} to=${R[1]} pid=$R_PID
	said() { local l; if read -r -t "$1" l <&"$from"; then echo "   glimsel-capture: $l"; line=$l; else echo "   (no line within $1 s)"; line=; fi; }
	# The desktop sends frames when the screen changes: paint the same
	# colour again now and then until the first frame is there.
	( for _ in $(seq 40); do sleep 0.5; swaymsg -q output "*" bg "#cc3366" solid_color || true; done ) &
	painter=$!
	said 20
	kill "$painter" 2>/dev/null; wait "$painter" 2>/dev/null
	case $line in *\"ready\"*) ;; *) kill "$pid"; wait "$pid"; exit 1;; esac
	echo "   (\"source\":\"window\" although a monitor was shared: the wlr portal backend of this headless"
	echo "   desktop reports every source as a window (source type 2). \"token\" is a restore token: the"
	echo "   portal gives one only when the host asks it to remember the choice, which any --token does,"
	echo "   here an empty one since there is nothing to restore yet; without --token it stays \"\"."
	echo "   Passed back next time (--token TOKEN), it shares the same source without asking the user."
	echo "   \"place\" is where the source lies on the desktop, as the portal reports it.)"
	size=$(sed -E "s/.*\"width\":([0-9]+),\"height\":([0-9]+).*/\1x\2/" <<<"$line")
	format=$(sed -E "s/.*\"format\":\"([^\"]+)\".*/\1/" <<<"$line")
	# The host writes the encoder command line, one zero-ended string each.
	printf "%s\0" /usr/bin/ffmpeg -hide_banner -loglevel error -y \
		-f rawvideo -pixel_format "$format" -video_size "$size" -framerate 30 -i pipe:0 \
		-c:v libx264 -preset ultrafast -pix_fmt yuv420p "$out/record.mp4" >"$out/args"
	echo "   host writes: segment $out/args  (ffmpeg, rawvideo $format $size at 30 fps -> $out/record.mp4)"
	echo "segment $out/args" >&"$to"
	said 5
	sleep 1; swaymsg -q output "*" bg "#3366cc" solid_color || true
	sleep 1; swaymsg -q output "*" bg "#33aa55" solid_color || true
	sleep 1
	echo "   host writes: end  (after 3 s)"
	echo end >&"$to"
	said 20
	echo "   host writes: quit"
	echo quit >&"$to"
	wait "$pid"; echo "   glimsel-capture exited with status $?"
' "$capture" "$out"

echo "-- ffprobe: frames and size in $out/record.mp4"
ffprobe -v error -count_frames -select_streams v:0 \
	-show_entries stream=nb_read_frames,width,height,codec_name -of default=noprint_wrappers=1 \
	"$out/record.mp4" | sed 's/^/   /'
# One still for each colour, from the middle of the frames that show it
# (between colours the desktop shows its own grey until the new colour is up; on a
# loaded machine the colours need not fill a second each of the file).
/usr/bin/python3 - "$top/tests/harness" "$out" <<'PY'
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import png
out = sys.argv[2]
video = f"{out}/record.mp4"
centres = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-vf", "crop=2:2:iw/2:ih/2,scale=1:1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
frames = [tuple(centres[i:i + 3]) for i in range(0, len(centres) - 2, 3)]
for n, want in enumerate(("#cc3366", "#3366cc", "#33aa55")):
    rgb = tuple(int(want[k:k + 2], 16) for k in (1, 3, 5))
    showing = [i for i, c in enumerate(frames) if max(abs(a - b) for a, b in zip(c, rgb)) <= 12]
    if not showing:
        print(f"   no frame of the {len(frames)} shows {want}")
        continue
    at = showing[len(showing) // 2]
    path = f"{out}/still-{n}.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf", f"select=eq(n\\,{at})",
                    "-frames:v", "1", path], check=True)
    pic = png.read_png(path)
    r, g, b = pic.pixel(pic.width // 2, pic.height // 2)[:3]
    print(f"   {want} in {len(showing)} of {len(frames)} frames; frame {at}: {path}"
          f" ({pic.width}x{pic.height}, centre #{r:02x}{g:02x}{b:02x}: the encoder's colour conversion moves it a little)")
PY
