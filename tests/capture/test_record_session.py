"""glimsel-capture record: the screen-cast session with the portal (the
requests, their options, every answer and its line)."""

import json
import time

import pytest

from fakeportal import session_path
from recording import SLOW, start_step

SESSION = "/org/freedesktop/portal/desktop/session/%s/glimsel%d_1"
NO_SESSION = '{"state":"error","code":"native","error":"The desktop did not start a recording session."}'
REFUSED = '{"state":"error","code":"native","error":"The desktop refused the recording source."}'
NOT_SHARED = '{"state":"error","code":"%s","error":"The desktop did not share a screen or window."}'
NO_STREAM = '{"state":"error","code":"native","error":"The recording stream could not be opened."}'
CANCELLED = '{"state":"cancelled"}'
BUSY = '{"state":"error","code":"busy","error":"A segment is already running."}'


def methods(portal):
    return [c["method"] for c in portal.calls()]


def finish(r, timeout=10):
    """The helper's remaining lines and its exit status."""
    lines = []
    while (line := r.line(timeout)) is not None:
        lines.append(line)
    return lines, r.wait()


def test_requests_options_and_types_in_order(record):
    r = record(source=["--size", "32x16"])
    r.ready()
    r.send("quit\n")
    assert finish(r) == ([], 0)
    pid = r.helper.proc.pid
    calls = r.portal.calls()
    sender = calls[0]["sender"][1:].replace(".", "_")
    session = SESSION % (sender, pid)
    token = ["glimsel%d_%d" % (pid, n) for n in (1, 2, 3)]
    assert [(c["interface"], c["method"], c["signature"], c["path"]) for c in calls] == [
        ("org.freedesktop.portal.ScreenCast", "CreateSession", "(a{sv})", "/org/freedesktop/portal/desktop"),
        ("org.freedesktop.DBus.Properties", "Get", "(ss)", "/org/freedesktop/portal/desktop"),
        ("org.freedesktop.portal.ScreenCast", "SelectSources", "(oa{sv})", "/org/freedesktop/portal/desktop"),
        ("org.freedesktop.portal.ScreenCast", "Start", "(osa{sv})", "/org/freedesktop/portal/desktop"),
        ("org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote", "(oa{sv})", "/org/freedesktop/portal/desktop"),
        ("org.freedesktop.portal.Session", "Close", "()", session),
    ]
    create, get, select, start, remote, close = calls
    assert create["options"] == [["handle_token", "s", token[0]], ["session_handle_token", "s", token[0]]]
    assert get["args"] == ["org.freedesktop.portal.ScreenCast", "AvailableCursorModes"]
    assert select["args"][0] == session
    assert select["options"] == [["handle_token", "s", token[1]], ["types", "u", 3], ["multiple", "b", False],
                                 ["cursor_mode", "u", 2]]
    assert start["args"] == [session, "", {"handle_token": token[2]}]
    assert start["options"] == [["handle_token", "s", token[2]]]
    assert remote["args"] == [session, {}]


# (arguments, AvailableCursorModes or None for a failing read, options after handle_token)
SELECT = {
    "defaults": ([], 3, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 2]]),
    "embedded-offered-alone": ([], 2, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 2]]),
    "cursor-0": (["--cursor", "0"], 3, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 1]]),
    "cursor-word": (["--cursor", "yes"], 7, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 1]]),
    "no-embedded-mode": (["--cursor", "1"], 5, [["types", "u", 3], ["multiple", "b", False],
                                                ["cursor_mode", "u", 1]]),
    "property-fails": ([], None, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 1]]),
    "monitor": (["--source", "monitor"], 3, [["types", "u", 1], ["multiple", "b", False], ["cursor_mode", "u", 2]]),
    "window": (["--source", "window"], 3, [["types", "u", 2], ["multiple", "b", False], ["cursor_mode", "u", 2]]),
    "virtual-asks-both": (["--source", "virtual"], 3, [["types", "u", 3], ["multiple", "b", False],
                                                       ["cursor_mode", "u", 2]]),
    "empty-token": (["--token", ""], 3, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 2],
                                         ["persist_mode", "u", 2]]),
    "token": (["--token", 'a"b'], 3, [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 2],
                                      ["persist_mode", "u", 2], ["restore_token", "s", 'a"b']]),
    "values-scanned-as-names": (["--cursor", "--source", "window"], 3,
                                [["types", "u", 2], ["multiple", "b", False], ["cursor_mode", "u", 1]]),
    "last-argument-is-no-option": (["--cursor", "0", "--token"], 3,
                                   [["types", "u", 3], ["multiple", "b", False], ["cursor_mode", "u", 1]]),
}


