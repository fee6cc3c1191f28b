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
CLIENT = os.path.join(HERE, "..", "..", "clients", "node", "dist")
WAYS = ("floor", "rows", "wide", "writev", "lend")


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


class Bench:
    """A web_bench process that does one round per byte it reads."""

    def __init__(self, args, env=None):
        self.p = subprocess.Popen([BENCH, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.buf = bytearray(FRAME_BYTES)

    def ready(self):
        line = self.p.stdout.readline()
        if line.strip() != b"ready":
            raise SystemExit("web_bench did not start: %r" % line)

    def poke(self):
        self.p.stdin.write(b"x")
        self.p.stdin.flush()

    def figures(self):
        words = self.p.stdout.readline().split()
        return {k.decode(): float(v) for k, v in zip(words[::2], words[1::2])}

    def write_round(self):
        t0 = time.monotonic()
        self.poke()
        view, got = memoryview(self.buf), 0
        while got < FRAME_BYTES:
            n = self.p.stdout.readinto(view[got:])
            if not n:
                raise SystemExit("web_bench write ended early")
            got += n
        return (time.monotonic() - t0) * 1000

    def end(self):
        self.p.stdin.close()
        rest = self.p.stdout.read().decode()
        self.p.wait(timeout=60)
        return rest


def open_web(url, extra_env=None):
    w = Web(web_env(extra_env))
    w.line()
    w.ask("1 open 1280 720")
    assert w.ask("2 load " + base64.b64encode(url.encode()).decode()) == {"id": 2, "ok": True}
    return w


def web_frame(w, transfers=None):
    """The frame from the command to its last byte read; the transfer alone
    (its line read to its last byte read) goes to `transfers`."""
    t0 = time.monotonic()
    w.send("3 frame")
    header = w.line()["frame"]
    t1 = time.monotonic()
    w.read_into(header["bytes"])
    t2 = time.monotonic()
    if transfers is not None:
        transfers.append((t2 - t1) * 1000)
    return (t2 - t0) * 1000


def web_preview(w):
    t0 = time.monotonic()
    reply = w.ask("4 preview")
    assert reply["value"].startswith("data:image/jpeg;base64,")
    return (time.monotonic() - t0) * 1000


def measure_side_by_side(url, rounds, res):
    """glimsel-web's frames and previews, WebKit's snapshot alone and the
    ways of writing a frame, one round of each in turn."""
    w = open_web(url)
    snap = Bench(["snapshot", url, str(rounds + 1)], web_env())
    writers = {way: Bench(["write", way, str(rounds + 1)]) for way in WAYS}
    snap.ready()
    time.sleep(0.5)
    for i in range(rounds + 1):
        transfer = []
        frame = web_frame(w, transfer)
        preview = web_preview(w)
        snap.poke()
        figures = snap.figures()
        ways = {way: b.write_round() for way, b in writers.items()}
        if i == 0:
            continue  # warm-up
        record(what="round", frame=frame, transfer=transfer[0], preview_round_trip=preview, ways=ways, **figures)
        res["frame"].append(frame)
        res["transfer"].append(transfer[0])
        res["preview_rt"].append(preview)
        res["snap"].append(figures["snapshot_ms"])
        res["touch"].append(figures["touch_ms"])
        res["preview"].append(figures["preview_ms"])
        res["pixbuf"].append(figures["pixbuf_preview_ms"])
        for way, ms in ways.items():
            res[way].append(ms)
    w.close()
    snap.end()
    for b in writers.values():
        b.end()


def measure_frames_alone(url, rounds):
    """glimsel-web's frames with nothing else running, as Chromium's
    screenshots are measured."""
    w = open_web(url)
    time.sleep(0.5)
    web_frame(w)  # warm-up
    frames = [web_frame(w) for _ in range(rounds)]
    for ms in frames:
        record(what="frame_alone", ms=ms)
    w.close()
    return frames


def measure_policies(url, rounds):
    """The snapshot under three rendering set-ups, in turn."""
    setups = {"never accelerate (ours)": ("never", None),
              "on demand (WebKit's default)": ("ondemand", None),
              "on demand, WEBKIT_DISABLE_COMPOSITING_MODE=1": ("ondemand", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})}
    benches = {name: Bench(["snapshot", url, str(rounds), policy], web_env(env))
               for name, (policy, env) in setups.items()}
    for b in benches.values():
        b.ready()
    snaps = {name: [] for name in benches}
    for _ in range(rounds):
        for name, b in benches.items():
            b.poke()
            snaps[name].append(b.figures()["snapshot_ms"])
    out = {}
    for name, b in benches.items():
        cpu = dict(zip(*[iter(b.end().split())] * 2)).get("children_cpu_ms", "nan")
        out[name] = (median(snaps[name]), float(cpu) / rounds)
        record(what="policy", setup=name, snapshots=snaps[name], children_cpu_ms=cpu)
    return out


def node_frames(url, rounds):
    """page.frame() through the Node client, and its reader's floor."""
    env = web_env({"GLIMSEL_BUILD": BUILD})
    out = subprocess.run(["node", os.path.join(HERE, "node_frames.mjs"), CLIENT, BUILD, url, str(rounds)],
                         capture_output=True, text=True, env=env, timeout=600)
    if out.returncode:
        raise SystemExit("node_frames.mjs failed: " + out.stderr[-2000:])
    rows = {"node_frame": [], "node_floor": []}
    for line in out.stdout.splitlines():
        m = json.loads(line)
        rows[m["what"]].append(m["ms"])
        record(**m)
    return rows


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
        res = {k: [] for k in ("start", "cstart", "frame", "transfer", "frame_alone", "preview_rt", "snap", "touch",
                               "preview", "pixbuf", "node_frame", "node_floor", *WAYS)}
        res["chrome"] = {}
        # Two passes, every row measured in each.
        for _ in range(2):
            res["start"] += measure_start(max(3, ROUNDS // 4))
            res["cstart"] += chromium("start", str(max(3, ROUNDS // 4)))["start"]
            measure_side_by_side(url, ROUNDS, res)
            res["frame_alone"] += measure_frames_alone(url, ROUNDS)
            for k, v in chromium("shots", url, str(ROUNDS)).items():
                res["chrome"].setdefault(k, []).extend(v)
            for k, v in node_frames(url, ROUNDS).items():
                res[k] += v
        # Rendering set-ups, for the record.
        policies = measure_policies(url, ROUNDS)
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
    print(f"| frame against Chromium | {m['frame_alone']:.1f} | fastest Chromium screenshot ({fastest}) {chrome[fastest]:.1f} | {chrome[fastest] / m['frame_alone']:.2f} x faster | at least 4 x |")
    print(f"| frame transfer, line read to last byte read | {m['transfer']:.1f} | one write of the frame into a widened pipe {m['wide']:.1f} | {m['transfer'] / m['wide']:.2f} | at most 1.50 |")
    print(f"| frame in Node (client's page.frame()) | {m['node_frame']:.1f} | fastest Chromium screenshot ({fastest}) {chrome[fastest]:.1f} | {chrome[fastest] / m['node_frame']:.2f} x faster | at least 4 x |")
    print(f"| preview, work after the snapshot | {m['preview']:.2f} | 15 ms | {m['preview'] / 15:.2f} | at most 1.00 |")
    print(f"| start to ready and an answered open | {m['start']:.0f} | Chromium launch to a usable page {m['cstart']:.0f} | {m['start'] / m['cstart']:.2f} | at most 0.40 |")
    print()
    print("Other figures:")
    print(f"- Chromium screenshots: " + ", ".join(f"{k} {v:.1f}" for k, v in chrome.items()))
    print(f"- preview round trip (snapshot included) {m['preview_rt']:.1f}; the gdk-pixbuf steps "
          f"(copy, bilinear scale, JPEG q65, base64) {m['pixbuf']:.1f}, ours {m['preview']:.2f} "
          f"({m['preview'] / m['pixbuf']:.2f} of them)")
    print(f"- frame measured among the other rows {m['frame']:.1f}, alone (as Chromium's screenshots are) {m['frame_alone']:.1f}")
    print(f"- first read of a fresh snapshot's pixels {m['touch']:.1f} (part of every frame, not of the snapshot alone)")
    print(f"- frame writing, the pipe as the host made it: copy + one write {m['floor']:.1f}, a write per row {m['rows']:.1f}; "
          f"widened: one write {m['wide']:.1f}, rows copied in one writev {m['writev']:.1f} "
          f"({m['writev'] / m['wide']:.2f} x one write), lent {m['lend']:.1f} ({m['lend'] / m['wide']:.2f} x one write)")
    print(f"- frame in Node: page.frame() {m['node_frame']:.1f}, the client's reader taking one write of a frame "
          f"{m['node_floor']:.1f}; in Python {m['frame_alone']:.1f}")
    never = policies["never accelerate (ours)"]
    for name, (snap, cpu) in policies.items():
        print(f"- snapshot with {name}: {snap:.1f} ({snap / never[0]:.2f} x ours), web process CPU per snapshot {cpu:.1f}")
    print(f"- frame right after the load's ok without its async-decoded image: {missing} of {ROUNDS}")


if __name__ == "__main__":
    main()
