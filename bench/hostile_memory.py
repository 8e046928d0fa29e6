#!/usr/bin/env python3
"""Memory of the service under hostile connections, loopback only.

    bench/hostile_memory.py [BINARY] [CONNS]

Starts BINARY (default build-release/tallyport) against a throwaway
PostgreSQL (it runs itself under scripts/with-test-db when
TALLYPORT_TEST_DSN is not set), with an admin listener. Then, for each kind
of hostile request in turn, opens CONNS connections (default 100) at once,
each sending that request's bytes until the server ends the connection or
the kind's byte budget is spent, holds them, and prints the service's RSS
before, while held, at its peak and after they are closed, with the replies
seen:

  chunk-ext    chunked body, a chunk-size line "1;a=" followed by extension
               bytes without a line end
  trailers     chunked body "0\\r\\n" followed by trailer lines without end
  tiny-fields  a whole head of 260,000 empty fields "a:\\r\\n" announcing a
               body of one byte that never comes
  head-stall   a head just under the 1 MiB + 4 KiB limit, never finished
  body-stall   a whole head announcing a 1 MiB body, then 1 KiB of it
  full-stall   a head just under the limit announcing a 1 MiB body, then all
               of the body but its last byte: the most one request holds

Each kind runs against a fresh process, so that memory freed by one kind and
kept by the allocator does not hide the next one's. After each kind it
reads /metrics from the admin listener and prints the rejection counters;
when promtool is installed, it runs `promtool check metrics` on each. Every step is bounded in time; everything started is stopped on exit.
  HOSTILE_BYTES  bytes each connection sends at most for the unbounded kinds
                 (default 4 MiB)
  HOSTILE_CONFIG lines added to the service's configuration, e.g.
                 'http_max_request_memory_mib = 16' (default none)
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
PIECE = 64 * 1024
STEP_SECONDS = 20  # most one kind may take to send
HOLD_SECONDS = 10.0  # most a kind is held once sent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def wait_listening(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def http_get(port, target):
    """The head and body of GET `target`; HTTP/1.0, so the body is not chunked."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), body.decode(errors="replace")


class Hostile:
    """One connection sending `head`, then `filler` pieces up to `budget` bytes."""

    def __init__(self, port, head, filler, budget):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS)
        self.head, self.filler, self.budget = head, filler, budget
        self.sent = 0
        self.reply = b""
        self.ended = False  # the server ended the connection

    def run(self, deadline):
        try:
            self.sock.sendall(self.head)
            self.sent = len(self.head)
            while self.sent < self.budget and time.monotonic() < deadline:
                piece = self.filler[: self.budget - self.sent]
                self.sock.sendall(piece)
                self.sent += len(piece)
        except OSError:
            self.ended = True
        self.sock.settimeout(0.3)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.ended = True
                    break
                self.reply += chunk
        except socket.timeout:
            pass
        except OSError:  # reset: the server closed with bytes of ours unread
            self.ended = True

    def status(self):
        m = re.match(rb"HTTP/1\.[01] (\d{3})", self.reply)
        return m.group(1).decode() if m else "none"


