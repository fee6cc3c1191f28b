"""asar_open and asar_read_file on crafted archives: every failure row gives
its line and its result."""
import os
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import LIBRARY, SANITIZE, archive_bytes, make_tree, stderr_lines

WORKED = '{"files":{"a.txt":{"size":5,"offset":"0"},"sub":{"files":{"b.bin":{"size":3,"offset":"5"}}}}}'


@pytest.fixture
def put(tmp_path):
    def write(blob, name="x.asar"):
        path = tmp_path / name
        path.write_bytes(blob)
        return str(path)
    return write


def open_line(lib, path):
    with stderr_lines() as err:
        h = lib.open(path)
    if h:
        lib.close(h)
    return bool(h), err.lines


@pytest.mark.parametrize("blob,name", [
    (b"", "InvalidArchive"),
    (b"\x05\0\0\0\0\0\0", "InvalidArchive"),
    (struct.pack("<Q", 12) + b'{"files":{}', "InvalidArchive"),
    (struct.pack("<Q", 104857601), "HeaderTooLarge"),
    (struct.pack("<Q", 2**64 - 1) + b"{}", "HeaderTooLarge"),
    (bytes.fromhex("04000000") + struct.pack("<I", 32) + b"\0" * 40, "HeaderTooLarge"),
    (struct.pack("<Q", 0), "UnexpectedEndOfInput"),
    (archive_bytes("   "), "UnexpectedEndOfInput"),
    (archive_bytes('{"files":{"a":'), "UnexpectedEndOfInput"),
    (archive_bytes('{"files":{}} x'), "SyntaxError"),
    (archive_bytes('{"files" {}}'), "SyntaxError"),
    (archive_bytes(b'{"files":{"\xff":{}}}'), "SyntaxError"),
    (archive_bytes('{"files":{"a":{},"a":{}}}'), "DuplicateField"),
    (archive_bytes('{"other":{}}'), "InvalidHeader"),
    (archive_bytes('{"files":{"a":{"size":1}}}'), "InvalidHeader"),
    (archive_bytes('{"files":[]}'), "InvalidHeader"),
    (archive_bytes('{"files":{},"x":' + "[" * 4096 + "]" * 4096 + "}"), "InvalidHeader"),
    (archive_bytes('{"files":{},"x":' + "[" * 4095 + "]" * 4095 + "}"), None),
    (archive_bytes('{"files":{"a":{"size":1,"offset":""}}}'), "InvalidCharacter"),
    (archive_bytes('{"files":{"a":{"size":1,"offset":"18446744073709551616"}}}'), "Overflow"),
])
def test_open_failures(lib, put, blob, name):
    want = (True, []) if name is None else (False, [f"asar_open failed: error.{name}\n"])
    assert open_line(lib, put(blob)) == want


def test_open_file_system_failures(lib, tmp_path):
    os.symlink("loop", tmp_path / "loop")
    os.mkfifo(tmp_path / "fifo")
    cases = [(tmp_path / "missing", "FileNotFound"), (tmp_path, "IsDir"), (tmp_path / "fifo", "Unseekable"),
             (tmp_path / "loop", "SymLinkLoop"), (tmp_path / ("n" * 300), "NameTooLong"),
             (tmp_path / "missing" / "x", "FileNotFound")]
    for path, name in cases:
        assert open_line(lib, str(path)) == (False, [f"asar_open failed: error.{name}\n"]), path


def test_header_length_limit(lib, put):
    limit = 104857600
    text = b'{"files":{}}'
    ok = struct.pack("<Q", limit) + text + b" " * (limit - len(text))
    path = put(ok)
    assert open_line(lib, path) == (True, [])
    os.remove(path)
    assert open_line(lib, put(struct.pack("<Q", limit + 1) + b" " * 16)) == (
        False, ["asar_open failed: error.HeaderTooLarge\n"])


def read_all(lib, path, names):
    h = lib.open(path)
    assert h
    with stderr_lines() as err:
        got = {n: lib.read(h, n) for n in names}
    lib.close(h)
    return got, err.lines