@pytest.mark.parametrize("args, modes, options", SELECT.values(), ids=SELECT.keys())
def test_select_sources_options(record, args, modes, options):
    # A cancel at SelectSources ends the command before any stream.
    r = record(source=None, pipewire=False, args=args,
               script={"AvailableCursorModes": modes, "SelectSources": [{"response": 1}]})
    assert finish(r) == ([CANCELLED], 0)
    [select] = [c for c in r.portal.calls() if c["method"] == "SelectSources"]
    assert select["options"][1:] == options


def step(**kw):
    return [kw]


# (script, the lines, the exit status, the methods called)
ANSWERS = {
    "create-fails": ({"CreateSession": step(error=["org.freedesktop.DBus.Error.Failed", "No casting here."])},
                     ['{"state":"error","code":"unsupported","error":"No casting here."}'], 2, ["CreateSession"]),
    "create-fails-without-message": (
        {"CreateSession": step(error=["org.freedesktop.DBus.Error.Failed", ""])},
        ['{"state":"error","code":"unsupported","error":"The desktop has no screen recording portal."}'], 2,
        ["CreateSession"]),
    "create-cancelled": ({"CreateSession": step(response=1)}, [NO_SESSION], 2, ["CreateSession"]),
    # a refusal is asked once more (a back-end just started may refuse at first)
    "create-refused": ({"CreateSession": step(response=2)}, [NO_SESSION], 2, ["CreateSession", "CreateSession"]),
    "create-refused-once": ({"CreateSession": [{"response": 2}, {}], "SelectSources": step(response=2)},
                            [REFUSED], 2, ["CreateSession", "CreateSession", "Get", "SelectSources"]),
    "create-other": ({"CreateSession": step(response=3)}, [NO_SESSION], 2, ["CreateSession"]),
    "create-no-handle": ({"CreateSession": step(results={})}, [NO_SESSION], 2, ["CreateSession"]),
    "create-handle-not-a-string": ({"CreateSession": step(results={"session_handle": ["o", "/x/y"]})},
                                   [NO_SESSION], 2, ["CreateSession"]),
    "select-cancelled": ({"SelectSources": step(response=1)}, [CANCELLED], 0,
                         ["CreateSession", "Get", "SelectSources"]),
    "select-refused": ({"SelectSources": step(response=2)}, [REFUSED], 2, ["CreateSession", "Get", "SelectSources"]),
    "select-other": ({"SelectSources": step(response=7)}, [REFUSED], 2, ["CreateSession", "Get", "SelectSources"]),
    "select-fails": ({"SelectSources": step(error=["org.freedesktop.DBus.Error.Failed", "Bad."])}, [REFUSED], 2,
                     ["CreateSession", "Get", "SelectSources"]),
    "start-cancelled": ({"Start": step(response=1)}, [CANCELLED], 0,
                        ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-refused": ({"Start": step(response=2)}, [NOT_SHARED % "permission"], 2,
                      ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-other": ({"Start": step(response=4)}, [NOT_SHARED % "native"], 2,
                    ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-fails": ({"Start": step(error=["org.freedesktop.DBus.Error.Failed", "Bad."])}, [NOT_SHARED % "native"], 2,
                    ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-no-streams": ({"Start": step(results={"restore_token": ["s", "t"]})}, [NOT_SHARED % "native"], 2,
                         ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-empty-streams": ({"Start": step(results={"streams": ["a(ua{sv})", []]})}, [NOT_SHARED % "native"], 2,
                            ["CreateSession", "Get", "SelectSources", "Start"]),
    "start-streams-of-another-type": ({"Start": step(results={"streams": ["a(u)", [[5]]]})},
                                      [NOT_SHARED % "native"], 2, ["CreateSession", "Get", "SelectSources", "Start"]),
    "remote-fails": ({"Start": [start_step(5)],
                      "OpenPipeWireRemote": step(error=["org.freedesktop.DBus.Error.AccessDenied", "No pipe."])},
                     ['{"state":"error","code":"native","error":"No pipe."}'], 2,
                     ["CreateSession", "Get", "SelectSources", "Start", "OpenPipeWireRemote"]),
    "remote-fails-without-message": (
        {"Start": [start_step(5)], "OpenPipeWireRemote": step(error=["org.freedesktop.DBus.Error.Failed", ""])},
        [NO_STREAM], 2, ["CreateSession", "Get", "SelectSources", "Start", "OpenPipeWireRemote"]),
    "remote-handle-outside-the-list": ({"Start": [start_step(5)], "OpenPipeWireRemote": step(handle=1)},
                                       [NO_STREAM], 2,
                                       ["CreateSession", "Get", "SelectSources", "Start", "OpenPipeWireRemote"]),
    "remote-without-descriptors": ({"Start": [start_step(5)], "pipewire": None}, [NO_STREAM], 2,
                                   ["CreateSession", "Get", "SelectSources", "Start", "OpenPipeWireRemote"]),
}