def kinds(limit_bytes):
    fields = b"a:\r\n" * 260000
    head_stall = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * ((1 << 20) + 4096 - 64)
    return [
        ("chunk-ext",
         b"POST /users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=",
         b"b" * PIECE, limit_bytes),
        ("trailers",
         b"POST /users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         b"x: y\r\n" * (PIECE // 6), limit_bytes),
        ("tiny-fields",
         b"POST /users HTTP/1.1\r\nHost: x\r\n" + fields + b"Content-Length: 1\r\n\r\n",
         b"", 0),
        ("head-stall", head_stall, b"", 0),
        ("body-stall",
         b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b"{" * 1024,
         b"", 0),
        ("full-stall",
         b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nX-Pad: " +
         b"a" * ((1 << 20) + 4096 - 128) + b"\r\n\r\n" + b"{" * ((1 << 20) - 1),
         b"", 0),
    ]


def reset_peak(pid):
    """Resets the process's VmHWM to its current RSS (Linux 4.0 and later)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_kind(port, pid, conns, name, head, filler, budget):
    peak_known = reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    deadline = time.monotonic() + STEP_SECONDS
    clients = [Hostile(port, head, filler, max(budget, len(head))) for _ in range(conns)]
    threads = [threading.Thread(target=c.run, args=(deadline,)) for c in clients]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(STEP_SECONDS + 5)
    # The server may still be reading what the kernel holds: wait until its
    # RSS has not grown for a second, up to HOLD_SECONDS.
    held, steady_since, hold_end = status_kib(pid, "VmRSS"), time.monotonic(), time.monotonic() + HOLD_SECONDS
    while time.monotonic() < hold_end and time.monotonic() - steady_since < 1.0:
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if now > held:
            held, steady_since = now, time.monotonic()
    peak = status_kib(pid, "VmHWM") if peak_known else -1
    seconds = time.monotonic() - start
    for c in clients:
        c.sock.close()
    time.sleep(1.0)
    after = status_kib(pid, "VmRSS")
    statuses = {}
    for c in clients:
        statuses[c.status()] = statuses.get(c.status(), 0) + 1
    ended = sum(1 for c in clients if c.ended)
    sent = sum(c.sent for c in clients) / conns / MIB
    grown = max(held, peak) - before
    print("%-12s %5d %9.2f %9.1f %9.1f %9s %9.1f %12.1f  %-14s %d" % (
        name, conns, sent, before / 1024, held / 1024,
        "%.1f" % (peak / 1024) if peak >= 0 else "n/a", after / 1024,
        grown / conns, " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())), ended),
        flush=True)
    return seconds


def start_service(binary, dsn, work):
    """Starts the service on free ports; returns (process, port, admin port)."""
    port, admin = free_port(), free_port()
    config = os.path.join(work, "config.toml")
    with open(config, "w") as f:
        f.write(f'bind_addr = "127.0.0.1:{port}"\nadmin_addr = "127.0.0.1:{admin}"\n'
                f'database_url = "{dsn}"\nsession_key = "hostile-memory"\n'
                f'{os.environ.get("HOSTILE_CONFIG", "")}\n')
    log = open(os.path.join(work, "stderr"), "ab")
    proc = subprocess.Popen([binary, "-config_path", config], stderr=log)
    log.close()
    if not wait_listening(port, proc) or not wait_listening(admin, proc):
        stop_service(proc)
        sys.exit("the service did not start:\n" + open(os.path.join(work, "stderr")).read())
    return proc, port, admin


def stop_service(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release/tallyport")
    conns = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    limit_bytes = int(os.environ.get("HOSTILE_BYTES", 4 * MIB))
    dsn = os.environ.get("TALLYPORT_TEST_DSN", "")
    if not dsn:
        os.execv(os.path.join(ROOT, "scripts/with-test-db"),
                 ["with-test-db", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    if not os.access(binary, os.X_OK):
        sys.exit(f"no binary at {binary}: build it with cmake --build build-release")

    work = tempfile.mkdtemp(prefix="tallyport-hostile.")
    proc = None
    try:
        print(f"binary {binary}; {conns} connections per kind, each kind against a fresh "
              f"process; at most {limit_bytes / MIB:.0f} MiB sent per connection")
        print("%-12s %5s %9s %9s %9s %9s %9s %12s  %-14s %s" % (
            "kind", "conns", "MiB sent", "RSS MiB", "held", "peak", "after",
            "KiB/conn", "replies", "ended"))
        exposition = []
        rejections = {}
        for name, head, filler, budget in kinds(limit_bytes):
            proc, port, admin = start_service(binary, dsn, work)
            run_kind(port, proc.pid, conns, name, head, filler, budget)
            if proc.poll() is not None:
                sys.exit(f"the service ended with status {proc.returncode}")
            _, metrics = http_get(admin, "/metrics")
            exposition.append(metrics)
            rejections[name] = [l.split("{", 1)[1] for l in metrics.splitlines()
                                if l.startswith("tallyport_http_rejections_total") and
                                not l.endswith(" 0")]
            stop_service(proc)
            proc = None
        print("RSS MiB: before the kind's connections; held: while they were open; peak: the\n"
              "highest during the kind (VmHWM, reset before it); after: 1 s after they closed.\n"
              "KiB/conn: (the higher of held and peak, less before) per connection;\n"
              "ended: connections the server ended itself (a reset may destroy its reply\n"
              "to a client still sending).")
        print("rejections counted on /metrics, by kind:")
        for name, counted in rejections.items():
            print(f"  {name:12s} {' '.join(counted) or 'none'}")
        promtool = shutil.which("promtool")
        if promtool:
            for name, metrics in zip(rejections, exposition):
                check = subprocess.run([promtool, "check", "metrics"], input=metrics.encode(),
                                       capture_output=True, timeout=30)
                out = (check.stdout + check.stderr).decode().strip()
                print(f"promtool check metrics on /metrics after {name}: exit {check.returncode}" +
                      (f"\n{out}" if out else ""))
        else:
            print("promtool check metrics: promtool not installed (Debian package prometheus)")
    finally:
        if proc is not None:
            stop_service(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
