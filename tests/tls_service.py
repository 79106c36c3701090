#!/usr/bin/env python3
"""HTTPS time services for tests that run Windows programs under Wine: one
nginx serving every certificate case a client must tell apart, each on a
port of its own, on 127.0.0.1 and ::1, and the test CA trusted in a Wine
prefix.

    with TlsService() as service:              # makes its own certificates
        service.url("trusted")                 # https://localhost:PORT/access/gmt.php
        service.ports                          # {case: port}
        service.pki.ca_der                     # the test CA (tls_ca.Pki)
        with trusted_ca(wine, trust_exe, service.pki.ca_der):
            ... run the program, env=proxy_env() (no proxy) ...
        service.requests()                     # [Logged(case, method, path, status, ...)]
        post("127.0.0.1", service.ports["trusted"], context)   # ask from Python

The cases (CASES):
  http            the shipped HTTP block
  trusted         the shipped TLS block, certificate for localhost from the test CA
  trusted_rsa     the same with an RSA-2048 key
  unknown_issuer  localhost, signed by a CA that nobody trusts
  wrong_name      wrong.test, signed by the test CA
  expired         localhost, signed by the test CA, expired in 2020
  short_signature  as trusted, its ECDSA signature's r a byte shorter than
                  its s, or the other way round (Wine refuses it; Windows
                  takes it)
  short_signature_expired  as expired, its signature short the same way
  http_to_https   plain HTTP answering 301 to the same path at `trusted`
  http_to_https_308  the same with 308, as Caddy redirects
  https_to_http   HTTPS (trusted certificate) answering 301 to the same path at `http`

Every TLS case but the redirects is the shipped TLS block itself, only its
addresses and certificate paths changed. Ask for `localhost`: Wine trusts
the test CA only for certificates naming a DNS host, and checks the name.

Under Wine, WinHTTP sends every request through the proxy that http_proxy
names, for localhost too, and https requests as a CONNECT; https_proxy and
no_proxy change nothing. So run the program with no proxy at all
(http_server.proxy_env()), and it connects to these ports directly."""
import argparse
import contextlib
import http.client
import os
import socket
import subprocess
import time
from dataclasses import dataclass

from nginx_service import HAVE_IPV6, SHIPPED_TLS_CONF, Nginx, shipped_server_block
from tls_ca import HOST, run_pki, shared_pki

PATH = "/access/gmt.php"
SECURE_CASES = ("trusted", "trusted_rsa", "unknown_issuer", "wrong_name", "expired",
                "short_signature", "short_signature_expired")
CASES = ("http",) + SECURE_CASES + ("http_to_https", "http_to_https_308", "https_to_http")

# What each logged request shows: the port it came to, its connection's
# serial number, TLS protocol and resumption ("r" resumed, "." a full
# handshake), the request line, and the status.
LOG_FORMAT = ('$server_port $connection $ssl_protocol $ssl_session_reused '
              '"$request" $status')

REDIRECT = """\
    server {{
        listen 127.0.0.1:{port}{ssl};
{v6}{certificate}        return {status} {target}$request_uri;
    }}"""


class TrustError(Exception):
    pass


@dataclass
class Logged:
    case: str
    method: str
    path: str
    status: int
    protocol: str  # "TLSv1.2", "TLSv1.3", or "-" for plain HTTP
    connection: int
    reused: str  # "r" for a resumed TLS session, "." for a full handshake


def redirect_block(port, target, leaf=None, status=301):
    """A server on port that answers every request with a redirect to
    target; with leaf, over TLS with that certificate."""
    v6 = f"        listen [::1]:{port}{' ssl' if leaf else ''};\n" if HAVE_IPV6 else ""
    certificate = (f"        ssl_certificate {leaf.cert};\n"
                   f"        ssl_certificate_key {leaf.key};\n") if leaf else ""
    return REDIRECT.format(port=port, ssl=" ssl" if leaf else "", v6=v6,
                           certificate=certificate, target=target, status=status)


