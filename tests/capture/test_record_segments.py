"""glimsel-capture record: segments (argument files, the encoder process, the
frame writer's pacing, "end", "busy") and every way the command can end."""

import os
import statistics
import subprocess
import time

import pytest

from recording import PYTHON, SLOW, children_of, start_step, write_args

NO_ARGS = '{"state":"error","code":"native","error":"The recording arguments could not be read."}'
BUSY = '{"state":"error","code":"busy","error":"A segment is already running."}'
SEGMENT = '{"state":"segment"}'


def ended(code):
    return '{"state":"ended","code":%d}' % code


def no_stream(record, **kwargs):
    """A record command whose stream never delivers a frame (its node does not exist)."""
    r = record(source=None, start=start_step(999999), **kwargs)
    r.helper.no_line_for(0.2)
    return r


def quit_cleanly(r):
    r.send("quit\n")
    assert r.line() is None
    assert r.wait() == 0


def sh(r, name, script):
    """An argument file that runs a shell script."""
    return write_args(r.desktop.path(name + ".args"), ["/bin/sh", "-c", script])


# --- argument files -----------------------------------------------------

# (the strings after the encoder's own, how the file ends) -> the argv it gets
ARGUMENT_FILES = {
    "plain": (["--x", "y"], True),
    "empty-argument": (["--x", "", "word"], True),
    "no-final-zero": (["--x", "word"], False),
    "spaces-and-utf8": (["a b", "\u00e9t\u00e9", " lead"], True),
}


@pytest.mark.parametrize("extra, final_zero", ARGUMENT_FILES.values(), ids=ARGUMENT_FILES.keys())
def test_argument_file_strings(record, extra, final_zero):
    r = no_stream(record)
    e = r.encoder()
    strings = [PYTHON, os.path.join(os.path.dirname(__file__), "encoder.py"), "--log", e.log_path, *extra]
    write_args(e.args, strings, end=final_zero)
    r.segment(e)
    assert e.wait_for("start")["argv"] == strings
    # the pipe is as large as the system lets a user make it
    with open("/proc/sys/fs/pipe-max-size") as f:
        assert e.first("start")["pipe"] == int(f.read())
    # no frame held: nothing is written, the encoder just sees the end
    assert r.end() == {"state": "ended", "code": 0}
    assert e.first("eof")["rest"] == 0
    quit_cleanly(r)


@pytest.mark.parametrize("content", [None, b"", "directory"], ids=["missing", "empty", "directory"])
def test_unreadable_argument_file(record, content):
    r = no_stream(record)
    path = r.desktop.path("args")
    if content == "directory":
        os.mkdir(path)
    elif content is not None:
        with open(path, "wb") as f:
            f.write(content)
    r.send("segment %s\n" % path)
    assert r.line() == NO_ARGS
    # the state is as before: no segment runs
    assert r.end() == {"state": "ended", "code": -1}
    quit_cleanly(r)


def test_program_that_cannot_run_ends_with_127(record, tmp_path):
    r = no_stream(record)
    plain = tmp_path / "not-executable"
    plain.write_text("#!/bin/sh\nexit 0\n")
    programs = [b"", b"/nonexistent/encoder", str(plain).encode(), b"python3", str(tmp_path).encode()]
    for i, program in enumerate(programs):
        path = write_args(r.desktop.path("args%d" % i), [program, b"x"])
        r.send("segment %s\n" % path)
        assert (program, r.line()) == (program, SEGMENT)
        r.send("end\n")
        assert (program, r.line()) == (program, ended(127))
    assert children_of(r.helper.proc.pid) == []
    quit_cleanly(r)


def test_every_exit_code(record):
    r = no_stream(record)
    args = [sh(r, "exit%d" % n, "exit %d" % n) for n in range(256)]
    codes = []
    for path in args:
        r.send("segment %s\n" % path)
        assert r.line() == SEGMENT
        time.sleep(0.02)  # let it exit before "end", so the first poll finds it
        r.send("end\n")
        codes.append(r.line())
    assert codes == [ended(n) for n in range(256)]
    assert children_of(r.helper.proc.pid) == []
    quit_cleanly(r)


@pytest.mark.parametrize("signal_name", ["TERM", "KILL", "SEGV", "INT"])
def test_encoder_ended_by_a_signal_gives_128(record, signal_name):
    r = no_stream(record)
    r.send("segment %s\n" % sh(r, "kill", "kill -%s $$; sleep 5" % signal_name))
    assert r.line() == SEGMENT
    assert r.end() == {"state": "ended", "code": 128}
    quit_cleanly(r)


