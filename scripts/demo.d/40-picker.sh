#!/usr/bin/env bash
# glimsel-picker on a headless two-monitor desktop (Xorg with the dummy
# driver: 1280x720 at 0,0 and 1024x768 at 1280,0): a scripted drag in the
# image intent (the cut-out is opened and checked), one in the record intent,
# a crop, and a screenshot of the overlay in the middle of a real drag. The
# still picture, the picked area, the crop and the screenshot stay in
# GLIMSEL_DEMO_OUT.
set -euo pipefail
top=${GLIMSEL_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${GLIMSEL_BUILD:-$top/build}
shots=${GLIMSEL_DEMO_OUT:-$top/demo-output/40-picker}
mkdir -p "$shots"
exec /usr/bin/python3 - "$top/tests/harness" "$build/picker/glimsel-picker" "$shots" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import desktop, png
from PIL import Image, ImageDraw

picker, shots = sys.argv[2], sys.argv[3]
work = shots

# The host's still picture of the whole desktop box (2304x768): each monitor
# its own colour, a white square with a red centre on the right monitor.
pic = Image.new("RGB", (2304, 768), (40, 90, 160))
d = ImageDraw.Draw(pic)
d.rectangle((1280, 0, 2303, 767), fill=(40, 140, 70))
d.rectangle((1500, 200, 1699, 399), fill=(255, 255, 255))
d.rectangle((1590, 290, 1609, 309), fill=(220, 30, 30))
for y in range(40, 700, 60):
    d.text((60, y), "a still picture of the left monitor, row %d" % y, fill=(230, 230, 230))
picture = os.path.join(work, "desktop.png")
pic.save(picture)

def run(args, env):
    print("   $ glimsel-picker " + " ".join(args))
    r = subprocess.run([picker, *args], env=env, capture_output=True, text=True, timeout=30)
    for line in r.stdout.splitlines():
        print("     " + line)
    print(f"     (exit status {r.returncode})")
    return r

def check_cut(path, want_size, x, y, want):
    cut = png.read_png(path)
    got = cut.pixel(x, y)
    print(f"   the file is a {cut.width}x{cut.height} PNG (expected {want_size[0]}x{want_size[1]});"
          f" pixel {x},{y} is #{got[0]:02x}{got[1]:02x}{got[2]:02x}"
          f" (expected #{want[0]:02x}{want[1]:02x}{want[2]:02x}):"
          f" {'ok' if (cut.width, cut.height) == want_size and got == want else 'WRONG'}")

with desktop.XorgDummy([(1280, 720, 0, 0), (1024, 768, 1280, 0)]) as x:
    env = dict(x.env, NO_AT_BRIDGE="1")
    print("-- pick, image intent: a scripted drag over the white square on the right monitor")
    out = os.path.join(work, "area.png")
    run(["pick", "--image", picture, "--output", out, "--test-drag", "1500,200,1700,400"], env)
    check_cut(out, (200, 200), 100, 100, (220, 30, 30))

    print("-- pick, record intent: the same drag only reports the area")
    run(["pick", "--mode", "record", "--image", picture, "--test-drag", "1500,200,1700,400"], env)
    print("-- pick, record intent, a drag too small to count: the empty area")
    run(["pick", "--mode", "record", "--image", picture, "--test-drag", "10,10,12,12"], env)

    print("-- crop without a window: 40x30 desktop units around the red centre")
    out = os.path.join(work, "crop.png")
    run(["crop", "--image", picture, "--output", out, "--x", "1580", "--y", "285", "--w", "40", "--h", "30"], env)
    check_cut(out, (40, 30), 20, 15, (220, 30, 30))

    print("-- the overlay in the middle of a real drag (xdotool) on the right monitor")
    p = subprocess.Popen([picker, "pick", "--image", picture, "--output", os.path.join(work, "drag.png")],
                         env=env, stdout=subprocess.PIPE, text=True)
    time.sleep(1.5)
    x.xdotool("mousemove", "1450", "150", "mousedown", "1")
    for k in range(1, 11):
        x.xdotool("mousemove", str(1450 + k * 30), str(150 + k * 30))
        time.sleep(0.03)
    time.sleep(0.5)
    shot = os.path.join(shots, "picker-overlay-mid-drag.png")
    subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=30)
    x.xdotool("mouseup", "1")
    time.sleep(0.2)
    x.xdotool("mousemove", "1600", "600", "key", "Escape")
    line = p.communicate(timeout=10)[0].strip()
    print(f"   Escape afterwards: {line} (exit status {p.returncode})")
    print(f"   screenshot of the whole X screen mid-drag: {shot}")
    print("   (the left monitor dimmed; the right one dimmed but for the 300x300 selection, with its"
          " white border, its size label and the hint panel, which follows the drag)")
for name in ("desktop.png", "area.png", "crop.png", "picker-overlay-mid-drag.png"):
    print(f"   {os.path.join(work, name)}")
PY
