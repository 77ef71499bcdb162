#!/usr/bin/env python3
"""Start-up time of the server to its first answer.

    startup.py <nabix> <site folder> <port> <runs> <cpus> <log file>

Each run starts the executable in the site folder (pinned to <cpus>, a
taskset-style list such as "0-3"), asks GET /health every millisecond until
an answer with status 200 arrives, then stops it with SIGTERM and waits for
it to exit. Prints one "STARTUP run=<i> ms=<x>" line per run, then
"STARTUP median_ms=<m> max_ms=<x> runs=<n>". Exits 1 when a run gets no
answer within 20 seconds.
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import time


def cpu_set(spec):
    out = set()
    for part in spec.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.update(range(int(a), int(b) + 1))
        elif part:
            out.add(int(part))
    return out


def answered(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            head = s.recv(64)
            return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def main():
    nabix, site, port, runs, cpus, log = sys.argv[1:7]
    port, runs, cpus = int(port), int(runs), cpu_set(cpus)
    times = []
    with open(log, "ab") as out:
        for i in range(runs):
            start = time.monotonic()
            proc = subprocess.Popen([nabix], cwd=site, stdout=out, stderr=out,
                                    preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            ok = False
            while time.monotonic() - start < 20:
                if answered(port):
                    ok = True
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.001)
            elapsed = (time.monotonic() - start) * 1000
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if not ok:
                print(f"STARTUP run={i + 1} failed", flush=True)
                return 1
            times.append(elapsed)
            print(f"STARTUP run={i + 1} ms={elapsed:.1f}", flush=True)
    print(f"STARTUP median_ms={statistics.median(times):.1f} max_ms={max(times):.1f} runs={runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
