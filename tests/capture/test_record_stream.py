"""glimsel-capture record: the PipeWire stream, the held frame and the ready line."""

import os
import time

import numpy as np
import pytest

from conftest import BUILD, SANITIZE
from recording import SLOW, start_step

FORMATS = ["rgb0", "bgr0", "0rgb", "0bgr", "rgba", "bgra", "argb", "abgr"]


def ready(width, height, fmt="bgr0", token="tok", rest=',"source":"monitor"'):
    return '{"state":"ready","width":%d,"height":%d,"format":"%s","token":"%s"%s}' % (
        width, height, fmt, token, rest)


def quit_cleanly(r):
    r.send("quit\n")
    assert r.line() is None
    assert r.wait() == 0
    assert [c["method"] for c in r.portal.calls()][-1] == "Close"


@pytest.mark.parametrize("fmt", FORMATS)
def test_format_words(record, fmt):
    r = record(source=["--format", fmt, "--size", "32x16"])
    assert r.ready() == ready(32, 16, fmt)
    quit_cleanly(r)


# (source switches, width, height of the ready line)
SIZES = {
    "even": (["--size", "64x48"], 64, 48),
    "odd-size-rounds-down": (["--size", "65x49"], 64, 48),
    "three": (["--size", "3x3"], 2, 2),
    "crop": (["--size", "64x48", "--crop", "8,6,32,24"], 32, 24),
    "odd-crop": (["--size", "64x48", "--crop", "1,1,33,25"], 32, 24),
    "crop-zero-width-is-the-whole-buffer": (["--size", "64x48", "--crop", "8,6,0,24"], 64, 48),
    "crop-zero-height-is-the-whole-buffer": (["--size", "64x48", "--crop", "8,6,32,0"], 64, 48),
    "crop-cut-at-the-right-and-bottom": (["--size", "64x48", "--crop", "40,30,64,48"], 24, 18),
    "crop-cut-at-the-left-and-top": (["--size", "64x48", "--crop", "-8,-4,64,48"], 56, 44),
    "crop-larger-than-the-picture": (["--size", "64x48", "--crop", "0,0,10000,10000"], 64, 48),
    "crop-2x2-at-the-corner": (["--size", "64x48", "--crop", "62,46,100,100"], 2, 2),
    "two-by-two": (["--size", "2x2"], 2, 2),
}


@pytest.mark.parametrize("switches, width, height", SIZES.values(), ids=SIZES.keys())
def test_ready_size(record, switches, width, height):
    r = record(source=switches)
    assert r.ready() == ready(width, height)
    quit_cleanly(r)


# (Start's stream properties and token, the members after "format")
MEMBERS = {
    "monitor-placed": (dict(source_type=1, position=(10, -20), size=(1920, 1080)),
                       '"token":"tok","source":"monitor","place":{"x":10,"y":-20,"width":1920,"height":1080}'),
    "window": (dict(source_type=2), '"token":"tok","source":"window"'),
    "virtual": (dict(source_type=4), '"token":"tok","source":"virtual"'),
    "no-source-type": (dict(source_type=None), '"token":"tok"'),
    "unknown-source-type": (dict(source_type=3), '"token":"tok"'),
    "size-without-position": (dict(source_type=1, size=(100, 100)), '"token":"tok","source":"monitor"'),
    "position-without-size": (dict(source_type=1, position=(1, 2)), '"token":"tok","source":"monitor"'),
    "zero-size": (dict(source_type=1, position=(1, 2), size=(0, 0)), '"token":"tok","source":"monitor"'),
    "zero-width": (dict(source_type=1, position=(1, 2), size=(0, 5)), '"token":"tok","source":"monitor"'),
    "zero-height": (dict(source_type=1, position=(1, 2), size=(5, 0)), '"token":"tok","source":"monitor"'),
    "negative-width": (dict(source_type=1, position=(1, 2), size=(-4, 3)), '"token":"tok","source":"monitor"'),
    "no-token": (dict(source_type=1, token=None), '"token":"","source":"monitor"'),
    "token-escaped": (dict(source_type=1, token='a"b\\c\n\td\u00e9'),
                      '"token":"a\\"b\\\\c\\u000a\\u0009d\u00e9","source":"monitor"'),
}


