#!/usr/bin/python3
"""Website capture benchmark: glimsel-web side by side with its floors and
with headless Chromium. Run by run.sh inside an Xvfb desktop.

  drive.py BUILD_DIR WORK_DIR ROUNDS

Prints raw figures as JSON lines to WORK_DIR/results/raw.jsonl and the table
to standard output.
"""
import base64
import io
import json
import os
import random
import select
import statistics
import subprocess
import sys
import time

from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD, WORK, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3])
WEB = os.path.join(BUILD, "web", "glimsel-web")
BENCH = os.path.join(BUILD, "bench", "web", "web_bench")
NODE_PATH = os.environ.get("GLIMSEL_WEB_BENCH_NODE", "/var/cache/glimsel/npm/web-bench/node_modules")
RAW = open(os.path.join(WORK, "results", "raw.jsonl"), "w")
FRAME_BYTES = 2560 * 1440 * 4


def record(**fields):
    RAW.write(json.dumps(fields) + "\n")
    RAW.flush()


def make_site(site):
    """A page like a news site: a photograph, headings, columns of text."""
    os.makedirs(site, exist_ok=True)
    rnd = random.Random(7)
    photo = Image.new("RGB", (1600, 700))
    draw = ImageDraw.Draw(photo)
    for _ in range(400):
        x, y, r = rnd.randrange(1600), rnd.randrange(700), rnd.randrange(20, 160)
        draw.ellipse((x - r, y - r, x + r, y + r),
                     fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
    photo = photo.filter(ImageFilter.GaussianBlur(6))
    noise = Image.effect_noise((1600, 700), 40).convert("RGB")
    Image.blend(photo, noise, 0.25).save(os.path.join(site, "photo.jpg"), quality=85)
    words = ("capture render frame page light window colour pixel river station market "
             "morning council library report weather harbour garden season").split()
    paragraph = lambda n: " ".join(rnd.choice(words) for _ in range(n)).capitalize() + "."
    columns = "".join(f"<div><h2>{paragraph(4)}</h2><p>{paragraph(90)}</p><p>{paragraph(70)}</p></div>"
                      for _ in range(3))
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(f"""<!doctype html><html><head><meta charset="utf-8"><title>Bench page</title>
<style>body{{margin:0;font:17px/1.5 serif;background:#fbfaf7;color:#222}}
header{{background:linear-gradient(90deg,#12345a,#7a2e5c);color:#fff;padding:18px 32px;font:bold 30px sans-serif}}
main{{display:grid;grid-template-columns:1fr 1fr 1fr;gap:28px;padding:24px 32px}}
h2{{font:bold 22px sans-serif;margin:0 0 8px}} img{{width:100%;display:block}}</style></head>
<body><header>{paragraph(6)}</header><img src="photo.jpg" alt="">
<main>{columns}</main></body></html>""")


def median(values):
    return statistics.median(values) if values else float("nan")


class Web:
    """glimsel-web under the benchmark's control."""

    def __init__(self, env):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([WEB], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.buf = bytearray(FRAME_BYTES)

    def line(self, limit=60):
        ready, _, _ = select.select([self.p.stdout], [], [], limit)
        if not ready:
            raise SystemExit("glimsel-web did not answer")
        text = self.p.stdout.readline()
        if not text:
            raise SystemExit("glimsel-web ended early")
        return json.loads(text)

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def ask(self, line):
        self.send(line)
        return self.line()

    def read_into(self, count):
        view = memoryview(self.buf)[:count]
        got = 0
        while got < count:
            n = self.p.stdout.readinto(view[got:])
            if not n:
                raise SystemExit("frame cut short")
            got += n
        return view

    def close(self):
        self.ask("0 close")
        self.p.stdin.close()
        self.p.wait(timeout=30)


def web_env(extra=None):
    env = dict(os.environ, HOME=os.path.join(WORK, "home"), XDG_CACHE_HOME=os.path.join(WORK, "home", "cache"))
    env.update(extra or {})
    return env


def measure_start(rounds):
    times = []
    for _ in range(rounds):
        w = Web(web_env())
        w.line()
        reply = w.ask("1 open 1280 720")
        assert reply == {"id": 1, "ok": True}, reply
        times.append((time.monotonic() - w.t0) * 1000)
        record(what="web_start", ms=times[-1])
        w.close()
    return times


def measure_frames(url, rounds, extra_env=None, label="web_frame"):
    w = Web(web_env(extra_env))
    w.line()
    w.ask("1 open 1280 720")
    assert w.ask("2 load " + base64.b64encode(url.encode()).decode()) == {"id": 2, "ok": True}
    time.sleep(0.5)
    frames, previews = [], []
    for i in range(rounds + 1):
        t0 = time.monotonic()
        w.send("3 frame")
        header = w.line()["frame"]
        w.read_into(header["bytes"])
        if i:
            frames.append((time.monotonic() - t0) * 1000)
            record(what=label, ms=frames[-1])
    for i in range(rounds + 1):
        t0 = time.monotonic()
        reply = w.ask("4 preview")
        assert reply["value"].startswith("data:image/jpeg;base64,")
        if i:
            previews.append((time.monotonic() - t0) * 1000)
            record(what=label + "_preview_round_trip", ms=previews[-1])
    w.close()
    return frames, previews


def measure_snapshot(url, rounds, policy="never", extra_env=None):
    out = subprocess.run([BENCH, "snapshot", url, str(rounds), policy], capture_output=True, text=True,
                         env=web_env(extra_env), timeout=300).stdout
    rows = {}
    for line in out.splitlines():
        words = line.split()
        for k, v in zip(words[::2], words[1::2]):
            rows.setdefault(k, []).append(float(v))
    record(what="snapshot", policy=policy, env=extra_env or {}, rows=rows)
    return rows


def measure_write(way, rounds):
    p = subprocess.Popen([BENCH, "write", way, str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    buf = bytearray(FRAME_BYTES)
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        p.stdin.write(b"x")
        p.stdin.flush()
        view, got = memoryview(buf), 0
        while got < FRAME_BYTES:
            got += p.stdout.readinto(view[got:])
        times.append((time.monotonic() - t0) * 1000)
        record(what="write_" + way, ms=times[-1])
    p.stdin.close()
    p.wait()
    return times


def chromium(*args):
    env = dict(os.environ, NODE_PATH=NODE_PATH)
    out = subprocess.run(["node", os.path.join(HERE, "chromium.js"), *args], capture_output=True,
                         text=True, env=env, timeout=900)
    if out.returncode:
        raise SystemExit("chromium.js failed: " + out.stderr[-2000:])
    rows = {}
    for line in out.stdout.splitlines():
        m = json.loads(line)
        rows.setdefault(m["what"], []).append(m["ms"])
        record(what="chromium_" + m["what"], ms=m["ms"])
    return rows


def image_check(base, rounds):
    """How often the frame right after the load's ok lacks a large image that
    decodes asynchronously (LOAD_FINISHED before it is painted)."""
    site = os.path.join(WORK, "site")
    big = Image.new("RGB", (4000, 3000), (0, 200, 0))
    ImageDraw.Draw(big).rectangle((0, 0, 40, 40), fill=(255, 0, 0))
    big.save(os.path.join(site, "big.jpg"), quality=95)
    with open(os.path.join(site, "image.html"), "w") as f:
        f.write('<!doctype html><body style="margin:0;background:#fff">'
                '<img decoding="async" src="big.jpg" style="width:100vw;height:100vh;display:block">')
    w = Web(web_env())
    w.line()
    w.ask("1 open 1280 720")
    missing = 0
    for i in range(rounds):
        url = f"{base}image.html?{i}"
        assert w.ask(f"2 load {base64.b64encode(url.encode()).decode()}") == {"id": 2, "ok": True}
        w.send("3 frame")
        header = w.line()["frame"]
        px = w.read_into(header["bytes"])
        at = (header["height"] // 2 * header["width"] + header["width"] // 2) * 4
        b, g, r = px[at], px[at + 1], px[at + 2]
        if not (g > 150 and r < 60 and b < 60):
            missing += 1
    w.close()
    record(what="image_after_load", rounds=rounds, missing=missing)
    return missing


def main():
    site = os.path.join(WORK, "site")
    make_site(site)
    server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", site, "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().split(" port ")[1].split()[0])
        base = f"http://127.0.0.1:{port}/"
        url = base + "index.html"
        res = {"start": [], "cstart": [], "frame": [], "preview_rt": [], "snap": [], "preview": [],
               "pixbuf": [], "floor": [], "writev": [], "rows": [], "chrome": {}}
        # Two passes, everything side by side in each.
        for _ in range(2):
            res["start"] += measure_start(max(3, ROUNDS // 4))
            res["cstart"] += chromium("start", str(max(3, ROUNDS // 4)))["start"]
            f, p = measure_frames(url, ROUNDS)
            res["frame"] += f
            res["preview_rt"] += p
            s = measure_snapshot(url, ROUNDS)
            res["snap"] += s["snapshot_ms"]
            res["preview"] += s["preview_ms"]
            res["pixbuf"] += s["pixbuf_preview_ms"]
            for way in ("floor", "writev", "rows"):
                res[way] += measure_write(way, ROUNDS)
            for k, v in chromium("shots", url, str(ROUNDS)).items():
                res["chrome"].setdefault(k, []).extend(v)
        # Rendering policies, for the record.
        policies = {}
        for name, policy, env in (("never accelerate (ours)", "never", None),
                                  ("on demand (WebKit's default)", "ondemand", None),
                                  ("on demand, WEBKIT_DISABLE_COMPOSITING_MODE=1", "ondemand",
                                   {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})):
            s = measure_snapshot(url, ROUNDS, policy, env)
            policies[name] = (median(s["snapshot_ms"]), s["children_cpu_ms"][0] / ROUNDS)
        missing = image_check(base, ROUNDS)
    finally:
        server.terminate()
        server.wait()

    m = {k: median(v) for k, v in res.items() if k != "chrome"}
    chrome = {k: median(v) for k, v in res["chrome"].items()}
    fastest = min(chrome, key=chrome.get)
    budget = m["snap"] + 1.5 * m["floor"]
    print(f"rounds {ROUNDS} per pass, 2 passes; medians in ms; load average {os.getloadavg()[0]:.2f}")
    print()
    print("| Row | Ours | Compared with | Ratio | Target |")
    print("|---|---|---|---|---|")
    print(f"| frame, to the last byte read | {m['frame']:.1f} | snapshot alone {m['snap']:.1f} + 1.5 x floor {m['floor']:.1f} = {budget:.1f} | {m['frame'] / budget:.2f} | at most 1.00 |")
    print(f"| frame against Chromium | {m['frame']:.1f} | fastest Chromium screenshot ({fastest}) {chrome[fastest]:.1f} | {chrome[fastest] / m['frame']:.2f} x faster | at least 4 x |")
    print(f"| preview, work after the snapshot | {m['preview']:.2f} | 15 ms | {m['preview'] / 15:.2f} | at most 1.00 |")
    print(f"| start to ready and an answered open | {m['start']:.0f} | Chromium launch to a usable page {m['cstart']:.0f} | {m['start'] / m['cstart']:.2f} | at most 0.40 |")
    print()
    print("Other figures:")
    print(f"- Chromium screenshots: " + ", ".join(f"{k} {v:.1f}" for k, v in chrome.items()))
    print(f"- preview round trip (snapshot included) {m['preview_rt']:.1f}; the gdk-pixbuf steps "
          f"(copy, bilinear scale, JPEG q65, base64) {m['pixbuf']:.1f}, ours {m['preview']:.2f} "
          f"({m['preview'] / m['pixbuf']:.2f} of them)")
    print(f"- frame writing: floor (copy + one write) {m['floor']:.1f}, rows in one writev {m['writev']:.1f} "
          f"({m['writev'] / m['floor']:.2f} x floor), a write per row {m['rows']:.1f} ({m['rows'] / m['floor']:.2f} x floor)")
    never = policies["never accelerate (ours)"]
    for name, (snap, cpu) in policies.items():
        print(f"- snapshot with {name}: {snap:.1f} ({snap / never[0]:.2f} x ours), web process CPU per snapshot {cpu:.1f}")
    print(f"- frame right after the load's ok without its async-decoded image: {missing} of {ROUNDS}")


if __name__ == "__main__":
    main()