@pytest.mark.parametrize("script, lines, status, called", ANSWERS.values(), ids=ANSWERS.keys())
def test_portal_answers(record, script, lines, status, called):
    r = record(source=None, pipewire=False, script=script)
    assert finish(r) == (lines, status)
    # A command that ends before its stream never closes the session.
    assert [m for m in methods(r.portal) if m != "Get"] == [m for m in called if m != "Get"]
    assert r.helper.stderr == b""


def test_no_portal_on_the_bus(desktop):
    result = desktop.run("record")
    line = json.loads(result.stdout)
    assert (line["state"], line["code"], result.returncode) == ("error", "unsupported", 2)
    assert "org.freedesktop.portal.Desktop" in line["error"] and "GDBus.Error" not in line["error"]


def test_closed_while_a_request_waits(record):
    """Closed during SelectSources only marks the session: the command goes on,
    and its first tick reports the end."""
    r = record(source=[], script={"SelectSources": [{"delay": 0.5, "close_after": 0.1}]})
    lines, status = finish(r)
    assert (lines[-1], status) == ('{"state":"closed"}', 0)
    assert len(lines) <= 2 and all(line.startswith('{"state":"ready"') for line in lines[:-1])
    assert methods(r.portal)[:5] == ["CreateSession", "Get", "SelectSources", "Start", "OpenPipeWireRemote"]


def test_closed_on_another_path_is_not_heard(record):
    r = record(source=["--size", "16x16"], run=False)
    r.portal.stop()
    r.portal = r.desktop.start_portal({"Start": [dict(
        start_step(r.node), close_after=0.2, close_path="/org/freedesktop/portal/desktop/session/1_1/other")],
        "pipewire": r.pipewire.socket})
    r.start()
    r.ready()
    r.helper.no_line_for(0.8)
    r.portal.close_sessions()
    assert finish(r) == (['{"state":"closed"}'], 0)


def test_close_that_gets_no_answer(record):
    """The session's Close waits 2 s at most."""
    r = record(source=["--size", "16x16"], script={"Close": [{"never": True}]})
    r.ready()
    t0 = time.monotonic()
    r.send("quit\n")
    assert r.line(timeout=10) is None
    assert r.wait() == 0
    assert 1.8 <= time.monotonic() - t0 <= 3.5 * SLOW
    assert methods(r.portal)[-1] == "Close"


