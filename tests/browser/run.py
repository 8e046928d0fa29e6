#!/usr/bin/env python3
"""Drives headless Chromium against the tallyport binary from pages on other
origins.

Starts the service (database from TALLYPORT_TEST_DSN) allowing one origin,
with logout and an HttpOnly, SameSite=Lax cookie,
serves page.html on that origin and other.html on a second one (both on
127.0.0.1, other ports), loads the page in a headless Chromium with a
throwaway profile, and reads the page's results from the dumped DOM. Passes
when every step of the page says "ok" and the service logged the browser's
preflight and its refusal of the other page's login.

Then two browsers of one user against a second instance with account
management (same database and page origin), each with its own profile:
browser A registers, logs in and waits at the page server's /wait-for-other
while browser B logs in and changes the password; then A's cookie is
refused and the new password logs A in again. Passes when both pages' steps
say "ok" and the instance answered B's preflight of the change with 204.

Usage: run.py path/to/tallyport
Chromium missing fails the test, unless TALLYPORT_BROWSER_OPTIONAL is set:
then it exits 77, which CTest reports as skipped.
"""

import functools
import http.server
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
# The browsers' whole run, all pages and their steps included.
BROWSER_TIMEOUT_S = 60
# Virtual time the page may use; network waits do not consume it.
VIRTUAL_TIME_MS = 20000


def say(line):
    print(f"browser: {line}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def toml_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Rendezvous:
    """Browser A's page waits at /wait-for-other until `release` is set."""

    def __init__(self):
        self.waiting = threading.Event()
        self.release = threading.Event()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, rendezvous, **kwargs):
        self.rendezvous = rendezvous
        super().__init__(*args, **kwargs)

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path != "/wait-for-other":
            return super().do_GET()
        self.rendezvous.waiting.set()
        released = self.rendezvous.release.wait(BROWSER_TIMEOUT_S)
        body = b"go\n" if released else b"not released\n"
        self.send_response(200 if released else 504)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_pages(port, rendezvous):
    handler = functools.partial(QuietHandler, directory=HERE, rendezvous=rendezvous)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wait_listening(port, proc, seconds=60):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def write_config(path, api_port, dsn, page_origin, extra=""):
    with open(path, "w") as f:
        f.write(f"bind_addr = {toml_string(f'127.0.0.1:{api_port}')}\n"
                f"database_url = {toml_string(dsn)}\n"
                f"session_key = {toml_string('browser-test-key')}\n"
                f"cors_allowed_origins = [{toml_string(page_origin)}]\n"
                "session_logout = true\n"
                "cookie_http_only = true\n"
                'cookie_same_site = "Lax"\n' + extra)


def start_service(binary, config, stderr_path):
    with open(stderr_path, "w") as err:
        return subprocess.Popen([binary, "-config_path", config], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)


def stop_service(service):
    service.terminate()
    try:
        service.wait(timeout=10)
    except subprocess.TimeoutExpired:
        service.kill()
        service.wait()


def chromium_command(chromium, profile, url):
    return [chromium, "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-dev-shm-usage", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions",
            f"--user-data-dir={profile}",
            f"--virtual-time-budget={VIRTUAL_TIME_MS}",
            "--dump-dom", url]


def page_results(dom):
    """The lines of the page's #results, and whether every step said ok."""
    m = re.search(r'<pre id="results">(.*?)</pre>', dom, re.S)
    results = m.group(1).splitlines() if m else []
    failed = [l for l in results if not l.startswith("ok ") and l != "done"]
    return results, bool(results) and results[-1] == "done" and not failed


def answered(log, method_target, status_line):
    """Whether the log has a request `method_target` that completed with
    `status_line`, matched by request id."""
    ids = re.findall(r'msg="started ' + re.escape(method_target) + r'" .*request_id=(\S+)', log)
    return any(re.search(r'msg="completed ' + re.escape(status_line) + r' in [^"]*" .*request_id=' +
                         re.escape(i) + r'$', log, re.M) for i in ids)


