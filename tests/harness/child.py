"""A program under test as a child process: its output lines with time limits."""
import contextlib
import os
import queue
import subprocess
import threading
import time

EOF = None  # what next_line() returns once standard output has closed


class Child:
    """Starts argv with pipes; a reader thread queues each stdout line with its arrival time."""

    def __init__(self, argv, env=None, stdin=True):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=env,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = b""
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._out.start()
        self._err.start()

    def _read_out(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n"),
                            raw.endswith(b"\n")))
        self.lines.put((time.monotonic(), EOF, True))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def next_line(self, timeout=10):
        """The next line (EOF once output closed); AssertionError after timeout s."""
        return self.next_timed(timeout)[1]

    def next_timed(self, timeout=10):
        try:
            t, line, whole = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.argv[0]}: no output line within {timeout} s"
                                 f"{self._err_note()}") from None
        if line is not EOF and not whole:
            raise AssertionError(f"{self.argv[0]}: line without newline at the end: {line!r}")
        if line is EOF:
            self.lines.put((t, EOF, True))  # stays at the end for later calls
        return t, line

    def no_line_for(self, seconds):
        """Asserts that nothing (no line, no end of output) arrives within seconds."""
        try:
            _, line, _ = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"{self.argv[0]}: unexpected {'end of output' if line is EOF else repr(line)}"
                             f"{self._err_note()}")

    def write(self, data):
        self.proc.stdin.write(data if isinstance(data, bytes) else data.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=10):
        """Exit status; AssertionError (after killing it) when it does not exit within timeout s."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.argv[0]} did not exit within {timeout} s{self._err_note()}") from None
        self._out.join(timeout=5)
        self._err.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=5)

    def _err_note(self):
        err = self.stderr.decode("utf-8", "replace").strip()
        return f"\nstderr: {err[-2000:]}" if err else ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        self._out.join(timeout=5)
        self._err.join(timeout=5)
        if self.proc.stdin:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
        return False


def capture_path(build=None):
    """The glimsel-capture executable of the build under test."""
    build = build or os.environ.get("GLIMSEL_BUILD")
    if not build:
        raise AssertionError("GLIMSEL_BUILD is not set")
    path = os.path.join(build, "capture", "glimsel-capture")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built")
    return path
