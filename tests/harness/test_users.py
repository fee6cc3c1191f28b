"""users.py: a program and its sanitizer files inside a folder that only root
may enter still run and read as another user."""

import os
import subprocess

import pytest

import users

PROGRAM = """#!/bin/sh
id -un
for o in $TSAN_OPTIONS; do
    case $o in suppressions=*) cat "${o#suppressions=}" ;; esac
done
"""


@pytest.fixture
def locked(tmp_path):
    """A mode-700 folder holding a program and a suppressions file."""
    folder = tmp_path / "home"
    folder.mkdir()
    program = folder / "prog"
    program.write_text(PROGRAM)
    program.chmod(0o700)
    supp = folder / "tsan.supp"
    supp.write_text("race:somewhere\n")
    supp.chmod(0o600)
    folder.chmod(0o700)
    return program, supp


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_runs_as_another_user_from_a_locked_folder(locked):
    program, supp = locked
    env = dict(os.environ, TSAN_OPTIONS=f"halt_on_error=0 suppressions={supp} exitcode=66")
    plain = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", str(program)]
    assert subprocess.run(plain, env=env, capture_output=True).returncode != 0  # the fault itself

    argv, env = users.as_user("nobody", "nogroup", [str(program)], env)
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "nobody\nrace:somewhere\n", "")
    copy = users.readable_copy(supp)
    assert env["TSAN_OPTIONS"] == f"halt_on_error=0 suppressions={copy} exitcode=66"


@pytest.mark.parametrize("options, expected", [
    ("suppressions={S}", "suppressions={C}"),
    ("a=1:suppressions={S}:b=2", "a=1:suppressions={C}:b=2"),
    ("a=1 suppressions={S}", "a=1 suppressions={C}"),
    ("print_suppressions=0", "print_suppressions=0"),
    ("nosuppressions={S}", "nosuppressions={S}"),
], ids=["alone", "colons", "spaces", "other-option", "longer-name"])
def test_suppressions_in_every_sanitizer_option(locked, options, expected):
    _, supp = locked
    copy = users.readable_copy(supp)
    env = {name: options.format(S=supp) for name in users.SANITIZER_OPTIONS}
    env["OTHER"] = "suppressions=" + str(supp)
    out = users.readable_env(env)
    for name in users.SANITIZER_OPTIONS:
        assert out[name] == expected.format(S=supp, C=copy)
    assert out["OTHER"] == env["OTHER"]


def test_copy_is_readable_by_all_and_made_once(locked):
    program, supp = locked
    copy = users.readable_copy(program)
    assert copy == users.readable_copy(str(program))
    assert open(copy).read() == PROGRAM
    assert os.stat(copy).st_mode & 0o777 == 0o755
    assert os.stat(users.readable_copy(supp)).st_mode & 0o777 == 0o644
    for folder in (os.path.dirname(copy), os.path.dirname(os.path.dirname(copy))):
        assert os.stat(folder).st_mode & 0o777 == 0o755
