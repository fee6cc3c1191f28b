#!/usr/bin/python3
"""Picker benchmarks on Xorg with the dummy driver; prints one table (see run.sh).

  drive.py BUILD WORKDIR ROUNDS

redraw: two 3840x2160 monitors, a 7680x2160 picture at scale 1 (GDK_SCALE=1)
and at scale 2 (GDK_SCALE=2: the desktop box is 3840x1080, the picture twice
that). glimsel-picker logs each draw handler's time (GLIMSEL_PICKER_TIMES=1)
while xdotool drags on monitor 0; picker_bare_paint paints the same region
of the picture onto a window of the same size in the same X server, in turns.
first paint: process start to the first completed draw of both windows,
against decoding the picture plus one bare paint per window.
crop: a 3840x2160 area, whole process against picker_bare_crop.
"""
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import desktop  # noqa: E402

MONITORS = [(3840, 2160, 0, 0), (3840, 2160, 3840, 0)]
REDRAW_TARGET, FIRST_TARGET, CROP_TARGET = 1.5, 1.3, 1.1
MOVES = 60


def make_picture(path, w, h):
    """A desktop-like picture: gradient, filled boxes, lines of text."""
    if os.path.exists(path):
        return
    from PIL import Image, ImageDraw
    im = Image.linear_gradient("L").resize((w, h)).convert("RGB")
    d = ImageDraw.Draw(im)
    rnd = random.Random(7)
    for _ in range(w * h // 40000):
        x, y = rnd.randrange(w), rnd.randrange(h)
        d.rectangle((x, y, x + rnd.randrange(20, 600), y + rnd.randrange(10, 300)),
                    fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
    for _ in range(w * h // 5000):
        x, y = rnd.randrange(w), rnd.randrange(h)
        d.text((x, y), "Glimsel %d" % rnd.randrange(10**6), fill=(rnd.randrange(256),) * 3)
    im.save(path + ".part.png")
    os.rename(path + ".part.png", path)


def marks(stderr):
    """[(what, screen or None, ns)] from the timing lines."""
    out = []
    for line in stderr.splitlines():
        f = line.split()
        if f and f[0] == "glimsel-picker-time":
            out.append((f[1], int(f[2]) if len(f) == 4 else None, int(f[-1])))
    return out


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


class Picker:
    """glimsel-picker pick with timing marks read as they come."""

    def __init__(self, build, env, picture, out):
        self.t0 = time.monotonic_ns()
        self.proc = subprocess.Popen([os.path.join(build, "picker", "glimsel-picker"), "pick",
                                      "--image", picture, "--output", out],
                                     env=dict(env, GLIMSEL_PICKER_TIMES="1"), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pred, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if pred(line):
                return
        self.proc.kill()
        raise SystemExit("glimsel-picker: a mark did not come:\n" + "".join(self.err[-20:]))

    def first_paints(self):
        seen = set()

        def both(line):
            f = line.split()
            if len(f) == 4 and f[1] == "first-paint":
                seen.add(f[2])
            return len(seen) == 2
        self.wait_for(both)

    def end(self, x):
        x.xdotool("key", "Escape")
        out, _ = self.proc.communicate(timeout=30)
        if out.strip() != '{"state":"cancelled"}' or self.proc.returncode != 0:
            raise SystemExit(f"glimsel-picker: {out!r}, status {self.proc.returncode}")
        return marks("".join(self.err))


def drag(x):
    """Press on monitor 0 and grow the selection in MOVES steps (device pixels),
    20 ms apart: one xdotool process, so that the driver takes little CPU."""
    steps = ["mousemove", "300", "200", "mousedown", "1"]
    for k in range(1, MOVES + 1):
        steps += ["sleep", "0.02", "mousemove", str(300 + k * 50), str(200 + k * 28)]
    x.xdotool(*steps, "sleep", "0.05", "mouseup", "1")
    time.sleep(0.2)


def redraw(build, picture, rounds, rows):
    for scale in (1, 2):
        ours, bare = [], []
        with desktop.XorgDummy(MONITORS) as x:
            env = dict(x.env, GDK_SCALE=str(scale), NO_AT_BRIDGE="1")
            for _ in range(rounds):
                p = Picker(build, env, picture, "/dev/null")
                p.first_paints()
                time.sleep(0.5)  # window copies are made when the loop is idle
                x.xdotool("mousemove", "300", "200")
                time.sleep(0.1)
                drag(x)
                m = p.end(x)
                draws = [ns for what, s, ns in m if what == "draw" and s == 0]
                ours += draws[1:]  # after the first paint
                r = subprocess.run([os.path.join(build, "bench", "picker", "picker_bare_paint"),
                                    "redraw", picture, "0", str(MOVES)], env=env,
                                   capture_output=True, text=True, timeout=120)
                b = [ns for what, s, ns in marks(r.stderr) if what == "draw"]
                if r.returncode != 0 or len(b) != MOVES + 1:
                    raise SystemExit(f"picker_bare_paint redraw: {r.stderr}")
                bare += b[1:]
        mo, mb = statistics.median(ours) / 1e6, statistics.median(bare) / 1e6
        po, pb = percentile(ours, 0.95) / 1e6, percentile(bare, 0.95) / 1e6
        ratio = mo / mb
        n = f"{len(ours)} / {len(bare)} draws"
        rows += [
            (f"redraw, scale {scale}", "draw handler median / p95",
             f"{mo:.2f} / {po:.2f} ms", "", n),
            (f"redraw, scale {scale}", "bare paint median / p95", f"{mb:.2f} / {pb:.2f} ms", "", ""),
            (f"redraw, scale {scale}", "ratio of medians (p95)", f"{ratio:.2f} ({po / pb:.2f})",
             f"<= {REDRAW_TARGET}", "met" if ratio <= REDRAW_TARGET else "MISSED"),
        ]


def first_paint(build, picture, rounds, rows):
    ours, floors, parts, fparts = [], [], {}, {}
    with desktop.XorgDummy(MONITORS) as x:
        env = dict(x.env, GDK_SCALE="1", NO_AT_BRIDGE="1")
        for _ in range(rounds):
            p = Picker(build, env, picture, "/dev/null")
            p.first_paints()
            m = p.end(x)
            at = {}
            for what, s, ns in m:
                key = what if s is None else f"{what} {s}"
                at.setdefault(key, ns)
            done = max(at["first-paint 0"], at["first-paint 1"])
            ours.append((done - p.t0) / 1e6)
            steps = [("exec and start-up", p.t0, at["start"]), ("GTK start", at["start"], at["gtk"]),
                     ("picture decoded", at["gtk"], at["decoded"]),
                     ("windows made", at["decoded"], at["windows"]),
                     ("picture converted for cairo, font loaded", at["windows"], at["prepared"]),
                     ("both first paints", at["prepared"], done)]
            for name, a, b in steps:
                parts.setdefault(name, []).append((b - a) / 1e6)
            r = subprocess.run([os.path.join(build, "bench", "picker", "picker_bare_paint"),
                                "first", picture], env=env, capture_output=True, text=True, timeout=120)
            fm = marks(r.stderr)
            if r.returncode != 0 or len(fm) != 3:
                raise SystemExit(f"picker_bare_paint first: {r.stderr}")
            floors.append(sum(ns for _, _, ns in fm) / 1e6)
            for what, s, ns in fm:
                fparts.setdefault(what if s is None else f"{what} {s}", []).append(ns / 1e6)
    mo, mf = statistics.median(ours), statistics.median(floors)
    ratio = mo / mf
    paired = statistics.median([a / b for a, b in zip(ours, floors)])
    rows.append(("first paint", "process start to both windows painted, median", f"{mo:.0f} ms", "",
                 f"{rounds} runs"))
    for name, v in parts.items():
        share = statistics.median(v)
        rows.append(("first paint", f"  share: {name}", f"{share:.0f} ms ({share / mo * 100:.0f} %)", "", ""))
    rows.append(("first paint", "floor: decode + one bare paint per window, median", f"{mf:.0f} ms", "", ""))
    for name, v in fparts.items():
        rows.append(("first paint", f"  floor: {name}", f"{statistics.median(v):.0f} ms", "", ""))
    rows.append(("first paint", "ratio of medians (median of paired ratios)", f"{ratio:.2f} ({paired:.2f})",
                 f"<= {FIRST_TARGET}", "met" if ratio <= FIRST_TARGET else "MISSED"))


def crop(build, picture, work, rounds, rows):
    ours, bare = [], []
    a, b = os.path.join(work, "crop-ours.png"), os.path.join(work, "crop-bare.png")
    picker = [os.path.join(build, "picker", "glimsel-picker"), "crop", "--image", picture,
              "--x", "3840", "--y", "0", "--w", "3840", "--h", "2160", "--output", a]
    floor = [os.path.join(build, "bench", "picker", "picker_bare_crop"), picture, "3840", "0", "3840", "2160", b]
    with desktop.XorgDummy(MONITORS) as x:
        env = dict(x.env, NO_AT_BRIDGE="1")
        for i in range(rounds + 1):  # the first pair warms the caches
            pair = [(picker, ours), (floor, bare)]
            for argv, into in (pair if i % 2 else pair[::-1]):
                subprocess.run(["sync"])
                t = time.monotonic()
                r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
                ms = (time.monotonic() - t) * 1000
                if r.returncode != 0:
                    raise SystemExit(f"{argv[0]}: {r.stdout}{r.stderr}")
                if i:
                    into.append(ms)
    with open(a, "rb") as fa, open(b, "rb") as fb:
        same = fa.read() == fb.read()
    if not same:
        raise SystemExit("crop: the two PNG files differ")
    mo, mb = statistics.median(ours), statistics.median(bare)
    ratio = mo / mb
    paired = statistics.median([a / b for a, b in zip(ours, bare)])
    rows += [("crop", "glimsel-picker crop, whole process, median", f"{mo:.0f} ms", "", f"{rounds} runs"),
             ("crop", "bare load + sub-picture + PNG save, median", f"{mb:.0f} ms", "", "same bytes"),
             ("crop", "ratio of medians (median of paired ratios)", f"{ratio:.2f} ({paired:.2f})",
              f"<= {CROP_TARGET}", "met" if ratio <= CROP_TARGET else "MISSED")]


def main():
    build, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(work, exist_ok=True)
    picture = os.path.join(work, "desktop-7680x2160.png")
    make_picture(picture, 7680, 2160)
    rows = []
    redraw(build, picture, rounds, rows)
    first_paint(build, picture, max(rounds * 2, 9), rows)
    crop(build, picture, work, max(rounds * 2, 9), rows)
    load = os.getloadavg()
    w = [max(len(r[i]) for r in rows) for i in range(5)]
    for r in [("Row", "Measure", "Figure", "Target", "Note")] + rows:
        print("  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip())
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
