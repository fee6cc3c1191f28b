"""glimsel-web with a host that stops reading its output for a while: the
program waits on the full pipe and, once the host reads again, every reply
arrives whole (frames with all their bytes), none lost, and the program still
answers."""
import fcntl
import os
import struct
import termios
import threading
import time

from conftest import SLOW, b64
from test_frames import QUARTERS, check_preview, check_quarters

F_GETPIPE_SZ = 1032  # fcntl: the pipe's capacity
PAGE = os.sysconf("SC_PAGE_SIZE")


class Gate:
    """Copies the program's output pipe to the host's reader only while open."""

    def __init__(self):
        self.source, self.child = os.pipe()   # the program writes into child
        self.host, self.sink = os.pipe()      # the Web reader reads host
        self.open = threading.Event()
        self.open.set()
        self.thread = threading.Thread(target=self._copy, daemon=True)
        self.thread.start()

    def _copy(self):
        while True:
            self.open.wait()
            data = os.read(self.source, 1 << 20)
            if not data:
                os.close(self.sink)
                return
            view = memoryview(data)
            while view:
                view = view[os.write(self.sink, view):]

    def unread(self):
        """Bytes the program has written that nobody has read yet."""
        return struct.unpack("i", fcntl.ioctl(self.source, termios.FIONREAD, b"\0\0\0\0"))[0]


def test_host_that_stops_reading(start, site):
    gate = Gate()
    w = start(stdout=(gate.child, gate.host))
    os.close(gate.child)  # the program has its own copy
    try:
        w.ready()
        assert w.open(320, 400) == {"id": w.next_id, "ok": True}
        assert w.load(site.page("/quarters", QUARTERS)) == {"id": w.next_id, "ok": True}
        gate.open.clear()
        time.sleep(0.2)  # the copier is now waiting at the gate
        words = ["frame", "preview", "eval"] * 6  # 12 MB of frames, far more than a pipe holds
        ids = list(range(700, 700 + len(words)))
        w.send("".join(f"{i} {word}{' ' + b64('document.title') if word == 'eval' else ''}\n"
                       for i, word in zip(ids, words)))
        time.sleep(3 * SLOW)
        # the pipe is full and holds still: the program waits. Frames go in as
        # lent pages, one slot each, so a full pipe may be short of its capacity
        # by the parts of a slot at the gate's last read and at a copied line.
        held = gate.unread()
        time.sleep(1)
        capacity = fcntl.fcntl(gate.source, F_GETPIPE_SZ)
        assert held == gate.unread()
        assert capacity - 2 * PAGE < held <= capacity
        assert w.proc.poll() is None
        w.send("800 eval " + b64("6*7") + "\n")  # a command that arrives while it waits
        gate.open.set()
        got = {}
        for _ in range(len(words) + 1):
            item = w.next(timeout=60 * SLOW)
            assert item.kind == "reply" and item.id not in got, item
            got[item.id] = item
        assert sorted(got) == ids + [800]
        for i, word in zip(ids, words):
            if word == "frame":
                check_quarters(got[i], 640, 800)
            elif word == "preview":
                check_preview(got[i].obj["value"], 720, 900)
            else:
                assert got[i].obj == {"id": i, "value": "quarters"}
        assert got[800].obj == {"id": 800, "value": 42}
        assert w.value("document.title") == "quarters"  # still in step
        assert w.close() == 0
        assert w.next().kind == "eof"
    finally:
        gate.open.set()
