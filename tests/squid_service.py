#!/usr/bin/env python3
"""A real squid on 127.0.0.1 as the proxy between a Windows program under
Wine and the test's servers, for tests:

    with Squid(tunnel_ports=[443, 8443], hosts={"localhost": "127.4.3.2"}) as squid:
        ... http_proxy=f"http://127.0.0.1:{squid.port}" ...
        squid.log()        # [("CONNECT", "localhost:443", "TCP_TUNNEL/200"), ...]

    with CachingSquid(origin_port) as squid:   # a caching reverse proxy
        ... http://127.0.0.1:{squid.port}/ ...

It opens a tunnel (CONNECT) only to the ports in tunnel_ports and answers
403 for any other; it caches nothing. `hosts` is squid's own hosts file:
the names it resolves, and to what, so a test can send a name to a
loopback address of its choosing (a server listening on 443 there, say)
without touching the machine's /etc/hosts.

Every file it writes goes to a temporary folder of its own. It runs in the
foreground, and stops when the `with` block ends, and with the process that
started it however that ends."""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from nginx_service import die_with_parent, free_port, stop_process

CONF = """\
http_port 127.0.0.1:{port}
visible_hostname kestrune-test-proxy
pid_filename none
cache_log {dir}/cache.log
access_log stdio:{dir}/access.log squid
logfile_rotate 0
coredump_dir {dir}
cache deny all
hosts_file {dir}/hosts
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl CONNECT method CONNECT
acl tunnel_ports port {ports}
http_access deny CONNECT !tunnel_ports
http_access allow all
"""

# A caching reverse proxy in front of one origin server (CachingSquid).
CACHING_CONF = """\
http_port 127.0.0.1:{port} accel defaultsite={host} no-vhost
cache_peer 127.0.0.1 parent {origin} 0 no-query originserver name=origin
cache_peer_access origin allow all
http_access allow all
cache_mem 8 MB
cache allow all
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
pid_filename none
coredump_dir {dir}
shutdown_lifetime 1 seconds
"""

# The user squid drops to when started as root; it must write the folder.
SQUID_USER = "proxy"


class SquidError(Exception):
    pass


class Squid:
    def __init__(self, tunnel_ports, hosts=None, binary=None):
        self.binary = binary or shutil.which("squid") or "/usr/sbin/squid"
        self.tunnel_ports = list(tunnel_ports)
        self.hosts = dict(hosts or {})
        self.dir = tempfile.mkdtemp(prefix="kestrune-squid-")
        self.proc = None
        self.port = None

    def __enter__(self):
        try:
            with open(os.path.join(self.dir, "hosts"), "w") as f:
                f.writelines(f"{address} {name}\n" for name, address in self.hosts.items())
            extra = []
            if os.geteuid() == 0:
                try:
                    user = pwd.getpwnam(SQUID_USER)
                    os.chown(self.dir, user.pw_uid, user.pw_gid)
                    extra = [f"cache_effective_user {SQUID_USER}\n"]
                except KeyError:
                    raise SquidError(f"squid runs as root only as a user of its own: no"
                                     f" {SQUID_USER} user here")
            for _ in range(5):  # a free port may be taken in between
                self.port = free_port()
                conf = os.path.join(self.dir, "squid.conf")
                with open(conf, "w") as f:
                    f.write(self._conf())
                    f.writelines(extra)
                self.proc = subprocess.Popen(
                    [self.binary, "-N", "-f", conf], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    preexec_fn=die_with_parent)
                if self._wait_listening():
                    return self
                self._stop()
            raise SquidError("squid did not start: " + self.cache_log()[-2000:])
        except BaseException:
            self.__exit__()
            raise

    def _conf(self):
        return CONF.format(port=self.port, dir=self.dir,
                           ports=" ".join(map(str, self.tunnel_ports)))

    def _wait_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _stop(self):
        stop_process(self.proc)
        self.proc = None

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def cache_log(self):
        try:
            with open(os.path.join(self.dir, "cache.log")) as f:
                return f.read()
        except OSError:
            return "(no cache log)"

    def log(self):
        """(method, URL, result/status) of each request squid logged, in order.
        squid writes a line once the request is over: a tunnel's when it
        closed."""
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            fields = line.split()
            if len(fields) >= 7:
                out.append((fields[5], fields[6], fields[3]))
        return out


class CachingSquid(Squid):
    """squid as a caching reverse proxy for `host` in front of the origin
    on 127.0.0.1:origin_port: it keeps what the origin lets it, and serves
    it again with its Age."""

    def __init__(self, origin_port, host="localhost", binary=None):
        super().__init__([], binary=binary)
        self.origin_port = origin_port
        self.host = host

    def _conf(self):
        return CACHING_CONF.format(port=self.port, dir=self.dir, host=self.host,
                                   origin=self.origin_port)
