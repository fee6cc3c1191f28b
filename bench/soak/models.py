"""Soak of a model runner: many requests to one process, its memory sampled.

models.py COUNT WARMUP EVERY REQUEST [REQUEST...] -- PROGRAM ARGS...

Starts PROGRAM, waits for "ready", then sends COUNT requests, one after the
other's reply, cycling through the REQUEST lines (a TAB may be written as
\\t). Every reply must begin with "ok". Samples the process's RssAnon,
VmRSS, open descriptors and threads after "ready", after WARMUP requests and
every EVERY requests, printing one line per sample:

    sample N rss_anon_kib=R vm_rss_kib=V fds=F threads=T seconds=S

and at the end the line

    summary start=R0 warm=RW end=RE growth_kib=RE-RW fds=F0/FW/FE threads=T0/TW/TE

after closing the input the program must end with status 0.
"""
import os
import subprocess
import sys
import time


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def main():
    sep = sys.argv.index("--")
    count, warmup, every = (int(a) for a in sys.argv[1:4])
    requests = [r.replace("\\t", "\t") for r in sys.argv[4:sep]]
    cmd = sys.argv[sep + 1:]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    first = proc.stdout.readline()
    if first != "ready\n":
        sys.exit(f"soak: {cmd[0]} did not start: {first.strip() or 'no output'}")
    t0 = time.monotonic()
    samples = {}

    def sample(n):
        s = status(proc.pid)
        samples[n] = s
        print(f"sample {n} rss_anon_kib={s['RssAnon']} vm_rss_kib={s['VmRSS']} fds={s['fds']} "
              f"threads={s['Threads']} seconds={time.monotonic() - t0:.0f}", flush=True)

    sample(0)
    for i in range(1, count + 1):
        proc.stdin.write(requests[(i - 1) % len(requests)] + "\n")
        proc.stdin.flush()
        reply = proc.stdout.readline()
        if not reply.startswith("ok"):
            sys.exit(f"soak: request {i} failed: {reply.strip() or 'no reply'}")
        if i == warmup or i % every == 0 or i == count:
            sample(i)
    proc.stdin.close()
    code = proc.wait(timeout=120)
    start, warm, end = samples[0], samples[min(warmup, count)], samples[count]
    print(f"summary start={start['RssAnon']} warm={warm['RssAnon']} end={end['RssAnon']} "
          f"growth_kib={end['RssAnon'] - warm['RssAnon']} "
          f"fds={start['fds']}/{warm['fds']}/{end['fds']} "
          f"threads={start['Threads']}/{warm['Threads']}/{end['Threads']} exit={code}")
    if code != 0:
        sys.exit(f"soak: {cmd[0]} exited with status {code}")


if __name__ == "__main__":
    main()