# --- commands -----------------------------------------------------------

# lines that are no command: each is followed by "end", whose answer must come next
IGNORED = ["segment", "segment   ", "segment\t/bin/true", "SEGMENT /x", "END", "end now", "ending", "quit now",
           "quitting", "", "   ", "x" * 100000]


def test_lines_that_are_no_command(record):
    r = no_stream(record)
    for line in IGNORED:
        r.send(line + "\nend\n")
        assert (line[:20], r.line()) == (line[:20], ended(-1))
    r.send("  end \t\n")  # trimmed
    assert r.line() == ended(-1)
    r.helper.no_line_for(0.2)
    quit_cleanly(r)


def test_path_keeps_leading_spaces(record):
    r = record(source=None, start=start_step(999999), run=False)
    r.start(prefix=["env", "-C", r.desktop.root])  # relative paths start there
    r.helper.no_line_for(0.2)
    write_args(r.desktop.path(" spaced.args"), ["/bin/sh", "-c", "exit 7"])
    write_args(r.desktop.path("spaced.args"), ["/bin/sh", "-c", "exit 8"])
    r.send("segment  spaced.args\n")
    assert r.line() == SEGMENT
    time.sleep(0.05)
    assert r.end() == {"state": "ended", "code": 7}
    quit_cleanly(r)


def test_commands_in_one_write_and_split_over_writes(record):
    r = no_stream(record)
    args = sh(r, "exit3", "exit 3")
    r.send("segment %s\nend\nend\n" % args)
    assert [r.line(), r.line(), r.line()] == [SEGMENT, ended(3), ended(-1)]
    r.send("se")
    r.helper.no_line_for(0.2)
    r.send("gment %s\n" % args)
    assert r.line() == SEGMENT
    r.send("e")
    time.sleep(0.1)
    r.send("nd\nquit\n")
    assert r.line() == ended(3)
    assert r.line() is None
    assert r.wait() == 0


def test_busy(record):
    r = record(source=["--size", "32x16"])
    r.ready()
    first = r.encoder(32, 16, "--expect=0,0,32,16", "--exit", "4")
    second = r.encoder(32, 16)
    r.segment(first)
    first.wait_for("frame", count=3)
    r.send("segment %s\n" % second.args)
    assert r.line() == BUSY
    before = len(first.frames())
    first.wait_for("frame", count=before + 5)  # the first one goes on
    assert r.end() == {"state": "ended", "code": 4}
    assert second.events() == []
    assert all(f["ok"] for f in first.frames())
    # after it, a new segment starts
    r.segment(second)
    second.wait_for("frame", count=3)
    assert r.end() == {"state": "ended", "code": 0}
    quit_cleanly(r)


def test_end_without_segment(record):
    r = no_stream(record)
    r.send("end\nend\n")
    assert [r.line(), r.line()] == [ended(-1), ended(-1)]
    quit_cleanly(r)


def test_segment_before_the_first_frame_writes_nothing(record):
    r = record(source=["--size", "16x16", "--format", "15"])  # never a usable frame
    e = r.encoder(16, 16)
    r.segment(e)
    time.sleep(0.5)
    assert r.end() == {"state": "ended", "code": 0}
    assert e.first("eof") == {"eof": e.first("eof")["eof"], "rest": 0}
    quit_cleanly(r)


def test_segment_started_before_the_first_frame_stays_empty(record):
    """The frame size is taken when the segment starts: frames held later do not reach it."""
    r = record(source=["--size", "16x16", "--rate", "30", "--wait", "30"])  # the first frame after 1 s
    e = r.encoder(16, 16)
    r.segment(e)
    r.ready()
    time.sleep(0.3)
    assert r.end() == {"state": "ended", "code": 0}
    assert e.first("eof")["rest"] == 0 and e.frames() == []
    # the next segment gets frames
    e2 = r.encoder(16, 16)
    r.segment(e2)
    e2.wait_for("frame", count=3)
    assert r.end() == {"state": "ended", "code": 0}
    quit_cleanly(r)


# --- the encoder's start ------------------------------------------------

