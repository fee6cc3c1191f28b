"""The command protocol of glimsel-web: line reading, fields, ids, base64
texts, reply lines, `open`, `eval`, and the order of replies."""
import time

import pytest

from conftest import USER_SCRIPT, Web, b64

CLOSED = "The capture browser is closed."
UNKNOWN = "Unknown command."
VIEWPORT = "Choose a supported viewport."


@pytest.fixture(scope="module")
def unopened(env):
    """One program that never gets an `open`: every command here is refused at once."""
    w = Web(env).ready()
    yield w
    w.stop()


@pytest.fixture
def bare(unopened):
    unopened.held.clear()
    return unopened


def error_line(rid, message):
    return b'{"id":%d,"error":"%s"}' % (rid, message.encode())


# ------------------------------------------------------------ before `open`

@pytest.mark.parametrize("fields,message", [
    (["load", b64("http://127.0.0.1:9/")], CLOSED),
    (["load", b64("ftp://example.org/")], CLOSED),  # no view comes before the URL check
    (["load"], CLOSED),
    (["eval", b64("1")], CLOSED),
    (["eval"], CLOSED),
    (["frame"], CLOSED),
    (["preview"], CLOSED),
    (["OPEN", "320", "400"], UNKNOWN),  # command words are compared exactly
    (["Eval", b64("1")], UNKNOWN),
    (["opened", "320", "400"], UNKNOWN),
    (["nope"], UNKNOWN),
    (["open"], VIEWPORT),
    (["open", "320"], VIEWPORT),
    (["open", "319", "400"], VIEWPORT),
    (["open", "320", "399"], VIEWPORT),
    (["open", "2561", "400"], VIEWPORT),
    (["open", "320", "1601"], VIEWPORT),
    (["open", "2000", "1600"], VIEWPORT),  # 3200000 CSS pixels
    (["open", "1875", "1601"], VIEWPORT),
    (["open", "2000", "1501"], VIEWPORT),  # 3002000: one row past the area limit
    (["open", "abc", "400"], VIEWPORT),
    (["open", "-320", "400"], VIEWPORT),
    (["open", "320", "", "400"], VIEWPORT),  # two spaces: the height field is empty
])
def test_refused_before_open(bare, fields, message):
    rid = bare.command(*fields)
    assert bare.next().raw == error_line(rid, message)


@pytest.mark.parametrize("text,echoed", [
    ("0", 0),
    ("42", 42),
    ("007", 7),
    ("+5", 5),
    ("-7", -7),
    ("-1", -1),
    ("9223372036854775807", 9223372036854775807),
    ("-9223372036854775808", -9223372036854775808),
    ("x", 0),  # text without digits reads as 0
    ("-", 0),
])
def test_ids_are_echoed(bare, text, echoed):
    bare.send(f"{text} nope\n")
    assert bare.next().raw == b'{"id":%d,"error":"Unknown command."}' % echoed


@pytest.mark.parametrize("end", [b"\n", b"\r\n", b"\r", b"\0", "\u2029".encode()],
                         ids=["lf", "crlf", "cr", "nul", "paragraph-separator"])
def test_line_ends(bare, end):
    bare.send(b"51 nope" + end + b"52 frame" + end + b"53 nope\n")
    assert [bare.next().raw for _ in range(3)] == [
        error_line(51, UNKNOWN), error_line(52, CLOSED), error_line(53, UNKNOWN)]


def test_lines_with_fewer_than_two_fields_are_ignored(bare):
    bare.send(b"\n   \n\t\n42\n  43  \n44\r\n-1\n 60 frame\n")
    assert bare.next().raw == error_line(60, CLOSED)
    bare.quiet(0.5)


@pytest.mark.parametrize("line,reply", [
    (b"  \t 61 nope\n", error_line(61, UNKNOWN)),      # leading blanks trimmed: the id stays 61
    (b"62 frame \t \n", error_line(62, CLOSED)),        # trailing blanks trimmed: the word is "frame"
    (b"63  frame\n", error_line(63, UNKNOWN)),          # two spaces: the word is the empty field
    (b"64 frame with extra fields here\n", error_line(64, CLOSED)),
])
def test_fields(bare, line, reply):
    bare.send(line)
    assert bare.next().raw == reply


