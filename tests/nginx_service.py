#!/usr/bin/env python3
"""A real nginx as the time service, for tests: the server block shipped in
tools/nginx-time-service.conf as it stands, but listening on a free port of
127.0.0.1 only. It answers any host name, so the one the DLL asks needs no
line of its own: the tests ask the DLL's host, the block names none.

    with Nginx(host) as nginx:
        ... http_proxy=f"http://127.0.0.1:{nginx.port}" ...
        nginx.request_lines()   # ["POST http://HOST/access/gmt.php HTTP/1.1", ...]

host is the name the requests carry (nginx.host), ANY_HOST when none is
given. The benchmark's load run (bench/capacity.py) uses it too, with an access log of
its own format and more connections.

nginx runs in the foreground with every file it writes in a temporary folder
of its own; it stops when the `with` block ends, and with the process that
started it however that ends."""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from http_server import closed_port

SHIPPED_CONF = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "tools", "nginx-time-service.conf")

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


# A name that no server block lists: the shipped block answers every name.
ANY_HOST = "time.example.test"


def shipped_server_block(port, conf=SHIPPED_CONF):
    """The shipped server block as it stands, but for the address of its one
    listen line, 127.0.0.1:port; what else that line says stays."""
    with open(conf) as f:
        text = f.read()
    start = re.search(r"^server\s*\{", text, re.M)
    if not start:
        raise NginxError(f"{conf} holds no server block")
    block, listens = re.subn(r"^(\s*)listen\s+\d+\b", rf"\g<1>listen 127.0.0.1:{port}",
                             text[start.start():], flags=re.M)
    if listens != 1:
        raise NginxError(f"{conf} must hold one server block with one listen line on a port"
                         f" ({listens} found)")
    return "\n".join("    " + line for line in block.rstrip().splitlines())


def die_with_parent():
    # nginx goes when the test goes, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Nginx:
    def __init__(self, host=None, binary=None, log_format=None, connections=64):
        """log_format: the access log's format (nginx variables), instead of
        nginx's combined one; connections: worker_connections."""
        self.binary = binary or shutil.which("nginx") or "/usr/sbin/nginx"
        self.host = host or ANY_HOST
        self.log_format = log_format
        self.connections = connections
        self.dir = tempfile.mkdtemp(prefix="kestrune-nginx-")
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc = None
        self.port = None

    def __enter__(self):
        try:
            for _ in range(5):  # the free port may be taken in between
                self.port = closed_port()
                conf = os.path.join(self.dir, "nginx.conf")
                server = shipped_server_block(self.port)
                with open(conf, "w") as f:
                    f.write(WRAPPER.format(dir=self.dir, server=server, log=self._log(),
                                           connections=self.connections))
                self.proc = subprocess.Popen(
                    [self.binary, "-p", self.dir, "-c", conf, "-e",
                     os.path.join(self.dir, "error.log")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline and self.proc.poll() is None:
                    try:
                        socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                        return self
                    except OSError:
                        time.sleep(0.1)
                self._stop()
            raise NginxError("nginx did not start: " + self.error_log())
        except BaseException:
            self.__exit__()
            raise

    def _log(self):
        if not self.log_format:
            return f"    access_log {self.access_log};"
        return (f"    log_format kestrune '{self.log_format}';\n"
                f"    access_log {self.access_log} kestrune;")

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return "(no error log)"

    def request_lines(self):
        try:
            with open(self.access_log) as f:
                return [line.split('"')[1] for line in f if '"' in line]
        except OSError:
            return []