@pytest.mark.parametrize("props, members", MEMBERS.values(), ids=MEMBERS.keys())
def test_ready_members(record, props, members):
    r = record(source=["--size", "16x8"], run=False)
    r.portal.stop()
    r.portal = r.desktop.start_portal({"Start": [start_step(r.node, **props)], "pipewire": r.pipewire.socket})
    r.start()
    assert r.ready() == '{"state":"ready","width":16,"height":8,"format":"bgr0",%s}' % members
    quit_cleanly(r)


def test_node_id_from_start_is_the_target(record):
    """The source links only to a stream that targets its node: another id gets no frame."""
    r = record(source=["--size", "16x8"], run=False)
    r.portal.stop()
    r.portal = r.desktop.start_portal({"Start": [start_step(r.node + 1000)], "pipewire": r.pipewire.socket})
    r.start()
    r.helper.no_line_for(1.5)
    quit_cleanly(r)


def segment_frames(r, width, height, expect, count=5):
    """Runs a segment until `count` frames arrived; their log entries."""
    e = r.encoder(width, height, "--expect=" + ",".join(map(str, expect)), "--save", r.desktop.path("last.raw"))
    r.segment(e)
    e.wait_for("frame", count=count)
    assert r.end() == {"state": "ended", "code": 0}
    return e.frames()


# (source switches, frame size, --expect: the source pixel of frame pixel (0, 0)
# and how many columns and rows hold source pixels; the rest is zero)
REGIONS = {
    "plain": (["--size", "64x48"], (64, 48), (0, 0, 64, 48)),
    "row-padding": (["--size", "64x48", "--pad", "12"], (64, 48), (0, 0, 64, 48)),
    "stride-0": (["--size", "64x48", "--stride0"], (64, 48), (0, 0, 64, 48)),
    "chunk-offset": (["--size", "64x48", "--offset", "100", "--pad", "4"], (64, 48), (0, 0, 64, 48)),
    "crop": (["--size", "64x48", "--crop", "8,6,32,24", "--pad", "8"], (32, 24), (8, 6, 32, 24)),
    "crop-1281x721": (["--size", "1300x740", "--crop", "5,3,1281,721"], (1280, 720), (5, 3, 1280, 720)),
    "crop-zero-size": (["--size", "64x48", "--crop", "8,6,0,0"], (64, 48), (0, 0, 64, 48)),
    "grows-keeps-the-top-left": (["--size", "64x48", "--change-after", "3", "--size2", "96x72"], (64, 48),
                                 (0, 0, 64, 48)),
    "shrinks-zero-fills": (["--size", "64x48", "--change-after", "3", "--size2", "30x20"], (64, 48),
                           (0, 0, 30, 20)),
    "format-change-same-order": (["--size", "64x48", "--change-after", "3", "--format2", "bgra"], (64, 48),
                                 (0, 0, 64, 48)),
    "crop-larger-then-inside": (["--size", "64x48", "--crop", "0,0,10000,10000", "--change-after", "3",
                                 "--size2", "80x60", "--crop2", "8,6,16,12"], (64, 48), (8, 6, 16, 12)),
}


@pytest.mark.parametrize("switches, size, expect", REGIONS.values(), ids=REGIONS.keys())
def test_region_copies(record, switches, size, expect):
    r = record(source=switches)
    assert r.ready() == ready(*size)
    if "--change-after" in switches:
        r.source.expect("format")
        r.source.expect("format")  # the second format is set
        r.helper.no_line_for(0.3)  # no second ready line
    frames = segment_frames(r, *size, expect)
    assert [f for f in frames if not f["ok"]] == []
    quit_cleanly(r)


def test_region_1281x721_leaves_out_the_last_column_and_row(record):
    r = record(source=["--size", "1300x740", "--crop", "5,3,1281,721"])
    r.ready()
    segment_frames(r, 1280, 720, (5, 3, 1280, 720), count=2)
    frame = np.fromfile(r.desktop.path("last.raw"), np.uint8).reshape(720, 1280, 4)
    # the last pixel is source pixel (1284, 722), not (1285, 723)
    assert list(frame[719, 1279, :3]) == [1284 & 0xff, 722 & 0xff, (1284 >> 8) | (722 >> 8) << 4]
    quit_cleanly(r)


