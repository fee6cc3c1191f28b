"""What the shared library exports and what it needs."""
import os
import re
import subprocess

from conftest import LIBRARY

ALLOWED_NEEDED = re.compile(r"^(libc|libstdc\+\+|libm|libgcc_s|ld-linux-x86-64)\.so\.\d+$")


def run(*args):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60, env=env).stdout


def test_exports_exactly_the_five_functions():
    out = run("nm", "-D", "--defined-only", LIBRARY)
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == ["asar_close", "asar_free_buffer", "asar_open", "asar_pack", "asar_read_file"]
    types = {line.split()[-1]: line.split()[-2] for line in out.splitlines() if line.strip()}
    assert set(types.values()) == {"T"}


def test_needs_only_the_system_runtime():
    out = run("readelf", "-d", LIBRARY)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    assert needed, out
    assert [n for n in needed if not ALLOWED_NEEDED.match(n)] == []


def test_file_name_and_soname():
    assert os.path.basename(LIBRARY) == "libglimsel-archive.so"
    out = run("readelf", "-h", LIBRARY)
    assert "DYN" in out


def null_calls(lib, archive):
    """(call, result wanted) for every null argument a host can pass."""
    import ctypes
    c = lib.lib
    src, out = os.fsencode(archive["src"]), os.fsencode(archive["out"])
    size = ctypes.c_uint64(7)
    with_null = (ctypes.c_char_p * 2)(b"*.node", None)
    return [
        (lambda: c.asar_open(None), None, "asar_open failed: error.NullArgument\n"),
        (lambda: c.asar_read_file(archive["handle"], None, ctypes.byref(size)), None,
         "asar_read_file failed: error.NullArgument\n"),
        (lambda: c.asar_read_file(archive["handle"], b"a.txt", None), None,
         "asar_read_file failed for 'a.txt': error.NullArgument\n"),
        (lambda: c.asar_read_file(None, b"a.txt", ctypes.byref(size)), None,
         "asar_read_file failed for 'a.txt': error.NullArgument\n"),
        (lambda: c.asar_pack(None, out, None, 0), 0, "asar_pack failed: error.NullArgument\n"),
        (lambda: c.asar_pack(src, None, None, 0), 0, "asar_pack failed: error.NullArgument\n"),
        (lambda: c.asar_pack(src, out, with_null, 2), 0, "asar_pack failed: error.NullArgument\n"),
        (lambda: c.asar_close(None), None, ""),
        (lambda: c.asar_free_buffer(None, 5), None, ""),
    ], size


def test_null_arguments_fail_with_a_line(lib, tmp_path):
    from conftest import make_tree, stderr_lines
    make_tree(str(tmp_path / "src"), {"a.txt": b"hello", "b.node": b"n"})
    assert lib.pack(str(tmp_path / "src"), str(tmp_path / "good.asar")) == 1
    archive = {"src": tmp_path / "src", "out": tmp_path / "o.asar", "handle": lib.open(str(tmp_path / "good.asar"))}
    calls, size = null_calls(lib, archive)
    for call, result, line in calls:
        with stderr_lines() as err:
            got = call()
        assert (got, err.text) == (result, line)
    assert size.value == 7
    assert sorted(os.listdir(tmp_path)) == ["good.asar", "src"]
    # The handle still serves reads after the failed calls.
    assert lib.read(archive["handle"], "a.txt")[0] == b"hello"
    lib.close(archive["handle"])
