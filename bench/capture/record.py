#!/usr/bin/python3
"""Recording benchmarks of glimsel-capture on a private PipeWire daemon.

  record.py BUILD [pacing|cost|all]

A private session bus, a private PipeWire daemon (pipewire.conf, no session
manager), `videosource` as the shared screen (changing every frame) and
`castportal.py` as the portal; the encoder is `framesink`, which reads frames
and notes when each one is complete. Prints one table; see run.sh.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "harness"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "capture"))
import child  # noqa: E402
import fakeportal  # noqa: E402

PACING_SECONDS = float(os.environ.get("PACING_SECONDS", "60"))
COST_SECONDS = float(os.environ.get("COST_SECONDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def read_times(path):
    with open(path) as f:
        return [float(v) for v in f.read().split()]


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.99 * (len(v) - 1) + 0.5))]


def wait_for(check, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise SystemExit(f"record.py: {what} within {timeout} s")


class Desk:
    """Bus, PipeWire daemon; a source and a portal per size."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.bin = os.path.join(build, "bench", "capture")
        self.runtime = os.path.join(work, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, PIPEWIRE_RUNTIME_DIR=self.runtime,
                        PIPEWIRE_REMOTE="pipewire-0")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.bus = fakeportal.SessionBus(os.path.join(work, "bus"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.procs = []
        self.daemon = self.start(["pipewire", "-c", os.path.join(here, "pipewire.conf")], "pipewire.log")
        self.socket = os.path.join(self.runtime, "pipewire-0")
        wait_for(lambda: os.path.exists(self.socket), 10, "no PipeWire socket")

    def start(self, argv, log, **kw):
        out = open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", out),
                             stderr=out, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def source(self, width, height, fps=60, still=False, memfd=False):
        """Starts videosource; returns (process, node id)."""
        p = subprocess.Popen([os.path.join(self.bin, "videosource"), str(width), str(height), str(fps)]
                             + (["still"] if still else []) + (["memfd"] if memfd else []),
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.work, "source.log"), "a"), start_new_session=True)
        self.procs.append(p)
        line = fakeportal._read_line(p.stdout, 10)
        if not line or not line.startswith("node "):
            raise SystemExit(f"record.py: videosource said {line!r}")
        return p, int(line.split()[1])

    def portal(self, node, width, height):
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "castportal.py"), self.socket, str(node),
                              str(width), str(height)], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "portal.log"), "a"),
                             start_new_session=True)
        self.procs.append(p)
        if fakeportal._read_line(p.stdout, 10) != "ready":
            raise SystemExit("record.py: the portal did not start")
        return p

    def stop(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        for p in reversed(list(self.procs)):
            self.stop(p)
        self.bus.stop()


def record(desk, width, height, fps, seconds, source_fps=60, watch=None, still=False, memfd=False):
    """One segment of `seconds` at `fps` into framesink. Returns a dict of figures."""
    src, node = desk.source(width, height, source_fps, still, memfd)
    portal = desk.portal(node, width, height)
    times = os.path.join(desk.work, f"times-{width}x{height}-{fps}")
    args = os.path.join(desk.work, "args")
    capture = child.capture_path(desk.build)
    result = {}
    try:
        with child.Child([capture, "record", "--fps", str(fps), "--cursor", "0"], env=desk.env) as helper:
            ready = helper.next_line(timeout=20)
            if '"ready"' not in ready:
                raise SystemExit(f"record.py: glimsel-capture said {ready!r}")
            frame = width * height * 4
            with open(args, "wb") as f:
                f.write(b"".join(s.encode() + b"\0" for s in
                                 (os.path.join(desk.bin, "framesink"), str(frame), times)))
            helper.write(f"segment {args}\n")
            line = helper.next_line(timeout=10)
            begun = time.monotonic()
            if line != '{"state":"segment"}':
                raise SystemExit(f"record.py: glimsel-capture said {line!r}")
            time.sleep(1.0)  # settle
            pid = helper.proc.pid
            c0, t0 = cpu_seconds(pid), time.monotonic()
            peak = 0
            while time.monotonic() - t0 < seconds:
                peak = max(peak, rss_anon_kib(pid))
                time.sleep(0.25)
            c1, t1 = cpu_seconds(pid), time.monotonic()
            helper.write("end\n")
            ended = helper.next_line(timeout=20)
            helper.write("quit\n")
            status = helper.wait(timeout=20)
            if status != 0:
                raise SystemExit(f"record.py: glimsel-capture ended with {status}: {helper.stderr[-2000:]!r}")
            got = read_times(times)
            inside = [t for t in got if t0 <= t <= t1]
            result = {"cpu_per_s": (c1 - c0) / (t1 - t0), "rss_kib": peak, "frame": frame,
                      "fps": len(inside) / (t1 - t0), "ms_per_frame": 1000 * (c1 - c0) / max(1, len(inside)),
                      "times": got, "end_sent": t1, "ended": ended,
                      "due": int((t1 - begun) * fps) + 1}
    finally:
        desk.stop(portal)
        desk.stop(src)
    return result


def gst(desk, width, height, seconds, still=False, memfd=False):
    """The same job through GStreamer's PipeWire source; CPU per second."""
    src, node = desk.source(width, height, 60, still, memfd)
    times = os.path.join(desk.work, f"gst-times-{width}x{height}")
    try:
        sink = subprocess.Popen([os.path.join(desk.bin, "framesink"), str(width * height * 4), times],
                                stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        launch = subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node}", "!", "videorate",
                                   "!", "video/x-raw,framerate=60/1", "!", "fdsink", "fd=1"],
                                  env=desk.env, stdout=sink.stdin, stderr=open(os.path.join(desk.work, "gst.log"), "w"),
                                  stdin=subprocess.DEVNULL)
        sink.stdin.close()
        wait_for(lambda: os.path.exists(times) and os.path.getsize(times) > 0, 20, "no GStreamer frames")
        time.sleep(1.0)
        c0, t0 = cpu_seconds(launch.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(launch.pid), time.monotonic()
        launch.send_signal(signal.SIGINT)
        try:
            launch.wait(5)
        except subprocess.TimeoutExpired:
            launch.kill()
            launch.wait()
        sink.wait(10)
        got = read_times(times)
        inside = [t for t in got if t0 <= t <= t1]
        return {"cpu_per_s": (c1 - c0) / (t1 - t0), "fps": len(inside) / (t1 - t0),
                "ms_per_frame": 1000 * (c1 - c0) / max(1, len(inside))}
    finally:
        desk.stop(src)


def floor(desk, width, height, seconds):
    frame = width * height * 4
    times = os.path.join(desk.work, "floor-times")
    sink = subprocess.Popen([os.path.join(desk.bin, "framesink"), str(frame), times],
                            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    copy = subprocess.run([os.path.join(desk.bin, "copyfloor"), str(frame), "60", str(seconds)],
                          stdout=sink.stdin, stderr=subprocess.PIPE, check=True)
    sink.stdin.close()
    sink.wait(10)
    cpu = float(copy.stderr.decode().split()[1])
    frames = len(read_times(times))
    return {"cpu_per_s": cpu / seconds, "fps": frames / seconds, "ms_per_frame": 1000 * cpu / max(1, frames)}


def pacing_rows(desk, rows):
    for fps in (60, 30):
        r = record(desk, 1280, 720, fps, PACING_SECONDS)
        t = r["times"]
        span = r["end_sent"] - t[0]
        expected = int(span * fps) + 1
        gaps = [(b - a) * 1000 for a, b in zip(t, t[1:])]
        want = 1000.0 / fps
        rows.append((f"pacing {fps} fps, {PACING_SECONDS:.0f} s, 1280x720",
                     f"{len(t)} frames (expected {expected}), p99 gap {p99(gaps):.2f} ms, median {statistics.median(gaps):.2f} ms",
                     f"count {len(t) - expected:+d}; p99 - 1/fps = {p99(gaps) - want:+.2f} ms",
                     "count within ±1; p99 within 2 ms of %.2f ms" % want,
                     abs(len(t) - expected) <= 1 and abs(p99(gaps) - want) <= 2.0))


def cost_rows(desk, rows):
    # Ours and the peer side by side, one size after the other, for each way
    # a producer shares its buffers: PipeWire's own shared memory, and
    # memory files of the producer's own, as desktops allocate them.
    for memfd in (False, True):
        shared = "memory files" if memfd else "PipeWire's memory"
        for width, height, still in ((1920, 1080, False), (3840, 2160, False), (1920, 1080, True),
                                     (3840, 2160, True)):
            ours = record(desk, width, height, 60, COST_SECONDS, still=still, memfd=memfd)
            peer = gst(desk, width, height, COST_SECONDS, still=still, memfd=memfd)
            what = "still desktop" if still else "full motion"
            limit = 0.25 if still else 1.0
            # A recorded second is fps frames at the sink: CPU per frame x fps,
            # so a side that delivers fewer frames is not counted as cheaper.
            ratio = ours["ms_per_frame"] / peer["ms_per_frame"]
            figures = (f"glimsel {ours['ms_per_frame'] * 60 / 1000:.3f} CPU-s per recorded second "
                       f"({ours['ms_per_frame']:.2f} ms a frame, {ours['fps']:.1f} fps at the sink); "
                       f"GStreamer {peer['ms_per_frame'] * 60 / 1000:.3f} ({peer['ms_per_frame']:.2f} ms, "
                       f"{peer['fps']:.1f} fps)")
            if not still and not memfd:
                bare = floor(desk, width, height, COST_SECONDS)
                figures += f"; copy floor {bare['cpu_per_s']:.3f} ({bare['fps']:.1f} fps)"
            rows.append((f"cost {width}x{height} at 60 fps, {what}, {shared}", figures,
                         f"{ratio:.2f}x GStreamer", f"at most {limit}x GStreamer's CPU per recorded second",
                         ratio <= limit))
            if width == 3840 and not still:
                limit = 3 * ours["frame"] / 1024 + 32 * 1024
                rows.append((f"private memory while recording 3840x2160, {shared}",
                             f"RssAnon peak {ours['rss_kib'] / 1024:.1f} MiB (frame {ours['frame'] / 1048576:.1f} MiB)",
                             f"{ours['rss_kib'] / limit:.2f}x the limit",
                             f"at most three frames + 32 MiB = {limit / 1024:.1f} MiB",
                             ours["rss_kib"] <= limit))
    big = record(desk, 7680, 4320, 30, 6, source_fps=30)
    written = len([t for t in big["times"] if t <= big["end_sent"] + 0.5])
    rows.append(("7680x4320 at 30 fps, 6 s measured",
                 f"{written} frames written of {big['due']} due since the segment began; "
                 f"{big['cpu_per_s']:.3f} CPU-s/s; RssAnon {big['rss_kib'] / 1024:.0f} MiB",
                 f"{written / max(1, big['due']):.2f} of due", "reported as it comes", True))


def main():
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    work = tempfile.mkdtemp(prefix="glimsel-record-bench-")
    desk = Desk(build, work)
    rows = []
    try:
        if which in ("pacing", "all"):
            pacing_rows(desk, rows)
        if which in ("cost", "all"):
            cost_rows(desk, rows)
    finally:
        desk.close()
        if os.environ.get("KEEP"):
            print(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    print("| Row | Figures | Ratio | Target | Met |")
    print("|---|---|---|---|---|")
    for name, figures, ratio, target, met in rows:
        print(f"| {name} | {figures} | {ratio} | {target} | {'yes' if met else 'no'} |")


if __name__ == "__main__":
    main()
