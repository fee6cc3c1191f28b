"""A private PipeWire daemon and the test video source (pwsource) on it."""

import os
import queue
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class PipeWire:
    """`pipewire` with tests/capture/pipewire.conf, its socket in `runtime`."""

    def __init__(self, runtime):
        os.makedirs(runtime, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.runtime = runtime
        self.socket = os.path.join(runtime, "pipewire-0")
        # clients of this daemon (the video source) use `env`
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PIPEWIRE_REMOTE="pipewire-0")
        for name in ("PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR"):
            self.env.pop(name, None)
        self.log = open(os.path.join(runtime, "pipewire.log"), "wb")
        self.process = subprocess.Popen(["pipewire", "-c", "pipewire.conf"],
                                        env=dict(self.env, PIPEWIRE_CONFIG_DIR=HERE),
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        # the socket file shows up before the daemon listens on it
        deadline = time.monotonic() + 10
        while not self._accepts():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("pipewire did not start")
            time.sleep(0.02)

    def _accepts(self):
        try:
            self.connect().close()
            return True
        except OSError:
            return False

    def connect(self):
        """A new client connection to the daemon (a socket object)."""
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket)
        return s

    def kill(self):
        _stop(self.process, signal.SIGKILL)

    def stop(self):
        _stop(self.process)
        self.log.close()


class VideoSource:
    """pwsource with `args`; `lines` holds what it printed."""

    def __init__(self, binary, pipewire, *args):
        self.process = subprocess.Popen([binary, *args], env=pipewire.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = ""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.node = int(self.expect("node").split()[1])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.process.stderr.read()

    def expect(self, word, timeout=10):
        """The next line that starts with `word` (earlier lines are kept in `seen`)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.001))
            except queue.Empty:
                raise AssertionError("pwsource printed no %r line within %s s (saw %r) %s"
                                     % (word, timeout, self.seen, self.stderr)) from None
            if line is None:
                self.lines.put(None)
                raise AssertionError("pwsource ended before a %r line (saw %r) %s"
                                     % (word, self.seen, self.stderr))
            self.seen.append(line)
            if line.split()[0] == word:
                return line

    def stop(self):
        _stop(self.process)
