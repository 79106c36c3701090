"""Date sources for the tests and benchmarks under Wine: HTTPS sites on
127.0.0.1 whose clocks the test sets, each a server on a port of its own
(set-host takes one site once: one host and port).

    with DateSite(leaf, skew=1200) as ahead, DateSite(leaf) as right:
        set-host --date ahead.url() right.url()

A site's Date runs `skew` seconds from this machine's clock. A stalling
site holds its first request (a site that never answers, as far as a
caller killed meanwhile knows) and answers every later one at once. Every
HEAD is noted in `requests`, with its path (and the DLL's query)."""
import email.utils
import http.server
import ssl
import threading
import time

from tls_ca import HOST

STALL = 180  # seconds a stalled request is held, far beyond any lease


class DateSite:
    """One threading HTTPS server on 127.0.0.1 for the `with` block; its
    certificate is `leaf`'s (for localhost)."""

    def __init__(self, leaf, skew=0, stall_once=False):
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
                self.send_response_only(200)
                self.send_header("Date", email.utils.formatdate(time.time() + skew, usegmt=True))
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_HEAD

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False  # a stalled request is left behind
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf.cert, leaf.key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]

    def url(self):
        return f"https://{HOST}:{self.port}/"

    def heads(self):
        with self.lock:
            return len(self.requests)

    def __enter__(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
