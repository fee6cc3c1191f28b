"""Form widgets whose pop-ups WebKitGTK makes itself (datalist suggestions,
select menus, date and colour pickers, completion): none maps a window on
the display, watched as MapNotify on the test display's root window, and the
next load works."""
import os
import sys

import pytest

from conftest import SLOW, SOURCE
from watchdog import Watchdog

sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
from xlib import MapWatch  # noqa: E402

WATCH = 3  # seconds a pop-up has to show

# Key events on an element, from a script: the keyboard a page has.
KEYS = """window.press = (el, key, code, extra) => {
  for (const t of ["keydown", "keypress", "keyup"])
    el.dispatchEvent(new KeyboardEvent(t, Object.assign({key, keyCode: code, bubbles: true, cancelable: true}, extra)));
};"""

DATALIST = ('<input id="field" list="hints"><datalist id="hints"><option value="secret one">'
            '<option value="secret two"><option value="sea"></datalist>')

# (name, page body, page script, host script)
CASES = [
    ("datalist-focused-by-page", DATALIST, "field.focus();", "1"),
    ("datalist-focused-by-host", DATALIST, "", "(field.focus(), 1)"),
    ("datalist-typed-into", DATALIST, "", "(field.focus(), document.execCommand('insertText', false, 's'), 1)"),
    ("datalist-clicked", DATALIST, "", "(field.focus(), field.click(), 1)"),
    ("datalist-show-picker", DATALIST, "", "(field.focus(), field.showPicker && field.showPicker(), 1)"),
    ("datalist-by-keyboard", DATALIST, "field.focus(); press(field, 'ArrowDown', 40, {});", "1"),
    ("select-by-keyboard", '<select id="menu"><option>a<option>b</select>',
     "menu.focus(); press(menu, 'ArrowDown', 40, {altKey: true}); press(menu, ' ', 32, {});"
     "press(menu, 'F4', 115, {}); press(menu, 'Enter', 13, {});",
     "(menu.focus(), press(menu, 'ArrowDown', 40, {altKey: true}), press(menu, ' ', 32, {}), 1)"),
    ("date", '<input type="date" id="d">', "",
     "(d.focus(), d.click(), d.showPicker && d.showPicker(), press(d, 'ArrowDown', 40, {altKey: true}), 1)"),
    ("datetime-local", '<input type="datetime-local" id="d">', "", "(d.focus(), d.click(), d.showPicker && d.showPicker(), 1)"),
    ("time", '<input type="time" id="d">', "", "(d.focus(), d.click(), d.showPicker && d.showPicker(), 1)"),
    ("month", '<input type="month" id="d">', "", "(d.focus(), d.click(), d.showPicker && d.showPicker(), 1)"),
    ("week", '<input type="week" id="d">', "", "(d.focus(), d.click(), d.showPicker && d.showPicker(), 1)"),
    ("colour", '<input type="color" id="c">', "", "(c.focus(), c.click(), c.showPicker && c.showPicker(), 1)"),
    ("colour-with-list", '<input type="color" id="c" list="cl"><datalist id="cl"><option>#ff0000</datalist>', "",
     "(c.focus(), c.click(), 1)"),
    ("text-with-completion", '<form><input id="e" name="email" autocomplete="email"></form>', "",
     "(e.focus(), document.execCommand('insertText', false, 'a'), 1)"),
    ("validation-bubble", '<form id="f"><input required id="r"></form>', "", "(f.reportValidity(), 1)"),
]


@pytest.fixture(scope="module")
def widget_site(site):
    for name, body, script, _ in CASES:
        site.page(f"/widget/{name}", f"<title>{name}</title>{body}<script>{KEYS}{script}</script>")
    return site


@pytest.fixture(scope="module")
def dog(shared):
    # Caps far past what a form page takes: a runaway page ends the program.
    with Watchdog(shared, 2048, 5120) as d:
        yield d


@pytest.mark.parametrize("name,host", [(c[0], c[3]) for c in CASES], ids=[c[0] for c in CASES])
def test_widget_maps_no_window(page, dog, widget_site, xvfb, name, host):
    with MapWatch(xvfb.display) as watch:
        assert page.load(widget_site.url(f"/widget/{name}")) == {"id": page.next_id, "ok": True}
        assert page.value(host) == 1
        assert watch.collect(WATCH * SLOW) == []
        assert page.load(widget_site.url(f"/hit/after-{name}")) == {"id": page.next_id, "ok": True}
        assert page.value("document.title") == f"hit after-{name}"
        assert watch.collect() == []
    assert dog.tripped is None, dog.tripped
