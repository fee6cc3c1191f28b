"""record on the real portal stack (sway headless, wlr backend, PipeWire) with Debian's ffmpeg."""
import json
import subprocess
import time

from conftest import SLOW
import child

FPS = 30
FIRST, SECOND = "#cc3366", "#2ec27e"


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames,width,height", "-of", "json", path],
                       capture_output=True, text=True, timeout=60, check=True)
    return json.loads(r.stdout)["streams"][0]


def frames_rgb(path, width, height):
    """Every frame of the file as RGB bytes."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, timeout=120, check=True)
    size = width * height * 3
    return [r.stdout[i:i + size] for i in range(0, len(r.stdout), size)]


def first_line(p, portal, timeout):
    """The helper's first line; meanwhile the screen keeps changing, since the
    desktop sends frames only for changes."""
    deadline = time.monotonic() + timeout
    for i in range(10**6):
        portal.set_background(("#101010", "#202020")[i % 2], settle=False)
        try:
            return p.next_line(timeout=0.2)
        except AssertionError:
            if time.monotonic() > deadline:
                raise


def test_record_with_ffmpeg(capture, portal, tmp_path):
    out = str(tmp_path / "record.mkv")
    with child.Child([capture, "record", "--fps", str(FPS), "--cursor", "0", "--source", "monitor"],
                     env=portal.env) as p:
        ready = json.loads(first_line(p, portal, 20 * SLOW))
        assert (ready["state"], ready["width"], ready["height"]) == ("ready", portal.width, portal.height)
        width, height = ready["width"], ready["height"]
        portal.set_background(FIRST)
        time.sleep(0.3)  # the frame of that change reaches the helper
        # the host's argument file: lossless, so the colours stay exact
        args = ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                "-pixel_format", ready["format"], "-video_size", "%dx%d" % (width, height),
                "-framerate", str(FPS), "-i", "pipe:0", "-c:v", "ffv1", out]
        (tmp_path / "args").write_bytes(b"".join(a.encode() + b"\0" for a in args))
        t_send = time.monotonic()
        p.write("segment %s\n" % (tmp_path / "args"))
        t_segment, line = p.next_timed(timeout=10 * SLOW)
        assert line == '{"state":"segment"}'
        time.sleep(1.5)
        portal.set_background(SECOND, settle=False)
        time.sleep(1.5)
        t_end = time.monotonic()
        p.write("end\n")
        assert p.next_line(timeout=30 * SLOW) == '{"state":"ended","code":0}'
        p.write("quit\n")
        assert p.next_line(timeout=10 * SLOW) is child.EOF
        assert p.wait(timeout=10 * SLOW) == 0

    info = ffprobe(out)
    assert (info["width"], info["height"]) == (width, height)
    # fps x seconds, the seconds between the segment's start and "end" as seen from here
    count = int(info["nb_read_frames"])
    assert int((t_end - t_segment) * FPS) <= count <= int((t_end - t_send) * FPS) + 2
    frames = frames_rgb(out, width, height)
    assert len(frames) == count
    first, second = (bytes.fromhex(c[1:]) * (width * height) for c in (FIRST, SECOND))
    assert frames[0] == first
    assert frames[-1] == second
    # one change of colour, and every frame is one of the two pictures (sway's
    # grey may show for a moment in between)
    kinds = [first if f == first else second if f == second else None for f in frames]
    changes = [i for i in range(1, len(kinds)) if kinds[i] != kinds[i - 1]]
    assert 20 <= changes[0] <= 70 and kinds.count(None) <= 3


def test_record_on_a_still_screen(capture, portal, tmp_path):
    """wlroots keeps the damage of screen copies per client and the portal
    copies every cast through one client, so a cast after the first on a
    screen that does not change gets no picture until it changes: "record"
    is ready all the same (2 s after its stream runs, the frame black), and
    the first change reaches the segment."""
    still = "#334455"
    portal.set_background(still)
    argv = [capture, "record", "--fps", str(FPS), "--cursor", "0", "--source", "monitor"]
    for attempt in range(2):
        with child.Child(argv, env=portal.env) as p:
            ready = json.loads(p.next_line(timeout=6 * SLOW))
            assert (ready["state"], ready["width"], ready["height"]) == ("ready", portal.width, portal.height)
            if attempt == 0:
                p.write("quit\n")
                assert p.next_line(timeout=10 * SLOW) is child.EOF
                assert p.wait(timeout=10 * SLOW) == 0
                continue
            raw = tmp_path / "frames.raw"
            (tmp_path / "args").write_bytes(b"".join(
                a.encode() + b"\0" for a in ["/bin/sh", "-c", "exec cat > %s" % raw]))
            p.write("segment %s\n" % (tmp_path / "args"))
            assert p.next_line(timeout=10 * SLOW) == '{"state":"segment"}'
            time.sleep(0.5)
            portal.set_background(SECOND)
            time.sleep(0.5)
            p.write("end\n")
            assert p.next_line(timeout=30 * SLOW) == '{"state":"ended","code":0}'
            p.write("quit\n")
            assert p.next_line(timeout=10 * SLOW) is child.EOF
            assert p.wait(timeout=10 * SLOW) == 0
    size = ready["width"] * ready["height"] * 4
    data = raw.read_bytes()
    frames = [data[i:i + size] for i in range(0, len(data) - size + 1, size)]
    order = ready["format"]
    colour = bytes.fromhex(SECOND[1:])
    pixel = bytes(colour["rgb".index(c)] if c in "rgb" else 0 for c in order)
    black, second = bytes(size), pixel * (size // 4)
    assert frames[0] == black
    # the fourth byte is padding or alpha: the colours only
    assert all(frames[-1][i::4] == second[i::4] for i, c in enumerate(order) if c in "rgb")
