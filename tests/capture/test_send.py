"""glimsel-capture send: one line to a local stream socket."""

import os
import socket
import subprocess
import threading

import pytest

from conftest import BUILD, CAPTURE, SANITIZE


class Listener:
    """A socket at `path` that takes one connection and keeps what arrives."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        self.sock.settimeout(10)
        self.data = b""
        self.thread = threading.Thread(target=self._take)
        self.thread.start()

    def _take(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            while chunk := conn.recv(65536):
                self.data += chunk

    def received(self):
        self.thread.join(timeout=10)
        self.sock.close()
        return self.data


def send(env, *args, **kwargs):
    return subprocess.run([CAPTURE, "send", *args], env=env, capture_output=True, timeout=15, **kwargs)


@pytest.mark.parametrize("line", [
    "hello",
    "",
    'a "quoted" \\ line\twith a tab, bild\u00e4 and \u2603',
    "x" * 100000,
])
def test_line_is_delivered_with_one_newline(plain_env, tmp_path, line):
    listener = Listener(str(tmp_path / "sock"))
    result = send(plain_env, listener.path, line)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert listener.received() == line.encode() + b"\n"


def test_arguments_after_the_line_are_ignored(plain_env, tmp_path):
    listener = Listener(str(tmp_path / "sock"))
    result = send(plain_env, listener.path, "one", "two", "three")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert listener.received() == b"one\n"


def test_long_socket_path_is_cut_to_107_bytes(plain_env, tmp_path):
    folder = str(tmp_path)
    while len(folder) < 90:
        folder = os.path.join(folder, "d")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "s" * (107 - len(folder) - 1))
    assert len(path.encode()) == 107
    listener = Listener(path)
    result = send(plain_env, path + "-and-more-bytes", "cut")
    assert result.returncode == 0
    assert listener.received() == b"cut\n"


@pytest.mark.parametrize("target", ["missing", "regular-file", "folder", "no-listener"])
def test_no_listener_exits_1_silently(plain_env, tmp_path, target):
    path = tmp_path / "sock"
    if target == "regular-file":
        path.write_text("x")
    elif target == "folder":
        path.mkdir()
    elif target == "no-listener":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(str(path))
        s.close()
    result = send(plain_env, str(path), "lost")
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")


@pytest.mark.parametrize("args", [[], ["/tmp/only-a-path"]])
def test_missing_arguments_exit_2_silently(plain_env, args):
    result = send(plain_env, *args)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", b"")


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime's own connect comes before a preloaded one")
def test_peer_that_closes_before_the_write(plain_env, tmp_path):
    hold = tmp_path / "hold"
    path = str(tmp_path / "sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    server.settimeout(10)
    env = dict(plain_env, LD_PRELOAD=os.path.join(BUILD, "tests", "capture", "libcapture_connect_hold.so"),
               GLIMSEL_TEST_HOLD=str(hold))
    process = subprocess.Popen([CAPTURE, "send", path, "x" * 1000], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    conn, _ = server.accept()
    conn.close()
    server.close()
    hold.touch()
    out, err = process.communicate(timeout=15)
    # The write fails on the closed peer; SIGPIPE does not end the helper.
    assert (process.returncode, out, err) == (1, b"", b"")
