#!/usr/bin/python3
"""Soak of glimsel-web: many loads of a local site with pages of different
sizes, frames and previews, in one helper process. Run by web.sh inside an
Xvfb desktop.

  web.py [--loads N] [--frames-per-load N] [--previews-per-load N]
         [--viewport WxH] [--until EPOCH] [--out DIR]

Each cycle loads one page (the kinds in turn, each URL new), checks the
title with `eval`, then sends its frames and previews in one write and reads
their replies: every reply must come with the next id, every frame with its
exact byte count. Every --sample cycles it notes the helper's RssAnon, its
open descriptors and threads, and the WebKit processes below it. It stops
early at --until (seconds since the epoch) and reports the counts run.
Exit status 0 when every reply was right and nothing grew past --growth-kib
after warm-up, 1 otherwise.
"""
import argparse
import base64
import http.server
import json
import os
import random
import select
import socketserver
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--web", default=os.path.join(TOP, "build", "web", "glimsel-web"))
    ap.add_argument("--loads", type=int, default=2000)
    ap.add_argument("--frames-per-load", type=int, default=10)
    ap.add_argument("--previews-per-load", type=int, default=1)
    ap.add_argument("--viewport", default="640x480")
    ap.add_argument("--sample", type=int, default=50, help="cycles between samples")
    ap.add_argument("--warmup", type=int, default=100, help="cycles before the baseline sample")
    ap.add_argument("--growth-kib", type=int, default=1024)
    ap.add_argument("--until", type=float, default=0, help="stop at this time (epoch seconds)")
    ap.add_argument("--out", default="/var/tmp/glimsel-bench/soak-web")
    return ap.parse_args()


# ---------------------------------------------------------------- the site

WORDS = ("capture render frame page light window colour pixel river station market "
         "morning council library report weather harbour garden season").split()


def text(rnd, n):
    return " ".join(rnd.choice(WORDS) for _ in range(n))


def make_pages():
    """Pages from about 100 bytes to about 2 MB; {kind: html with {n} for the title}."""
    rnd = random.Random(11)
    paragraphs = "".join(f"<p>{text(rnd, 120)}</p>" for _ in range(120))
    rows = "".join(f"<tr><td>{i}</td><td>{text(rnd, 6)}</td><td style='background:#{rnd.randrange(1 << 24):06x}'>"
                   f"{rnd.random():.6f}</td></tr>" for i in range(3000))
    blobs = "".join(f"<div style='position:absolute;left:{rnd.randrange(600)}px;top:{rnd.randrange(3000)}px;"
                    f"width:{rnd.randrange(20, 200)}px;height:{rnd.randrange(20, 200)}px;border-radius:50%;"
                    f"background:rgba({rnd.randrange(256)},{rnd.randrange(256)},{rnd.randrange(256)},0.6)'></div>"
                    for _ in range(600))
    canvas = ("<canvas id=c width=1200 height=900></canvas><script>"
              "const c = document.getElementById('c').getContext('2d'); let t = 0;"
              "setInterval(() => { t++; for (let i = 0; i < 200; i++) {"
              "c.fillStyle = `hsl(${(t * 7 + i) % 360},70%,50%)`;"
              "c.fillRect((i * 37 + t) % 1200, (i * 53 + t * 3) % 900, 40, 40); } }, 16);</script>")
    head = "<!doctype html><meta charset=utf-8><title>{title}</title>"
    return {
        "tiny": head + "<p>tiny</p>",
        "text": head + "<style>body{font:16px serif;columns:2}</style>" + paragraphs,
        "table": head + "<table border=1>" + rows + "</table>",
        "shapes": head + "<body style='margin:0;position:relative;height:3200px'>" + blobs,
        "canvas": head + canvas + "<p>" + text(rnd, 2000) + "</p>",
    }


class Site:
    def __init__(self, pages):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                kind = self.path[1:].split("?")[0]
                if kind not in pages:
                    body, code = b"<title>missing</title>", 404
                else:
                    body, code = pages[kind].replace("{title}", self.path[1:]).encode(), 200
                self.send_response(code)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


# ---------------------------------------------------------------- the helper

class Trouble(Exception):
    pass


