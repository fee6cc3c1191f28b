#!/usr/bin/python3
"""Runs a command inside a real test desktop and stops the desktop afterwards.

  run.py portal [--size WxH] [--background #rrggbb] -- CMD [ARGS...]
  run.py xvfb [--size WxH] -- CMD [ARGS...]
  run.py gnome [--size WxH] -- CMD [ARGS...]

CMD gets the desktop's environment (portal: DBUS_SESSION_BUS_ADDRESS,
WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR; xvfb: DISPLAY; gnome: both buses,
WAYLAND_DISPLAY, XDG_RUNTIME_DIR), with GLIMSEL_HARNESS naming this folder. The exit status
is CMD's, or 99 when the desktop did not come up.
"""
import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import gnome  # noqa: E402


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("portal", "xvfb", "gnome"))
    ap.add_argument("--size", default=None)
    ap.add_argument("--background", default="#3366cc")
    argv = sys.argv[1:]
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        ap.error("no command after --")
    cut = argv.index("--")
    a = ap.parse_args(argv[:cut])
    cmd = argv[cut + 1:]
    signal.signal(signal.SIGTERM, on_signal)
    size = tuple(int(v) for v in a.size.split("x")) if a.size else None
    try:
        if a.kind == "portal":
            env_desktop = desktop.PortalStack(size=size or (640, 480), background=a.background)
        elif a.kind == "gnome":
            env_desktop = gnome.GnomeStack(monitors=[size or (640, 360)])
        else:
            env_desktop = desktop.Xvfb(size=size or (1024, 768))
        with env_desktop as d:
            env = dict(d.env, GLIMSEL_DESKTOP_SIZE=f"{d.width}x{d.height}",
                       GLIMSEL_HARNESS=os.path.dirname(os.path.abspath(__file__)))
            return subprocess.call(cmd, env=env)
    except desktop.StackError as e:
        print(f"run.py: the {a.kind} desktop did not come up: {e}", file=sys.stderr)
        return 99


if __name__ == "__main__":
    sys.exit(main())
