"""glimsel-picker with pictures it must not decode, on Xvfb (one monitor,
800x600): files that declare a side over 32767 or more than 2^28 pixels, and
paths that name no regular file (a FIFO would block the loader). crop and both
intents of pick refuse them with the error line of a picture that cannot be
read, at once and in little memory. The large pictures are small PNG files of
black 1-bit rows made here."""
import os
import signal
import struct
import subprocess
import time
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
    d = tmp_path_factory.mktemp("large")
    return lambda w, h: (str(d / f"{w}x{h}.png") if os.path.exists(d / f"{w}x{h}.png")
                         else black_png(d / f"{w}x{h}.png", w, h))


def vm_rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for row in f:
                if row.startswith("VmRSS:"):
                    return int(row.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def watched(argv, env, timeout=20):
    """Runs the picker with a watchdog on its resident memory; gives (status,
    stdout lines, seconds taken, peak resident bytes as the kernel counted it)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        if vm_rss(p.pid) > WATCHDOG or time.monotonic() - start > timeout * SLOW:
            os.kill(p.pid, signal.SIGKILL)
        time.sleep(0.005)
    taken = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    out = p.stdout.read().decode("utf-8", "surrogateescape")
    p.stdout.close()
    return p.returncode, out.splitlines(), taken, usage.ru_maxrss * 1024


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
    assert peak < 100 * MIB * (2 if SLOW > 1 else 1), f"{peak / MIB:.0f} MiB"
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