class Helper:
    def __init__(self, exe, env):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        self.fd = self.p.stdout.fileno()
        self.buf = bytearray()
        self.next_id = 0

    def _fill(self, limit):
        if not select.select([self.fd], [], [], limit)[0]:
            raise Trouble(f"no output within {limit} s")
        chunk = os.read(self.fd, 1 << 22)
        if not chunk:
            raise Trouble("the helper ended")
        self.buf += chunk

    def line(self, limit=120):
        while b"\n" not in self.buf:
            self._fill(limit)
        nl = self.buf.index(b"\n")
        raw = bytes(self.buf[:nl])
        del self.buf[:nl + 1]
        try:
            return json.loads(raw)
        except ValueError:
            raise Trouble(f"not a protocol line: {raw[:200]!r}") from None

    def skip(self, count, limit=120):
        while len(self.buf) < count:
            self._fill(limit)
        del self.buf[:count]

    def send(self, lines):
        self.p.stdin.write("".join(line + "\n" for line in lines).encode())
        self.p.stdin.flush()

    def ids(self, n):
        first = self.next_id + 1
        self.next_id += n
        return range(first, first + n)

    def expect(self, rid, what, check):
        """The next line must be the reply to rid and pass check."""
        reply = self.line()
        if reply.get("id") != rid:
            raise Trouble(f"{what}: expected the reply to {rid}, got {str(reply)[:200]}")
        if not check(reply):
            raise Trouble(f"{what} {rid}: {str(reply)[:200]}")
        return reply


def b64(s):
    return base64.b64encode(s.encode()).decode()


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "Threads", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def children_of(root):
    kids = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    st = f.read().rsplit(")", 1)[1].split()
                kids.setdefault(int(st[1]), []).append((int(pid), st[0]))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        for pid, state in kids.get(todo.pop(), []):
            out.append((pid, state))
            todo.append(pid)
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def sample(h, cycle, started, counts):
    pid = h.p.pid
    st = status(pid)
    below = children_of(pid)
    webkit = [p for p, _ in below if comm(p).startswith("WebKit")]
    web_rss = 0
    for p in webkit:
        if comm(p).startswith("WebKitWebProces"):
            try:
                web_rss += status(p)["RssAnon"]
            except (OSError, KeyError):
                pass
    return {"cycle": cycle, "seconds": round(time.monotonic() - started, 1),
            "rss_anon_kib": st["RssAnon"], "hwm_kib": st["VmHWM"], "threads": st["Threads"],
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "webkit": len(webkit),
            "zombies": sum(1 for _, s in below if s == "Z"), "web_rss_anon_kib": web_rss,
            **{k: v for k, v in counts.items() if isinstance(v, int)}}


