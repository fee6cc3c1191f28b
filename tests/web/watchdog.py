"""A memory watchdog over glimsel-web and everything below it: the resident
memory of each process, sampled every 2 ms, with its peak kept; a process
past its cap ends the whole tree at once, so a failing case cannot take the
machine down."""
import os
import signal
import threading
import time

from conftest import comm, descendants

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_mib(pid):
    """Resident memory of pid in MiB (statm), None once it is gone."""
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE / (1 << 20)
    except (OSError, ValueError, IndexError):
        return None


def is_web_process(pid):
    return comm(pid).startswith("WebKitWebProces")


class Watchdog:
    """watch(web, program_cap, child_cap) in MiB: peaks of the program itself
    (`program_peak`) and of WebKit's web processes (`web_peak`)."""

    def __init__(self, web, program_cap, child_cap):
        self.web = web
        self.caps = (program_cap, child_cap)
        self.program_peak = 0.0
        self.web_peak = 0.0
        self.tripped = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        return False

    def reset(self):
        self.program_peak = self.web_peak = 0.0

    def _run(self):
        root = self.web.proc.pid
        pids, web_pids, looked = [], set(), 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now - looked > 0.1:
                pids = descendants(root)
                web_pids = {p for p in pids if is_web_process(p)}
                looked = now
            for pid in [root] + pids:
                mib = resident_mib(pid)
                if mib is None:
                    continue
                if pid == root:
                    self.program_peak = max(self.program_peak, mib)
                elif pid in web_pids:
                    self.web_peak = max(self.web_peak, mib)
                if mib > self.caps[pid != root] and not self.tripped:
                    self.tripped = f"{comm(pid)} ({pid}) passed {self.caps[pid != root]} MiB"
                    for p in [root] + pids:
                        try:
                            os.kill(p, signal.SIGKILL)
                        except OSError:
                            pass
            time.sleep(0.002)
