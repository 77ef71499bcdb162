#!/usr/bin/env python3
"""/health measured while many clients send sign-in bodies a byte a second.

    python3 bench/slow_senders.py [build_dir] [options]

Starts the real nabix executable of build_dir (default build) in a fresh
site folder, as bench/run.sh does, pinned to the server cores. Each round
measures /health with wrk twice: once alone, once while --connections clients
(default 70) hold `POST /api/auth/login` with `Content-Length: --body`
(default 100000) and send one byte of it a second. A slow client the server
closes or answers connects again at once, as an attacker would, so the
number in flight stays the same for the whole run. Prints each run's rate,
p50, p99 and the answers the slow clients got, then whether /health kept
its p99 within --p99-ms (default 50) and its rate within --rate-share
(default 0.8) of the rate without them. Exits 1 when it did not, when wrk
saw errors, or when the slow clients never got into their bodies.
"""

import argparse
import os
import re
import secrets
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build_dir", nargs="?", default="build")
    p.add_argument("--connections", type=int, default=70, help="slow clients in flight")
    p.add_argument("--body", type=int, default=100_000, help="declared Content-Length")
    p.add_argument("--seconds", type=int, default=20, help="length of each wrk run")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--wrk-connections", type=int, default=16)
    p.add_argument("--wrk-threads", type=int, default=2)
    p.add_argument("--server-cpus", default=os.environ.get("BENCH_SERVER_CPUS", "0-3"))
    p.add_argument("--client-cpus", default=os.environ.get("BENCH_CLIENT_CPUS", "4-7"))
    p.add_argument("--p99-ms", type=float, default=50.0)
    p.add_argument("--rate-share", type=float, default=0.8)
    p.add_argument("--keep", action="store_true", help="keep the site folder and logs")
    return p.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(url, proc, log_path):
    for _ in range(400):
        if proc.poll() is not None:
            break
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.05)
    sys.stderr.write(f"slow_senders: {url} did not answer\n")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        sys.stderr.write("".join(f.readlines()[-30:]))
    sys.exit(1)


class SlowSenders:
    """Keeps `count` connections in a sign-in body, one byte a second each.

    One thread owns every socket; the counters are read by the main thread
    under `lock`.
    """

    def __init__(self, port, count, body):
        self.port = port
        self.count = count
        self.head = (
            "POST /api/auth/login HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\n"
            "Content-Type: application/json\r\n"
            f"Content-Length: {body}\r\n\r\n"
        ).encode()
        self.lock = threading.Lock()
        self.opened = 0  # guarded by lock
        self.in_body = 0  # connections whose head and a first byte went out; guarded by lock
        self.answers = {}  # status line code -> count; guarded by lock
        self.closed_silently = 0  # guarded by lock
        self.connect_failures = 0  # guarded by lock
        self.bytes_sent = 0  # guarded by lock
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def snapshot(self):
        with self.lock:
            return {
                "opened": self.opened,
                "in_body": self.in_body,
                "answers": dict(self.answers),
                "closed_silently": self.closed_silently,
                "connect_failures": self.connect_failures,
                "bytes_sent": self.bytes_sent,
            }

    def _open(self, sel):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.head + b"{")
        except OSError:
            s.close()
            with self.lock:
                self.connect_failures += 1
            return False
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, {"got": b""})
        with self.lock:
            self.opened += 1
            self.in_body += 1
            self.bytes_sent += 1
        return True

    def _close(self, sel, s, got):
        sel.unregister(s)
        s.close()
        m = re.match(rb"HTTP/1\.[01] (\d{3})", got)
        with self.lock:
            self.in_body -= 1
            if m:
                code = m.group(1).decode()
                self.answers[code] = self.answers.get(code, 0) + 1
            else:
                self.closed_silently += 1

    def _run(self):
        sel = selectors.DefaultSelector()
        next_tick = time.monotonic() + 1
        while not self._stop.is_set():
            live = len(sel.get_map())
            for _ in range(self.count - live):
                if not self._open(sel):
                    time.sleep(0.05)
                    break
            timeout = max(0.0, next_tick - time.monotonic())
            for key, _ in sel.select(timeout=min(timeout, 0.2)):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                key.data["got"] += data
                # Any answer before the body is complete ends the exchange.
                if not data or b"\r\n\r\n" in key.data["got"]:
                    self._close(sel, s, key.data["got"])
            if time.monotonic() >= next_tick:
                next_tick += 1
                for key in list(sel.get_map().values()):
                    try:
                        key.fileobj.send(b" ")
                        with self.lock:
                            self.bytes_sent += 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._close(sel, key.fileobj, key.data["got"])
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()


def to_ms(v):
    for suffix, scale in (("us", 0.001), ("ms", 1.0), ("m", 60000.0), ("s", 1000.0)):
        if v.endswith(suffix):
            return float(v[: -len(suffix)]) * scale
    return float(v)


def run_wrk(args, url):
    cmd = [
        "taskset", "-c", args.client_cpus,
        "wrk", "-t", str(args.wrk_threads), "-c", str(args.wrk_connections),
        "-d", f"{args.seconds}s", "--timeout", "5s", "--latency", url,
    ]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60).stdout
    result = {"rps": None, "p50": None, "p99": None, "max": None, "requests": 0, "bad": 0}
    for line in out.splitlines():
        f = line.split()
        if line.startswith("Requests/sec:"):
            result["rps"] = float(f[1])
        elif re.match(r"^\s+50%", line):
            result["p50"] = to_ms(f[1])
        elif re.match(r"^\s+99%", line):
            result["p99"] = to_ms(f[1])
        elif re.match(r"^\s+Latency\s+[\d.]", line):
            result["max"] = to_ms(f[3])
        elif " requests in " in line:
            result["requests"] = int(f[0])
        elif "Non-2xx or 3xx responses:" in line:
            result["bad"] += int(f[4])
        elif "Socket errors:" in line:
            result["bad"] += sum(int(x) for x in re.findall(r"\d+", line))
    if result["rps"] is None:
        sys.stderr.write(out)
    return result