def test_several_lines_in_one_write(bare):
    bare.send("".join(f"{i} {'frame' if i % 2 else 'nope'}\n" for i in range(70, 110)))
    got = [bare.next().raw for _ in range(40)]
    assert got == [error_line(i, CLOSED if i % 2 else UNKNOWN) for i in range(70, 110)]


def test_one_line_over_many_writes(bare):
    for byte in b"  111 preview\n":
        bare.send(bytes([byte]))
        time.sleep(0.02)
    assert bare.next().raw == error_line(111, CLOSED)
    bare.quiet(0.3)


def test_end_of_input_ends_quietly(start):
    w = start().ready()
    w.send(b"1 nope\n2 frame")  # GLib hands over a last line without its line end
    w.proc.stdin.close()
    assert w.next().raw == error_line(1, UNKNOWN)
    assert w.next().raw == error_line(2, CLOSED)
    assert w.next().kind == "eof"
    assert w.wait() == 0


# ------------------------------------------------------------ `open`

def test_open_once(start, site):
    w = start().ready()
    w.send(b"1 open 320 400\n")
    assert w.next().raw == b'{"id":1,"ok":true}'
    for rid, fields in ((2, " 320 400"), (3, " 100 100"), (4, "")):
        w.send(f"{rid} open{fields}\n")
        assert w.next().raw == error_line(rid, "The page is already open.")
    url = site.page("/open-once", "<title>opened</title>")
    assert w.load(url) == {"id": w.next_id, "ok": True}
    assert w.value("[innerWidth, innerHeight, document.title]") == [320, 400, "opened"]


def test_open_largest_viewport(start, site):
    w = start().ready()
    assert w.open(2560, 1171) == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/largest", "<title>big</title>")) == {"id": w.next_id, "ok": True}
    assert w.value("[innerWidth, innerHeight]") == [2560, 1171]


# ------------------------------------------------------------ on an open page

@pytest.fixture(scope="module")
def titled(site):
    return site.page("/titled", '<!doctype html><title>Quote " back\\slash ü €</title>'
                     '<iframe src="/titled-frame"></iframe>'
                     '<div style="height:3000px;width:3000px">tall and wide</div>')


@pytest.fixture
def on_titled(page, titled, site):
    site.page("/titled-frame", "<div style='height:3000px'>frame</div>")
    if page.value("location.href") != titled:
        assert page.load(titled) == {"id": page.next_id, "ok": True}
    return page


@pytest.mark.parametrize("script,value", [
    ("document.title", 'Quote " back\\slash ü €'),
    ("void 0", None),
    ("undefined", None),
    ("null", None),
    ("1+1 // a trailing line comment", 2),
    ("1+1 // )", 2),
    ("0.5", 0.5),
    ("-0", 0),
    ("({a: [1, 'x', true], b: null, c: undefined})", {"a": [1, "x", True], "b": None}),
    ('"q\\"b\\\\s\\n\\t\\u0001é\\u2028"', 'q"b\\s\n\t\x01é\u2028'),
    ("new Promise(r => setTimeout(() => r('later'), 50))", "later"),
    ("(() => { const o = {}; o.self = o; return o; })()", None),  # cannot be made JSON
    ("10n", None),
    ("document.body", None),  # results that cannot leave the page count as values without JSON
    ("Symbol('s')", None),
    ("(function f() {})", None),
    ("'ab'\0; throw new Error('after the NUL')", "ab"),  # the text ends at the NUL
    ("[innerWidth, innerHeight]", [320, 400]),
])
def test_eval_values(on_titled, script, value):
    assert on_titled.value(script) == value


@pytest.mark.parametrize("script,message", [
    ("(() => { throw new Error('boom'); })()", "Error: boom"),
    ("(() => { throw 42; })()", "42"),
    ("Promise.reject(new Error('nope'))", "Error: nope"),
    ("new Promise((_, no) => setTimeout(() => no(new TypeError('late')), 50))", "TypeError: late"),
    ("no_such_name", "ReferenceError: Can't find variable: no_such_name"),
])
def test_eval_errors(on_titled, script, message):
    assert on_titled.eval(script) == {"id": on_titled.next_id, "error": message}


