"""The overlay on an Xorg dummy desktop: a running picker driven by xdotool,
and the screen it should show, computed pixel by pixel.

Coordinates handed to a Desk are logical desktop units (GDK's); the X screen
and the picture are in device pixels, `scale` times as many.
"""
import math
import os
import subprocess

import numpy as np

import child
from conftest import (BORDER, DIM, HINT_PANEL, LABEL_BOX, SLOW, over, pattern, picker_windows,
                      save_picture, screenshot, text_sizes, wait_for)

HINTS = {
    ("image", False): "Drag an area  ·  Esc: cancel",
    ("image", True): "Enter: take the screenshot  ·  Drag again to change it  ·  Esc: cancel",
    ("record", False): "Drag an area to record  ·  Enter: pick a screen or window  ·  Esc: cancel",
    ("record", True): "Enter: record this area  ·  Drag again to change it  ·  Esc: cancel",
}
WHITE_TEXT = 200  # every channel above this: the white text of a label or panel


def is_valid(sel, sel_screen):
    """A selection counts from 4 by 4 units on a screen."""
    return sel_screen >= 0 and sel is not None and sel[2] >= 4 and sel[3] >= 4


class Desk:
    """A display with its monitors, scale and a desktop picture for it."""

    def __init__(self, server, scale, folder):
        self.server = server
        self.scale = s = scale
        self.env = dict(server.env, GDK_SCALE=str(scale))
        # logical monitor rectangles, as GDK reports them
        self.monitors = [(x // s, y // s, w // s, h // s) for w, h, x, y in server.monitors]
        x0 = min(m[0] for m in self.monitors)
        y0 = min(m[1] for m in self.monitors)
        x1 = max(m[0] + m[2] for m in self.monitors)
        y1 = max(m[1] + m[3] for m in self.monitors)
        self.desktop = (x0, y0, x1 - x0, y1 - y0)
        self.pixels = pattern((x1 - x0) * s, (y1 - y0) * s)
        self.picture = save_picture(os.path.join(folder, f"desktop-{scale}.png"), self.pixels)
        self._sizes = {}

    def size_of(self, text):
        if text not in self._sizes:
            self._sizes[text] = text_sizes(self.env, [text])[0]
        return self._sizes[text]

    def measure(self, texts):
        missing = [t for t in texts if t not in self._sizes]
        if missing:
            self._sizes.update(zip(missing, text_sizes(self.env, missing)))

    def device(self, x, y):
        """Root-window pixel of a logical desktop point."""
        return x * self.scale, y * self.scale

    def box(self, sel):
        """The picture box of a selection (x, y, w, h) at an integer scale."""
        s, (dx, dy, _, _) = self.scale, self.desktop
        x, y, w, h = sel
        return (x - dx) * s, (y - dy) * s, w * s, h * s

    def cut(self, sel):
        x, y, w, h = self.box(sel)
        return self.pixels[y:y + h, x:x + w]

    # -- the expected screen -------------------------------------------------

    def expected(self, intent, sel=None, sel_screen=-1):
        """(E, known): the expected root window (RGB bytes) and where it is
        known exactly (not text, antialiased edges or outside every monitor).
        sel_screen is the drag's screen, also while its selection is too
        small (the hint follows it)."""
        s = self.scale
        sh = self.server
        E = np.zeros((sh.height, sh.width, 3), dtype=np.int64)
        known = np.zeros((sh.height, sh.width), dtype=bool)
        dx, dy = self.desktop[0] * s, self.desktop[1] * s
        base = np.zeros_like(E)  # the picture where the desktop box is
        ph, pw = self.pixels.shape[:2]
        base[dy:dy + ph, dx:dx + pw] = self.pixels
        valid = is_valid(sel, sel_screen)
        for i, (mx, my, mw, mh) in enumerate(self.monitors):
            X, Y, W, H = mx * s, my * s, mw * s, mh * s
            region = (slice(Y, Y + H), slice(X, X + W))
            E[region] = over(base[region], *DIM)
            known[region] = True
            if valid and i == sel_screen:
                self._selection(E, known, base, sel, (mx, my, mw, mh))
            if i == (sel_screen if sel_screen >= 0 else 0):
                self._panel(E, known, HINTS[(intent, valid)], (mx, my, mw, mh))
        return E, known

    def _cover(self, rect, clip):
        """Masks of the device pixels wholly inside and partly inside a logical
        rectangle (may be fractional), both within the monitor clip."""
        s, sh = self.scale, self.server
        x, y, w, h = rect
        cx, cy, cw, ch = clip
        x0, x1 = max(x, cx) * s, min(x + w, cx + cw) * s
        y0, y1 = max(y, cy) * s, min(y + h, cy + ch) * s
        full = np.zeros((sh.height, sh.width), dtype=bool)
        part = np.zeros_like(full)
        if x1 > x0 and y1 > y0:
            full[math.ceil(y0):math.floor(y1), math.ceil(x0):math.floor(x1)] = True
            part[math.floor(y0):math.ceil(y1), math.floor(x0):math.ceil(x1)] = True
        return full, part

    def _paint(self, E, known, full, part, colour):
        """colour (rgb, alpha) over the pixels of full; those only in part become unknown."""
        E[full] = over(E[full], *colour)
        known[part & ~full] = False

    def _selection(self, E, known, base, sel, mon):
        mx, my, mw, mh = mon
        x, y, w, h = sel
        full, part = self._cover(sel, mon)  # undimmed
        E[full] = base[full]
        known[full] = True
        # the border: 1.5 units wide just inside the selection, one stroke
        hole_full, hole_part = self._cover((x + 1.5, y + 1.5, w - 3, h - 3), mon)
        self._paint(E, known, full & ~hole_part, part & ~hole_full, BORDER)
        # size label in picture pixels
        _, _, bw, bh = self.box(sel)
        tw, th = self.size_of(f"{bw} × {bh}")
        ry = y - my
        ly = ry + h + 8
        if ly + th + 8 > mh:
            ly = ry - th - 14
        if ly < 4:
            ly = ry + 6
        self.label = (x, my + ly, tw + 16, th + 8)
        self._paint(E, known, *self._cover(self.label, mon), LABEL_BOX)
        known[self._cover((x + 8 - 3, my + ly + 4 - 3, tw + 6, th + 6), mon)[1]] = False

    def _panel(self, E, known, text, mon):
        mx, my, mw, mh = mon
        tw, th = self.size_of(text)
        px = mw * 0.5 - tw * 0.5 - 18
        py = mh - th - 72
        self._paint(E, known, *self._cover((mx + px, my + py, tw + 36, th + 20), mon), HINT_PANEL)
        known[self._cover((mx + px + 18 - 3, my + py + 10 - 3, tw + 6, th + 6), mon)[1]] = False
        self.panel_text = (mx + px + 18, my + py + 10, tw, th)

    def differences(self, shot, intent, sel=None, sel_screen=-1):
        """None when the screenshot shows the state; else where it differs."""
        E, known = self.expected(intent, sel, sel_screen)
        bad = np.argwhere(known & (shot != E).any(axis=-1))
        if len(bad):
            y, x = bad[0]
            return (f"{len(bad)} pixels differ, first at ({x}, {y}): screen {tuple(shot[y, x])}, "
                    f"expected {tuple(int(v) for v in E[y, x])}; "
                    f"others {[(int(b[1]), int(b[0])) for b in bad[1:6]]}")
        # the panel's text and, with a selection, the label's are drawn in white
        texts = [self.panel_text] + ([self.label_text()] if is_valid(sel, sel_screen) else [])
        for tx, ty, tw, th in texts:
            s = self.scale
            part = shot[max(0, int(ty * s)):max(0, int((ty + th) * s)),
                        max(0, int(tx * s)):max(0, int((tx + tw) * s))]
            if not (part.min(axis=-1) > WHITE_TEXT).any():
                return f"no white text at {(tx, ty, tw, th)}"
        return None

    def label_text(self):
        x, y, w, h = self.label
        return (x + 8, y + 4, w - 16, h - 8)

    def wait_screen(self, intent, sel=None, sel_screen=-1, timeout=15):
        """Waits until the X screen shows the state (or fails with the last difference)."""
        wait_for(lambda: self.differences(screenshot(self.server.env), intent, sel, sel_screen),
                 timeout, f"the {intent} overlay with selection {sel} on screen {sel_screen}")


class Pick:
    """A running `pick` on a Desk, with input in logical desktop units."""

    def __init__(self, picker, desk, *args, mode="area", output=None, wait=True):
        self.desk = desk
        argv = [picker, "pick", "--image", desk.picture, "--mode", mode, *args]
        if output:
            argv += ["--output", output]
        self.intent = "record" if mode == "record" else "image"
        self.proc = child.Child(argv, env=desk.env)
        try:
            self.windows = picker_windows(desk.env, len(desk.monitors), self.proc) if wait else []
        except BaseException:
            self.proc.__exit__(None, None, None)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.proc.__exit__(*exc)

    def xdotool(self, *args):
        """Runs xdotool; logical "@x,y" arguments become a device-pixel mousemove."""
        argv = []
        for a in args:
            if isinstance(a, tuple):
                X, Y = self.desk.device(*a)
                argv += ["mousemove", str(X), str(Y), "sleep", "0.03"]
            else:
                argv.append(str(a))
        r = subprocess.run(["xdotool", *argv], env=self.desk.env, capture_output=True, text=True,
                           timeout=30 * SLOW)
        assert r.returncode == 0, r.stderr

    def press(self, x, y):
        self.xdotool((x, y), "mousedown", 1)

    def move(self, x, y):
        self.xdotool((x, y))

    def release(self, x, y):
        self.xdotool((x, y), "mouseup", 1)

    def drag(self, x0, y0, x1, y1):
        mid = ((x0 + x1) // 2, (y0 + y1) // 2)
        self.xdotool((x0, y0), "mousedown", 1, mid, (x1, y1), "mouseup", 1)

    def key(self, *names, at=None):
        """Keys with the pointer over an overlay window (focus follows it without a WM)."""
        if at is not None:
            self.xdotool(at)
        self.xdotool("key", "--delay", "30", *names)

    def line(self, timeout=10):
        return self.proc.next_line(timeout=timeout * SLOW)

    def ends(self, line):
        """The one line, then the end of output and exit status 0."""
        assert self.line() == line
        assert self.proc.wait(timeout=10 * SLOW) == 0
        assert self.line() is child.EOF

    def quiet(self, seconds=0.5):
        self.proc.no_line_for(seconds * SLOW)
        assert self.proc.proc.poll() is None

    def screen(self, sel=None, sel_screen=-1, timeout=15):
        self.desk.wait_screen(self.intent, sel, sel_screen, timeout)

