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
    assert re.findall(r"\(SONAME\)\s+Library soname: \[(.+?)\]", run("readelf", "-d", LIBRARY)) == [
        "libglimsel-archive.so.1"]


HOST = r"""
#include <glimsel_archive.h>
#include <stdio.h>
int main(int argc, char **argv)
{
	if (!asar_pack(argv[1], argv[2], NULL, 0))
		return 1;
	AsarArchive *a = asar_open(argv[2]);
	uint64_t size = 0;
	const uint8_t *buf = a ? asar_read_file(a, "f.txt", &size) : NULL;
	if (!buf)
		return 1;
	printf("%.*s\n", (int)size, (const char *)buf);
	asar_free_buffer(buf, size);
	asar_close(a);
	return 0;
}
"""


def test_install_tree(tmp_path):
    """cmake --install lays the library out for a host to build against."""
    from conftest import BUILD, SANITIZE
    prefix = tmp_path / "usr"
    run(os.environ.get("CMAKE_COMMAND", "cmake"), "--install", BUILD, "--prefix", str(prefix),
        "--component", "archive")
    files = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())
    assert files == ["include/glimsel_archive.h", "lib/libglimsel-archive.so", "lib/libglimsel-archive.so.1",
                     "lib/libglimsel-archive.so.1.0.0", "lib/pkgconfig/glimsel-archive.pc"]
    lib_dir = prefix / "lib"
    assert os.readlink(lib_dir / "libglimsel-archive.so") == "libglimsel-archive.so.1"
    assert os.readlink(lib_dir / "libglimsel-archive.so.1") == "libglimsel-archive.so.1.0.0"
    env = dict(os.environ, PKG_CONFIG_PATH=str(lib_dir / "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glimsel-archive"], check=True,
                           capture_output=True, text=True, timeout=60, env=env).stdout.split()
    assert [os.path.realpath(f[2:]) for f in flags if f[:2] in ("-I", "-L")] == [
        str(prefix / "include"), str(lib_dir)]
    assert "-lglimsel-archive" in flags
    if SANITIZE:
        return  # an instrumented library does not link into a plain program
    (tmp_path / "host.c").write_text(HOST)
    run("cc", "-o", str(tmp_path / "host"), str(tmp_path / "host.c"), *flags)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f.txt").write_text("from the installed library")
    env = dict(os.environ, LD_LIBRARY_PATH=str(lib_dir))
    env.pop("LD_PRELOAD", None)
    r = subprocess.run([str(tmp_path / "host"), str(tmp_path / "src"), str(tmp_path / "o.asar")],
                       capture_output=True, text=True, timeout=60, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "from the installed library\n", "")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(tmp_path / "host")))
    assert "libglimsel-archive.so.1" in needed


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