def test_closed_from_another_sender_is_not_heard(record, desktop):
    from gi.repository import Gio, GLib
    r = record(source=["--size", "16x16"])
    r.ready()
    session = r.portal.calls()[0]["args"][0]["session_handle_token"]
    path = [c for c in r.portal.calls() if c["method"] == "SelectSources"][0]["args"][0]
    assert path.endswith(session)
    other = Gio.DBusConnection.new_for_address_sync(
        desktop.bus.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        other.emit_signal(None, path, "org.freedesktop.portal.Session", "Closed", GLib.Variant("(a{sv})", ({},)))
        other.flush_sync(None)
        r.helper.no_line_for(0.8)
    finally:
        other.close_sync(None)
    r.portal.close_sessions()  # the portal's own Closed is heard
    assert finish(r) == (['{"state":"closed"}'], 0)


TSAN = {"test_requests_options_and_types_in_order", "test_closed_while_a_request_waits",
        "test_portal_answers[remote-handle-outside-the-list]"}


# The request that waits for the user when the host leaves: (script, methods
# called up to it, whether a session exists then).
WAITING = {
    "create-session": ({"CreateSession": [{"never": True}]}, ["CreateSession"], False),
    "select-sources": ({"SelectSources": [{"never": True}]}, ["CreateSession", "Get", "SelectSources"], True),
    "start": ({"Start": [{"never": True}]}, ["CreateSession", "Get", "SelectSources", "Start"], True),
}


@pytest.mark.parametrize("how", ["quit", "end-of-input"])
@pytest.mark.parametrize("script, before, has_session", WAITING.values(), ids=WAITING.keys())
def test_host_leaves_while_the_dialog_is_open(record, script, before, has_session, how):
    """The waiting request is closed (its dialog goes), then the session; no line, exit 0."""
    r = record(source=None, script=script)
    calls = r.portal.wait_for_calls(len(before))
    r.helper.no_line_for(0.3)
    t0 = time.monotonic()
    if how == "quit":
        r.send("quit\n")
    else:
        r.helper.close_input()
    assert finish(r) == ([], 0)
    assert time.monotonic() - t0 <= 2.5 * SLOW
    # the Request's Close is only sent: the portal may log it after the exit
    calls = r.portal.wait_for_calls(len(before) + 1 + has_session)
    assert [c["method"] for c in calls[:len(before)]] == before
    want = [("org.freedesktop.portal.Request", "Close", calls[len(before) - 1]["request_path"])]
    if has_session:
        token = calls[0]["args"][0]["session_handle_token"]
        want.append(("org.freedesktop.portal.Session", "Close", session_path(calls[0]["sender"], token)))
    assert [(c["interface"], c["method"], c["path"]) for c in calls[len(before):]] == want


def test_commands_before_the_stream_are_kept(record):
    """Commands read while the user still chooses run in order once the stream
    is set up; nothing is lost."""
    r = record(source=["--size", "16x16"], run=False)
    r.portal.stop()
    # the user takes 3 s: the lines below are read while Start waits
    r.portal = r.desktop.start_portal({"Start": [dict(start_step(r.node), delay=3.0)],
                                       "pipewire": r.pipewire.socket})
    first, second = r.encoder(16, 16), r.encoder(16, 16)
    r.start()
    r.portal.wait_for_calls(4)
    r.send("segment %s\nsegment %s\nend\n" % (first.args, second.args))
    r.helper.no_line_for(0.5)
    lines = [r.line() for _ in range(3)]
    assert lines[:2] == ['{"state":"segment"}', BUSY]
    assert json.loads(lines[2])["state"] == "ended" and first.wait_for("start")
    assert second.events() == []
    r.ready()
    r.send("quit\n")
    assert finish(r) == ([], 0)
    assert methods(r.portal)[-1] == "Close"


# The portal leaves the bus while this request waits: (the request, its line).
PORTAL_EXITS = {
    "create-session": ("CreateSession", NO_SESSION),
    "select-sources": ("SelectSources", REFUSED),
    "start": ("Start", NOT_SHARED % "permission"),
}


@pytest.mark.parametrize("method, line", PORTAL_EXITS.values(), ids=PORTAL_EXITS.keys())
def test_portal_exits_while_a_request_waits(record, method, line):
    r = record(source=None, script={method: [{"never": True, "exit": 0.3}]})
    assert finish(r) == ([line], 2)
    assert methods(r.portal)[-1] == method


def test_portal_exits_while_the_session_runs(record):
    """The session went with the portal: "closed", the segment ended with whole
    frames, exit 0, and no portal started again for the Close."""
    r = record(source=["--size", "16x16"])
    r.ready()
    e = r.encoder(16, 16, "--expect=0,0,16,16")
    r.segment(e)
    e.wait_for("frame", count=3)
    calls = len(r.portal.calls())
    r.portal.stop()
    gone = time.monotonic()
    assert finish(r) == (['{"state":"closed"}'], 0)
    assert time.monotonic() - gone <= 2.0 * SLOW
    assert e.first("eof")["rest"] == 0 and e.first("exit")["exit"] == 0
    assert all(f["ok"] for f in e.frames())
    assert len(r.portal.calls()) == calls and r.stray() == []
