"""A stand-in for the encoder of a recording segment (run with /usr/bin/python3).

Reads raw frames of --size WxH from standard input and appends one JSON line
per event to --log (written as they happen, so a killed run keeps them):

    {"start": T, "pid": PID, "argv": [...], "pipe": BYTES}   BYTES: the input pipe's size
    {"frame": I, "t": T, "n": N, "ok": BOOL}   I counts from 0; N is the frame
                                               number its pixels carry (-1: none)
    {"eof": T, "rest": BYTES}                  end of input (bytes of a partial frame)
    {"sigint": T}
    {"exit": CODE, "t": T}

T is the monotonic clock (the same clock as every other process's). "ok"
checks the pixels against --expect X,Y,W,H: frame pixel (i, j) holds source
pixel (X + i, Y + j) where 0 <= X + i and i < W, 0 <= Y + j and j < H, and is
zero elsewhere; all of its source pixels carry the same frame number. With
--channels WORD (a format word such as bgr0) "ok" instead checks the pixels
that the test source writes with --colours: red x, green y, blue 0xb5 at the
bytes WORD names (the fourth byte is not checked). With --model still or
rect, "ok" checks the test source's --pattern of that name: every byte as
the source wrote it, the 8x8 square (rect) at the place its value names; "n"
is then the square's value (-1 for still).

Behaviour switches:
    --stall-after N --stall S   after N frames, stop reading for S seconds
    --slow-read S               read 64 KiB at a time, S seconds apart
    --stop-reading-after N      after N frames, never read again
    --ignore-eof                keep running after the end of input
    --sigint MODE               default (die by it), ignore, exit:N
    --linger S                  wait S seconds after the end of input
    --exit N                    exit status at the end (default 0)
    --save PATH                 write the last whole frame to PATH
"""

import argparse
import fcntl
import json
import os
import signal
import sys
import time

import numpy as np


def options():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--size", default="0x0")
    p.add_argument("--expect")
    p.add_argument("--stall-after", type=int, default=-1)
    p.add_argument("--stall", type=float, default=0)
    p.add_argument("--slow-read", type=float, default=0)
    p.add_argument("--stop-reading-after", type=int, default=-1)
    p.add_argument("--ignore-eof", action="store_true")
    p.add_argument("--sigint", default="default")
    p.add_argument("--linger", type=float, default=0)
    p.add_argument("--exit", type=int, default=0)
    p.add_argument("--save")
    p.add_argument("--channels")
    p.add_argument("--model")
    return p.parse_known_args()[0]


class Log:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def __call__(self, **entry):
        os.write(self.fd, (json.dumps(entry) + "\n").encode())


def expected(width, height, region):
    """(the frame with the frame-number byte zero, the columns and rows that
    hold source pixels), or None without --expect."""
    if region is None:
        return None
    x0, y0, w, h = region
    frame = np.zeros((height, width, 4), np.uint8)
    cols = slice(max(0, -x0), max(max(0, -x0), min(w, width)))
    rows = slice(max(0, -y0), max(max(0, -y0), min(h, height)))
    xs = np.arange(cols.start, cols.stop) + x0
    ys = np.arange(rows.start, rows.stop) + y0
    frame[rows, cols, 0] = xs[None, :] & 0xff
    frame[rows, cols, 1] = ys[:, None] & 0xff
    frame[rows, cols, 2] = (xs[None, :] >> 8 & 0xf) | (ys[:, None] >> 8 & 0xf) << 4
    return frame, cols, rows


def check(data, width, height, model):
    """(frame number its pixels carry or -1, whether it matches the model)."""
    frame = np.frombuffer(data, np.uint8).reshape(height, width, 4)
    if model is None:
        numbers = frame[:, :, 3]
        return int(numbers.flat[0]) if numbers.size else -1, bool((numbers == numbers.flat[0]).all())
    pixels, cols, rows = model
    inside = frame[rows, cols, 3]
    n = int(inside.flat[0]) if inside.size else -1
    want = pixels.copy()
    want[rows, cols, 3] = n
    return n, bool(np.array_equal(frame, want))


def check_channels(data, width, height, word):
    frame = np.frombuffer(data, np.uint8).reshape(height, width, 4)
    xs = np.arange(width, dtype=np.uint32) & 0xff
    ys = np.arange(height, dtype=np.uint32) & 0xff
    return -1, bool((frame[:, :, word.index("r")] == xs[None, :]).all()
                    and (frame[:, :, word.index("g")] == ys[:, None]).all()
                    and (frame[:, :, word.index("b")] == 0xb5).all())


def check_pattern(data, width, height, kind):
    frame = np.frombuffer(data, np.uint8).reshape(height, width, 4)
    want, _, _ = expected(width, height, (0, 0, width, height))
    n = -1
    if kind == "rect":
        marked = frame[:, :, 3] != 0
        if not marked.any():
            return -1, False
        v = int(frame[:, :, 3][marked][0])
        k = v & 0x7f
        x = k * 5 % (width - 8)
        y = k * 3 % (height - 8)
        want[y:y + 8, x:x + 8, 3] = v
        n = v
    return n, bool(np.array_equal(frame, want))


def read_exact(size, pause=0):
    """size bytes, or the shorter rest at the end of input; with a pause, 64 KiB
    at a time, `pause` seconds apart."""
    chunks = []
    got = 0
    while got < size:
        if pause and chunks:
            time.sleep(pause)
        chunk = os.read(0, min(size - got, 1 << 16 if pause else 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def main():
    o = options()
    log = Log(o.log)
    if o.sigint == "ignore":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    elif o.sigint.startswith("exit:"):
        code = int(o.sigint[5:])

        def on_sigint(number, frame):
            log(sigint=time.monotonic())
            log(exit=code, t=time.monotonic())
            os._exit(code)
        signal.signal(signal.SIGINT, on_sigint)
    else:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        pipe = fcntl.fcntl(0, 1032)  # F_GETPIPE_SZ
    except OSError:
        pipe = 0
    log(start=time.monotonic(), pid=os.getpid(), argv=sys.orig_argv, pipe=pipe)
    width, height = (int(v) for v in o.size.split("x"))
    size = width * height * 4
    model = expected(width, height, [int(v) for v in o.expect.split(",")] if o.expect else None)
    count = 0
    last = None
    while size:
        if count == o.stop_reading_after:
            while True:
                time.sleep(1)
        if count == o.stall_after:
            time.sleep(o.stall)
        data = read_exact(size, o.slow_read)
        if len(data) < size:
            log(eof=time.monotonic(), rest=len(data))
            break
        if o.model:
            n, ok = check_pattern(data, width, height, o.model)
        elif o.channels:
            n, ok = check_channels(data, width, height, o.channels)
        else:
            n, ok = check(data, width, height, model)
        log(frame=count, t=time.monotonic(), n=n, ok=ok)
        last = data
        count += 1
    else:
        rest = 0
        while chunk := os.read(0, 1 << 16):
            rest += len(chunk)
        log(eof=time.monotonic(), rest=rest)
    if o.save and last is not None:
        with open(o.save, "wb") as f:
            f.write(last)
    if o.ignore_eof:
        while True:
            time.sleep(1)
    if o.linger:
        time.sleep(o.linger)
    log(exit=o.exit, t=time.monotonic())
    sys.exit(o.exit)


if __name__ == "__main__":
    main()
