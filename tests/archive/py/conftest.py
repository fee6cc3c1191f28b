"""Loads the built libglimsel-archive through ctypes and captures its
failure lines from standard error."""
import contextlib
import ctypes
import os
import struct
import tempfile

import pytest

BUILD = os.environ.get("GLIMSEL_BUILD", "")
LIBRARY = os.path.join(BUILD, "archive", "libglimsel-archive.so")
SANITIZE = os.environ.get("GLIMSEL_SANITIZE", "0") == "1"
# Preloaded to make directory listings report no entry types.
READDIR_SHIM = os.environ.get("ARCHIVE_READDIR_SHIM",
                              os.path.join(BUILD, "tests", "archive", "libarchive-readdir-shim.so"))


class Archive:
    """The five functions with their C signatures."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.asar_pack.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32]
        lib.asar_pack.restype = ctypes.c_int32
        lib.asar_open.argtypes = [ctypes.c_char_p]
        lib.asar_open.restype = ctypes.c_void_p
        lib.asar_read_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                       ctypes.POINTER(ctypes.c_uint64)]
        lib.asar_read_file.restype = ctypes.c_void_p
        lib.asar_free_buffer.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
        lib.asar_free_buffer.restype = None
        lib.asar_close.argtypes = [ctypes.c_void_p]
        lib.asar_close.restype = None
        self.lib = lib

    def pack(self, source, output, patterns=None, count=None):
        arr = None
        if patterns is not None:
            arr = (ctypes.c_char_p * max(len(patterns), 1))(*[p.encode() for p in patterns])
            if count is None:
                count = len(patterns)
        return self.lib.asar_pack(os.fsencode(source), os.fsencode(output), arr, count or 0)

    def open(self, path):
        return self.lib.asar_open(os.fsencode(path))

    def read(self, handle, path, size_init=0xDEADBEEF):
        """Returns (bytes or None, value left in size_out)."""
        size = ctypes.c_uint64(size_init)
        buf = self.lib.asar_read_file(handle, path if isinstance(path, bytes) else path.encode(),
                                      ctypes.byref(size))
        if not buf:
            return None, size.value
        data = ctypes.string_at(buf, size.value)
        self.lib.asar_free_buffer(buf, size.value)
        return data, size.value

    def close(self, handle):
        self.lib.asar_close(handle)


@pytest.fixture(scope="session")
def lib():
    if not os.path.exists(LIBRARY):
        pytest.fail(f"{LIBRARY} is not built")
    return Archive(LIBRARY)


class Captured:
    raw = b""
    text = ""

    @property
    def lines(self):
        return self.text.splitlines(keepends=True)


@contextlib.contextmanager
def stderr_lines():
    """Captures what is written to file descriptor 2 meanwhile."""
    captured = Captured()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            yield captured
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            captured.raw = tmp.read()
            captured.text = captured.raw.decode("utf-8", "replace")


@pytest.fixture
def capture():
    return stderr_lines


def make_tree(root, files):
    """files: {relative path: bytes}; a value of None makes a directory."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def archive_bytes(header, data=b"", length=None):
    """An archive with the given header text (str or bytes) and data area."""
    if isinstance(header, str):
        header = header.encode()
    h = len(header) if length is None else length
    pad = (4 - (8 + len(header)) % 4) % 4
    return struct.pack("<Q", h) + header + b"\0" * pad + data


def parse_archive(blob):
    """(header text, data area) of an archive written by the packer."""
    (h,) = struct.unpack_from("<Q", blob)
    pad = (4 - (8 + h) % 4) % 4
    assert blob[8 + h:8 + h + pad] == b"\0" * pad
    return blob[8:8 + h].decode(), blob[8 + h + pad:]
