#!/usr/bin/env bash
# glimsel-capture record on the real headless desktop: 3 s at 30 fps through
# Debian's ffmpeg into an MP4 file, then ffprobe's view of the file and one
# picture taken out of it.
set -euo pipefail
top=${GLIMSEL_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
export GLIMSEL_BUILD=$build
capture=$build/capture/glimsel-capture
desktop=$top/tests/harness/run.py
out=${GLIMSEL_DEMO_OUT:-/tmp/glimsel-demo-record}
rm -rf "$out"
mkdir -p "$out"

echo "-- record: 3 s at 30 fps of an 800x600 headless desktop filled with #cc3366"
/usr/bin/python3 "$desktop" portal --size 800x600 --background '#cc3366' -- bash -c '
	set -u
	capture=$0 out=$1
	coproc R { exec "$capture" record --fps 30 --cursor 0 --source monitor; }
	from=${R[0]} to=${R[1]} pid=$R_PID
	said() { local l; if read -r -t "$1" l <&"$from"; then echo "   glimsel-capture: $l"; line=$l; else echo "   (no line within $1 s)"; line=; fi; }
	# The desktop sends frames when the screen changes: paint the same
	# colour again now and then until the first frame is there.
	( for _ in $(seq 40); do sleep 0.5; swaymsg -q output "*" bg "#cc3366" solid_color || true; done ) &
	painter=$!
	said 20
	kill "$painter" 2>/dev/null; wait "$painter" 2>/dev/null
	case $line in *\"ready\"*) ;; *) kill "$pid"; wait "$pid"; exit 1;; esac
	size=$(sed -E "s/.*\"width\":([0-9]+),\"height\":([0-9]+).*/\1x\2/" <<<"$line")
	format=$(sed -E "s/.*\"format\":\"([^\"]+)\".*/\1/" <<<"$line")
	# The host writes the encoder command line, one zero-ended string each.
	printf "%s\0" /usr/bin/ffmpeg -hide_banner -loglevel error -y \
		-f rawvideo -pixel_format "$format" -video_size "$size" -framerate 30 -i pipe:0 \
		-c:v libx264 -preset ultrafast -pix_fmt yuv420p "$out/record.mp4" >"$out/args"
	echo "   host writes: segment $out/args  (ffmpeg, rawvideo $format $size at 30 fps -> $out/record.mp4)"
	echo "segment $out/args" >&"$to"
	said 5
	sleep 3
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
ffmpeg -hide_banner -loglevel error -y -ss 1.5 -i "$out/record.mp4" -frames:v 1 "$out/frame.png"
/usr/bin/python3 - "$top/tests/harness" "$out/frame.png" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import png
pic = png.read_png(sys.argv[2])
r, g, b = pic.pixel(pic.width // 2, pic.height // 2)[:3]
print(f"   picture at 1.5 s: {sys.argv[2]} ({pic.width}x{pic.height}, centre #{r:02x}{g:02x}{b:02x}; the desktop was #cc3366)")
PY
