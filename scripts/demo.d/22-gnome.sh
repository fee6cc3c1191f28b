#!/usr/bin/env bash
# glimsel-capture through GNOME's own portal back-end on a headless GNOME
# desktop: GNOME asks before a screenshot and shows its own chooser for a
# recording; nobody sits at it, so the demonstration answers through the
# permission store and accessibility, as the tests do. It leaves the
# screenshot, a still of the recording and the lines the helper printed.
set -euo pipefail
top=${GLIMSEL_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/22-gnome}
mkdir -p "$out"
rm -f "$out"/*.png "$out"/lines.txt "$out"/segment.args
/usr/bin/python3 - "$top/tests/harness" "$build/capture/glimsel-capture" "$out" <<'PY'
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[1])
import child
import gnome

capture, out = sys.argv[2], sys.argv[3]
lines = open(os.path.join(out, "lines.txt"), "w")


def say(text):
    print("   " + text, flush=True)
    lines.write(text + "\n")


with gnome.GnomeStack(monitors=[(800, 450)], grant_screenshot=False) as g:
    say("a headless GNOME 43 desktop, 800x450, with a window of four colours")
    with g.colour_window(["#cc3366", "#2ec27e", "#3366cc", "#f6d32d"], grid=(2, 2)):
        say("$ glimsel-capture screenshot --output shot.png --interactive 0   (no grant yet)")
        with child.Child([capture, "screenshot", "--output", os.path.join(out, "shot.png"),
                          "--interactive", "0"], env=g.env, stdin=False) as p:
            time.sleep(1.5)
            g.grab(os.path.join(out, "question.png"))
            say("GNOME asks: \"Allow Applications to Take Screenshots?\"; the demonstration presses Deny")
            g.input("key", "Return")
            say("glimsel-capture: " + p.next_line(timeout=20))
        g.set_permission("screenshot", "screenshot", "", ["yes"])
        say("granted in the permission store; again:")
        with child.Child([capture, "screenshot", "--output", os.path.join(out, "shot.png"),
                          "--interactive", "0"], env=g.env, stdin=False) as p:
            say("glimsel-capture: " + p.next_line(timeout=20))
        say("$ glimsel-capture record --fps 30 --cursor 0 --source monitor")
        with child.Child([capture, "record", "--fps", "30", "--cursor", "0", "--source", "monitor"],
                         env=g.env) as p:
            g.ui("select", "xdg-desktop-portal-gnome")
            time.sleep(0.5)
            g.grab(os.path.join(out, "chooser.png"))
            say("GNOME's chooser: the monitor selected and Share pressed through accessibility")
            g.ui("press", "xdg-desktop-portal-gnome", "Share")
            line = p.next_line(timeout=30)
            say("glimsel-capture: " + line)
            ready = json.loads(line)
            video = os.path.join(out, "recording.mkv")
            args = ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                    "-pixel_format", ready["format"], "-video_size", f"{ready['width']}x{ready['height']}",
                    "-framerate", "30", "-i", "pipe:0", "-c:v", "ffv1", video]
            with open(os.path.join(out, "segment.args"), "wb") as f:
                f.write(b"".join(a.encode() + b"\0" for a in args))
            p.write("segment %s\n" % os.path.join(out, "segment.args"))
            say("glimsel-capture: " + p.next_line(timeout=10))
            time.sleep(2)
            p.write("end\n")
            say("glimsel-capture: " + p.next_line(timeout=30))
            p.write("quit\n")
            p.wait(timeout=10)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-frames:v", "1", os.path.join(out, "still.png")],
                   check=True, timeout=60)
    frames = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=nb_read_frames", "-of", "csv=p=0", video], capture_output=True, text=True,
                            timeout=60).stdout.strip()
    say(f"the recording holds {frames} frames; its first frame is still.png")
    os.unlink(video)
    os.unlink(os.path.join(out, "segment.args"))
PY
