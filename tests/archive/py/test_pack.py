"""asar_pack through the shared library: archive bytes, side directory,
failure lines and what a failed pack leaves behind."""
import json
import os
import stat
import sys

import pytest

from conftest import archive_bytes, make_tree, parse_archive, stderr_lines

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))


@pytest.fixture
def tmp(tmp_path):
    return str(tmp_path)


def pack(lib, src, out, patterns=None, count=None):
    with stderr_lines() as err:
        rc = lib.pack(src, out, patterns, count)
    return rc, err.lines


def header_of(path):
    with open(path, "rb") as f:
        return parse_archive(f.read())


def flatten(files, prefix=""):
    """{path: (size, offset)} of a parsed header's files object."""
    out = {}
    for name, node in files.items():
        if "files" in node:
            out.update(flatten(node["files"], prefix + name + "/"))
        else:
            out[prefix + name] = (node["size"], int(node["offset"]))
    return out


def test_worked_example(lib, tmp):
    make_tree(f"{tmp}/src", {"a.txt": b"hello", "sub/b.bin": b"\x01\x02\x03"})
    rc, err = pack(lib, f"{tmp}/src", f"{tmp}/app.asar")
    assert (rc, err) == (1, [])
    blob = open(f"{tmp}/app.asar", "rb").read()
    assert len(blob) == 112
    assert blob[:8] == bytes.fromhex("5d00000000000000")
    assert blob[0x65:0x68] == b"\0\0\0"
    text = blob[8:0x65].decode()
    # Member order follows the directory listing; the data area the walk.
    a_first = '{"files":{"a.txt":{"size":5,"offset":"0"},"sub":{"files":{"b.bin":{"size":3,"offset":"5"}}}}}'
    sub_first = '{"files":{"sub":{"files":{"b.bin":{"size":3,"offset":"0"}}},"a.txt":{"size":5,"offset":"3"}}}'
    assert text in (a_first, sub_first)
    assert blob[0x68:] == (b"hello\x01\x02\x03" if text == a_first else b"\x01\x02\x03hello")
    assert not os.path.exists(f"{tmp}/app.asar.unpacked")


def test_empty_directory(lib, tmp):
    os.mkdir(f"{tmp}/src")
    assert pack(lib, f"{tmp}/src", f"{tmp}/e.asar") == (1, [])
    assert open(f"{tmp}/e.asar", "rb").read() == b"\x0c" + b"\0" * 7 + b'{"files":{}}'
    assert not os.path.exists(f"{tmp}/e.asar.unpacked")


def test_tree_contents(lib, tmp):
    files = {
        ".hidden": b"dot",
        ".dir/x": b"in dot dir",
        "e1": b"",
        "e2": b"",
        "four": b"4444",
        "deep/a/b/c/d.txt": b"deep" * 1000,
        "big.bin": os.urandom(300_000),
        'q"uo\\te': b"escaped",
        "uni\u00e9\u20ac": b"utf8 name",
        "empty/": None,
        "only-empty/inner/": None,
    }
    make_tree(f"{tmp}/src", files)
    os.symlink("four", f"{tmp}/src/link-to-file")
    os.symlink("deep", f"{tmp}/src/link-to-dir")
    os.mkfifo(f"{tmp}/src/fifo")
    assert pack(lib, f"{tmp}/src", f"{tmp}/t.asar") == (1, [])
    text, data = header_of(f"{tmp}/t.asar")
    assert " " not in text.replace('q"uo\\te', "") and "\n" not in text
    entries = flatten(json.loads(text)["files"])
    want = {k: v for k, v in files.items() if v is not None}
    assert set(entries) == set(want)
    for path, content in want.items():
        size, offset = entries[path]
        assert size == len(content)
        assert data[offset:offset + size] == content
    assert sum(len(v) for v in want.values()) == len(data)
    # Offsets run in walk order without gaps.
    ordered = sorted(entries.values(), key=lambda e: (e[1], e[0] != 0))
    pos = 0
    for size, offset in ordered:
        assert offset == pos
        pos += size
    h = lib.open(f"{tmp}/t.asar")
    for path, content in want.items():
        assert lib.read(h, path)[0] == content
    lib.close(h)


def test_source_given_as_a_symlink_is_followed(lib, tmp):
    make_tree(f"{tmp}/real", {"f": b"x"})
    os.symlink(f"{tmp}/real", f"{tmp}/link")
    assert pack(lib, f"{tmp}/link", f"{tmp}/o.asar") == (1, [])
    assert flatten(json.loads(header_of(f"{tmp}/o.asar")[0])["files"]) == {"f": (1, 0)}


@pytest.mark.parametrize("patterns,count,unpacked", [
    (["*.node"], None, {"c.node", "lib/x/c.node"}),
    (["a.txt"], None, {"a.txt"}),
    (["lib/*"], None, set()),
    (["*node"], None, set()),
    (["lib/x/c.node"], None, {"lib/x/c.node"}),
    (["**/*.txt"], None, {"a.txt", "lib/a.txt"}),
    (["lib/**"], None, {"lib/x/c.node", "lib/a.txt"}),
    (["nothing", "*.node", "a.txt"], None, {"c.node", "lib/x/c.node", "a.txt"}),
    (None, 3, set()),
    (["*.node"], 0, set()),
    (["*.node"], -1, set()),
])
def test_unpack_patterns(lib, tmp, patterns, count, unpacked):
    files = {"a.txt": b"A", "c.node": b"C" * 10, "lib/x/c.node": b"X" * 5, "lib/a.txt": b"LA"}
    make_tree(f"{tmp}/src", files)
    os.chmod(f"{tmp}/src/c.node", 0o751)
    assert pack(lib, f"{tmp}/src", f"{tmp}/app.asar", patterns, count) == (1, [])
    text, data = header_of(f"{tmp}/app.asar")
    entries = flatten(json.loads(text)["files"])
    assert set(entries) == set(files) - unpacked
    assert len(data) == sum(len(files[p]) for p in entries)
    side = f"{tmp}/app.asar.unpacked"
    if not unpacked:
        assert not os.path.exists(side)
        return
    found = {os.path.relpath(os.path.join(d, f), side) for d, _, fs in os.walk(side) for f in fs}
    assert found == unpacked
    for rel in unpacked:
        assert open(f"{side}/{rel}", "rb").read() == files[rel]
        assert stat.S_IMODE(os.stat(f"{side}/{rel}").st_mode) == stat.S_IMODE(os.stat(f"{tmp}/src/{rel}").st_mode)
    h = lib.open(f"{tmp}/app.asar")
    with stderr_lines() as err:
        for rel in sorted(unpacked):
            assert lib.read(h, rel)[0] is None
    assert err.lines == [f"asar_read_file failed for '{rel}': error.FileNotFound\n" for rel in sorted(unpacked)]
    lib.close(h)


def test_all_files_unpacked(lib, tmp):
    make_tree(f"{tmp}/src", {"a.node": b"a", "d/b.node": b"bb"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar", ["*.node"]) == (1, [])
    assert header_of(f"{tmp}/o.asar") == ('{"files":{}}', b"")
    assert open(f"{tmp}/o.asar.unpacked/d/b.node", "rb").read() == b"bb"


def test_archive_permissions_follow_the_umask(lib, tmp):
    make_tree(f"{tmp}/src", {"f": b"x"})
    old = os.umask(0o027)
    try:
        assert pack(lib, f"{tmp}/src", f"{tmp}/a.asar") == (1, [])
        os.umask(0)
        assert pack(lib, f"{tmp}/src", f"{tmp}/b.asar") == (1, [])
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(f"{tmp}/a.asar").st_mode) == 0o640
    assert stat.S_IMODE(os.stat(f"{tmp}/b.asar").st_mode) == 0o666


def test_packing_again_replaces_and_keeps_side_files(lib, tmp):
    make_tree(f"{tmp}/src", {"a.node": b"1", "b.txt": b"first"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar", ["*.node"]) == (1, [])
    h = lib.open(f"{tmp}/o.asar")
    os.remove(f"{tmp}/src/a.node")
    make_tree(f"{tmp}/src", {"b.txt": b"second!", "c.node": b"3"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar", ["*.node"]) == (1, [])
    assert sorted(os.listdir(f"{tmp}/o.asar.unpacked")) == ["a.node", "c.node"]
    h2 = lib.open(f"{tmp}/o.asar")
    assert lib.read(h2, "b.txt")[0] == b"second!"
    # The handle opened before keeps reading the archive it opened.
    assert lib.read(h, "b.txt")[0] == b"first"
    lib.close(h)
    lib.close(h2)
    assert sorted(os.listdir(tmp)) == ["o.asar", "o.asar.unpacked", "src"]


def listing(tmp):
    return sorted(os.listdir(tmp))


def everything_beside(tmp):
    """Every path below tmp outside the source tree, directories included."""
    found = []
    for d, dirs, files in os.walk(tmp):
        rel = os.path.relpath(d, tmp)
        if rel == "src" or rel.startswith("src/"):
            continue
        found += [os.path.normpath(os.path.join(rel, n)) for n in dirs + files]
    return sorted(found)


# Failure rows that root can produce: (setup, source, output) -> name.
def missing_source(tmp):
    return f"{tmp}/missing", f"{tmp}/o.asar"


def source_is_a_file(tmp):
    open(f"{tmp}/file", "wb").close()
    return f"{tmp}/file", f"{tmp}/o.asar"


def source_loop(tmp):
    os.symlink(f"{tmp}/loop", f"{tmp}/loop")
    return f"{tmp}/loop", f"{tmp}/o.asar"


def source_name_too_long(tmp):
    return f"{tmp}/" + "n" * 300, f"{tmp}/o.asar"


def missing_output_parent(tmp):
    return f"{tmp}/src", f"{tmp}/no/such/dir/o.asar"


def output_parent_is_a_file(tmp):
    open(f"{tmp}/plain", "wb").close()
    return f"{tmp}/src", f"{tmp}/plain/o.asar"


def output_is_a_directory(tmp):
    os.mkdir(f"{tmp}/o.asar")
    return f"{tmp}/src", f"{tmp}/o.asar"


def output_ends_with_slash(tmp):
    return f"{tmp}/src", f"{tmp}/"


def output_name_too_long(tmp):
    return f"{tmp}/src", f"{tmp}/" + "o" * 300


def side_path_is_a_file(tmp):
    open(f"{tmp}/o.asar.unpacked", "wb").close()
    return f"{tmp}/src", f"{tmp}/o.asar"


def side_destination_is_a_directory(tmp):
    # The copy goes to its temporary file; only the rename over a.node fails.
    os.makedirs(f"{tmp}/o.asar.unpacked/a.node/inner")
    return f"{tmp}/src", f"{tmp}/o.asar"


def name_not_utf8(tmp):
    open(os.fsencode(f"{tmp}/src/") + b"bad\xff", "wb").close()
    return f"{tmp}/src", f"{tmp}/o.asar"


@pytest.mark.parametrize("setup,name", [
    (missing_source, "FileNotFound"),
    (source_is_a_file, "NotDir"),
    (source_loop, "SymLinkLoop"),
    (source_name_too_long, "NameTooLong"),
    (missing_output_parent, "FileNotFound"),
    (output_parent_is_a_file, "NotDir"),
    (output_is_a_directory, "IsDir"),
    (output_ends_with_slash, "IsDir"),
    (output_name_too_long, "NameTooLong"),
    (side_path_is_a_file, "NotDir"),
    (side_destination_is_a_directory, "IsDir"),
    (name_not_utf8, "InvalidUtf8"),
])
def test_failure_lines(lib, tmp, setup, name):
    make_tree(f"{tmp}/src", {"a.node": b"n", "b": b"b"})
    source, output = setup(tmp)
    before = everything_beside(tmp)
    rc, err = pack(lib, source, output, ["*.node"])
    assert (rc, err) == (0, [f"asar_pack failed: error.{name}\n"])
    # Nothing new is left beside the output or in the side directory: no
    # archive, no temporary file.
    assert everything_beside(tmp) == before


def test_failed_pack_keeps_the_earlier_archive(lib, tmp):
    make_tree(f"{tmp}/src", {"a.node": b"n", "b": b"old"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar", ["*.node"]) == (1, [])
    earlier = open(f"{tmp}/o.asar", "rb").read()
    h = lib.open(f"{tmp}/o.asar")
    open(f"{tmp}/src/b", "wb").write(b"new content")
    os.mkdir(f"{tmp}/src/sub")
    open(f"{tmp}/src/sub/c.node", "wb").close()
    # The side directory cannot take sub/: the pack fails late, after the
    # whole new archive was written.
    open(f"{tmp}/o.asar.unpacked/sub", "wb").close()
    rc, err = pack(lib, f"{tmp}/src", f"{tmp}/o.asar", ["*.node"])
    assert (rc, err) == (0, ["asar_pack failed: error.NotDir\n"])
    assert open(f"{tmp}/o.asar", "rb").read() == earlier
    assert listing(tmp) == ["o.asar", "o.asar.unpacked", "src"]
    assert lib.read(h, "b")[0] == b"old"
    lib.close(h)


def test_pack_into_the_current_directory(lib, tmp):
    make_tree(f"{tmp}/src", {"f": b"x"})
    cwd = os.getcwd()
    os.chdir(tmp)
    try:
        assert pack(lib, "src", "rel.asar", ["f"]) == (1, [])
    finally:
        os.chdir(cwd)
    assert header_of(f"{tmp}/rel.asar") == ('{"files":{}}', b"")
    assert open(f"{tmp}/rel.asar.unpacked/f", "rb").read() == b"x"


def test_concurrent_failure_lines_do_not_mix(lib, tmp):
    import threading
    names = [f"{tmp}/missing-" + "x" * (i * 37 % 200) for i in range(40)]
    with stderr_lines() as err:
        threads = [threading.Thread(target=lib.pack, args=(n, f"{tmp}/o{i}.asar"))
                   for i, n in enumerate(names)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    assert err.lines == ["asar_pack failed: error.FileNotFound\n"] * 40


def test_archive_bytes_helper_matches_the_packer(lib, tmp):
    make_tree(f"{tmp}/src", {"only": b"abc"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar") == (1, [])
    assert open(f"{tmp}/o.asar", "rb").read() == archive_bytes(
        '{"files":{"only":{"size":3,"offset":"0"}}}', b"abc")


FSIZE_SCRIPT = """
import ctypes, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
lib = ctypes.CDLL(sys.argv[1])
print(lib.asar_pack(sys.argv[2].encode(), sys.argv[3].encode(), None, 0))
"""


def test_file_too_big_midway_keeps_the_earlier_archive(lib, tmp):
    import subprocess
    import sys
    from conftest import LIBRARY
    make_tree(f"{tmp}/src", {"small": b"s"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar") == (1, [])
    earlier = open(f"{tmp}/o.asar", "rb").read()
    make_tree(f"{tmp}/src", {"a": b"a" * 60000, "b": b"b" * 60000})
    r = subprocess.run([sys.executable, "-c", FSIZE_SCRIPT, LIBRARY, f"{tmp}/src", f"{tmp}/o.asar"],
                       capture_output=True, text=True, timeout=120)
    assert (r.stdout, r.stderr) == ("0\n", "asar_pack failed: error.FileTooBig\n")
    assert open(f"{tmp}/o.asar", "rb").read() == earlier
    assert listing(tmp) == ["o.asar", "src"]


def test_immutable_earlier_archive(lib, tmp):
    import subprocess
    make_tree(f"{tmp}/src", {"f": b"x"})
    assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar") == (1, [])
    earlier = open(f"{tmp}/o.asar", "rb").read()
    if subprocess.run(["chattr", "+i", f"{tmp}/o.asar"], capture_output=True, timeout=30).returncode != 0:
        pytest.skip("this file system has no immutable flag")
    try:
        make_tree(f"{tmp}/src", {"g": b"y"})
        assert pack(lib, f"{tmp}/src", f"{tmp}/o.asar") == (0, ["asar_pack failed: error.PermissionDenied\n"])
        assert open(f"{tmp}/o.asar", "rb").read() == earlier
        assert listing(tmp) == ["o.asar", "src"]
    finally:
        subprocess.run(["chattr", "-i", f"{tmp}/o.asar"], timeout=30)


UNTYPED_SCRIPT = """
import ctypes, os, sys
# The listing must really come without types, or this test shows nothing.
libc = ctypes.CDLL(None)
libc.opendir.restype = ctypes.c_void_p
libc.opendir.argtypes = [ctypes.c_char_p]
libc.readdir.restype = ctypes.POINTER(ctypes.c_ubyte * 19)
libc.readdir.argtypes = [ctypes.c_void_p]
libc.closedir.argtypes = [ctypes.c_void_p]
d = libc.opendir(sys.argv[2].encode())
types = set()
while True:
    de = libc.readdir(d)
    if not de:
        break
    types.add(de.contents[18])
libc.closedir(d)
lib = ctypes.CDLL(sys.argv[1])
print(sorted(types), lib.asar_pack(sys.argv[2].encode(), sys.argv[3].encode(), None, 0))
"""


def test_listing_without_entry_types(lib, tmp):
    """Entries are packed by their kind as the file system reports it, links
    and other kinds are skipped, as with a listing that has types."""
    import subprocess
    import sys
    from conftest import LIBRARY, READDIR_SHIM
    files = {"top.txt": b"top", "d/inner.bin": b"\x00\x01", "d/e/deep": b"deep" * 100, ".dot/x": b"x"}
    make_tree(f"{tmp}/src", files)
    os.symlink("top.txt", f"{tmp}/src/link-to-file")
    os.symlink("d", f"{tmp}/src/link-to-dir")
    os.mkfifo(f"{tmp}/src/fifo")
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), READDIR_SHIM) if p)
    r = subprocess.run([sys.executable, "-c", UNTYPED_SCRIPT, LIBRARY, f"{tmp}/src", f"{tmp}/o.asar"],
                       capture_output=True, text=True, timeout=120, env=dict(os.environ, LD_PRELOAD=preload))
    # d_type 0 is DT_UNKNOWN for every entry, "." and ".." included.
    assert (r.stdout, r.stderr) == ("[0] 1\n", "")
    entries = flatten(json.loads(header_of(f"{tmp}/o.asar")[0])["files"])
    assert {p: size for p, (size, _) in entries.items()} == {p: len(c) for p, c in files.items()}
    h = lib.open(f"{tmp}/o.asar")
    assert {p: lib.read(h, p)[0] for p in files} == files
    lib.close(h)


# --- a full disk --------------------------------------------------------

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


# (case, free bytes left, the new tree, inodes used up): the pack fails with
# NoSpaceLeft writing the archive, a side file or the first temporary file.
FULL_DISK = [
    ("archive data", 8192, {"a": b"a" * 65536, "b": b"b" * 65536, "big.node": b"n"}, False),
    ("side file", 16384, {"keep": b"new packed", "big.node": b"N" * 65536}, False),
    ("no inode for the temporary file", 65536, {"keep": b"x"}, True),
]


@pytest.mark.parametrize("free,tree,inodes", [c[1:] for c in FULL_DISK], ids=[c[0] for c in FULL_DISK])
def test_full_disk_keeps_the_earlier_archive_and_side_files(lib, free, tree, inodes):
    import shutil
    from fullfs import fill, listing, small_tmpfs, use_up_inodes
    with small_tmpfs(512, inodes=64) as disk:
        make_tree(f"{disk}/src", {"keep": b"earlier packed", "big.node": b"earlier side file"})
        assert pack(lib, f"{disk}/src", f"{disk}/o.asar", ["*.node"]) == (1, [])
        earlier = open(f"{disk}/o.asar", "rb").read()
        shutil.rmtree(f"{disk}/src")
        make_tree(f"{disk}/src", tree)
        fill(disk, free)
        if inodes:
            use_up_inodes(disk)
        fds = open_descriptors()
        assert pack(lib, f"{disk}/src", f"{disk}/o.asar", ["*.node"]) == (0, ["asar_pack failed: error.NoSpaceLeft\n"])
        assert open_descriptors() == fds
        assert open(f"{disk}/o.asar", "rb").read() == earlier
        assert listing(disk) == ["o.asar", "o.asar.unpacked", "src"]  # no temporary file
        assert os.listdir(f"{disk}/o.asar.unpacked") == ["big.node"]
        assert open(f"{disk}/o.asar.unpacked/big.node", "rb").read() == b"earlier side file"


def test_full_disk_without_an_earlier_archive_leaves_none(lib):
    from fullfs import fill, listing, small_tmpfs
    with small_tmpfs(512) as disk:
        make_tree(f"{disk}/src", {"a": b"a" * 65536, "b.node": b"n"})
        fill(disk, 8192)
        assert pack(lib, f"{disk}/src", f"{disk}/o.asar", ["*.node"]) == (0, ["asar_pack failed: error.NoSpaceLeft\n"])
        assert listing(disk) == ["src"]
