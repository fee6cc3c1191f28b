"""glimsel-capture record under faults of its surroundings: a host that stops
reading the helper's output for a while, and an encoder whose disk fills up."""

import fcntl
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from conftest import CAPTURE
from recording import SLOW, write_args

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from fullfs import fill, free_bytes, listing, small_tmpfs  # noqa: E402

BUSY = b'{"state":"error","code":"busy","error":"A segment is already running."}\n'
FFMPEG = shutil.which("ffmpeg")


class SlowHost:
    """The helper with the host's ends as raw descriptors: output is read only
    when the test asks, so the helper's output can fill up and stay full."""

    def __init__(self, r, wiring):
        if wiring == "pipes":
            child_in, self.input = os.pipe()
            self.output, child_out = os.pipe()
        else:  # one socket for both directions, as some hosts wire a child
            ours, theirs = socket.socketpair()
            self.input = self.output = ours.detach()
            child_in = child_out = theirs.detach()
        self.proc = subprocess.Popen([CAPTURE, "record"], env=r.desktop.env, stdin=child_in,
                                     stdout=child_out, stderr=subprocess.PIPE)
        for fd in {child_in, child_out}:
            os.close(fd)
        self.buffer = b""
        self.err = []
        self.err_reader = threading.Thread(target=lambda: self.err.append(self.proc.stderr.read()), daemon=True)
        self.err_reader.start()

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.input, view):]

    def unread(self):
        """Bytes the helper has written that the host has not read yet."""
        return struct.unpack("i", fcntl.ioctl(self.output, termios.FIONREAD, b"\0\0\0\0"))[0]

    def lines(self, count, timeout):
        """The next count lines, reading as fast as they come."""
        deadline = time.monotonic() + timeout * SLOW
        while self.buffer.count(b"\n") < count:
            assert time.monotonic() < deadline, "only %d of %d lines: %r" % (
                self.buffer.count(b"\n"), count, self.buffer[-300:])
            if not select.select([self.output], [], [], max(0, deadline - time.monotonic()))[0]:
                continue
            chunk = os.read(self.output, 1 << 16)
            assert chunk, "the helper ended its output after %r" % self.buffer[-300:]
            self.buffer += chunk
        parts = self.buffer.split(b"\n")
        self.buffer = b"\n".join(parts[count:])
        return [p + b"\n" for p in parts[:count]]

    def sanitizer_report(self):
        """What a sanitizer wrote on the ended helper's standard error, if anything."""
        self.err_reader.join(10)
        err = b"".join(self.err).decode("utf-8", "replace")
        marks = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")
        return next((err[err.index(m):][:4000] for m in marks if m in err), None)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for fd in {self.input, self.output}:
            os.close(fd)


@pytest.mark.parametrize("wiring", ["pipes", "one-socket"])
def test_host_that_stops_reading_loses_no_line(record, wiring):
    """Thousands of lines while a segment runs and the host reads nothing: the
    helper waits on its full output, its writer thread goes on feeding the
    encoder meanwhile, and once the host reads again every line arrives whole
    and in order, and the helper still answers."""
    r = record(source=["--size", "64x48", "--rate", "30"], args=["--fps", "30"], run=False)
    host = SlowHost(r, wiring)
    try:
        assert host.lines(1, 10)[0].startswith(b'{"state":"ready","width":64,"height":48,')
        e = r.encoder(64, 48, "--expect=0,0,64,48")
        host.send(b"segment %s\n" % e.args.encode())
        assert host.lines(1, 10) == [b'{"state":"segment"}\n']
        count = 12000  # far more than a pipe or a socket buffer holds
        command = b"segment %s\n" % e.args.encode()
        sender = threading.Thread(target=host.send, args=(command * count,), daemon=True)
        sender.start()
        time.sleep(2 * SLOW)
        held = host.unread()
        frames = len(e.frames())
        time.sleep(1.5)
        # the output is full: the helper could not have written all its lines
        assert held == host.unread() and 0 < held < count * len(BUSY)
        # and the writer thread is not held up by the waiting main thread (45
        # frames are due; a stopped writer gets at most the 5 its pipe holds)
        assert len(e.frames()) - frames >= 10
        assert host.lines(count, 60) == [BUSY] * count
        sender.join(30)
        host.send(b"end\n")
        assert host.lines(1, 20) == [b'{"state":"ended","code":0}\n']
        host.send(b"quit\n")
        assert host.proc.wait(20 * SLOW) == 0
        assert host.sanitizer_report() is None
        assert host.buffer == b"" and os.read(host.output, 1 << 16) == b""
        assert all(f["ok"] for f in e.frames())
    finally:
        host.close()


def ffmpeg_args(r, output, width, height):
    return write_args(r.desktop.path("ffmpeg.args"), [
        FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgr0",
        "-s", "%dx%d" % (width, height), "-r", "30", "-i", "-", "-c:v", "rawvideo", "-f", "nut", "-y", output])


@pytest.mark.skipif(FFMPEG is None, reason="needs ffmpeg")
def test_encoder_on_a_full_disk(record):
    """ffmpeg writes to a disk that fills up: it fails, "end" reports its
    non-zero code, and the next segment onto a disk with room works."""
    r = record(source=["--size", "64x48", "--rate", "30"], args=["--fps", "30"])
    r.ready()
    with small_tmpfs(1024) as disk:
        fill(disk, 64 * 1024)
        r.send("segment %s\n" % ffmpeg_args(r, os.path.join(disk, "full.nut"), 64, 48))
        assert r.line() == '{"state":"segment"}'
        deadline = time.monotonic() + 20 * SLOW  # 30 frames of 12 KiB a second
        while free_bytes(disk) > 0:
            assert time.monotonic() < deadline, "ffmpeg did not fill the disk"
            time.sleep(0.05)
        assert r.end() == {"state": "ended", "code": 1}  # ffmpeg's status for a failed write
        roomy = r.desktop.path("roomy.nut")
        r.send("segment %s\n" % ffmpeg_args(r, roomy, 64, 48))
        assert r.line() == '{"state":"segment"}'
        deadline = time.monotonic() + 20 * SLOW
        while not (os.path.exists(roomy) and os.path.getsize(roomy) > 10 * 64 * 48 * 4):
            assert time.monotonic() < deadline, "ffmpeg wrote no 10 frames onto the roomy disk"
            time.sleep(0.05)
        assert r.end() == {"state": "ended", "code": 0}
        # what ffmpeg wrote before the disk filled stays: the encoder owns its output
        assert listing(disk) == ["full.nut"]
    r.send("quit\n")
    assert r.line() is None
    assert r.wait() == 0
    assert b"No space left on device" in r.helper.stderr  # ffmpeg's own message


TSAN = {"test_host_that_stops_reading_loses_no_line[pipes]",
        "test_host_that_stops_reading_loses_no_line[one-socket]"}
