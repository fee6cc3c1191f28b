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