def show(label, r, extra=""):
    def fmt(v, spec):
        return "-" if v is None else format(v, spec)

    print(
        f"  {label:<24} {fmt(r['rps'], '10.0f')} req/s  p50 {fmt(r['p50'], '7.2f')} ms"
        f"  p99 {fmt(r['p99'], '7.2f')} ms  max {fmt(r['max'], '8.2f')} ms"
        f"  errors {r['bad']}{extra}"
    )


def main():
    args = parse_args()
    nabix = os.path.realpath(os.path.join(args.build_dir, "nabix"))
    if not os.access(nabix, os.X_OK):
        sys.exit(f"slow_senders: {nabix} is missing (make build)")
    for tool in ("wrk", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"slow_senders: {tool} is missing (scripts/setup.sh installs wrk)")

    tmp = tempfile.mkdtemp(prefix="nabix-slow-")
    site = os.path.join(tmp, "site")
    os.makedirs(site)
    port = free_port()
    with open(os.path.join(site, "config.yaml"), "w", encoding="utf-8") as f:
        f.write(
            f"server:\n  port: {port}\n"
            f"security:\n  jwt_secret: bench-secret-{secrets.token_hex(16)}\n"
        )
    log_path = os.path.join(tmp, "nabix.log")
    env = dict(os.environ, NABIX_ADMIN_USER="bench", NABIX_ADMIN_PASSWORD="bench-password-1")
    log = open(log_path, "ab")
    proc = subprocess.Popen(
        ["taskset", "-c", args.server_cpus, nabix], cwd=site, env=env, stdout=log, stderr=log
    )
    failed = False
    try:
        url = f"http://127.0.0.1:{port}/health"
        wait_ready(url, proc, log_path)
        threads = len(os.listdir(f"/proc/{proc.pid}/task"))
        print(f"## /health beside slow sign-in bodies, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
        print(
            f"machine: {os.cpu_count()} cores, load average at start: "
            f"{' '.join(open('/proc/loadavg').read().split()[:3])}"
        )
        print(
            f"nabix ({threads} threads) on cores {args.server_cpus}; wrk -t{args.wrk_threads} "
            f"-c{args.wrk_connections} for {args.seconds}s on cores {args.client_cpus}; "
            f"{args.connections} slow clients declaring {args.body} bytes, one byte a second"
        )
        run_wrk(argparse.Namespace(**{**vars(args), "seconds": 2}), url)  # warm-up

        alone, beside = [], []
        for round_no in range(1, args.rounds + 1):
            print(f"\nround {round_no} of {args.rounds} (load average "
                  f"{' '.join(open('/proc/loadavg').read().split()[:3])})")
            r = run_wrk(args, url)
            alone.append(r)
            show("/health alone", r)

            senders = SlowSenders(port, args.connections, args.body)
            senders.start()
            # Every slow client is in its body before /health is measured.
            deadline = time.monotonic() + 30
            while senders.snapshot()["in_body"] < args.connections and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1.5)
            before = senders.snapshot()
            r = run_wrk(args, url)
            after = senders.snapshot()
            senders.stop()
            beside.append(r)
            answers = ", ".join(f"{k}: {v}" for k, v in sorted(after["answers"].items())) or "none"
            show("/health beside slow", r)
            print(
                f"  {'':<24} slow clients: {before['in_body']} in their bodies when wrk began, "
                f"{after['opened']} connections opened in all, answers {answers}, "
                f"closed without an answer {after['closed_silently']}, "
                f"failed connects {after['connect_failures']}, body bytes sent {after['bytes_sent']}"
            )
            if before["in_body"] < args.connections:
                print("  NOT MET: the slow clients did not all get into their bodies")
                failed = True

        if proc.poll() is not None:
            print("NOT MET: nabix exited during the run")
            failed = True

        def median(xs):
            xs = sorted(x for x in xs if x is not None)
            return xs[len(xs) // 2] if xs else None

        rate_alone = median(r["rps"] for r in alone)
        rate_beside = median(r["rps"] for r in beside)
        worst_p99 = max((r["p99"] for r in beside if r["p99"] is not None), default=None)
        errors = sum(r["bad"] for r in alone + beside)
        print()
        print(f"median rate alone {rate_alone} req/s, beside slow clients {rate_beside} req/s")
        p99_ok = worst_p99 is not None and worst_p99 <= args.p99_ms
        rate_ok = (
            rate_alone is not None
            and rate_beside is not None
            and rate_beside >= args.rate_share * rate_alone
        )
        print(f"goal: p99 within {args.p99_ms:g} ms beside slow clients: worst {worst_p99} ms, "
              f"{'met' if p99_ok else 'NOT MET'}")
        print(f"goal: rate at least {args.rate_share:g} of the rate alone: "
              f"{(rate_beside or 0) / (rate_alone or 1):.2f}, {'met' if rate_ok else 'NOT MET'}")
        if errors:
            print(f"NOT MET: wrk saw {errors} errors or answers other than 2xx")
        failed = failed or not p99_ok or not rate_ok or errors > 0
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        if args.keep:
            print(f"slow_senders: kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
