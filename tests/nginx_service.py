#!/usr/bin/env python3
"""A real nginx as the time service, for tests: the server blocks shipped in
tools/ as they stand, but for their addresses: each `listen PORT` line moves
to 127.0.0.1 and each `listen [::]:PORT` line to [::1], on a free port (the
same number on both), and the TLS block's certificate paths become the
test's. They answer any host name, so the one the DLL asks needs no line of
its own: the tests ask the DLL's host, the blocks name none.

    with Nginx(host) as nginx:
        ... http_proxy=f"http://127.0.0.1:{nginx.port}" ...
        nginx.request_lines()   # ["POST http://HOST/access/gmt.php HTTP/1.1", ...]

host is the name the requests carry (nginx.host), ANY_HOST when none is
given. For HTTPS beside it, give the certificate to serve (a tls_ca.Leaf, or
any object with .cert and .key paths):

    with Nginx(tls=leaf) as nginx:
        nginx.port, nginx.ports["https"]

Other server blocks: servers(ports) returns the text of every block, with
ports(NAME) handing out one free port per name (nginx.ports afterwards);
tests/tls_service.py serves every certificate case that way. The
benchmark's load run (bench/capacity.py) uses it too, with an access log of
its own format and more connections.

Where this machine has no ::1 the IPv6 lines are dropped (HAVE_IPV6 says
which). nginx runs in the foreground with every file it writes in a
temporary folder of its own; it stops when the `with` block ends, and with
the process that started it however that ends."""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from http_server import closed_port, same_resource

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
SHIPPED_CONF = os.path.join(TOOLS, "nginx-time-service.conf")
SHIPPED_TLS_CONF = os.path.join(TOOLS, "nginx-time-service-tls.conf")

WRAPPER = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
{log}
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
{server}
}}
"""


class NginxError(Exception):
    pass


# A name that no server block lists: the shipped blocks answer every name.
ANY_HOST = "time.example.test"


def _has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HAVE_IPV6 = _has_ipv6()


def free_port():
    """A port where nothing listens on 127.0.0.1, nor on ::1 (once this
    returns)."""
    for _ in range(20):
        port = closed_port()
        if not HAVE_IPV6:
            return port
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", port))
            return port
        except OSError:
            continue
    raise NginxError("no port free on both 127.0.0.1 and ::1")


LISTEN = re.compile(r"^(\s*)listen\s+(\[::\]:)?(\d+)\b(.*)$", re.M)


def shipped_server_block(port, conf=SHIPPED_CONF, certificate=None):
    """The server block of `conf` as it stands, but for its addresses: the
    listen line on a port moves to 127.0.0.1:port, the one on [::]:PORT to
    [::1]:port (or goes, without ::1 here); what else a line says (`ssl`)
    stays. With certificate (.cert and .key paths), the block's
    ssl_certificate and ssl_certificate_key name those files instead."""
    with open(conf) as f:
        text = f.read()
    start = re.search(r"^server\s*\{", text, re.M)
    if not start:
        raise NginxError(f"{conf} holds no server block")
    block = text[start.start():]
    found = {"v4": 0, "v6": 0}

    def move(m):
        found["v6" if m.group(2) else "v4"] += 1
        if m.group(2):
            return f"{m.group(1)}listen [::1]:{port}{m.group(4)}" if HAVE_IPV6 else ""
        return f"{m.group(1)}listen 127.0.0.1:{port}{m.group(4)}"

    block = LISTEN.sub(move, block)
    if found["v4"] != 1 or found["v6"] > 1:
        raise NginxError(f"{conf} must hold one server block with one listen line on a port"
                         f" and at most one on [::] ({found['v4']} and {found['v6']} found)")
    if certificate is not None:
        for directive, path in (("ssl_certificate", certificate.cert),
                                ("ssl_certificate_key", certificate.key)):
            block, n = re.subn(rf"^(\s*){directive}\s+[^;]+;", rf"\g<1>{directive} {path};",
                               block, flags=re.M)
            if n != 1:
                raise NginxError(f"{conf} must name one {directive} ({n} found)")
    return "\n".join("    " + line for line in block.rstrip().splitlines())


def stop_process(proc):
    """Ends a server this test started: asked first, then killed."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_listening(proc, ports, seconds):
    """Whether something listens on each of ports on 127.0.0.1 within
    seconds, while proc runs."""
    deadline = time.monotonic() + seconds
    while ports and time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", ports[0]), timeout=1).close()
            ports = ports[1:]
        except OSError:
            time.sleep(0.1)
    return not ports


def die_with_parent():
    # nginx goes when the test goes, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class _Ports:
    """Hands out one free port per name, the same each time it is asked."""

    def __init__(self):
        self.taken = {}

    def __call__(self, name):
        if name not in self.taken:
            port = free_port()
            while port in self.taken.values():
                port = free_port()
            self.taken[name] = port
        return self.taken[name]


class Nginx:
    def __init__(self, host=None, binary=None, log_format=None, connections=64, tls=None,
                 servers=None):
        """log_format: the access log's format (nginx variables), instead of
        nginx's combined one; connections: worker_connections; tls: the
        certificate for the shipped TLS block, served on ports["https"];
        servers: every block instead, as described above."""
        self.binary = binary or shutil.which("nginx") or "/usr/sbin/nginx"
        self.host = host or ANY_HOST
        self.log_format = log_format
        self.connections = connections
        self.servers = servers or (lambda ports: self.shipped_blocks(ports, tls))
        self.dir = tempfile.mkdtemp(prefix="kestrune-nginx-")
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        self.port = None
        self.ports = {}

    @staticmethod
    def shipped_blocks(ports, tls=None):
        """The shipped HTTP block on ports("http"), and with a certificate
        the shipped TLS block on ports("https")."""
        blocks = [shipped_server_block(ports("http"))]
        if tls is not None:
            blocks.append(shipped_server_block(ports("https"), SHIPPED_TLS_CONF, tls))
        return "\n".join(blocks)

    def __enter__(self):
        try:
            for _ in range(5):  # a free port may be taken in between
                ports = _Ports()
                server = self.servers(ports)
                self.ports = dict(ports.taken)
                self.port = self.ports.get("http")
                conf = os.path.join(self.dir, "nginx.conf")
                with open(conf, "w") as f:
                    f.write(WRAPPER.format(dir=self.dir, server=server, log=self._log(),
                                           connections=self.connections))
                self.proc = subprocess.Popen(
                    [self.binary, "-p", self.dir, "-c", conf, "-e",
                     os.path.join(self.dir, "error.log")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
                if self._wait_listening(sorted(self.ports.values())):
                    return self
                self._stop()
            raise NginxError("nginx did not start: " + self.error_log())
        except BaseException:
            self.__exit__()
            raise

    def _wait_listening(self, ports):
        return wait_listening(self.proc, ports, 15)

    def _log(self):
        if not self.log_format:
            return f"    access_log {self.access_log};"
        return (f"    log_format kestrune '{self.log_format}';\n"
                f"    access_log {self.access_log} kestrune;")

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _stop(self):
        stop_process(self.proc)
        self.proc = None

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return "(no error log)"

    def log_lines(self):
        """The access log's lines, as written."""
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def request_lines(self):
        """The request line of each logged request: the first quoted field,
        with an absolute URL's ":80" dropped (http_server.same_resource)."""
        return [same_resource(line.split('"')[1]) for line in self.log_lines() if '"' in line]