def test_encoder_starts_clean(record):
    """Standard output is /dev/null, standard error is the helper's, SIGPIPE has
    its default action, no signal is blocked, no other descriptor is open."""
    r = record(source=["--size", "16x16"])
    r.ready()
    status, fds = r.desktop.path("status"), r.desktop.path("fds")
    script = ("echo out-line; echo err-line >&2; grep -E '^Sig(Ign|Blk)' /proc/self/status > %s; "
              "ls -l /proc/self/fd > %s; cat > /dev/null" % (status, fds))
    r.send("segment %s\n" % sh(r, "clean", script))
    assert r.line() == SEGMENT
    deadline = time.monotonic() + 5 * SLOW
    while not (os.path.getsize(fds) if os.path.exists(fds) else 0) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert r.end() == {"state": "ended", "code": 0}
    quit_cleanly(r)
    with open(status) as f:
        masks = dict(line.split(":") for line in f.read().split("\n") if line)
    assert int(masks["SigIgn"], 16) & (1 << (13 - 1)) == 0, "SIGPIPE is ignored in the encoder"
    assert int(masks["SigBlk"], 16) == 0
    with open(fds) as f:
        listing = [line for line in f.read().split("\n") if "->" in line]
    # ls itself: 0 the pipe, 1 the listing file, 2 the helper's standard error, 3 the directory it reads
    numbers = sorted(int(line.split("->")[0].split()[-1]) for line in listing)
    assert numbers == [0, 1, 2, 3], listing
    # (an "out-line" on the helper's output would have broken the lines read above)
    assert b"err-line\n" in r.helper.stderr


# --- pacing -------------------------------------------------------------

def run_segment(r, e, seconds):
    """Runs a segment for about `seconds`; (earliest, latest) possible writer start and stop."""
    t_send = time.monotonic()
    r.send("segment %s\n" % e.args)
    t_segment, line = r.helper.next_timed(10 * SLOW)
    assert line == SEGMENT
    time.sleep(seconds)
    t_end = time.monotonic()
    r.send("end\n")
    t_ended, line = r.helper.next_timed(20 * SLOW)
    assert line == ended(0)
    return (t_send, t_segment), (t_end, t_ended)


def count_window(fps, start, stop):
    """Bounds of the number of frames a writer paced at fps writes between start and stop."""
    return int((stop[0] - start[1]) * fps), int((stop[1] - start[0]) * fps) + 2


