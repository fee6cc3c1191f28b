#!/usr/bin/python3
"""Soak of "glimsel-capture record": one helper recording for a long time.

  record.py BUILD [SECONDS]

The desktop of bench/capture/record.py (private bus and PipeWire daemon,
videosource changing every frame, castportal.py); the encoder is framesink.
`record --fps FPS`, a new segment every SEGMENT seconds ("end", then
"segment"), for SECONDS in all (default 1800). Checks per segment that the
frames that reached the sink are fps x seconds +-1 (seconds from the
"segment" answer to "end"), and samples RssAnon, open descriptors and threads of the
helper every 5 s: after the first minute none may grow past the first
minute's highest by more than 1 MiB
(RssAnon) or at all (descriptors, threads); no child may be left a zombie.
Environment: SOAK_FPS (60), SOAK_SEGMENT (60), SOAK_SIZE (1280x720),
SOAK_MEMFD=1 for a source that shares memory files of its own.
Prints one table.
"""
import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "capture"))
import record as bench  # noqa: E402

FPS = int(os.environ.get("SOAK_FPS", "60"))
SEGMENT = float(os.environ.get("SOAK_SEGMENT", "60"))
WIDTH, HEIGHT = (int(v) for v in os.environ.get("SOAK_SIZE", "1280x720").split("x"))
MEMFD = os.environ.get("SOAK_MEMFD") == "1"


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def sample(pid):
    return {"t": time.monotonic(), "rss_kib": status_field(pid, "RssAnon"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": status_field(pid, "Threads")}


def zombies(pid):
    return [c for c, state in bench_children(pid) if state == "Z"]


def bench_children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                out.append((int(entry), fields[0]))
    return out


def soak(desk, seconds):
    src, node = desk.source(WIDTH, HEIGHT, 60, memfd=MEMFD)
    portal = desk.portal(node, WIDTH, HEIGHT)
    capture = bench.child.capture_path(desk.build)
    frame = WIDTH * HEIGHT * 4
    segments, samples, zombie_seen = [], [], []
    try:
        with bench.child.Child([capture, "record", "--fps", str(FPS), "--cursor", "0"], env=desk.env) as helper:
            ready = helper.next_line(timeout=20)
            if '"ready"' not in ready:
                raise SystemExit(f"soak: glimsel-capture said {ready!r}")
            pid = helper.proc.pid
            start = time.monotonic()
            n = 0
            while time.monotonic() - start < seconds:
                times = os.path.join(desk.work, f"times-{n}")
                args = os.path.join(desk.work, f"args-{n}")
                with open(args, "wb") as f:
                    f.write(b"".join(s.encode() + b"\0" for s in
                                     (os.path.join(desk.bin, "framesink"), str(frame), times)))
                helper.write(f"segment {args}\n")
                line = helper.next_line(timeout=10)
                begun = time.monotonic()
                if line != '{"state":"segment"}':
                    raise SystemExit(f"soak: glimsel-capture said {line!r}")
                until = time.monotonic() + SEGMENT
                while time.monotonic() < until:
                    samples.append(sample(pid))
                    zombie_seen += zombies(pid)
                    time.sleep(min(5, max(0, until - time.monotonic())))
                end_sent = time.monotonic()
                helper.write("end\n")
                ended = helper.next_line(timeout=20)
                got = bench.read_times(times)
                expected = int((end_sent - begun) * FPS) + 1
                segments.append((n, len(got), expected, ended))
                os.unlink(times)
                n += 1
            samples.append(sample(pid))
            helper.write("quit\n")
            status = helper.wait(timeout=20)
    finally:
        desk.stop(portal)
        desk.stop(src)
    return segments, samples, zombie_seen, status


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1800
    work = tempfile.mkdtemp(prefix="glimsel-record-soak-")
    desk = bench.Desk(build, work)
    try:
        segments, samples, zombie_seen, status = soak(desk, seconds)
    finally:
        desk.close()
        shutil.rmtree(work, ignore_errors=True)
    # The first minute's highest figure against the highest after it: a
    # single sample there may fall between two segments, when the writer's
    # frame buffer is freed and the next one not yet filled.
    first = [s for s in samples if s["t"] - samples[0]["t"] < 60] or samples[:1]
    settled = [s for s in samples if s["t"] - samples[0]["t"] >= 60] or samples
    base = {k: max(s[k] for s in first) for k in ("rss_kib", "fds", "threads")}
    growth = {k: max(s[k] for s in settled) - base[k] for k in ("rss_kib", "fds", "threads")}
    counts_ok = all(abs(got - want) <= 1 and ended == '{"state":"ended","code":0}'
                    for _, got, want, ended in segments)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    print(f"{WIDTH}x{HEIGHT} at {FPS} fps, {len(segments)} segments of {SEGMENT:.0f} s, "
          f"{'memory files' if MEMFD else 'shared memory'}, helper exit {status}")
    print("| Segment | Frames | Expected | Difference | Ended |")
    print("|---|---|---|---|---|")
    for n, got, want, ended in segments:
        print(f"| {n} | {got} | {want} | {got - want:+d} | {ended} |")
    print("| Figure | Highest in the first minute | Highest later | Growth | Limit | Met |")
    print("|---|---|---|---|---|---|")
    for key, limit in (("rss_kib", 1024), ("fds", 0), ("threads", 0)):
        print(f"| {key} | {base[key]} | {max(s[key] for s in settled)} | {growth[key]} | {limit} | "
              f"{'yes' if growth[key] <= limit else 'no'} |")
    print(f"| zombies seen | | | {len(set(zombie_seen))} | 0 | {'yes' if not zombie_seen else 'no'} |")
    print(f"| segment counts within ±1 | | | | | {'yes' if counts_ok else 'no'} |")


if __name__ == "__main__":
    main()
