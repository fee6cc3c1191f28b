"""Running a program of the build as another user, wherever the checkout is.

That user may not reach the checkout at all (root's home folder is mode 700 on
Debian), so the program and every file named in the sanitizer options of its
environment are copied into a temporary folder that every user may read."""

import atexit
import os
import re
import shutil
import tempfile

SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")

_folder = None
_copies = {}


def _shared_folder():
    global _folder
    if _folder is None:
        _folder = tempfile.mkdtemp(prefix="glimsel-shared.")
        os.chmod(_folder, 0o755)
        atexit.register(shutil.rmtree, _folder, True)
    return _folder


def readable_copy(path):
    """A copy of the file at path that every user may read, and run when the
    original is a program; one copy per file and process."""
    path = os.path.realpath(path)
    if path not in _copies:
        sub = tempfile.mkdtemp(dir=_shared_folder())
        os.chmod(sub, 0o755)
        copy = os.path.join(sub, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755 if os.access(path, os.X_OK) else 0o644)
        _copies[path] = copy
    return _copies[path]


def readable_env(env):
    """env with each suppressions file of the sanitizer options replaced by a
    readable copy (options are separated by spaces or colons)."""
    env = dict(env)
    for name in SANITIZER_OPTIONS:
        if name in env:
            env[name] = re.sub(r"(^|[ :])suppressions=([^ :]+)",
                               lambda m: m.group(1) + "suppressions=" + readable_copy(m.group(2)), env[name])
    return env


def as_user(user, group, argv, env):
    """The command line and environment that run argv as user:group, its
    program and sanitizer files copied where that user can read them."""
    drop = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"]
    return drop + [readable_copy(argv[0]), *argv[1:]], readable_env(env)