@pytest.mark.parametrize("fps, rate", [(30, 5), (30, 90), (60, 10), (1, 30)])
def test_pacing_whatever_the_source_rate(record, fps, rate):
    r = record(source=["--size", "64x48", "--rate", str(rate)], args=["--fps", str(fps)])
    r.ready()
    e = r.encoder(64, 48, "--expect=0,0,64,48")
    seconds = 2.5 if fps > 1 else 3.5
    start, stop = run_segment(r, e, seconds)
    frames = e.frames()
    low, high = count_window(fps, start, stop)
    assert low <= len(frames) <= high
    # steady spacing of 1/fps once the encoder reads
    gaps = [b["t"] - a["t"] for a, b in zip(frames[len(frames) // 2:], frames[len(frames) // 2 + 1:])]
    if gaps:
        assert abs(statistics.median(gaps) - 1 / fps) < 0.1 / fps
    assert all(f["ok"] for f in frames)
    quit_cleanly(r)


def larger_than_the_pipe(width=640):
    """A picture size whose frame does not fit the encoder's pipe: a writer
    whose encoder stops reading is then blocked within a frame."""
    with open("/proc/sys/fs/pipe-max-size") as f:
        rows = int(f.read()) // (width * 4) + 16
    return width, rows + rows % 2


# --fps as read by the helper: (value, frames per second)
FPS = {"0": 30, "121": 30, "-5": 30, "abc": 30, "": 30, "120": 120, "1": 1, "60x": 60, " +7": 7, "99999999999": 30}


@pytest.mark.parametrize("value, fps", FPS.items(), ids=[repr(v) for v in FPS])
def test_fps_option(record, value, fps):
    r = record(source=["--size", "16x16", "--rate", "10"], args=["--fps", value])
    r.ready()
    e = r.encoder(16, 16)
    start, stop = run_segment(r, e, 1.2)
    low, high = count_window(fps, start, stop)
    assert low <= len(e.frames()) <= high
    quit_cleanly(r)


@pytest.mark.parametrize("stall, catch_up", [(1.0, True), (3.0, False)], ids=["1s-catches-up", "3s-drops"])
def test_stalled_encoder(record, stall, catch_up):
    """Frames bigger than the pipe, so the writer blocks while the encoder stalls."""
    width, height = larger_than_the_pipe()
    r = record(source=["--size", "%dx%d" % (width, height), "--rate", "30"], args=["--fps", "30"])
    r.ready()
    e = r.encoder(width, height, "--stall-after", "15", "--stall", str(stall))
    start, stop = run_segment(r, e, 2.0 + stall)
    frames = e.frames()
    low, high = count_window(30, start, stop)
    resumed = frames[15]["t"]
    burst = [f for f in frames[16:] if f["t"] - resumed < 0.25]
    if catch_up:
        # the 30 owed frames come back to back; none is lost
        assert low <= len(frames) <= high
        assert len(burst) >= 29
    else:
        # the backlog of 3 s is dropped: the next frames follow at the normal pace
        owed = int(stall * 30)
        assert low - owed <= len(frames) <= high - owed + 3
        assert len(burst) <= 10
    quit_cleanly(r)


# --- ending a segment ---------------------------------------------------

# (encoder switches, code, seconds "end" takes at least and at most)
ENDINGS = {
    "exits-at-the-end-of-input": (["--exit", "3"], 3, 0, 0.9),
    # SIGINT after 1 s of polls
    "ignores-the-end-then-dies-by-sigint": (["--ignore-eof"], 128, 0.9, 1.6),
    "ignores-the-end-then-exits-on-sigint": (["--ignore-eof", "--sigint", "exit:5"], 5, 0.9, 1.6),
    # SIGKILL after 12 s
    "ignores-the-end-and-sigint": (["--ignore-eof", "--sigint", "ignore"], 128, 11.5, 13.5),
    # the blocked writer gives up 1 s after the stop, then the same schedule
    "stops-reading-then-dies-by-sigint": (["--stop-reading-after", "3"], 128, 1.9, 2.8),
    "stops-reading-and-ignores-sigint": (["--stop-reading-after", "3", "--sigint", "ignore"], 128, 12.5, 14.5),
}


@pytest.mark.parametrize("switches, code, least, most", ENDINGS.values(), ids=ENDINGS.keys())
def test_end(record, switches, code, least, most):
    width, height = larger_than_the_pipe()
    r = record(source=["--size", "%dx%d" % (width, height), "--rate", "30"])
    r.ready()
    e = r.encoder(width, height, *switches)
    r.segment(e)
    e.wait_for("frame", count=3)
    time.sleep(0.3)
    t0 = time.monotonic()
    r.send("end\n")
    t1, line = r.helper.next_timed(20 * SLOW)
    assert line == ended(code)
    assert least <= t1 - t0 <= most * SLOW
    assert children_of(r.helper.proc.pid) == []
    assert r.stray() == []
    quit_cleanly(r)


def test_slow_encoder_gets_whole_frames_at_the_end(record):
    """An encoder that takes longer than a frame time but less than a second to
    go on reading still gets the frame in progress whole after "end"."""
    width, height = larger_than_the_pipe()
    r = record(source=["--size", "%dx%d" % (width, height)])
    r.ready()
    e = r.encoder(width, height, "--expect=0,0,%d,%d" % (width, height), "--stall-after", "10", "--stall", "1.2")
    r.segment(e)
    e.wait_for("frame", count=10)
    time.sleep(0.5)  # the writer is blocked in a frame that does not fit the pipe
    assert r.end() == {"state": "ended", "code": 0}
    assert e.first("eof")["rest"] == 0  # no partial frame
    assert len(e.frames()) > 10 and all(f["ok"] for f in e.frames())
    quit_cleanly(r)


def test_encoder_that_dies_early(record):
    """The writer meets a broken pipe and ends; the helper lives on; "end" gives the code."""
    r = record(source=["--size", "320x240"])
    r.ready()
    r.send("segment %s\n" % sh(r, "early", "exit 9"))
    assert r.line() == SEGMENT
    time.sleep(0.5)
    assert r.end() == {"state": "ended", "code": 9}
    e = r.encoder(320, 240)
    r.segment(e)
    e.wait_for("frame", count=3)
    assert r.end() == {"state": "ended", "code": 0}
    quit_cleanly(r)


# --- every way the command ends with a segment running -------------------

def kill_pipewire(r):
    r.pipewire.kill()


# (what ends it, the lines that follow, whether the session is there to be closed)
ENDS = {
    "quit": (lambda r: r.send("quit\n"), [], True),
    # the line before the bad one, in the same write, still counts
    "invalid-utf8-after-end": (lambda r: r.send(b"end\n\xff\xfe end\n"), ['{"state":"ended","code":6}'], True),
    "end-of-input": (lambda r: r.helper.close_input(), [], True),
    "invalid-utf8": (lambda r: r.send(b"\xff\xfe end\n"), [], True),
    "session-closed": (lambda r: r.portal.close_sessions(), ['{"state":"closed"}'], False),
    "pipewire-killed": (kill_pipewire, ['{"state":"closed"}'], True),
}


@pytest.mark.parametrize("trigger, lines, open_session", ENDS.values(), ids=ENDS.keys())
def test_command_ends_with_a_segment_running(record, trigger, lines, open_session):
    r = record(source=["--size", "32x16"])
    r.ready()
    e = r.encoder(32, 16, "--linger", "0.6", "--exit", "6")  # less than the 1 s before SIGINT
    r.segment(e)
    e.wait_for("frame", count=3)
    trigger(r)
    e.wait_for("eof")
    # the helper waits for the encoder that is still lingering
    assert r.helper.proc.poll() is None
    rest = []
    while (line := r.line()) is not None:
        rest.append(line)
    assert rest == lines  # the segment's end is not reported
    assert r.wait() == 0
    assert e.first("exit") == {"exit": 6, "t": e.first("exit")["t"]}
    assert r.stray() == []
    # (a closed session's object is gone: its Close never reaches the portal's log)
    assert ([c["method"] for c in r.portal.calls()][-1] == "Close") == open_session


def tasks_of(uid):
    """Threads of all processes of a user."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    count += len(os.listdir("/proc/%s/task" % entry))
            except OSError:
                pass
    return count


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the helper as another user")
def test_writer_thread_that_cannot_start(record):
    """With no room for one more thread of its user, the encoder is started but
    the writer is not: the encoder is ended and awaited, "FFmpeg could not
    start." is printed, and no segment runs."""
    r = record(source=["--size", "16x16"], run=False)
    # a user of its own (dbus-daemon wants one with a passwd entry)
    r.start(user=("games", "games"))
    r.ready()
    pid = r.helper.proc.pid
    # room for the encoder process, none for the writer thread
    tasks = tasks_of(os.stat("/proc/%d" % pid).st_uid)
    as_games = ["setpriv", "--reuid=games", "--regid=games", "--clear-groups", "prlimit", "--pid", str(pid)]
    subprocess.run(as_games + ["--nproc=%d:" % (tasks + 1)], check=True)
    marker = r.desktop.path("started")
    os.chmod(r.desktop.root, 0o777)
    r.send("segment %s\n" % sh(r, "nothread", ": > %s; exec cat > /dev/null" % marker))  # no fork: no room for one
    assert r.line() == '{"state":"error","code":"native","error":"FFmpeg could not start."}'
    assert os.path.exists(marker)  # it had started, and was awaited:
    assert children_of(pid) == []
    assert r.end() == {"state": "ended", "code": -1}
    with open("/proc/%d/limits" % pid) as f:
        hard = next(line for line in f if line.startswith("Max processes")).split()[3]
    subprocess.run(as_games + ["--nproc=%s:" % hard], check=True)
    r.send("segment %s\n" % sh(r, "thread", "cat > /dev/null; exit 3"))
    assert r.line() == SEGMENT
    assert r.end() == {"state": "ended", "code": 3}
    quit_cleanly(r)


TSAN = {"test_busy", "test_standard_input_not_open", "test_pacing_whatever_the_source_rate[30-90]", "test_encoder_that_dies_early",
        "test_end[stops-reading-then-dies-by-sigint]", "test_end[ignores-the-end-then-exits-on-sigint]",
        "test_stalled_encoder[3s-drops]", "test_writer_thread_that_cannot_start",
        *("test_command_ends_with_a_segment_running[%s]" % end for end in ENDS)}


def test_standard_input_not_open(record):
    """A helper started without a standard input ends as at the end of input,
    at once: the first request is closed, no stream is opened (it never reads
    another descriptor as commands)."""
    r = record(source=["--size", "16x16"], run=False)
    r.start(prefix=["sh", "-c", 'exec "$@" <&-', "sh"])
    assert r.line() is None
    assert r.wait() == 0
    # the Request's Close is only sent: the portal may log it after the exit
    methods = [c["method"] for c in r.portal.wait_for_calls(2)]
    assert methods[0] == "CreateSession" and methods[-1] == "Close" and "OpenPipeWireRemote" not in methods


@pytest.mark.parametrize("code", [0, 3])
def test_sigchld_ignored_by_the_parent(record, code):
    """A parent that ignores SIGCHLD passes that on through exec; the encoder's
    status still reaches "end"."""
    r = record(source=None, start=start_step(999999), run=False)
    ignore = "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"
    r.start(prefix=[PYTHON, "-c", ignore])
    r.helper.no_line_for(0.2)
    r.send("segment %s\n" % sh(r, "exit%d" % code, "exit %d" % code))
    assert r.line() == SEGMENT
    time.sleep(0.1)
    assert r.end() == {"state": "ended", "code": code}
    quit_cleanly(r)
