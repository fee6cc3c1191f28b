"""Loads and the page's policies, tried the way a hostile page would: HTTP
errors, slow and endless bodies, redirects and self-navigation to other
schemes, pop-ups, permission requests, downloads, console floods, a page that
closes itself, and a web process that dies (killed, or out of memory)."""
import contextlib
import os
import signal
import socket
import time
import urllib.parse

import pytest

from conftest import LOAD, b64

WRONG_URL = "Choose an HTTP or HTTPS website."
REPLACED = "The page navigated again."
STOPPED = "The website stopped rendering. Try a shorter capture."
SETTLE = 1.0  # time given to a navigation that must not happen


@pytest.fixture(scope="module")
def local_file(tmp_path_factory):
    """A local page that no website may reach."""
    path = tmp_path_factory.mktemp("local") / "secret.html"
    path.write_text("<title>LOCAL FILE</title><script>parent.postMessage('local', '*')</script>")
    return f"file://{path}"


DATA_URL = "data:text/html,<title>DATA URL</title><script>parent.postMessage('data','*')</script>"
OTHER_URL = "glimsel-other://host/page"


def start_page(page, site, name="start"):
    """Loads a fresh page of the site that records posted messages; returns its URL."""
    url = site.page(f"/{name}", f"<!doctype html><title>{name}</title>"
                    "<script>window.messages = []; addEventListener('message', e => messages.push(e.data));</script>"
                    "<body><p>start</p></body>")
    assert page.load(url) == {"id": page.next_id, "ok": True}
    return url


# ------------------------------------------------------------ `load`

@pytest.mark.parametrize("url", [
    "ftp://127.0.0.1/file",
    "file:///etc/hostname",
    "about:config",
    "about:blankx",
    "about:blank#top",
    "data:text/html,<title>x</title>",
    "javascript:document.title='x'",
    "glimsel-other://host/",
    "http:/127.0.0.1/",
    "https:127.0.0.1",
    " http://127.0.0.1/",
    "",
])
def test_load_refuses_other_urls(page, site, url):
    start = start_page(page, site)
    assert page.load(url) == {"id": page.next_id, "error": WRONG_URL}
    assert page.value("[location.href, document.title]") == [start, "start"]


def test_load_without_url_field(page):
    rid = page.command("load")
    assert page.reply(rid).obj == {"id": rid, "error": WRONG_URL}


def test_load_about_blank(page, site):
    start_page(page, site)
    assert page.load("about:blank") == {"id": page.next_id, "ok": True}
    assert page.value("location.href") == "about:blank"


@pytest.mark.parametrize("status", [400, 404, 500, 503, 599])
def test_http_error_status_ends_the_load(page, site, status):
    start_page(page, site)
    assert page.load(site.url(f"/status/{status}")) == \
        {"id": page.next_id, "error": f"The website returned HTTP {status}."}
    # The error document is not shown: the page stays as it was.
    assert page.value("document.title") == "start"


@pytest.mark.parametrize("status", [200, 203, 299])
def test_success_status_loads(page, site, status):
    url = site.page(f"/fine-{status}", f"<title>fine {status}</title>", status=status)
    assert page.load(url) == {"id": page.next_id, "ok": True}
    assert page.value("document.title") == f"fine {status}"


def test_error_status_of_a_subresource_does_not_fail_the_load(page, site):
    url = site.page("/with-missing-parts", "<title>parts</title><img src='/status/404'>"
                    "<iframe src='/status/500'></iframe><script src='/status/404'></script>")
    assert page.load(url) == {"id": page.next_id, "ok": True}
    assert page.value("document.title") == "parts"


def test_unreachable_server_gives_webkit_message(page):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert page.load(f"http://127.0.0.1:{port}/") == \
        {"id": page.next_id, "error": "Could not connect to 127.0.0.1: Connection refused"}


@pytest.mark.parametrize("url", ["http://", "https://", "http://[::1", "http:// spaced/",
                                 "http://127.0.0.1:99999/", "http://%zz/"])
