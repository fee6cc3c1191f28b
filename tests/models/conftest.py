"""Shared helpers for the model runner tests: paths, a line-by-line process
driver with timeouts, isolated copies of the executables, and tiny models."""
import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import tiny_models

BUILD = Path(os.environ.get("GLIMSEL_BUILD", "build"))
TEXT = Path(os.environ.get("GLIMSEL_TEXT_EXE", BUILD / "models" / "glimsel-text"))
MATTE = Path(os.environ.get("GLIMSEL_MATTE_EXE", BUILD / "models" / "glimsel-matte"))
FAKE = Path(os.environ.get("FAKE_ORT", BUILD / "tests" / "models" / "libfake_ort.so"))
FAKE_NO_API = Path(os.environ.get("FAKE_ORT_NO_API", BUILD / "tests" / "models" / "libfake_ort_no_api.so"))
SANITIZE = os.environ.get("GLIMSEL_SANITIZE") == "1"
RUNTIME = TEXT.parent / "libonnxruntime.so.1"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_ORT")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Runner:
    """One running glimsel-text or glimsel-matte; every wait has a timeout."""

    def __init__(self, exe, args, env=None, cwd=None, preexec_fn=None):
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([str(exe), *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     env=env or clean_env(), cwd=cwd, preexec_fn=preexec_fn)
        self.buffer = b""

    def line(self, timeout=60):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line within {timeout} s; got {self.buffer!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise EOFError(f"output ended; got {self.buffer!r}")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def ask(self, request, timeout=60):
        if isinstance(request, str):
            request = request.encode()
        self.send(request + b"\n")
        return self.line(timeout)

    def finish(self, timeout=60):
        """Closes standard input; gives the remaining output and the exit status."""
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            self.proc.stdin = None
        rest, _ = self.proc.communicate(timeout=timeout)
        return (self.buffer + rest).decode("utf-8", "replace"), self.proc.returncode

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for row in f:
                if row.startswith("VmRSS:"):
                    return int(row.split()[1])
        raise AssertionError("no VmRSS")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.stderr_file.close()


def run(exe, args, env=None, timeout=60, stdin_data=None, preexec_fn=None):
    """Runs a program whose start-up is expected to fail; standard input stays
    open (and is never written) unless stdin_data is given."""
    r = Runner(exe, args, env=env, preexec_fn=preexec_fn)
    try:
        if stdin_data is not None:
            r.send(stdin_data)
        code = r.proc.wait(timeout=timeout)
        out = r.proc.stdout.read().decode("utf-8", "replace")
        return out, code, r.stderr()
    finally:
        r.kill()


def isolate(folder, exe, library=None):
    """Copies exe into folder, with library beside it as libonnxruntime.so.1."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / exe.name
    shutil.copy2(exe, copy)
    if library is not None:
        shutil.copy2(library, folder / "libonnxruntime.so.1")
    return copy


@pytest.fixture
def start():
    """start(exe, *args) -> a ready Runner; checks a clean exit at the end."""
    started = []

    def _start(exe, *args, env=None, cwd=None):
        r = Runner(exe, args, env=env, cwd=cwd)
        started.append(r)
        assert r.line() == "ready"
        return r

    yield _start
    for r in started:
        if r.proc.poll() is None and r.proc.stdin:
            out, code = r.finish()
            assert (out, code) == ("", 0)
            assert r.stderr() == ""
        r.kill()


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """The tiny text models, made once per session."""
    d = tmp_path_factory.mktemp("models")
    T = tiny_models.onnx.TensorProto
    return type("Models", (), dict(
        dir=d,
        sigmoid=tiny_models.sigmoid(d / "sigmoid.onnx"),
        mean=tiny_models.channel_mean(d / "mean.onnx"),
        shape123=tiny_models.constant(d / "shape123.onnx", [1, 2, 3]),
        wide=tiny_models.constant(d / "wide.onnx", [0] + [10**17] * 7),
        scalar=tiny_models.scalar(d / "scalar.onnx"),
        rank9=tiny_models.reshaped(d / "rank9.onnx", [-1, 1, 1, 1, 1, 1, 1, 1, 1]),
        rank8=tiny_models.reshaped(d / "rank8.onnx", [-1, 1, 1, 1, 1, 1, 1, 1]),
        int32=tiny_models.cast(d / "int32.onnx", T.INT32),
        double=tiny_models.cast(d / "double.onnx", T.DOUBLE),
    ))


# Paths that name no regular file, by kind: "fifo" has nobody at its other end
# (an open for reading or writing waits for one); "held fifo" is held open for
# reading and writing by the test, which never does either (a read waits, a
# write waits once the pipe is full); "own input" and "own output" are the
# runner's request and reply streams; "device" is /dev/zero to read from and
# /dev/null to write to.
NOT_FILES = ["fifo", "held fifo", "own input", "own output", "device"]


@pytest.fixture
def not_a_file(tmp_path):
    """not_a_file(kind, writing) -> a path of that kind; the ends that the test
    holds are closed at teardown, which frees a runner that waits on them."""
    held = []

    def make(kind, writing):
        if kind in ("fifo", "held fifo"):
            path = tmp_path / f"{kind.replace(' ', '-')}-{len(held)}"
            os.mkfifo(path)
            if kind == "held fifo":
                held.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))
            return path
        if kind == "device":
            return "/dev/null" if writing else "/dev/zero"
        return {"own input": "/proc/self/fd/0", "own output": "/proc/self/fd/1"}[kind]

    yield make
    for fd in held:
        os.close(fd)


def limit_file_size(limit):
    """For a child: writes past limit bytes fail (EFBIG) instead of killing it."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply
