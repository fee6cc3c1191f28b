"""A small tmpfs that tests fill up, to see what a program does on a full disk.

Mounting needs root (the tests run as root in CI); where it is impossible the
test is skipped with the reason.
"""
import contextlib
import errno
import os
import subprocess
import tempfile

import pytest

PAGE = 4096


@contextlib.contextmanager
def small_tmpfs(kib=1024, inodes=None):
    """A fresh tmpfs of kib KiB (and at most `inodes` inodes) on a new folder."""
    folder = tempfile.mkdtemp(prefix="glimsel-full-")
    options = f"size={kib}k,mode=0755" + (f",nr_inodes={inodes}" if inodes else "")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        os.rmdir(folder)
        pytest.skip("a full disk needs a small tmpfs, which could not be mounted here "
                    f"(root and mount(8) are needed): {r.stderr.strip() or r.returncode}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True, timeout=30)
        os.rmdir(folder)


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def fill(folder, leave=0, name=".filler"):
    """Fills folder's file system with one file until exactly `leave` bytes
    (a multiple of the page size) stay free."""
    assert leave % PAGE == 0
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        block = b"\xa5" * (64 * 1024)
        while True:
            try:
                if os.write(fd, block) == 0:
                    break
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        size = os.fstat(fd).st_size
        os.ftruncate(fd, max(0, -(-size // PAGE) * PAGE - leave))
    finally:
        os.close(fd)
    assert free_bytes(folder) == leave, (free_bytes(folder), leave)
    return path


def use_up_inodes(folder):
    """Creates empty files until the file system has no inode left."""
    n = 0
    while True:
        try:
            os.close(os.open(os.path.join(folder, f".inode{n}"), os.O_WRONLY | os.O_CREAT, 0o644))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            return n
        n += 1


def listing(folder):
    """Names in folder, without the fill files."""
    return sorted(n for n in os.listdir(folder) if n != ".filler" and not n.startswith(".inode"))