def change_password_in_two_browsers(chromium, tmp, deadline, page_origin, api, rendezvous):
    """Runs browsers A and B (see the top of the file); returns True when both
    pages' steps said ok."""
    query = {"api": api, "email": f"browser.two.{secrets.token_hex(6)}@example.com"}

    def url(steps):
        return f"{page_origin}/page.html?" + urllib.parse.urlencode(dict(query, steps=steps))

    a_out_path, a_err_path = os.path.join(tmp, "a.stdout"), os.path.join(tmp, "a.stderr")
    with open(a_out_path, "w") as a_out, open(a_err_path, "w") as a_err:
        a = subprocess.Popen(chromium_command(chromium, os.path.join(tmp, "profile-a"),
                                              url("password-a")),
                             stdin=subprocess.DEVNULL, stdout=a_out, stderr=a_err)
    b = None
    try:
        while not rendezvous.waiting.wait(0.1):
            if a.poll() is not None or time.monotonic() > deadline:
                break
        if rendezvous.waiting.is_set():
            try:
                b = subprocess.run(chromium_command(chromium, os.path.join(tmp, "profile-b"),
                                                    url("password-b")),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=max(0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                say(f"browser B did not finish within {BROWSER_TIMEOUT_S} s of the start")
        else:
            say("browser A did not reach the wait for browser B")
        rendezvous.release.set()
        try:
            a.wait(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            say(f"browser A did not finish within {BROWSER_TIMEOUT_S} s of the start")
    finally:
        rendezvous.release.set()
        if a.poll() is None:
            a.kill()
            a.wait()
    browsers = [("A", a.returncode, open(a_out_path).read(), open(a_err_path).read())]
    if b is not None:
        browsers.append(("B", b.returncode, b.stdout, b.stderr))
    ok = b is not None
    for name, returncode, dom, err in browsers:
        results, passed = page_results(dom)
        for line in results:
            print(f"{name}: {line}")
        if returncode != 0 or not passed:
            say(f"FAIL: browser {name}: chromium exit status {returncode}; its page's results "
                "are above; its DOM and chromium's standard error follow")
            print(dom[-4000:])
            print(err[-4000:])
            ok = False
    return ok


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    if len(sys.argv) != 2 or not os.path.exists(sys.argv[1]):
        print("usage: run.py path/to/tallyport", file=sys.stderr)
        return 2
    binary = sys.argv[1]
    chromium = find_chromium()
    if chromium is None:
        optional = os.environ.get("TALLYPORT_BROWSER_OPTIONAL", "") != ""
        say("chromium is not installed; install it with `scripts/setup test` "
            "(Debian package chromium)" +
            ("; skipped: TALLYPORT_BROWSER_OPTIONAL is set" if optional else ""))
        return SKIP if optional else 1
    dsn = os.environ.get("TALLYPORT_TEST_DSN", "")
    if not dsn:
        say("TALLYPORT_TEST_DSN is not set; run under scripts/with-test-db")
        return 2

    with tempfile.TemporaryDirectory(prefix="tallyport-browser-") as tmp:
        api_port, page_port, other_port = free_port(), free_port(), free_port()
        accounts_port = free_port()
        page_origin = f"http://127.0.0.1:{page_port}"
        config = os.path.join(tmp, "tallyport.toml")
        write_config(config, api_port, dsn, page_origin)
        accounts_config = os.path.join(tmp, "accounts.toml")
        write_config(accounts_config, accounts_port, dsn, page_origin,
                     "account_management = true\n")
        stderr_path = os.path.join(tmp, "service.stderr")
        accounts_stderr_path = os.path.join(tmp, "accounts.stderr")
        rendezvous = Rendezvous()
        servers = [serve_pages(page_port, rendezvous), serve_pages(other_port, rendezvous)]
        service = start_service(binary, config, stderr_path)
        accounts = start_service(binary, accounts_config, accounts_stderr_path)
        try:
            # Both start at once; they get a minute between them.
            until = time.monotonic() + 60
            for port, proc, path in [(api_port, service, stderr_path),
                                     (accounts_port, accounts, accounts_stderr_path)]:
                if not wait_listening(port, proc, until - time.monotonic()):
                    say("the service did not start:\n" + open(path).read())
                    return 1
            query = urllib.parse.urlencode({"api": f"http://127.0.0.1:{api_port}",
                                            "other": f"http://127.0.0.1:{other_port}"})
            command = chromium_command(chromium, os.path.join(tmp, "profile"),
                                       f"{page_origin}/page.html?{query}")
            started = time.monotonic()
            deadline = started + BROWSER_TIMEOUT_S
            try:
                run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                     text=True, timeout=BROWSER_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                say(f"chromium did not finish within {BROWSER_TIMEOUT_S} s")
                return 1
            say(f"chromium ran {time.monotonic() - started:.1f} s")
            results, passed = page_results(run.stdout)
            for line in results:
                print(line)
            if run.returncode != 0 or not passed:
                say(f"FAIL: chromium exit status {run.returncode}; the page's results are "
                    "above; its DOM and chromium's standard error follow")
                print(run.stdout[-4000:])
                print(run.stderr[-4000:])
                return 1
            two_started = time.monotonic()
            if not change_password_in_two_browsers(chromium, tmp, deadline, page_origin,
                                                   f"http://127.0.0.1:{accounts_port}",
                                                   rendezvous):
                return 1
            say(f"the two browsers ran {time.monotonic() - two_started:.1f} s")
        finally:
            stop_service(service)
            stop_service(accounts)
            for s in servers:
                s.shutdown()
        log = open(stderr_path).read()
        # One preflight from the listed page, answered and logged; the other
        # page's preflight got the router's 405, which is not logged.
        preflights = log.count('msg="started OPTIONS /users"')
        if preflights != 1 or 'msg="completed 204 No Content in ' not in log:
            say(f"FAIL: the service logged {preflights} preflights to /users, want 1 "
                "answered 204:\n" + log)
            return 1
        # The other page's form-like login reached the service and was refused.
        if 'msg="completed 403 Forbidden in ' not in log:
            say("FAIL: the service logged no 403 for the other page's login:\n" + log)
            return 1
        # Browser B asked before its PUT, and was answered.
        accounts_log = open(accounts_stderr_path).read()
        if not answered(accounts_log, "OPTIONS /private/password", "204 No Content"):
            say("FAIL: the instance with account management answered no preflight of "
                "PUT /private/password with 204:\n" + accounts_log)
            return 1
    say(f"ok: {len(results) - 1} steps, then the password change in two browsers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
