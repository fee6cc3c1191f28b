"""glimsel-capture screenshot against the fake portal on a private bus."""

import json
import os
import subprocess
import time

import pytest

from conftest import CAPTURE

CANCELLED = '{"state":"cancelled"}\n'
REFUSED = '{"state":"error","code":"permission","error":"The desktop did not allow the screenshot."}\n'


def done(path):
    return '{"state":"done","path":"%s"}\n' % path


def make_png(folder, name, age=0.0, now=None):
    """A picture file whose modification time lies `age` seconds before `now`."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(b"\x89PNG picture " + name.encode())
    stamp = int(((now or time.time()) - age) * 1e9)
    os.utime(path, ns=(stamp, stamp))
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def uri_answer(path):
    return {"response": 0, "results": {"uri": ["s", "file://" + path]}}


def error_line(out):
    line = json.loads(out)
    assert list(line) == ["state", "code", "error"] and line["state"] == "error"
    return line["code"], line["error"]


def shots(desktop):
    return os.path.join(desktop.pictures, "Screenshots")


def home_shots(desktop):
    return os.path.join(desktop.home, "Screenshots")


# --- the request ---------------------------------------------------------


@pytest.mark.parametrize("step", [{}, {"reply_path": "/org/freedesktop/portal/desktop/request/elsewhere/x"}],
                         ids=["same-path", "other-reply-path"])
def test_request_token_path_and_options(desktop, step):
    source = make_png(desktop.path("portal"), "shot.png")
    portal = desktop.start_portal({"Screenshot": [dict(uri_answer(source), **step)]})
    output = desktop.path("out.png")
    process = desktop.start("screenshot", "--output", output)
    out, err = process.communicate(timeout=15)
    assert (out, err, process.returncode) == (done(output), "", 0)

    [call] = portal.calls()
    token = "glimsel%d_1" % process.pid
    assert call["interface"] == "org.freedesktop.portal.Screenshot" and call["method"] == "Screenshot"
    assert call["args"] == ["", {"handle_token": token, "interactive": True}]
    assert list(call["args"][1]) == ["handle_token", "interactive"]
    # The portal answered only on the path made from the caller's unique
    # name (":1.N" -> "1_N") and the token, so the helper listened there.
    sender = call["sender"]
    assert sender.startswith(":")
    assert call["request_path"] == "/org/freedesktop/portal/desktop/request/%s/%s" % (
        sender[1:].replace(".", "_"), token)


def test_response_on_another_path_is_not_heard(desktop):
    other = "/org/freedesktop/portal/desktop/request/elsewhere/x"
    desktop.start_portal({"Screenshot": [{"response": 1, "reply_path": other, "emit_path": other}]})
    process = desktop.start("screenshot", "--output", desktop.path("out.png"))
    with pytest.raises(subprocess.TimeoutExpired):
        process.wait(timeout=1.5)
    process.kill()
    assert process.communicate(timeout=5) == ("", "")


def test_portal_that_never_answers_keeps_the_helper_waiting(desktop):
    """Its input is /dev/null, which says nothing about the host: it is not read."""
    desktop.start_portal({"Screenshot": [{"never": True}]})
    process = desktop.start("screenshot", "--output", desktop.path("out.png"))
    with pytest.raises(subprocess.TimeoutExpired):
        process.wait(timeout=1.5)
    process.kill()
    assert process.communicate(timeout=5) == ("", "")


GIVE_UP = {
    "quit": lambda p: (p.stdin.write("quit\n"), p.stdin.flush()),
    "end-of-input": lambda p: p.stdin.close(),
    "SIGTERM": lambda p: p.terminate(),
    "SIGINT": lambda p: p.send_signal(2),
    "SIGHUP": lambda p: p.send_signal(1),
}


@pytest.mark.parametrize("how", GIVE_UP.values(), ids=GIVE_UP.keys())
def test_host_that_gives_up_closes_the_request(desktop, how):
    """The request is closed at the portal (its dialog goes); no line, exit 0."""
    portal = desktop.start_portal({"Screenshot": [{"never": True}]})
    process = desktop.start("screenshot", "--output", desktop.path("out.png"), stdin=subprocess.PIPE)
    call = portal.wait_for_calls(1)[0]
    time.sleep(0.3)
    assert process.poll() is None
    how(process)
    assert process.wait(timeout=5) == 0
    assert process.stdout.read() == ""
    calls = portal.wait_for_calls(2)
    assert [(c["interface"], c["method"], c["path"]) for c in calls[1:]] == [
        ("org.freedesktop.portal.Request", "Close", call["request_path"])]
    assert not os.path.exists(desktop.path("out.png"))


@pytest.mark.parametrize("options, interactive", [
    ([], True),
    (["--interactive", "1"], True),
    (["--interactive", "0"], False),
    (["--interactive", "true"], False),
    (["--interactive", "yes"], False),
    (["--interactive", ""], False),
])
def test_interactive_flag_and_cancel(desktop, options, interactive):
    portal = desktop.start_portal({"Screenshot": [{"response": 1, "results": {"uri": ["s", "file:///x"]}}]})
    result = desktop.run("screenshot", "--output", desktop.path("out.png"), *options)
    assert (result.stdout, result.stderr, result.returncode) == (CANCELLED, "", 0)
    assert portal.calls()[0]["args"][1]["interactive"] is interactive
    assert not os.path.exists(desktop.path("out.png"))


def test_option_values_are_scanned_as_names(desktop):
    # "--interactive" takes "--output" as its value; "--output" still finds its own.
    source = make_png(desktop.path("portal"), "shot.png")
    portal = desktop.start_portal({"Screenshot": [uri_answer(source)]})
    output = desktop.path("out.png")
    result = desktop.run("screenshot", "--interactive", "--output", output)
    assert (result.stdout, result.returncode) == (done(output), 0)
    assert portal.calls()[0]["args"][1]["interactive"] is False


@pytest.mark.parametrize("args", [
    ["screenshot"],
    ["screenshot", "--interactive", "0"],
    ["screenshot", "--output"],
    ["screenshot", "--output=/tmp/x.png"],
])
def test_missing_output(desktop, args):
    portal = desktop.start_portal({"Screenshot": [uri_answer("/nonexistent.png")]})
    result = desktop.run(*args)
    assert result.stdout == '{"state":"error","code":"native","error":"No output path."}\n'
    assert (result.stderr, result.returncode) == ("", 2)
    assert portal.calls() == []


# --- failed calls --------------------------------------------------------


def test_no_portal_on_the_bus(desktop):
    result = desktop.run("screenshot", "--output", desktop.path("out.png"))
    code, message = error_line(result.stdout)
    assert (code, result.returncode, result.stderr) == ("unsupported", 2, "")
    # The bus's own message, without GLib's "GDBus.Error:" prefix.
    assert "org.freedesktop.portal.Desktop" in message and "GDBus.Error" not in message


@pytest.mark.parametrize("error, message", [
    (["org.freedesktop.DBus.Error.UnknownMethod", "No such interface here."], "No such interface here."),
    (["org.freedesktop.DBus.Error.Failed", ""], "The desktop has no screenshot portal."),
])
def test_failed_screenshot_call(desktop, error, message):
    desktop.start_portal({"Screenshot": [{"error": error}]})
    result = desktop.run("screenshot", "--output", desktop.path("out.png"))
    assert result.stdout == '{"state":"error","code":"unsupported","error":"%s"}\n' % message
    assert (result.stderr, result.returncode) == ("", 2)


# --- answers without a picture ------------------------------------------

NO_PICTURE = {
    "refused": {"response": 2},
    "no-uri": {"response": 0, "results": {"path": ["s", "/x.png"]}},
    "uri-not-a-string": {"response": 0, "results": {"uri": ["i", 5]}},
    "uri-in-an-array": {"response": 0, "results": {"uri": ["as", ["file:///x.png"]]}},
    "other-number": {"response": 7, "results": {"uri": ["s", "file:///x.png"]}},
    "largest-number": {"response": 4294967295},
    "odd-response-signal": {"parameters": ["(s)", ["odd"]]},
    "portal-leaves": {"never": True, "exit": 0.3},
}


@pytest.mark.parametrize("step", NO_PICTURE.values(), ids=NO_PICTURE.keys())
def test_non_interactive_without_picture_is_refused(desktop, step):
    desktop.start_portal({"Screenshot": [step]})
    result = desktop.run("screenshot", "--output", desktop.path("out.png"), "--interactive", "0")
    assert (result.stdout, result.stderr, result.returncode) == (REFUSED, "", 2)


@pytest.mark.parametrize("step", NO_PICTURE.values(), ids=NO_PICTURE.keys())
def test_interactive_without_picture_searches(desktop, step):
    desktop.start_portal({"Screenshot": [step]})
    found = make_png(shots(desktop), "Screenshot 1.png", age=-5)
    output = desktop.path("out.png")
    result = desktop.run("screenshot", "--output", output)
    assert (result.stdout, result.stderr, result.returncode) == (done(output), "", 0)
    assert read(output) == b"\x89PNG picture Screenshot 1.png"
    assert not os.path.exists(found)


def test_response_just_before_the_portal_leaves_counts(desktop):
    source = make_png(desktop.path("portal"), "shot.png")
    portal = desktop.start_portal({"Screenshot": [dict(uri_answer(source), exit=0)]})
    output = desktop.path("out.png")
    result = desktop.run("screenshot", "--output", output, "--interactive", "0")
    assert (result.stdout, result.returncode) == (done(output), 0)
    portal.process.wait(timeout=5)


def test_bus_that_goes_away_ends_the_wait(desktop):
    desktop.start_portal({"Screenshot": [{"never": True}]})
    process = desktop.start("screenshot", "--output", desktop.path("out.png"), "--interactive", "0")
    time.sleep(0.5)
    desktop.bus.stop()
    out, err = process.communicate(timeout=10)
    assert (out, process.returncode) == (REFUSED, 2)


# --- the search ----------------------------------------------------------


# Ages in seconds before the files are made, just before the helper starts;
# negative ages lie in the future and keep the order independent of load.
@pytest.mark.parametrize("first_age, second_age, winner", [
    (0.3, -60, "second"),
    (-60, 0.3, "first"),
    (-30, -60, "second"),
    (-60, -30, "first"),
    (-60, -60, "second"),     # same time: the later folder wins
])
def test_search_takes_the_newest_picture(desktop, first_age, second_age, winner):
    desktop.start_portal({"Screenshot": [{"response": 2}]})
    now = time.time()
    files = {"first": make_png(shots(desktop), "first.png", first_age, now)}
    if second_age is not None:
        files["second"] = make_png(home_shots(desktop), "second.png", second_age, now)
    output = desktop.path("out.png")
    result = desktop.run("screenshot", "--output", output)
    assert (result.stdout, result.returncode) == (done(output), 0)
    assert read(output) == b"\x89PNG picture " + os.path.basename(files[winner]).encode()
    for name, path in files.items():
        assert os.path.exists(path) == (name != winner)


# The helper reads its start time after its launch and before its call reaches
# the portal. A picture 0.9 s older than the call is within the second of slack
# before the start; one 1.25 s older than the launch is outside it (yet less
# than 2 s older than the call), alone or beside a picture within it.
@pytest.mark.parametrize("inside, outside, taken", [
    (True, False, "inside.png"),
    (False, True, None),
    (True, True, "inside.png"),
], ids=["inside-alone", "outside-alone", "both"])
def test_search_allows_one_second_before_the_request(desktop, inside, outside, taken):
    portal = desktop.start_portal({"Screenshot": [{"response": 2, "delay": 0.3}]})
    output = desktop.path("out.png")
    launched = time.time()
    files = {}
    if outside:
        files["outside.png"] = make_png(home_shots(desktop), "outside.png", 1.25, now=launched)
    process = desktop.start("screenshot", "--output", output)
    [call] = portal.wait_for_calls(1)
    # Otherwise the outside picture might lie 2 s or more before the start.
    assert call["time"] - launched < 0.7
    if inside:
        files["inside.png"] = make_png(shots(desktop), "inside.png", 0.9, now=call["time"])
    out, err = process.communicate(timeout=15)
    assert (out, err, process.returncode) == (done(output) if taken else CANCELLED, "", 0)
    if taken:
        assert read(output) == b"\x89PNG picture " + taken.encode()
    else:
        assert not os.path.exists(output)
    for name, path in files.items():
        assert os.path.exists(path) == (name != taken)


def test_search_newest_within_one_folder(desktop):
    desktop.start_portal({"Screenshot": [{"response": 2}]})
    make_png(shots(desktop), "a.png", -20)
    make_png(shots(desktop), "b.png", -40)
    make_png(shots(desktop), "c.png", -30)
    output = desktop.path("out.png")
    assert desktop.run("screenshot", "--output", output).stdout == done(output)
    assert read(output) == b"\x89PNG picture b.png"


@pytest.mark.parametrize("user_dirs, folder", [
    ('XDG_PICTURES_DIR="$HOME/Bilder"\n', "Bilder/Screenshots"),
    ('XDG_PICTURES_DIR="%(root)s/elsewhere"\n', "../elsewhere/Screenshots"),
    ('XDG_DESKTOP_DIR="$HOME/Desktop"\n', "Screenshots"),
])
def test_pictures_folder_from_user_dirs(desktop, user_dirs, folder):
    desktop.set_user_dirs(user_dirs % {"root": desktop.root})
    desktop.start_portal({"Screenshot": [{"response": 2}]})
    found = make_png(os.path.normpath(os.path.join(desktop.home, folder)), "shot.png", -5)
    output = desktop.path("out.png")
    assert desktop.run("screenshot", "--output", output).stdout == done(output)
    assert not os.path.exists(found)


def test_picture_that_shows_up_during_the_search(desktop):
    desktop.start_portal({"Screenshot": [{"response": 2}]})
    output = desktop.path("out.png")
    process = desktop.start("screenshot", "--output", output)
    time.sleep(0.7)
    assert process.poll() is None
    make_png(home_shots(desktop), "late.png")
    out, err = process.communicate(timeout=10)
    assert (out, err, process.returncode) == (done(output), "", 0)
    assert read(output) == b"\x89PNG picture late.png"


def test_search_gives_up_after_fifteen_passes(desktop):
    desktop.start_portal({"Screenshot": [{"response": 2}]})
    ignored = [
        make_png(shots(desktop), "old.png", 2.0),
        make_png(shots(desktop), "upper.PNG"),
        make_png(shots(desktop), "shot.png.part"),
        make_png(home_shots(desktop), "png"),
        make_png(desktop.pictures, "not-in-screenshots.png"),
    ]
    started = time.monotonic()
    result = desktop.run("screenshot", "--output", desktop.path("out.png"))
    elapsed = time.monotonic() - started
    assert (result.stdout, result.stderr, result.returncode) == (CANCELLED, "", 0)
    assert 2.9 <= elapsed < 10
    assert all(os.path.exists(path) for path in ignored)
    assert not os.path.exists(desktop.path("out.png"))


# --- storing the picture ------------------------------------------------


def test_existing_output_is_replaced(desktop):
    source = make_png(desktop.path("portal"), "shot.png")
    output = desktop.path("out.png")
    with open(output, "w") as f:
        f.write("an older picture, longer than the new one" * 10)
    desktop.start_portal({"Screenshot": [uri_answer(source)]})
    result = desktop.run("screenshot", "--output", output, "--interactive", "0")
    assert (result.stdout, result.returncode) == (done(output), 0)
    assert read(output) == b"\x89PNG picture shot.png"
    assert not os.path.exists(source)


def test_output_on_another_file_system(desktop):
    if os.stat("/dev/shm").st_dev == os.stat(desktop.root).st_dev:
        pytest.skip("/dev/shm is on the same file system as the test folder")
    source = make_png(desktop.path("portal"), "shot.png")
    output = "/dev/shm/glimsel-capture-%d.png" % os.getpid()
    desktop.start_portal({"Screenshot": [uri_answer(source)]})
    try:
        result = desktop.run("screenshot", "--output", output)
        assert (result.stdout, result.returncode) == (done(output), 0)
        assert read(output) == b"\x89PNG picture shot.png"
        assert not os.path.exists(source)
    finally:
        if os.path.exists(output):
            os.unlink(output)


def test_picture_that_cannot_be_moved_is_copied(desktop):
    # As an unprivileged user the picture's folder is read-only: the move
    # fails, the copy works, and the picture stays where the desktop left it.
    source = make_png(desktop.path("portal"), "shot.png")
    os.chmod(os.path.dirname(source), 0o755)
    os.chmod(source, 0o644)
    outputs = desktop.path("outputs")
    os.makedirs(outputs)
    os.chmod(outputs, 0o777)
    if os.geteuid() != 0:
        pytest.skip("needs root to run the helper as another user")
    desktop.start_portal({"Screenshot": [uri_answer(source)]})
    output = os.path.join(outputs, "out.png")
    result = desktop.run("screenshot", "--output", output, user=("nobody", "nogroup"))
    assert (result.stdout, result.stderr, result.returncode) == (done(output), "", 0)
    assert read(output) == read(source)


@pytest.mark.parametrize("case", ["missing-output-folder", "missing-source", "output-is-a-folder"])
def test_picture_that_cannot_be_stored(desktop, case):
    source = make_png(desktop.path("portal"), "shot.png")
    output = desktop.path("out.png")
    if case == "missing-output-folder":
        output = desktop.path("no-such-folder", "out.png")
    elif case == "missing-source":
        os.unlink(source)
    else:
        os.makedirs(output)
        with open(os.path.join(output, "inside"), "w") as f:
            f.write("x")
    desktop.start_portal({"Screenshot": [uri_answer(source)]})
    result = desktop.run("screenshot", "--output", output, "--interactive", "0")
    code, message = error_line(result.stdout)
    assert (code, result.stderr, result.returncode) == ("write", "", 2)
    assert message and message != "The screenshot could not be saved."
    # Nothing is lost: the picture is still where it was.
    assert os.path.exists(source) == (case != "missing-source")


def test_done_line_escapes_the_path_as_given(desktop):
    source = make_png(desktop.path("portal"), "shot.png")
    desktop.start_portal({"Screenshot": [uri_answer(source)]})
    name = 'a "quoted"\\ bild\u00e4\t.png'
    result = desktop.run("screenshot", "--output", name, cwd=desktop.root)
    assert result.stdout == '{"state":"done","path":"a \\"quoted\\"\\\\ bild\u00e4\\u0009.png"}\n'
    assert result.returncode == 0
    assert read(desktop.path(name)) == b"\x89PNG picture shot.png"


# --- a full disk --------------------------------------------------------

# (case, an earlier file at the output, inodes used up too, the message)
FULL_DISK = [
    ("earlier file", True, False, "Error writing to file descriptor: No space left on device"),
    ("no earlier file", False, False, "Error writing to file descriptor: No space left on device"),
    ("no inode for a new file", True, True, "Error opening file \u201c{}\u201d: No space left on device"),
]


@pytest.mark.parametrize("earlier,inodes,message", [c[1:] for c in FULL_DISK], ids=[c[0] for c in FULL_DISK])
def test_full_disk(desktop, earlier, inodes, message):
    """The output lies on another, full file system, so the picture is copied
    and the copy runs out of room: one "write" line, the earlier file untouched,
    no partial file, and the picture still where the desktop left it."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    from fullfs import fill, listing, small_tmpfs, use_up_inodes
    source = make_png(desktop.path("portal"), "shot.png")
    picture = b"\x89PNG" + os.urandom(64 * 1024)
    with open(source, "wb") as f:
        f.write(picture)
    with small_tmpfs(512, inodes=16) as disk:
        output = os.path.join(disk, "out.png")
        before = b"an earlier picture " * 300
        if earlier:
            with open(output, "wb") as f:
                f.write(before)
        fill(disk, 8192)
        if inodes:
            use_up_inodes(disk)
        desktop.start_portal({"Screenshot": [uri_answer(source)]})
        result = desktop.run("screenshot", "--output", output, "--interactive", "0")
        assert listing(disk) == (["out.png"] if earlier else [])
        if earlier:
            assert read(output) == before
        assert result.stdout.count("\n") == 1
        assert (error_line(result.stdout), result.stderr, result.returncode) == (("write", message.format(output)), "", 2)
    assert read(source) == picture