def test_worked_example_paths(lib, put):
    path = put(archive_bytes(WORKED, b"hello\x01\x02\x03"))
    ok = {"a.txt": b"hello", "sub/b.bin": b"\x01\x02\x03", "sub/b.bin/": b"\x01\x02\x03"}
    missing = ["sub", "sub/", "/a.txt", "sub/b.bin//", "", "A.TXT", "sub/missing.txt", "./a.txt",
               "sub//b.bin", "a.txt/x"]
    got, lines = read_all(lib, path, list(ok) + missing)
    for name, data in ok.items():
        assert got[name] == (data, len(data))
    for name in missing:
        assert got[name] == (None, 0xDEADBEEF), name
    assert lines == [f"asar_read_file failed for '{n}': error.FileNotFound\n" for n in missing]


def test_read_failures_leave_size_untouched_and_handle_usable(lib, put):
    header = ('{"files":{"ok":{"size":2,"offset":"0"},"cut":{"size":10,"offset":"2"},'
              '"far":{"size":1,"offset":"1000"},"wrap":{"size":2,"offset":"18446744073709551615"},'
              '"max":{"size":9223372036854775807,"offset":"0"},'
              '"sum":{"size":9223372036854775807,"offset":"9223372036854775807"},'
              '"ign":{"x":1},"both":{"size":1,"offset":"0","files":{}},"e":{"size":0,"offset":"99999"}}}')
    path = put(archive_bytes(header, b"OKshort"))
    names = ["cut", "far", "wrap", "max", "sum", "ign", "both", "ok", "e"]
    got, lines = read_all(lib, path, names)
    assert lines == [
        "asar_read_file failed for 'cut': error.UnexpectedEOF\n",
        "asar_read_file failed for 'far': error.UnexpectedEOF\n",
        "asar_read_file failed for 'wrap': error.UnexpectedEOF\n",
        "asar_read_file failed for 'max': error.UnexpectedEOF\n",
        "asar_read_file failed for 'sum': error.UnexpectedEOF\n",
        "asar_read_file failed for 'ign': error.FileNotFound\n",
        "asar_read_file failed for 'both': error.FileNotFound\n",
    ]
    for n in names[:7]:
        assert got[n] == (None, 0xDEADBEEF)
    assert got["ok"] == (b"OK", 2)
    assert got["e"] == (b"", 0)


def test_names_with_escapes(lib, put):
    header = '{"files":{"q\\"b\\\\s":{"size":1,"offset":"0"},"\\u00e9\\n":{"size":1,"offset":"1"}}}'
    got, lines = read_all(lib, put(archive_bytes(header, b"AB")), ['q"b\\s', "\u00e9\n"])
    assert got == {'q"b\\s': (b"A", 1), "\u00e9\n": (b"B", 1)} and lines == []


def test_path_in_line_is_as_given(lib, put):
    h = lib.open(put(archive_bytes(WORKED, b"hello\x01\x02\x03")))
    with stderr_lines() as err:
        assert lib.read(h, b"it's \xff/x")[0] is None
    lib.close(h)
    assert err.raw == b"asar_read_file failed for 'it's \xff/x': error.FileNotFound\n"


def test_last_file_cut_short(lib, tmp_path):
    make_tree(str(tmp_path / "src"), {"a": b"A" * 100, "b": b"B" * 100})
    assert lib.pack(str(tmp_path / "src"), str(tmp_path / "o.asar")) == 1
    path = tmp_path / "o.asar"
    blob = path.read_bytes()
    path.write_bytes(blob[:-1])
    h = lib.open(str(path))
    assert h
    with stderr_lines() as err:
        got = {n: lib.read(h, n)[0] for n in ("a", "b")}
    lib.close(h)
    last = "b" if blob.endswith(b"B") else "a"
    first = "a" if last == "b" else "b"
    assert got[first] == first.upper().encode() * 100 and got[last] is None
    assert err.lines == [f"asar_read_file failed for '{last}': error.UnexpectedEOF\n"]