def test_malformed_url_is_answered_with_webkit_error(page, url):
    r = page.load(url)
    assert set(r) == {"id", "error"} and r["id"] == page.next_id, r
    assert r["error"] not in ("", "The website renderer failed.", WRONG_URL)


@pytest.mark.parametrize("how", [
    "<script>location.href = '/hit/script-redirect';</script>",
    "<meta http-equiv='refresh' content='0;url=/hit/script-redirect'>",
])
def test_page_that_moves_on_while_loading(page, site, how):
    url = site.page("/moving", "<title>moving</title>" + how + "<img src='/slow?delay=3'>")
    r = page.load(url)
    assert r == {"id": page.next_id, "ok": True}
    deadline = time.monotonic() + 10
    while page.value("document.title") != "hit script-redirect":
        assert time.monotonic() < deadline, "the page did not move on"
        time.sleep(0.2)
    page.quiet(0.5)


def test_load_of_the_same_page_with_a_fragment(page, site):
    """A move within the page sends WebKit no load events; the load is still
    answered. Repeated: the fault this found came one time in three."""
    url = site.page("/fragment", "<!doctype html><title>fragment</title><p id=part>part</p>")
    for _ in range(12):
        for target in (url, url + "#part", url + "#part", url + "#part2", url):
            assert page.load(target, timeout=5) == {"id": page.next_id, "ok": True}
            assert page.value("[location.href, document.title]") == [target, "fragment"]


@pytest.mark.parametrize("path,served", [
    ("", "/"),
    ("/x/../norm", "/norm"),
    ("/with space", "/with space"),
    ("/\u00e9t\u00e9", "/\u00e9t\u00e9"),
    ("/norm?q=\u00e9 x", "/norm"),
    ("/norm#part", "/norm"),
], ids=["no-path", "dot-segments", "space", "non-ascii", "query", "fragment"])
def test_urls_that_webkit_rewrites_are_answered(page, site, path, served):
    """WebKit normalises the URL it loads; the load is still answered when it ends."""
    start_page(page, site)
    site.page(served, f"<title>served {served}</title>")
    assert page.load(site.base + path) == {"id": page.next_id, "ok": True}
    assert page.value("document.title") == f"served {served}"


def test_redirect_to_http_loads(page, site):
    target = site.page("/redirected", "<title>redirected</title>")
    assert page.load(site.url(f"/redirect?to={target}")) == {"id": page.next_id, "ok": True}
    assert page.value("[location.href, document.title]") == [target, "redirected"]


def shown(page, script):
    """The script's value on the page, None when the page's web process has
    ended (WebKit ends it for a redirect to a file: URL)."""
    r = page.eval(script)
    if r.get("error") == STOPPED:
        return None
    assert "value" in r, f"eval of {script!r} gave {r}"
    return r["value"]


def stayed_out(state):
    """The page shows none of the foreign targets (None: no page at all)."""
    if state is None:
        return True
    href, title, messages = state
    return (href.startswith(("http://", "about:")) and title not in ("LOCAL FILE", "DATA URL")
            and not set(messages or []) & {"local", "data"})


@pytest.mark.parametrize("target", ["local", "data", "other"])
def test_server_redirect_to_other_scheme_does_not_load(page, site, local_file, target):
    url = {"local": local_file, "data": DATA_URL, "other": OTHER_URL}[target]
    start_page(page, site)
    r = page.load(site.url("/redirect?to=" + urllib.parse.quote(url, safe="")))
    assert set(r) == {"id", "error"}, r
    time.sleep(SETTLE)
    state = shown(page, "[location.href, document.title, window.messages]")
    assert stayed_out(state), state


def test_slow_body_is_waited_for_while_commands_go_on(page, site):
    rid = page.command("load", b64(site.url("/slow?delay=2")))
    assert page.value("6*7") == 42  # answered while the load waits
    assert page.frame().obj["frame"]["width"] == 640
    assert not page.held
    assert page.reply(rid, LOAD).obj == {"id": rid, "ok": True}
    assert page.value("document.title") == "slow"


