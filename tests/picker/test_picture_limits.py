"""glimsel-picker with pictures it must not decode, on Xvfb (one monitor,
800x600): files that declare a side over 32767 or more than 2^28 pixels, and
paths that name no regular file (a FIFO would block the loader). crop and both
intents of pick refuse them with the error line of a picture that cannot be
read, at once and in little memory. The large pictures are small PNG files of
black 1-bit rows made here."""
import os
import struct
import subprocess
import zlib

import pytest

from conftest import SLOW, error_line, image_line, read_picture

UNREADABLE = error_line("native", "The screen picture could not be read.")
MIB = 1024 * 1024
WATCHDOG = 1024 * MIB  # a picker past this is killed: the case has failed anyway


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def black_png(path, width, height):
    """A 1-bit grey PNG of width x height whose rows are all 0, in one IDAT
    deflated at level 9: at 60000 x 60000, 450 MB of rows in 437 KB."""
    row = bytes(1 + (width + 7) // 8)  # filter byte 0, then the bits
    deflate = zlib.compressobj(9)
    block = row * max(1, (1 << 22) // len(row))
    rows_per_block = len(block) // len(row)
    parts = []
    left = height
    while left > 0:
        n = min(left, rows_per_block)
        parts.append(deflate.compress(block if n == rows_per_block else row * n))
        left -= n
    parts.append(deflate.flush())
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"".join(parts))
                + chunk(b"IEND", b""))
    return str(path)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """pictures(w, h) -> the path of a black w x h picture, made once."""
    d = tmp_path_factory.mktemp("large")

    def get(width, height):
        path = d / f"{width}x{height}.png"
        return str(path) if path.exists() else black_png(path, width, height)
    return get


# Started by a small Python of its own: a child's peak resident size counts
# the memory of the process that started it, which for pytest is large.
# Standard error gets the picker's status, its time and its peak.
LAUNCH = r"""
import os, sys, time
limit, timeout, argv = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
null = os.open("/dev/null", os.O_WRONLY)
start = time.monotonic()
pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 2)])
while True:
    got, status, usage = os.wait4(pid, os.WNOHANG)
    if got == pid:
        break
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(r.split()[1]) for r in f if r.startswith("VmRSS:")) * 1024
    except (OSError, StopIteration):
        rss = 0
    if rss > limit or time.monotonic() - start > timeout:
        os.kill(pid, 9)
    time.sleep(0.005)
print(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss * 1024, file=sys.stderr)
"""


def watched(argv, env, timeout=20):
    """Runs the picker with a watchdog on its resident memory and its time;
    gives (status, stdout lines, seconds taken, peak resident bytes as the
    kernel counted them)."""
    r = subprocess.run(["/usr/bin/python3", "-I", "-S", "-c", LAUNCH, str(WATCHDOG), str(timeout * SLOW), *argv],
                       env=env, capture_output=True, timeout=timeout * SLOW + 30)
    status, taken, peak = r.stderr.decode().split()
    out = r.stdout.decode("utf-8", "surrogateescape")
    return int(status), out.splitlines(), float(taken), int(peak)


@pytest.fixture(scope="module", autouse=True)
def gl_probed(picker, xvfb, pictures, tmp_path_factory):
    """The first GTK client of an X server probes its GL visuals, which maps
    Mesa's LLVM (about 45 MiB resident); later clients on that server skip
    it. One crop first, so that the peaks measured are the picker's own."""
    out = str(tmp_path_factory.mktemp("probe") / "cut.png")
    argv = [picker, "crop", "--output", out, "--w", "800", "--h", "600", "--image", pictures(800, 600)]
    assert watched(argv, xvfb.env)[:2] == (0, [image_line(out, 800, 600)])


# (case, width, height): each declares past a bound
REFUSED = [
    ("60000 square", 60000, 60000),
    ("40000 by 8", 40000, 8),
    ("32768 wide", 32768, 8),
    ("32768 high", 8, 32768),
    ("one row past 2^28 pixels", 16384, 16385),
]

COMMANDS = {
    "crop": ["crop", "--output", "{out}", "--w", "800", "--h", "600"],
    "pick, image": ["pick", "--output", "{out}", "--test-drag", "0,0,800,600"],
    "pick, record": ["pick", "--mode", "record", "--test-drag", "0,0,800,600"],
}


@pytest.mark.parametrize("command", list(COMMANDS))
@pytest.mark.parametrize("width,height", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_before_decoding(picker, xvfb, pictures, tmp_path, command, width, height):
    out = str(tmp_path / "cut.png")
    argv = [picker] + [a.replace("{out}", out) for a in COMMANDS[command]] + ["--image", pictures(width, height)]
    status, lines, taken, peak = watched(argv, xvfb.env)
    assert (status, lines) == (2, [UNREADABLE])
    assert taken < 2 * SLOW, f"{taken:.2f} s"
    assert peak < 100 * MIB, f"{peak / MIB:.0f} MiB"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", list(COMMANDS))
@pytest.mark.parametrize("kind", ["fifo", "held fifo", "device"])
def test_picture_that_is_no_file(picker, xvfb, tmp_path, command, kind):
    """A FIFO with nobody at its other end, one whose writer never writes,
    /dev/zero: refused at once."""
    out = str(tmp_path / "cut.png")
    path = "/dev/zero" if kind == "device" else str(tmp_path / "desktop.png")
    held = None
    if kind != "device":
        os.mkfifo(path)
    if kind == "held fifo":
        held = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        argv = [picker] + [a.replace("{out}", out) for a in COMMANDS[command]] + ["--image", path]
        status, lines, taken, _ = watched(argv, xvfb.env, timeout=10)
    finally:
        if held is not None:
            os.close(held)
    assert (status, lines) == (2, [UNREADABLE])
    assert taken < 2 * SLOW, f"{taken:.2f} s"
    assert not os.path.exists(out)


# (case, width, height): exactly at a bound, cheap to decode
ACCEPTED = [
    ("32767 wide", 32767, 8),
    ("32767 high", 8, 32767),
]


@pytest.mark.parametrize("width,height", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_a_side_of_32767_is_cropped(picker, xvfb, pictures, tmp_path, width, height):
    out = str(tmp_path / "cut.png")
    argv = [picker, "crop", "--output", out, "--w", "800", "--h", "600", "--image", pictures(width, height)]
    status, lines, _, _ = watched(argv, xvfb.env)
    assert (status, lines) == (0, [image_line(out, width, height)])
    pixels, size, _ = read_picture(out)
    assert size == (width, height)
    assert not pixels.any()


def test_decoded_size_is_checked_too(picker, xvfb, pictures, tmp_path):
    """A file that declares 16 x 16 when its size is read and decodes to
    40000 x 8 (as one that changed in between would) is refused as well."""
    shim = os.path.join(os.environ["GLIMSEL_BUILD"], "tests", "picker", "libpicker_size_lie.so")
    out = str(tmp_path / "cut.png")
    argv = [picker, "crop", "--output", out, "--w", "800", "--h", "600", "--image", pictures(40000, 8)]
    env = dict(xvfb.env, LD_PRELOAD=shim)
    assert watched(argv, env)[:2] == (2, [UNREADABLE])
    small = pictures(800, 600)
    argv[-1] = small
    assert watched(argv, env)[:2] == (0, [image_line(out, 800, 600)])