def test_eval_without_script_is_null(on_titled):
    rid = on_titled.command("eval")
    assert on_titled.reply(rid).raw == b'{"id":%d,"value":null}' % rid


def test_reply_lines_are_exact(on_titled):
    p = on_titled
    rid = p.command("eval", b64("[1, 'two']"))
    assert p.reply(rid).raw == b'{"id":%d,"value":[1,"two"]}' % rid
    rid = p.command("load", b64("about:config"))
    assert p.reply(rid).raw == error_line(rid, "Choose an HTTP or HTTPS website.")


def test_error_messages_are_escaped(on_titled):
    rid = on_titled.command("eval", b64("(() => { throw new Error('a\"b\\\\c\\nd\\u0001\\u001fé'); })()"))
    raw = on_titled.reply(rid).raw
    assert raw == b'{"id":%d,"error":"Error: a\\"b\\\\c\\u000ad\\u0001\\u001f\xc3\xa9"}' % rid


@pytest.mark.parametrize("rid", [0, -5, 9223372036854775807, -9223372036854775808])
def test_eval_ids_are_echoed(on_titled, rid):
    on_titled.send(f"{rid} eval {b64('6*7')}\n")
    assert on_titled.reply(rid).raw == b'{"id":%d,"value":42}' % rid


def test_replies_come_in_completion_order(on_titled):
    p = on_titled
    after = "new Promise(r => setTimeout(() => r({ms}), {ms}))"
    p.send("".join(f"{rid} eval {b64(after.format(ms=ms))}\n" for rid, ms in ((201, 900), (202, 0), (203, 300))))
    assert [p.next().obj for _ in range(3)] == [
        {"id": 202, "value": 0}, {"id": 203, "value": 300}, {"id": 201, "value": 900}]


def test_many_scripts_in_one_write(on_titled):
    p = on_titled
    p.send("".join(f"{i} eval {b64(f'{i} * 2')}\n" for i in range(3000, 3400)))
    got = [p.next().obj for _ in range(400)]
    assert sorted(got, key=lambda r: r["id"]) == [{"id": i, "value": i * 2} for i in range(3000, 3400)]


def test_long_line(on_titled):
    text = "x" * 700000
    assert on_titled.value(f"'{text}'.length + ({len(text)} === '{text}'.length ? 1 : 0)") == 700001


def test_user_script_runs_at_document_start_in_the_top_frame_only(on_titled):
    # USER_SCRIPT counts its runs; the iframe must not get it.
    assert "injected" in USER_SCRIPT
    assert on_titled.value("[window.injected, window.injectedState]") == [1, "loading"]
    assert on_titled.value("frames[0].document.readyState") == "complete"
    assert on_titled.value("typeof frames[0].injected") == "undefined"


def test_scroll_bars_take_no_room(on_titled):
    # Classic scroll bars (GTK_OVERLAY_SCROLLING=0) would take 10 pixels of a scrolling page.
    root = "document.documentElement"
    assert on_titled.value(f"[{root}.clientWidth, {root}.clientHeight]") == [320, 400]
    frame = "frames[0].document.documentElement"
    assert on_titled.value(f"[{frame}.clientWidth, frames[0].innerWidth, {frame}.scrollHeight > 150]") \
        == [300, 300, True]


def test_base64_url_ends_at_nul(page, site):
    url = site.page("/nul-url", "<title>before the NUL</title>")
    rid = page.command("load", b64(url.encode() + b"\0/../other"))
    assert page.reply(rid, 20).obj == {"id": rid, "ok": True}
    assert page.value("location.href") == url


# Texts that are not UTF-8 cannot reach WebKit as they are: the command must
# still be answered, and not as a success.
def test_load_of_url_that_is_not_utf8_is_answered(page, site):
    rid = page.command("load", b64(site.page("/utf8", "<title>utf8</title>").encode() + b"?\xff"))
    reply = page.reply(rid, 10)
    assert set(reply.obj) == {"id", "error"}, reply


def test_eval_of_script_that_is_not_utf8_is_no_success(page):
    r = page.eval(b"(() => { throw new Error('\xff'); })()")
    assert r == {"id": page.next_id, "error": "The page script failed."}