def test_newer_load_replaces_a_waiting_one(page, site):
    """The waiting load has shown part of its page when the newer one comes."""
    start_page(page, site)
    first = page.command("load", b64(site.url("/slow?delay=60")))
    wait_for(lambda: page.value("document.title") == "slow", 10, "the slow page to show")
    url = site.page("/replacement", "<title>replacement</title>")
    second = page.command("load", b64(url))
    assert page.next().raw == b'{"id":%d,"error":"%s"}' % (first, REPLACED.encode())
    assert page.next(LOAD).raw == b'{"id":%d,"ok":true}' % second
    assert page.value("document.title") == "replacement"
    page.quiet(0.5)  # the first load is not answered again


def test_newer_load_replaces_one_that_has_barely_begun(page, site):
    """The newer load comes right behind the first, before anything of it is seen.
    Repeated, a few milliseconds apart: the fault this found came one time in four."""
    url = site.page("/replacement", "<title>replacement</title>")
    for round in range(16):
        start_page(page, site)
        page.send(f"1 load {b64(site.url('/slow?delay=60'))}\n")
        if round % 2:
            time.sleep(0.002)
        else:
            page.send(f"3 eval {b64('1')}\n")
            assert page.next().obj == {"id": 3, "value": 1}
        page.send(f"2 load {b64(url)}\n")
        assert page.next().raw == b'{"id":1,"error":"%s"}' % REPLACED.encode()
        assert page.next(LOAD).raw == b'{"id":2,"ok":true}'
        assert page.value("document.title") == "replacement"


def test_load_with_negative_id_is_carried_out_unanswered(page, site):
    start_page(page, site)
    url = site.page("/negative", "<title>negative</title>")
    page.send(f"-3 load {b64(url)}\n")
    deadline = time.monotonic() + LOAD
    while page.value("document.title") != "negative":
        assert time.monotonic() < deadline, "the load of id -3 was not carried out"
        time.sleep(0.2)
    page.quiet(1.0)


DOWNLOADS = {
    "file-type": ("load", "/dl.zip", {}),
    "attachment": ("load", "/dl-attachment", {"Content-Disposition": "attachment; filename=dl.html"}),
    "download-link": ("link", "/dl.zip", {}),
}


def test_downloads_write_nothing(start, site, tmp_path):
    """Whatever a website offers for download never reaches the disk; a load
    of such a resource ends with an error and the page stays."""
    home = tmp_path / "home"
    home.mkdir()
    w = start(HOME=str(home)).ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    start_url = start_page(w, site, "download-start")
    for how, path, headers in DOWNLOADS.values():
        url = site.page(path, b"PK\x03\x04" + b"\0" * 4096, headers=headers,
                        ctype="application/zip" if path.endswith(".zip") else "text/html")
        if how == "load":
            r = w.load(url)
            assert set(r) == {"id", "error"}, (path, r)
        else:
            w.eval(f"(() => {{ const a = document.createElement('a'); a.href = {url!r}; a.download = 'dl.zip'; "
                   "document.body.append(a); a.click(); }})()")
            time.sleep(SETTLE)
        assert w.value("[location.href, document.title]") == [start_url, "download-start"]
    assert w.close() == 0
    written = sorted(str(p.relative_to(home)) for p in home.rglob("*") if p.is_file())
    assert [p for p in written if not p.startswith(".cache/")] == []


# ------------------------------------------------------------ the page leaving

NAVIGATIONS = {
    "link": "(() => { const a = document.createElement('a'); a.href = URL; document.body.append(a); a.click(); })()",
    "location": "(() => { location.href = URL; })()",
    "location-replace": "(() => { location.replace(URL); })()",
    "form-post": "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = URL; "
                 "document.body.append(f); f.submit(); })()",
    "meta-refresh": "(() => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; "
                    "m.content = '0;url=' + URL; document.head.append(m); })()",
    "link-via-redirect": "(() => { const a = document.createElement('a'); "
                         "a.href = '/redirect?to=' + encodeURIComponent(URL); document.body.append(a); a.click(); })()",
}


