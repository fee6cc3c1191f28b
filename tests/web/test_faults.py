"""The web process killed again and again while loads, frames and scripts
run: every command is answered, the program's memory stays flat and nothing
it started is left behind."""
import os
import signal
import time

from conftest import LOAD, b64, comm, descendants

STOPPED = "The website stopped rendering. Try a shorter capture."
KILLS = 100
WARM_UP = 10  # rounds before the memory baseline
# RssAnon is taken as the lowest of WINDOW rounds: the allocator keeps a freed
# frame (1280 x 960 x 4 bytes, 4800 KiB) at some times and not at others.
WINDOW = 10
# What the program may gain from the first window to the last: one frame kept
# for good and 2 MiB more. 80 KiB kept per crash (7200 KiB over 90) fails it.
GROWTH_KIB = 4800 + 2048


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError(f"no RssAnon for {pid}")


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def web_process(w, timeout):
    """The one living web process below the program, once there is one."""
    end = time.monotonic() + timeout
    while True:
        found = [p for p in w.web_processes() if state(p) not in (None, "Z")]
        if found:
            assert len(found) == 1, f"more than one web process: {found}"
            return found[0]
        assert time.monotonic() < end, f"no web process within {timeout} s"
        time.sleep(0.01)


def running(w):
    """Waits until a web process runs the page's scripts (one killed while it
    starts takes the program down inside WebKit). Its own evals are each
    answered; other items are held for later."""
    end = time.monotonic() + LOAD
    while True:
        r = w.reply(w.command("eval", b64("1")), LOAD).obj
        assert set(r) in ({"id", "value"}, {"id", "error"}), r
        if r.get("value") == 1:
            return
        assert time.monotonic() < end, f"no web process ran a script within {LOAD} s"
        time.sleep(0.05)


def answers(w, ids, timeout):
    """Reads until every id in ids is answered once and one crash is reported."""
    got, crashes = {}, 0
    end = time.monotonic() + timeout
    while len(got) < len(ids) or crashes < 1:
        item = w.next(max(0.1, end - time.monotonic()))
        assert item.kind != "eof", f"the program ended ({w.proc.poll()}); answered {got}{w._note()}"
        if item.kind == "event":
            assert item.obj == {"event": "crashed"}, item
            crashes += 1
            continue
        assert item.id in ids and item.id not in got, f"unexpected {item} (ids {ids}, got {got})"
        got[item.id] = item
    assert crashes == 1, f"{crashes} crash events for one kill"
    return got


def zombies(w, grace=2.0):
    """Zombies below the program that it has not reaped within grace s."""
    end = time.monotonic() + grace
    while True:
        found = [p for p in descendants(w.proc.pid) if state(p) == "Z"]
        if not found or time.monotonic() >= end:
            return found
        time.sleep(0.05)


def test_web_process_killed_again_and_again(start, site):
    w = start().ready()
    assert w.open(640, 480) == {"id": w.next_id, "ok": True}
    pages = [site.page(f"/victim{i}", f"<title>victim {i}</title><p>{'text ' * 2000 * i}</p>") for i in range(4)]
    slow = site.url("/slow?delay=60")
    assert w.load(pages[0]) == {"id": w.next_id, "ok": True}
    rss = []
    for round in range(KILLS):
        url = slow if round % 3 == 0 else pages[round % 4]
        load = w.command("load", b64(url))
        running(w)
        asked = {load}
        victim = web_process(w, LOAD)
        frame, script = w.command("frame"), w.command("eval", b64("document.title"))
        asked |= {frame, script}
        time.sleep((round % 5) * 0.03)  # the kill lands at different stages
        os.kill(victim, signal.SIGKILL)
        got = answers(w, asked, LOAD)
        for rid, item in got.items():
            obj = item.obj
            assert set(obj) in ({"id", "ok"}, {"id", "error"}, {"id", "value"}, {"id", "frame"}), obj
            assert obj.get("error") != "", obj
            if "frame" in obj:
                assert obj["frame"] == {"width": 1280, "height": 960, "bytes": 1280 * 960 * 4}
                assert len(item.payload) == 1280 * 960 * 4
        if url == slow:  # the body never came: only the crash can end it
            assert got[load].obj == {"id": load, "error": STOPPED}
        # The killed process is reaped, nothing else piles up below the program.
        assert zombies(w) == [], f"zombies below the program after round {round}"
        rss.append(rss_anon_kib(w.proc.pid))
        below = descendants(w.proc.pid)
        assert len([p for p in below if comm(p).startswith("WebKit")]) <= 2, \
            {p: comm(p) for p in below}
    first, last = min(rss[WARM_UP:WARM_UP + WINDOW]), min(rss[-WINDOW:])
    print(f"RssAnon (KiB, lowest of {WINDOW} rounds): {first} after {WARM_UP + WINDOW} kills, "
          f"{last} after {KILLS}: {last - first:+d}")
    assert last - first <= GROWTH_KIB, f"RssAnon grew by {last - first} KiB from kill {WARM_UP} to {KILLS}"
    # Still at work after the last kill.
    assert w.load(pages[1]) == {"id": w.next_id, "ok": True}
    assert w.value("document.title") == "victim 1"
    assert w.frame().obj["frame"]["bytes"] == 1280 * 960 * 4
    last = descendants(w.proc.pid)
    assert w.close() == 0
    assert w.next().kind == "eof"
    assert w.leftovers() == {}
    end = time.monotonic() + 2.0
    while [p for p in last if os.path.exists(f"/proc/{p}")] and time.monotonic() < end:
        time.sleep(0.1)
    assert [p for p in last if os.path.exists(f"/proc/{p}")] == []
