#!/usr/bin/python3
"""Capture benchmarks on real desktops; prints one table (see run.sh).

  drive.py BUILD [RUNS [WxH]]

Screenshot: glimsel-capture "screenshot --interactive 0", process start to
its "done" line, against portal_shot (a bare Screenshot request of ours) from
process start to its line, alternating on one portal stack; and the bare
in-process round trip. Clicks: clickbench under Xvfb.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import child  # noqa: E402
import desktop  # noqa: E402

ADDED_TARGET_MS = 15.0
BURST, PACED = 1000, 200
SIZE = (1280, 720)


def timed_line(argv, env, want):
    """ms from process start to its first line, which must start with want."""
    start = time.monotonic()
    with child.Child(argv, env=env, stdin=False) as p:
        t, line = p.next_timed(timeout=30)
        if line is child.EOF or not line.startswith(want):
            raise SystemExit(f"{argv[0]}: {line!r} instead of {want}...")
        if p.wait(timeout=10) != 0:
            raise SystemExit(f"{argv[0]} failed")
    return (t - start) * 1000.0


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def screenshot(build, runs, rows):
    capture = child.capture_path(build)
    shot = os.path.join(build, "bench", "capture", "portal_shot")
    with desktop.PortalStack(size=SIZE, build=build) as stack, \
            tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "shot.png")
        helper = [capture, "screenshot", "--output", out, "--interactive", "0"]
        ours, bare = [], []
        with desktop.screenshot_lock():
            for i in range(runs + 3):  # the first three warm caches up
                pair = [(helper, '{"state":"done"', ours), ([shot], "done ", bare)]
                for argv, want, into in (pair if i % 2 else pair[::-1]):
                    ms = timed_line(argv, stack.env, want)
                    if i >= 3:
                        into.append(ms)
            r = subprocess.run([shot, str(runs)], env=stack.env, capture_output=True, text=True,
                               timeout=120)
        trips = [float(l.split()[1]) for l in r.stdout.splitlines() if l.startswith("trip ")]
        if len(trips) != runs:
            raise SystemExit(f"portal_shot: {r.stdout}{r.stderr}")
    # back-to-back pairs: the desktop's own drift cancels out
    added = statistics.median([a - b for a, b in zip(ours, bare)])
    n = f"{runs} runs, {SIZE[0]}x{SIZE[1]}"
    rows += [
        ("screenshot", "bare round trip in one process, median", f"{statistics.median(trips):.1f} ms", "", n),
        ("screenshot", "portal_shot start to line, median / p90",
         f"{statistics.median(bare):.1f} / {percentile(bare, 0.9):.1f} ms", "", n),
        ("screenshot", "glimsel-capture start to done, median / p90",
         f"{statistics.median(ours):.1f} / {percentile(ours, 0.9):.1f} ms", "", n),
        ("screenshot", "added by glimsel-capture (median of paired differences)", f"{added:.1f} ms",
         f"<= {ADDED_TARGET_MS:.0f} ms", "met" if added <= ADDED_TARGET_MS else "MISSED"),
    ]


def clicks(build, rows):
    capture = child.capture_path(build)
    bench = os.path.join(build, "bench", "capture", "clickbench")
    with desktop.Xvfb(size=(1024, 768)) as x:
        r = subprocess.run([bench, capture, str(BURST), str(PACED)], env=x.env,
                           capture_output=True, text=True, timeout=120)
    v = dict(l.split(" ", 1) for l in r.stdout.splitlines() if " " in l)
    if "burst_reported" not in v:
        raise SystemExit(f"clickbench: {r.stdout}{r.stderr}")
    all_in_order = v["burst_reported"] == str(BURST) and v["burst_in_order"] == "yes"
    rows += [
        ("clicks", f"burst: {BURST} XTest presses, delivered by the server / reported",
         f"{v['burst_delivered']} / {v['burst_reported']} in {v['burst_seconds']} s",
         "all, in order", "met" if all_in_order else "MISSED"),
        ("clicks", "burst: press to line, median (includes queueing)", f"{v['burst_median_ms']} ms", "", ""),
        ("clicks", f"paced: {PACED} presses, reported at the exact place",
         f"{v['paced_reported']} ({'exact' if v['paced_exact'] == 'yes' else 'NOT exact'})", "all",
         "met" if v["paced_reported"] == str(PACED) and v["paced_exact"] == "yes" else "MISSED"),
        ("clicks", "paced: press to line, median / p90 / max",
         f"{v['paced_median_ms']} / {v['paced_p90_ms']} / {v['paced_max_ms']} ms", "", ""),
        ("clicks", "probe presses sent from the ready line until one was answered",
         v["probes_until_armed"], "", ""),
        ("clicks", "watcher exit status after quit", v["exit_status"], "0",
         "met" if v["exit_status"] == "0" else "MISSED"),
    ]


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    global SIZE
    if len(sys.argv) > 3:
        SIZE = tuple(int(v) for v in sys.argv[3].split("x"))
    rows = []
    for name, run in (("screenshot", lambda: screenshot(build, runs, rows)),
                      ("clicks", lambda: clicks(build, rows))):
        try:
            run()
        except (SystemExit, desktop.StackError, AssertionError, subprocess.SubprocessError) as e:
            rows.append((name, "did not run", str(e).strip().replace("\n", " ")[:100], "", "MISSED"))
    head = ("bench", "measure", "value", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    for r in [head] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0 if all(r[4] != "MISSED" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