def test_rewrite_in_place_and_replace(lib, put, tmp_path):
    path = put(archive_bytes(WORKED, b"hello\x01\x02\x03"))
    h = lib.open(path)
    with open(path, "r+b") as f:
        f.seek(len(archive_bytes(WORKED)))
        f.write(b"HELLO")
    assert lib.read(h, "a.txt")[0] == b"HELLO"
    other = put(archive_bytes(WORKED, b"world\x04\x05\x06"), "other.asar")
    os.rename(other, path)
    assert lib.read(h, "a.txt")[0] == b"HELLO"
    with open(path, "r+b") as f:
        f.truncate(0)
    h2 = lib.open(path)
    assert not h2
    lib.close(h)


def test_buffers_outlive_the_handle(lib, put):
    h = lib.open(put(archive_bytes(WORKED, b"hello\x01\x02\x03")))
    import ctypes
    size = ctypes.c_uint64()
    buf = lib.lib.asar_read_file(h, b"a.txt", ctypes.byref(size))
    lib.close(h)
    assert ctypes.string_at(buf, size.value) == b"hello"
    lib.lib.asar_free_buffer(buf, size.value)


def test_many_threads_one_handle(lib, tmp_path):
    files = {f"d{i % 4}/f{i}": os.urandom(i * 500) for i in range(40)}
    make_tree(str(tmp_path / "src"), files)
    assert lib.pack(str(tmp_path / "src"), str(tmp_path / "o.asar")) == 1
    h = lib.open(str(tmp_path / "o.asar"))
    bad = []

    def worker(k):
        for i in range(200):
            name = f"d{(i + k) % 4}/f{(i * 3 + k) % 40}"
            data = lib.read(h, name)[0] if name in files else None
            if name in files and data != files[name]:
                bad.append(name)
        with_missing = lib.read(h, f"missing{k}")
        if with_missing[0] is not None:
            bad.append("missing")

    with stderr_lines() as err:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    lib.close(h)
    assert bad == []
    assert sorted(err.lines) == sorted(f"asar_read_file failed for 'missing{k}': error.FileNotFound\n"
                                       for k in range(8))


OOM_SCRIPT = textwrap.dedent("""
    import ctypes, resource, sys
    lib = ctypes.CDLL(sys.argv[1])
    lib.asar_open.restype = ctypes.c_void_p
    lib.asar_read_file.restype = ctypes.c_void_p
    lib.asar_read_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)]
    h = None
    if sys.argv[3] == "read":
        h = lib.asar_open(sys.argv[2].encode())
        assert h
    with open("/proc/self/status") as f:
        vm = [int(l.split()[1]) for l in f if l.startswith("VmSize")][0] * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), vm + (64 << 20)))
    if sys.argv[3] == "open":
        r = lib.asar_open(sys.argv[2].encode())
    else:
        size = ctypes.c_uint64(7)
        r = lib.asar_read_file(ctypes.c_void_p(h), b"big", ctypes.byref(size))
        assert size.value == 7
    print("null" if not r else "handle")
""")


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime reserves more address space than any limit allows")
@pytest.mark.parametrize("what", ["open", "read"])
def test_out_of_memory(tmp_path, what):
    path = tmp_path / "big.asar"
    if what == "open":
        # A header of 100 MiB cannot be allocated under the limit.
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", 104857600))
            f.truncate(8 + 104857600)
        line = "asar_open failed: error.OutOfMemory\n"
    else:
        header = archive_bytes('{"files":{"big":{"size":209715200,"offset":"0"}}}')
        with open(path, "wb") as f:
            f.write(header)
            f.truncate(len(header) + 209715200)
        line = "asar_read_file failed for 'big': error.OutOfMemory\n"
    r = subprocess.run([sys.executable, "-c", OOM_SCRIPT, LIBRARY, str(path), what],
                       capture_output=True, text=True, timeout=120)
    assert (r.stdout, r.stderr) == ("null\n", line)