@pytest.mark.parametrize("how", list(NAVIGATIONS))
@pytest.mark.parametrize("target", ["local", "data", "other", "http"])
def test_page_cannot_navigate_to_other_schemes(page, site, local_file, how, target):
    url = {"local": local_file, "data": DATA_URL, "other": OTHER_URL,
           "http": site.url(f"/hit/{how}")}[target]
    start = start_page(page, site)
    page.eval(NAVIGATIONS[how].replace("URL", repr(url)))
    if target == "http":  # the control: the same way to an HTTP page goes through
        wait_for(lambda: page.value("document.title") == f"hit {how}", 10, f"the page {url}")
        assert page.value("location.href") == url
        return
    time.sleep(SETTLE)
    state = shown(page, "[location.href, document.title, window.messages || null]")
    if how == "link-via-redirect":  # the HTTP step is taken, the foreign one not
        assert stayed_out(state), state
    else:
        assert state == [start, "start", []]


@pytest.mark.parametrize("target", ["local", "data", "other", "http"])
def test_iframe_cannot_load_other_schemes(page, site, local_file, target):
    url = {"local": local_file, "data": DATA_URL, "other": OTHER_URL,
           "http": site.url("/hit/iframe")}[target]
    start_page(page, site)
    page.eval(f"(() => {{ const f = document.createElement('iframe'); f.src = {url!r}; "
              "document.body.append(f); })()")
    state = ("(() => { const d = document.querySelector('iframe').contentDocument; "
             "return [d ? d.URL : 'not readable', d ? d.title : '', messages]; })()")
    if target == "http":
        wait_for(lambda: page.value(state)[1] == "hit iframe", 10, "the frame's page")
        assert page.value(state) == [site.url("/hit/iframe"), "hit iframe", []]
        return
    time.sleep(SETTLE)
    frame = page.value(state)
    if target == "data":
        assert frame == ["about:blank", "", []]
    else:  # WebKit itself may leave a document of its own in place of a file or unknown scheme
        assert frame[0] in ("about:blank", "not readable") and frame[1:] == ["", []], frame


POPUPS = {
    "window-open": "window.open(URL)",
    "window-open-named": "window.open(URL, 'other', 'width=300,height=300')",
    "link-blank": "(() => { const a = document.createElement('a'); a.href = URL; a.target = '_blank'; "
                  "document.body.append(a); a.click(); })()",
    "link-blank-opener": "(() => { const a = document.createElement('a'); a.href = URL; a.target = '_blank'; "
                         "a.rel = 'opener'; document.body.append(a); a.click(); })()",
    "form-blank": "(() => { const f = document.createElement('form'); f.action = URL; f.target = '_blank'; "
                  "document.body.append(f); f.submit(); })()",
    "click-handler": "(() => { const b = document.createElement('button'); b.onclick = () => window.open(URL); "
                     "document.body.append(b); b.click(); })()",
}


@pytest.mark.parametrize("how", list(POPUPS))
def test_popups_never_open(page, site, how):
    start = start_page(page, site)
    r = page.eval(POPUPS[how].replace("URL", repr(site.url(f"/hit/popup-{how}"))))
    if how.startswith("window-open"):
        assert r == {"id": page.next_id, "value": None}  # window.open() gave no window
    time.sleep(SETTLE)
    assert not site.hit(f"popup-{how}")
    assert page.value("[location.href, document.title]") == [start, "start"]


PERMISSIONS = {
    # Geolocation would report "position unavailable" (2) when allowed; denied is 1.
    "geolocation": ("new Promise(r => navigator.geolocation.getCurrentPosition("
                    "() => r('granted'), e => r(e.code)))", 1),
    "clipboard": ("navigator.clipboard.readText().then(() => 'granted', e => e.name)", "NotAllowedError"),
}


@pytest.mark.parametrize("what", list(PERMISSIONS))
def test_permission_requests_are_denied(page, site, what):
    start_page(page, site)
    script, denied = PERMISSIONS[what]
    assert page.value(script) == denied