class TlsService(Nginx):
    def __init__(self, pki=None, binary=None, connections=64):
        """pki: certificates from tls_ca.make_pki; when None, the run's
        shared ones, or made in the service's own folder."""
        super().__init__(binary=binary, log_format=LOG_FORMAT, connections=connections,
                         servers=self._blocks)
        self.pki = pki

    def __enter__(self):
        try:
            if self.pki is None:
                self.pki = run_pki(os.path.join(self.dir, "pki"))
        except BaseException:
            self.__exit__()
            raise
        return super().__enter__()

    def _blocks(self, ports):
        leaves = self.pki.leaves
        blocks = [self.shipped_blocks(ports)]  # the plain HTTP block, on ports("http")
        blocks += [shipped_server_block(ports(case), SHIPPED_TLS_CONF, leaves[case])
                   for case in SECURE_CASES]
        for case, status in (("http_to_https", 301), ("http_to_https_308", 308)):
            blocks.append(redirect_block(ports(case), f"https://{HOST}:{ports('trusted')}",
                                         status=status))
        blocks.append(redirect_block(ports("https_to_http"),
                                     f"http://{HOST}:{ports('http')}", leaves["trusted"]))
        return "\n".join(blocks)

    def url(self, case, path=PATH, host=HOST):
        scheme = "https" if case in SECURE_CASES or case == "https_to_http" else "http"
        return f"{scheme}://{host}:{self.ports[case]}{path}"

    def requests(self):
        """Every logged request, in order, with the case its port serves."""
        cases = {str(port): case for case, port in self.ports.items()}
        out = []
        for line in self.log_lines():
            head, request, status = line.split('"')
            port, connection, protocol, reused = head.split()
            method, path = request.split()[:2]
            out.append(Logged(cases.get(port, port), method, path, int(status), protocol,
                              int(connection), reused))
        return out


def post(address, port, context=None, host=HOST, path=PATH):
    """POST path, as the DLL does, to address:port (127.0.0.1, ::1), from
    this machine; over TLS when given an ssl context, the certificate checked
    for host. (status, body, TLS version or None)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family)
    sock.settimeout(10)
    try:
        sock.connect((address, port))
        if context:
            sock = context.wrap_socket(sock, server_hostname=host)
    except BaseException:
        sock.close()
        raise
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.sock = sock
    try:
        conn.request("POST", path, body=b"", headers={"User-Agent": "Kestrune-test"})
        response = conn.getresponse()
        version = sock.version() if context else None
        return response.status, response.read(), version
    finally:
        conn.close()


def is_now(seconds, slack=60):
    """Whether seconds (digits, as text or bytes) is this machine's time,
    within slack seconds."""
    return abs(int(seconds) - time.time()) <= slack


def trust_ca(wine, program, ca_file, add=True, env=None):
    """Adds the CA certificate in ca_file (DER or PEM) to the "Root" store of
    the current user in the Wine prefix that `wine` runs in (a build's
    wine-run.sh, or any command that runs a Windows program), with
    trust_test_ca.exe; or takes it out again (add=False). Returns what the
    program printed: "added", "removed" or "absent"."""
    p = subprocess.run([wine, program, "add" if add else "remove", ca_file],
                       capture_output=True, text=True, timeout=300, env=env,
                       stdin=subprocess.DEVNULL)
    out = p.stdout.strip()
    if p.returncode != 0:
        raise TrustError(f"trust_test_ca {'add' if add else 'remove'} failed "
                         f"({p.returncode}): {out} {p.stderr.strip()[-300:]}")
    return out


@contextlib.contextmanager
def trusted_ca(wine, program, ca_file, env=None):
    """The CA trusted in the prefix for the `with` block, then taken out, so
    the prefix trusts no test CA after the test. The run's shared CA is
    trusted already, by the fixture that takes it out at the end: left
    alone here, so that tests beside each other keep it."""
    shared = shared_pki()
    if shared and os.path.samefile(shared.ca_der, ca_file):
        yield
        return
    trust_ca(wine, program, ca_file, True, env)
    try:
        yield
    finally:
        trust_ca(wine, program, ca_file, False, env)


if __name__ == "__main__":
    # Serve every case until interrupted, for trying a program by hand.
    import signal
    import sys
    with TlsService() as service:
        print(f"test CA: {service.pki.ca_pem} (DER: {service.pki.ca_der})")
        for case in CASES:
            print(f"{case}: {service.url(case)}")
        sys.stdout.flush()
        stop = {signal.SIGINT, signal.SIGTERM}
        signal.pthread_sigmask(signal.SIG_BLOCK, stop)
        signal.sigwait(stop)


def wine_https_arguments(cases=True):
    """The command line of the HTTPS tests under Wine: the built programs
    (as absolute paths), and, with `cases`, --only REGEX and --verbose."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, help="gmt_e2e_client.exe")
    ap.add_argument("--probe", required=True, help="kestrune-probe.exe")
    ap.add_argument("--dll", required=True, help="the built Kestrune.dll")
    ap.add_argument("--trust", required=True, help="trust_test_ca.exe")
    ap.add_argument("--wine", required=True, help="the build's wine-run.sh")
    if cases:
        ap.add_argument("--only", default="", help="run the cases whose names match this regex")
        ap.add_argument("-v", "--verbose", action="store_true",
                        help="show every doctor's output")
    a = ap.parse_args()
    for name in ("client", "probe", "dll", "trust", "wine"):
        setattr(a, name, os.path.abspath(getattr(a, name)))
    return a
