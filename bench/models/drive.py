"""Times requests of a model runner the way a host sends them.

drive.py RUNS WARMUP REQUEST -- PROGRAM ARGS...

Starts PROGRAM, waits for "ready", sends REQUEST (one line) WARMUP + RUNS
times, each after the previous reply, and times each from the write of the
line to the read of the reply. Prints the reply of the last request and one
line for each timed request, "run N: T ms", and the figures line
"median_ms=... min_ms=... hwm_kb=..." (peak resident memory of the program,
read from /proc before its input is closed).
"""
import os
import statistics
import subprocess
import sys
import time


def hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    sep = sys.argv.index("--")
    runs, warmup, request = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    cmd = sys.argv[sep + 1:]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    first = proc.stdout.readline()
    if first != "ready\n":
        sys.exit(f"drive: {cmd[0]} did not start: {first.strip() or 'no output'}")
    times, reply = [], ""
    for i in range(warmup + runs):
        t0 = time.perf_counter()
        proc.stdin.write(request + "\n")
        proc.stdin.flush()
        reply = proc.stdout.readline()
        t1 = time.perf_counter()
        if not reply.startswith("ok"):
            sys.exit(f"drive: request failed: {reply.strip() or 'no reply'}")
        if i >= warmup:
            times.append((t1 - t0) * 1e3)
            print(f"run {i}: {times[-1]:.2f} ms")
    peak = hwm_kb(proc.pid)
    proc.stdin.close()
    code = proc.wait(timeout=60)
    if code != 0:
        sys.exit(f"drive: {cmd[0]} exited with status {code}")
    print(f"reply {reply.strip()}")
    print(f"median_ms={statistics.median(times):.2f} min_ms={min(times):.2f} hwm_kb={peak}")


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    main()