# Producers that reach outside their buffers: (source switches, frame size, --expect)
OUTSIDE = {
    "crop-right-and-below": (["--size", "64x48", "--crop", "40,30,64,48"], (24, 18), (40, 30, 24, 18)),
    "crop-left-and-above": (["--size", "64x48", "--crop", "-8,-4,64,48"], (56, 44), (0, 0, 56, 44)),
    "offset-past-the-end": (["--size", "64x48", "--chunk-offset", "0x7fffffff"], (64, 48), (0, 0, 0, 0)),
    "offset-near-the-end": (["--size", "64x48", "--chunk-offset", str(64 * 4 * 47)], (64, 48), (0, 47, 64, 1)),
    "stride-past-the-end": (["--size", "64x48", "--chunk-stride", "0x40000000"], (64, 48), (0, 0, 64, 1)),
}


@pytest.mark.parametrize("switches, size, expect", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_never_reads_outside_the_buffer(record, switches, size, expect):
    r = record(source=switches)
    assert r.ready() == ready(*size)
    frames = segment_frames(r, *size, expect)
    assert [f for f in frames if not f["ok"]] == []
    quit_cleanly(r)


@pytest.mark.parametrize("crop", ["0,0,10000,10000", "0,0,1000000,1000000", "0,0,2147483647,2147483647",
                                  "-1,-1,-1,-1"])
def test_crop_larger_than_the_picture(record, crop):
    """A region larger than the picture is cut to it before the frame is sized."""
    r = record(source=["--size", "16x16", "--crop", crop])
    assert r.ready() == ready(16, 16)
    frames = segment_frames(r, 16, 16, (0, 0, 16, 16))
    assert [f for f in frames if not f["ok"]] == []
    quit_cleanly(r)


NO_FRAME = {
    "format-outside": ["--format", "15"],
    "empty-chunks": ["--empty", "1000"],
    "one-pixel": ["--size", "1x1"],
    "one-row": ["--size", "64x1"],
    "one-column": ["--size", "1x48"],
    "crop-one-pixel": ["--size", "64x48", "--crop", "10,10,1,1"],
    "crop-one-pixel-at-the-corner": ["--size", "64x48", "--crop", "63,47,64,48"],
    "crop-far-outside": ["--size", "64x48", "--crop", "100000,100000,64,48"],
    "crop-far-left": ["--size", "64x48", "--crop", "-2000000000,0,64,48"],
    "crop-just-right-of-the-picture": ["--size", "64x48", "--crop", "64,0,64,48"],
}


@pytest.mark.parametrize("switches", NO_FRAME.values(), ids=NO_FRAME.keys())
def test_no_usable_frame_no_ready(record, switches):
    r = record(source=["--size", "16x16", *switches])
    r.helper.no_line_for(1.5)
    quit_cleanly(r)


def test_small_picture_then_a_recordable_one(record):
    """A 1x1 picture is no frame yet; the first picture of at least 2x2 is."""
    r = record(source=["--size", "1x1", "--change-after", "10", "--size2", "32x16"])
    r.source.expect("format")
    r.helper.no_line_for(0.3)
    r.source.expect("format")
    assert r.ready() == ready(32, 16)
    frames = segment_frames(r, 32, 16, (0, 0, 32, 16))
    assert [f for f in frames if not f["ok"]] == []
    quit_cleanly(r)


# (first format, format after the change): the bytes keep the order of the ready line
CHANGES = [("bgr0", "rgb0"), ("rgba", "argb"), ("0bgr", "bgra"), ("0rgb", "rgba")]


@pytest.mark.parametrize("buffers", [[], ["--memfd"]], ids=["memory", "file"])
@pytest.mark.parametrize("first, then", CHANGES, ids=["%s-%s" % c for c in CHANGES])
def test_format_change_keeps_the_byte_order(record, first, then, buffers):
    r = record(source=["--size", "32x16", *buffers, "--colours", "--format", first, "--change-after", "3",
                       "--format2", then])
    assert r.ready() == ready(32, 16, first)
    r.source.expect("format")
    assert r.source.expect("format") == "format %s 32x16" % then
    e = r.encoder(32, 16, "--channels", first)
    r.segment(e)
    e.wait_for("frame", count=5)
    assert r.end() == {"state": "ended", "code": 0}
    assert [f for f in e.frames() if not f["ok"]] == []
    quit_cleanly(r)


@pytest.mark.parametrize("switches, number", [
    (["--frames", "1"], 1),               # one picture, repeated at the segment's rate
    (["--empty", "4", "--frames", "5"], 5),  # empty chunks are given back untouched
    (["--frames", "1", "--memfd"], 1),    # the producer's own buffer, kept
], ids=["one-frame", "empty-chunks-first", "one-frame-in-a-memory-file"])
def test_held_picture(record, switches, number):
    r = record(source=["--size", "32x16", *switches])
    r.ready()
    r.source.expect("done")
    # the same picture in a second segment too
    for _ in range(2):
        frames = segment_frames(r, 32, 16, (0, 0, 32, 16), count=10)
        assert {f["n"] for f in frames} == {number}
        assert all(f["ok"] for f in frames)
    quit_cleanly(r)


# How the producer goes away for good: its node leaves the graph.
GONE = {"drops-its-stream": ["--disconnect-after", "45"], "exits": ["--exit-after", "45"], "killed": []}


@pytest.mark.parametrize("switches", GONE.values(), ids=GONE.keys())
def test_source_goes_away(record, switches):
    """Unlike a pause (test_held_picture), a source that is gone ends the command:
    "closed" within about 2 s, the segment ended with whole frames, the session
    closed, exit 0."""
    r = record(source=["--size", "32x16", "--rate", "30", *switches])
    r.ready()
    e = r.encoder(32, 16, "--expect=0,0,32,16")
    r.segment(e)
    e.wait_for("frame", count=5)
    if switches:
        r.source.expect("done", timeout=20)
    else:
        r.source.process.kill()
    gone = time.monotonic()
    assert r.line() == '{"state":"closed"}'
    assert time.monotonic() - gone <= 2.0 * SLOW
    assert r.line() is None
    assert r.wait() == 0
    assert e.first("eof")["rest"] == 0 and e.first("exit")["exit"] == 0
    assert all(f["ok"] for f in e.frames())
    assert r.portal.calls()[-1]["method"] == "Close" and r.stray() == []


def test_pipewire_daemon_killed(record):
    """Killed during a segment: "closed", whole frames, exit 0; once the daemon
    is back, a new record works."""
    r = record(source=["--size", "16x16"])
    r.ready()
    e = r.encoder(16, 16, "--expect=0,0,16,16")
    r.segment(e)
    e.wait_for("frame", count=3)
    r.pipewire.kill()
    assert r.line() == '{"state":"closed"}'
    assert r.line() is None
    assert r.wait() == 0
    assert e.first("eof")["rest"] == 0 and e.first("exit")["exit"] == 0
    assert all(f["ok"] for f in e.frames()) and r.stray() == []
    r.source.stop()
    r.portal.stop()
    os.remove(e.log_path)  # the next command's first encoder logs to the same path
    # a new daemon on the same socket, a new source, a new command
    again = record(source=["--size", "16x16"])
    assert again.pipewire.socket == r.pipewire.socket
    again.ready()
    e = again.encoder(16, 16, "--expect=0,0,16,16")
    again.segment(e)
    e.wait_for("frame", count=3)
    assert again.end() == {"state": "ended", "code": 0}
    assert all(f["ok"] for f in e.frames())
    quit_cleanly(again)


TSAN = {"test_region_copies[crop]", "test_region_copies[shrinks-zero-fills]", "test_region_copies[format-change-same-order]",
        "test_never_reads_outside_the_buffer[crop-left-and-above]", "test_source_goes_away[drops-its-stream]",
        "test_crop_larger_than_the_picture[0,0,10000,10000]",
        "test_format_change_keeps_the_byte_order[bgr0-rgb0-memory]", "test_pipewire_daemon_killed",
        "test_frames_equal_the_held_picture[moving-rectangle-memory]",
        "test_frames_equal_the_held_picture[source-faster-than-the-rate-memory]",
        "test_frames_equal_the_held_picture[moving-rectangle-file]",
        "test_frames_equal_the_held_picture[source-faster-than-the-rate-file]",
        "test_format_change_keeps_the_byte_order[bgr0-rgb0-file]", "test_lent_buffer_stays_with_the_pipe[file-keeps-them]",
        "test_lent_buffer_stays_with_the_pipe[memory-keeps-them]",
        "test_lent_buffer_stays_with_the_pipe[memory-takes-them-away]"}


# Change patterns of the source against the writer's buffer exchange and the
# producer's damage: (source switches, --fps of the command, encoder model
# or None for the every-frame check of --expect)
PATTERNS = {
    "every-frame": (["--rate", "30"], 30, None),
    "every-frame-damaged": (["--rate", "30", "--damage"], 30, None),
    "still": (["--pattern", "still", "--damage"], 30, "still"),
    "still-without-damage": (["--pattern", "still"], 30, "still"),
    "moving-rectangle": (["--pattern", "rect", "--damage"], 30, "rect"),
    "moving-rectangle-without-damage": (["--pattern", "rect"], 30, "rect"),
    "source-slower-than-the-rate": (["--pattern", "rect", "--damage", "--rate", "10"], 30, "rect"),
    "source-faster-than-the-rate": (["--pattern", "rect", "--damage", "--rate", "60"], 20, "rect"),
}


# How the producer shares its buffers: PipeWire's memory, whose mapping is
# lent to the pipe, or memory files of its own, spliced from the file; both
# as they are when they have the frame's own layout.
BUFFERS = {"memory": [], "file": ["--memfd"]}


@pytest.mark.parametrize("buffers", BUFFERS.values(), ids=BUFFERS.keys())
@pytest.mark.parametrize("switches, fps, model", PATTERNS.values(), ids=PATTERNS.keys())
def test_frames_equal_the_held_picture(record, switches, fps, model, buffers):
    """Every frame the encoder gets is one whole picture of the source, byte for byte."""
    r = record(source=["--size", "64x48", *buffers, *switches], args=["--fps", str(fps)])
    assert r.ready() == ready(64, 48)
    check = ["--model", model] if model else ["--expect=0,0,64,48"]
    e = r.encoder(64, 48, *check)
    r.segment(e)
    e.wait_for("frame", count=90)  # past the frames owed while the encoder starts
    assert r.end() == {"state": "ended", "code": 0}
    frames = e.frames()
    assert [f for f in frames if not f["ok"]] == []
    numbers = [f["n"] for f in frames]
    assert never_back(numbers)
    pictures = set(numbers)
    assert len(pictures) == 1 if model == "still" else len(pictures) > 5, sorted(pictures)
    quit_cleanly(r)


def never_back(numbers, wrap=128):
    """Picture numbers (taken modulo `wrap` by the patterns) never go back."""
    return all((b - a) % wrap < wrap // 2 for a, b in zip(numbers, numbers[1:]))


# What the producer does with its buffers while one is lent: keeps them, or
# takes them all away (a new format of the same byte order), the lent one
# possibly in the middle of a frame, and maybe sends nothing for a while
# after (its last picture is then written on).
WHILE_LENT = {"keeps-them": ([], 8), "takes-them-away": (["--change-after", "45", "--format2", "bgra"], 45),
              "takes-them-away-then-waits": (["--change-after", "45", "--format2", "bgra", "--wait2", "45"], 45)}


@pytest.mark.parametrize("producer, count", WHILE_LENT.values(), ids=WHILE_LENT.keys())
@pytest.mark.parametrize("buffers", BUFFERS.values(), ids=BUFFERS.keys())
def test_lent_buffer_stays_with_the_pipe(record, buffers, producer, count):
    """A producer's buffer lent to the pipe is not given back while the encoder
    has yet to read it: with an encoder that reads a frame larger than the
    pipe slowly and a producer that reuses its buffers meanwhile, every frame
    still holds one picture, and pictures never go back, also when the
    producer takes its buffers away."""
    with open("/proc/sys/fs/pipe-max-size") as f:
        height = int(f.read()) // (640 * 4) + 16
    height += height % 2
    r = record(source=["--size", "640x%d" % height, *buffers, "--rate", "60", *producer], args=["--fps", "30"])
    r.ready()
    e = r.encoder(640, height, "--expect=0,0,640,%d" % height, "--slow-read", "0.01")
    r.segment(e)
    if producer:
        r.source.expect("format")
        r.source.expect("format", timeout=20)
    e.wait_for("frame", count=count)
    assert r.end() == {"state": "ended", "code": 0}
    assert [f for f in e.frames() if not f["ok"]] == []
    numbers = [f["n"] for f in e.frames()]
    assert never_back(numbers)
    if producer:
        assert max(numbers) > 45  # pictures made after the change reached the encoder
    quit_cleanly(r)


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime must come before a preloaded library")
def test_mapping_taken_away_in_the_middle_of_a_vmsplice(record):
    """Each vmsplice takes 40 ms, longer than a frame at 30 fps, so the writer
    is nearly always lending the producer's mapping when the producer takes
    its buffers away (a new format every 15 pictures): the stream waits for
    that call before a mapping goes, and every frame stays one whole picture."""
    slow = os.environ.get("PROBE") or os.path.join(BUILD, "tests", "capture", "libcapture_slow_vmsplice.so")
    r = record(source=["--size", "64x48", "--rate", "60", "--change-every", "15", "--format2", "bgra"], run=False)
    r.start("--fps", "30", env={"LD_PRELOAD": slow, "GLIMSEL_TEST_VMSPLICE_MS": "40"})
    assert r.ready() == ready(64, 48)
    e = r.encoder(64, 48, "--expect=0,0,64,48", "--slow-read", "0.01")
    r.segment(e)
    e.wait_for("frame", count=60)
    assert r.end() == {"state": "ended", "code": 0}
    assert [f for f in e.frames() if not f["ok"]] == []
    numbers = [f["n"] for f in e.frames()]
    assert never_back(numbers) and max(numbers) > 60
    quit_cleanly(r)
    if os.environ.get("PROBE"):
        print(r.helper.stderr.decode()[-3000:])


# Crops as wide as the picture that do not begin at its top: the producer's
# rows are packed at the frame's width, but the frame begins further down.
CROPS_BELOW_THE_TOP = {"middle": ("0,6,64,24", (64, 24)), "last-rows": ("0,46,64,2", (64, 2))}


@pytest.mark.parametrize("buffers", BUFFERS.values(), ids=BUFFERS.keys())
@pytest.mark.parametrize("crop, size", CROPS_BELOW_THE_TOP.values(), ids=CROPS_BELOW_THE_TOP.keys())
def test_full_width_crop_below_the_top(record, crop, size, buffers):
    r = record(source=["--size", "64x48", "--crop", crop, *buffers])
    assert r.ready() == ready(*size)
    frames = segment_frames(r, *size, tuple(int(v) for v in crop.split(",")))
    assert [f for f in frames if not f["ok"]] == []
    quit_cleanly(r)


def test_producer_that_holds_its_first_picture_back(record):
    """A producer that sends no buffer at all (as a desktop that sends only
    changes does for a still screen) still gets "ready", 2 s after the stream
    runs, with the negotiated size: the frame is black until its first
    picture, which then replaces it."""
    r = record(source=["--size", "64x48", "--rate", "30", "--wait", "150"])  # the first picture after 5 s
    r.helper.no_line_for(1.0)
    assert r.ready(timeout=4) == ready(64, 48)
    e = r.encoder(64, 48, "--expect=0,0,64,48")
    r.segment(e)
    e.wait_for("frame", count=3)
    frames = e.frames()
    assert frames and all(f["n"] == 0 and not f["ok"] for f in frames)  # black, not the source's
    deadline = time.monotonic() + 10 * SLOW
    while not any(f["ok"] for f in e.frames()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert r.end() == {"state": "ended", "code": 0}
    oks = [f["ok"] for f in e.frames()]
    first = oks.index(True)  # the source's first picture replaced the black one
    assert not any(oks[:first]) and all(oks[first:]), oks
    quit_cleanly(r)
