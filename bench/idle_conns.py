#!/usr/bin/env python3
"""Opens many keep-alive HTTP connections to the service and holds them idle.

Each connection sends one GET /private/whoami with the given session cookie
and reads the whole reply, so that the server holds a real keep-alive
connection that has served a request. Once all are open it prints
    READY opened=N ok=N failed=N seconds=X
and holds them until it is terminated or HOLD seconds pass, then exits.

usage: idle_conns.py HOST PORT COUNT COOKIE HOLD_SECONDS
"""

import resource
import signal
import socket
import sys
import time

BATCH = 200


def read_reply(sock):
    """Reads one HTTP reply framed by Content-Length; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        body += chunk
    return status


def main():
    host, port, count, cookie, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4], float(sys.argv[5])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    request = (f"GET /private/whoami HTTP/1.1\r\nHost: {host}:{port}\r\n"
               f"Cookie: brambleheath={cookie}\r\n\r\n").encode()
    socks = []
    ok = failed = 0
    start = time.monotonic()
    deadline = start + hold
    while len(socks) + failed < count and time.monotonic() < deadline:
        batch = []
        for _ in range(min(BATCH, count - len(socks) - failed)):
            try:
                s = socket.create_connection((host, port), timeout=10)
                s.sendall(request)
                batch.append(s)
            except OSError as e:
                failed += 1
                if failed <= 3:
                    print(f"connect/send failed: {e}", file=sys.stderr)
        for s in batch:
            try:
                if read_reply(s) == 200:
                    ok += 1
                else:
                    failed += 1
                socks.append(s)
            except (OSError, ValueError, IndexError) as e:
                failed += 1
                s.close()
                if failed <= 3:
                    print(f"reply failed: {e}", file=sys.stderr)
    print(f"READY opened={len(socks)} ok={ok} failed={failed} "
          f"seconds={time.monotonic() - start:.1f}", flush=True)
    while time.monotonic() < deadline:
        time.sleep(0.2)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
