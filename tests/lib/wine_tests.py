"""What the tests under Wine share: running a built program beside its
DLL, a folder with a stamped copy of the DLL, a threading HTTP(S) server,
an HTTPS site whose clock the test sets, and the doctor's verdict line.

    status, out = run([a.wine, "now:1"], folder, "gmt_e2e_client.exe")
    folder = stamped_folder(a, root, url)                  # set-host URL
    folder = stamped_folder(a, root, url1, url2, date=True)  # set-host --date ...
    with Server(Handler, context) as server: ... server.port
    with DateSite(leaf, skew=1200) as ahead: ... ahead.url()
    verdict_line(out)                                      # "verdict: OK: ..."

`a` is the command line of wine_https_arguments (tests/tls_service.py):
a.wine, a.client, a.probe and a.dll as absolute paths."""
import email.utils
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time

from http_server import proxy_env
from tls_ca import HOST

RUN_TIMEOUT = 300  # one program under Wine, its start included (32-bit runs under qemu)
STALL = 180  # seconds a stalled request is held, far beyond any lease


class Failed(Exception):
    pass


def run(args, folder, program, timeout=RUN_TIMEOUT, env=None):
    """args[0] (the Wine wrapper) runs `program` in `folder` with args[1:],
    in `env`, by default with no proxy: (exit status, stdout + stderr)."""
    p = subprocess.run(args[:1] + [os.path.join(folder, program)] + args[1:], cwd=folder,
                       env=env or proxy_env(), capture_output=True, text=True, errors="replace",
                       timeout=timeout)
    return p.returncode, p.stdout + p.stderr


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def stamped_folder(a, root, *urls, date=False):
    """A folder of its own under `root` holding the client, the probe and a
    copy of the DLL stamped by set-host with `urls` (`--date` with date)."""
    folder = tempfile.mkdtemp(dir=root)
    for f in (a.client, a.probe, a.dll):
        shutil.copy(f, folder)
    copy = windows_path(os.path.join(folder, os.path.basename(a.dll)))
    args = ["set-host"] + (["--date"] if date else []) + list(urls)
    status, out = run([a.wine, *args, copy], folder, os.path.basename(a.probe))
    if status != 0 or (date and "Date source" not in out):
        raise Failed(f"{' '.join(args)} failed ({status}): {out.strip()}")
    return folder


class Checks:
    """Prints each check as `ok` or `FAIL` with what it checked (and, on a
    failure, the output indented below) and keeps the failures."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what, out=""):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failures.append(what)
            if out:
                print("      " + out.strip().replace("\n", "\n      "))


def verdict_line(out):
    """The doctor's last verdict line in `out`, or "no verdict"."""
    lines = [line for line in out.splitlines() if line.startswith("verdict: ")]
    return lines[-1] if lines else "no verdict"


class Server:
    """A threading HTTP(S) server on 127.0.0.1 for the `with` block, over
    TLS with `context`; a request still held when it ends is left behind."""

    def __init__(self, handler, context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        if context:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def tls_context(leaf):
    """A server's TLS context with `leaf`'s certificate and key."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf.cert, leaf.key)
    return context


class DateSite(Server):
    """An HTTPS site whose Date runs `skew` seconds from this machine's
    clock, answering `status` to every HEAD, GET and POST; its certificate
    is `leaf`'s (for localhost). A stalling site holds its first request (a
    site that never answers, as far as a caller killed meanwhile knows) and
    answers every later one at once. Every request's path (with the DLL's
    query) is noted in `requests`."""

    def __init__(self, leaf, skew=0, stall_once=False, status=200):
        site = self
        self.requests = []
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                with site.lock:
                    site.requests.append(self.path)
                    stall = stall_once and len(site.requests) == 1
                if stall:
                    time.sleep(STALL)
                self.send_response_only(status)
                self.send_header("Date", email.utils.formatdate(time.time() + skew, usegmt=True))
                if status != 204:
                    self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_HEAD

        super().__init__(Handler, tls_context(leaf))

    def url(self):
        return f"https://{HOST}:{self.port}/"

    def heads(self):
        with self.lock:
            return len(self.requests)
