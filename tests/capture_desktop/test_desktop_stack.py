"""The portal stack itself hands out ScreenCast streams with live frames."""
import os

import portal as client


def test_screencast_delivers_live_frames(portal):
    before = portal.background.lstrip("#").lower()
    with client.Client(portal.env) as c:
        fmt, frames = client.read_frames(c, portal, 12)
    name, size = fmt.split()[1:]
    assert name in ("BGRx", "BGRA", "RGBx", "RGBA", "xRGB", "ARGB", "xBGR", "ABGR")
    assert size == f"{portal.width}x{portal.height}"
    assert len(frames) == 12
    animated = {"ff0000", "00ff00", "0000ff"}
    # before the first change the old background shows; between changes sway's grey
    allowed = animated | {before, "3f3f3f"}
    assert set(frames) <= allowed, frames
    assert len(set(frames) & animated) >= 2, f"the frames did not follow the screen: {frames}"


def test_screencast_gives_a_reusable_restore_token(portal):
    with client.Client(portal.env) as c:
        first = c.screencast()
        os.close(first["fd"])
        c.close_session(first["session"])
        assert first["restore_token"]
        again = c.screencast(restore_token=first["restore_token"])
        os.close(again["fd"])
        c.close_session(again["session"])
    assert again["props"]["size"] == (portal.width, portal.height)