def run(a, env):
    width, height = (int(v) for v in a.viewport.split("x"))
    frame_bytes = width * 2 * height * 2 * 4
    pages = make_pages()
    kinds = list(pages)
    site = Site(pages)
    os.makedirs(a.out, exist_ok=True)
    raw = open(os.path.join(a.out, "raw.jsonl"), "w")
    counts = {"loads": 0, "frames": 0, "previews": 0, "evals": 0}
    samples, failure, spent = [], None, {}
    h = Helper(a.web, env)
    started = time.monotonic()
    try:
        if h.line() != {"event": "ready"}:
            raise Trouble("no ready line")
        [rid] = h.ids(1)
        h.send([f"{rid} open {width} {height}"])
        h.expect(rid, "open", lambda r: r.get("ok") is True)
        for cycle in range(a.loads):
            if a.until and time.time() >= a.until:
                break
            kind = kinds[cycle % len(kinds)]
            t0 = time.monotonic()
            path = f"{kind}?n={cycle}"
            [rid] = h.ids(1)
            h.send([f"{rid} load {b64(site.base + '/' + path)}"])
            h.expect(rid, "load", lambda r: r.get("ok") is True)
            counts["loads"] += 1
            [rid] = h.ids(1)
            h.send([f"{rid} eval {b64('document.title')}"])
            h.expect(rid, "title", lambda r: r.get("value") == path)
            counts["evals"] += 1
            frames = list(h.ids(a.frames_per_load))
            previews = list(h.ids(a.previews_per_load))
            h.send([f"{i} frame" for i in frames] + [f"{i} preview" for i in previews])
            for i in frames:
                r = h.expect(i, "frame", lambda r: r.get("frame") == {
                    "width": width * 2, "height": height * 2, "bytes": frame_bytes})
                h.skip(r["frame"]["bytes"])
                counts["frames"] += 1
            for i in previews:
                h.expect(i, "preview", lambda r: str(r.get("value", "")).startswith("data:image/jpeg;base64,"))
                counts["previews"] += 1
            spent.setdefault(kind, []).append(time.monotonic() - t0)
            if cycle % a.sample == 0 or cycle == a.warmup:
                s = sample(h, cycle, started, counts)
                samples.append(s)
                raw.write(json.dumps(s) + "\n")
                raw.flush()
        samples.append(sample(h, counts["loads"], started, counts))
        raw.write(json.dumps(samples[-1]) + "\n")
        [rid] = h.ids(1)
        h.send([f"{rid} close"])
        h.expect(rid, "close", lambda r: r.get("ok") is True)
        h.p.stdin.close()
        code = h.p.wait(timeout=60)
        if code != 0:
            raise Trouble(f"exit status {code}")
        if h.p.stdout.read():
            raise Trouble("output after the reply to close")
    except (Trouble, OSError, subprocess.TimeoutExpired) as e:
        failure = f"{type(e).__name__}: {e}"
        h.p.kill()
        h.p.wait()
    counts["cycle_seconds"] = {k: round(sorted(v)[len(v) // 2], 2) for k, v in spent.items()}
    return samples, counts, failure, time.monotonic() - started


def report(a, samples, counts, failure, seconds):
    lines = [f"glimsel-web soak, viewport {a.viewport}: {counts['loads']} loads, {counts['frames']} frames, "
             f"{counts['previews']} previews, {counts['evals']} title checks in {seconds:.0f} s "
             f"(asked for {a.loads} loads, {a.loads * a.frames_per_load} frames, "
             f"{a.loads * a.previews_per_load} previews)",
             "median seconds per cycle by page: " + ", ".join(
                 f"{k} {v}" for k, v in counts.get("cycle_seconds", {}).items()),
             "",
             "| cycle | s | RssAnon KiB | VmHWM KiB | fds | threads | WebKit procs | zombies | web process RssAnon KiB |",
             "|---|---|---|---|---|---|---|---|---|"]
    for s in samples:
        lines.append(f"| {s['cycle']} | {s['seconds']} | {s['rss_anon_kib']} | {s['hwm_kib']} | {s['fds']} | "
                     f"{s['threads']} | {s['webkit']} | {s['zombies']} | {s['web_rss_anon_kib']} |")
    ok = failure is None
    base = [s for s in samples if s["cycle"] >= a.warmup]
    if len(base) >= 4:
        # Growth: the highest of the last quarter of the samples against the
        # highest of the first (RssAnon moves with the allocator's trimming).
        q = max(1, len(base) // 4)
        early, late = base[:q], base[-q:]
        grow = max(s["rss_anon_kib"] for s in late) - max(s["rss_anon_kib"] for s in early)
        fd_grow = max(s["fds"] for s in late) - max(s["fds"] for s in early)
        fds = sorted({s["fds"] for s in base})
        procs = sorted({s["webkit"] for s in base})
        lines += ["", f"after warm-up (from cycle {base[0]['cycle']}, {len(base)} samples): RssAnon growth "
                  f"{grow:+d} KiB (highest of the last {q} samples against the first {q}), "
                  f"descriptors {fds[0]}..{fds[-1]} (growth {fd_grow:+d}), WebKit processes {procs}, "
                  f"zombies at most {max(s['zombies'] for s in base)}"]
        ok = ok and grow <= a.growth_kib and fd_grow <= 0 and len(procs) == 1
    else:
        lines += ["", "too few samples after warm-up for a verdict"]
        ok = False
    lines.append(f"replies: {'every reply in order' if failure is None else 'FAILED: ' + failure}")
    lines.append("verdict: " + ("flat" if ok else "NOT flat or failed"))
    return ok, "\n".join(lines)


def main():
    a = args()
    env = dict(os.environ)
    env.setdefault("HOME", os.path.join(a.out, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    samples, counts, failure, seconds = run(a, env)
    ok, table = report(a, samples, counts, failure, seconds)
    with open(os.path.join(a.out, "table.txt"), "w") as f:
        f.write(table + "\n")
    print(table)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