def test_console_flood_reaches_nobody(page, site):
    url = site.page("/console", "<title>console</title><script>"
                    "const chunk = '{\"id\":1,\"ok\":true}\\n'.repeat(4000);"
                    "for (let i = 0; i < 100; i++) { console.log(chunk); console.error(chunk); }"
                    "console.log('{\"event\":\"crashed\"}');</script>")
    assert page.load(url) == {"id": page.next_id, "ok": True}
    assert page.value("document.title") == "console"
    assert page.frame().obj["frame"]["height"] == 800
    page.quiet(0.5)  # none of the printed lines came through


def test_page_that_closes_itself(page, site):
    url = site.page("/closing", "<title>closing</title><script>window.close(); self.close();</script>")
    assert page.load(url) == {"id": page.next_id, "ok": True}
    page.eval("window.close()")
    time.sleep(0.5)
    assert page.value("document.title") == "closing"
    assert page.frame().obj["frame"]["width"] == 640
    page.quiet(0.3)


def test_page_that_never_finishes(page, site):
    rid = page.command("load", b64(site.url("/slow")))  # the body never ends
    time.sleep(1.0)
    assert page.value("6*7") == 42
    assert page.frame().obj["frame"]["bytes"] == 640 * 800 * 4
    assert page.call("preview")["value"].startswith("data:image/jpeg;base64,")
    assert page.call("nope") == {"id": page.next_id, "error": "Unknown command."}
    assert not page.held  # the endless load is still unanswered
    newer = page.command("load", b64(site.page("/after-endless", "<title>after endless</title>")))
    assert page.next().obj == {"id": rid, "error": REPLACED}
    assert page.next(LOAD).obj == {"id": newer, "ok": True}


# ------------------------------------------------------------ the web process dying

def wait_for(check, timeout, what):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.05)


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


# About 250 MiB a second, kept: the page never lets go.
HUNGRY = ("<title>hungry</title><script>const keep = [];"
          "setInterval(() => keep.push(Array.from({length: 200000}, (_, i) => ({i, s: 'x' + i}))), 100);"
          "</script>")
OOM_KILL_MIB = 800  # where the test plays the kernel's out-of-memory killer
RUNAWAY_MIB = 5120  # a web process left alone must be gone before this


@pytest.mark.parametrize("case", ["waiting-load", "hungry-killed", "hungry-alone", "idle"])
def test_web_process_dies(start, site, case):
    w = start().ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/before-crash", "<title>before</title>")) == {"id": w.next_id, "ok": True}
    [victim] = w.web_processes()
    rid = None
    if case == "waiting-load":
        hits = len(site.hits)
        rid = w.command("load", b64(site.url("/slow?delay=60")))
        wait_for(lambda: "/slow?delay=60" in site.hits[hits:], 10, "the slow page's request")
        time.sleep(0.3)
    elif case.startswith("hungry"):
        assert w.load(site.page("/hungry", HUNGRY)) == {"id": w.next_id, "ok": True}
        limit = OOM_KILL_MIB if case == "hungry-killed" else RUNAWAY_MIB
        wait_for(lambda: rss_mib(victim) >= limit or not os.path.exists(f"/proc/{victim}")
                 or not w.items.empty(), 120, f"the web process to use {limit} MiB or end")
        if case == "hungry-alone" and rss_mib(victim) >= RUNAWAY_MIB:
            os.kill(victim, signal.SIGKILL)
            pytest.fail(f"the web process grew past {RUNAWAY_MIB} MiB")
    if case != "hungry-alone":
        with contextlib.suppress(ProcessLookupError):
            os.kill(victim, signal.SIGKILL)
    assert w.next(60).raw == b'{"event":"crashed"}'
    if rid is not None:
        assert w.next().raw == b'{"id":%d,"error":"%s"}' % (rid, STOPPED.encode())
    w.quiet(0.5)
    # The program answers on, and a later load works.
    nxt = w.eval("1+1")
    assert set(nxt) & {"value", "error"} and nxt["id"] == w.next_id
    assert w.load(site.page("/after-crash", "<title>after</title>")) == {"id": w.next_id, "ok": True}
    assert w.value("document.title") == "after"
    assert w.frame().obj["frame"]["width"] == 640
    assert w.close() == 0
