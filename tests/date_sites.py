"""Date sources for the tests and benchmarks under Wine: HTTPS sites on
127.0.0.1 whose clocks the test sets, and a writer of the DLL's field for
two or three of them.

    with DateSites(pki.leaves["trusted"]) as sites:
        stamp_sources(dll, [sites.url(skew=1200), sites.url(), sites.url()])

A site's URL says its clock: /skew/S answers with a Date S seconds from
this machine's, and /stall-once/NAME stalls the first request for NAME (a
site that never answers, as far as a caller killed meanwhile knows) and
answers every later one at once. Every HEAD is noted, in order, with its
path, in `sites.requests`."""
import email.utils
import http.server
import ssl
import struct
import threading
import time

from tls_ca import HOST

MARKER = b"\x7fKESTRUNE HOST\x7f\0"
HOST_ROOM, PATH_ROOM, SOURCES = 254, 256, 3
SOURCE_SIZE = HOST_ROOM + 1 + 2 + PATH_ROOM
KIND_HTTPS_DATE = 0x32
STALL = 180  # seconds a stalled request is held, far beyond any lease


class DateSites:
    """One threading HTTPS server on 127.0.0.1 for the `with` block, serving
    every site; its certificate is `leaf`'s (for localhost)."""

    def __init__(self, leaf):
        sites = self
        self.requests = []
        self.stalled = set()
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                path = self.path.split("?")[0]
                with sites.lock:
                    sites.requests.append(path)
                    stall = path.startswith("/stall-once/") and path not in sites.stalled
                    sites.stalled.add(path)
                if stall:
                    time.sleep(STALL)
                skew = int(path.split("/")[2]) if path.startswith("/skew/") else 0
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

    def url(self, skew=0):
        return f"https://{HOST}:{self.port}/skew/{skew}"

    def stalling_url(self, name="a"):
        return f"https://{HOST}:{self.port}/stall-once/{name}"

    def heads(self):
        with self.lock:
            return list(self.requests)

    def __enter__(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def source_bytes(url):
    """One Date source's bytes: host, kind, port (little-endian), path."""
    rest = url.split("://", 1)[1]
    authority, _, path = rest.partition("/")
    host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "443")
    return (host.encode().ljust(HOST_ROOM, b"\0") + bytes([KIND_HTTPS_DATE]) +
            struct.pack("<H", int(port)) + ("/" + path).encode().ljust(PATH_ROOM, b"\0"))


def stamp_sources(dll, urls):
    """Writes one to three https:// Date sources into the DLL's field, in
    order, the rest all zeros, as set-host --date does. The PE checksum is
    left as it was: Windows checks it for drivers only."""
    with open(dll, "rb") as f:
        data = bytearray(f.read())
    if data.count(MARKER) != 1:
        raise ValueError(f"{dll}: not one field")
    at = data.find(MARKER) + len(MARKER)
    field = b"".join(source_bytes(u) for u in urls).ljust(SOURCES * SOURCE_SIZE, b"\0")
    data[at:at + len(field)] = field
    with open(dll, "wb") as f:
        f.write(data)
