#!/usr/bin/env python3
"""GetGmtOffset over HTTPS as real hosting serves it, end to end under Wine:
stamped copies of the built Kestrune.dll (as in https_e2e_test.py) called by
gmt_e2e_client.exe, against a real nginx and, for the proxy cases, a real
squid that WinHTTP reaches through http_proxy, with the test CA trusted in
the prefix for the run.

  through squid     https://localhost on the default port, and on 8443: squid
                    opens the tunnel (CONNECT localhost:443, not :0) and the
                    DLL answers 1; nginx sees the Host the DLL sends. A port
                    squid refuses to tunnel to: 4, and the doctor names the
                    proxy's refusal of the CONNECT, not TLS.
  client certificate  nginx asking for one (ssl_verify_client optional): 1;
                    demanding one (on): 4, and the doctor names the demand.
  TLS 1.3 only      4 under Wine 8, whose TLS stops at 1.2: the doctor says so.
  chains            a leaf signed by an intermediate under the test CA, sent
                    with the intermediate: 1; sent alone: 4, and the doctor
                    says the server sends only its own certificate. Under a
                    CA nobody trusts: the doctor names its root, not the
                    intermediate.

The default port is 443, privileged; this test runs as root in CI here. So
that it never meets another program's 443 on 127.0.0.1, nginx listens for it
on an address of its own in 127/8, and squid's own hosts file (hosts_file)
sends `localhost` there: the DLL asks the very URL https://localhost, and
nothing of the machine's name service changes. A run that is not root skips
the default-port case and says so."""
import os
import random
import re
import sys
import tempfile
import time
from dataclasses import dataclass
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import proxy_env  # noqa: E402
from https_e2e_test import run_cases  # noqa: E402
from lib.wine_tests import run, stamped_folder, verdict_line  # noqa: E402
from nginx_service import NginxError, SHIPPED_TLS_CONF, shipped_server_block  # noqa: E402
from squid_service import Squid, SquidError  # noqa: E402
from tls_service import TlsService, TrustError, trusted_ca, wine_https_arguments  # noqa: E402

FROM_SERVER, FROM_CLOCK = 1, 4
OK, DOCTOR_FROM_CLOCK = 0, 5
PATH = "/access/gmt.php"
TUNNEL_PORT = 8443   # a port of the service's own, which squid tunnels to
REFUSED_PORT = 9443  # one squid refuses to tunnel to
# An address of 127/8 of this test's own: its 443 is free whatever else runs.
ADDRESS = f"127.{random.randint(16, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"
LOG_FORMAT = '$server_port "$request" $status "$http_host"'


def moved(block, address, port):
    """A block from shipped_server_block moved to address:port, IPv4 only."""
    block = re.sub(r"listen 127\.0\.0\.1:\d+", f"listen {address}:{port}", block)
    return re.sub(r"^\s*listen \[::1\]:\d+.*\n", "", block, flags=re.M)


def with_directives(block, text):
    """The block with `text` (nginx directives) before its first location."""
    return block.replace("location", text + "\n        location", 1)


class WildService(TlsService):
    def __init__(self, default_port):
        super().__init__()
        self.default_port = default_port
        self.log_format = LOG_FORMAT

    def _blocks(self, ports):
        leaves = self.pki.leaves

        def tls(name, leaf, chain=False, extra=""):
            cert = SimpleNamespace(cert=leaf.chain if chain else leaf.cert, key=leaf.key)
            block = shipped_server_block(ports(name), SHIPPED_TLS_CONF, cert)
            return with_directives(block, extra) if extra else block

        ca = self.pki.ca_pem
        blocks = [
            tls("client_optional", leaves["trusted"],
                extra=f"        ssl_verify_client optional;\n        ssl_client_certificate {ca};"),
            tls("client_required", leaves["trusted"],
                extra=f"        ssl_verify_client on;\n        ssl_client_certificate {ca};"),
            re.sub(r"ssl_protocols [^;]+;", "ssl_protocols TLSv1.3;",
                   tls("tls13_only", leaves["trusted"])),
            tls("chain_full", leaves["chained"], chain=True),
            tls("chain_leaf_only", leaves["chained"]),
            tls("private_chain", leaves["private_chained"], chain=True),
        ]
        # On this test's own address: the ports squid tunnels to, and the
        # one it refuses (served, so that only squid's refusal stops it).
        # nginx is waited for on 127.0.0.1 only; these come up with the rest.
        for port in [TUNNEL_PORT, REFUSED_PORT] + ([443] if self.default_port else []):
            block = shipped_server_block(0, SHIPPED_TLS_CONF, leaves["trusted"])
            blocks.append(moved(block, ADDRESS, port))
        if self.default_port:  # plain HTTP on its own port, 80
            blocks.append(moved(shipped_server_block(0), ADDRESS, 80))
        return "\n".join(blocks)

    def logged(self):
        """(port, method, status, Host) of each logged request."""
        out = []
        for line in self.log_lines():
            m = re.match(r'(\d+) "(\S+) \S+ [^"]*" (\d+) "([^"]*)"', line)
            if m:
                out.append((int(m[1]), m[2], int(m[3]), m[4]))
        return out


@dataclass
class Case:
    name: str
    url: object          # (service) -> the URL stamped
    answer: int
    proxy: bool = False  # through squid
    logged: list = None  # (port, method, status, Host) nginx logs of the two calls
    tunnels: list = None  # (method, URL, result) squid logs of the two calls
    doctor: int = None
    verdict: str = ""
    not_in_verdict: str = ""


def https(port, host="localhost"):
    return f"https://{host}{'' if port == 443 else f':{port}'}{PATH}"


def cases(default_port):
    out = []
    if default_port:
        out.append(Case("through squid on the default port", lambda s: https(443), FROM_SERVER,
                        proxy=True, logged=[(443, "POST", 200, "localhost")],
                        tunnels=[("CONNECT", "localhost:443", "TCP_TUNNEL/200")]))
        # Port 80 as a number: Wine writes "http://localhost:80/..." into the
        # request line a proxy gets, the same resource: squid takes it as
        # http://localhost/... and asks the server with Host: localhost.
        out.append(Case("plain HTTP through squid on the default port",
                        lambda s: f"http://localhost{PATH}", FROM_SERVER, proxy=True,
                        logged=[(80, "POST", 200, "localhost")],
                        tunnels=[("POST", f"http://localhost{PATH}", "TCP_MISS/200")]))
    out += [
        Case("through squid on port 8443", lambda s: https(TUNNEL_PORT), FROM_SERVER, proxy=True,
             logged=[(TUNNEL_PORT, "POST", 200, f"localhost:{TUNNEL_PORT}")],
             tunnels=[("CONNECT", f"localhost:{TUNNEL_PORT}", "TCP_TUNNEL/200")]),
        Case("through squid, which refuses the tunnel", lambda s: https(REFUSED_PORT), FROM_CLOCK,
             proxy=True, logged=[],
             tunnels=[("CONNECT", f"localhost:{REFUSED_PORT}", "TCP_DENIED/403")] * 2,
             doctor=DOCTOR_FROM_CLOCK,
             verdict=r"verdict: FAILED: the proxy 127\.0\.0\.1:\d+ \(squid/[\d.]+\) refused the"
                     rf" tunnel HTTPS needs: it answered CONNECT localhost:{REFUSED_PORT} with 403"
                     r" Forbidden itself, .* this is the proxy's doing, not TLS's",
             not_in_verdict="KB3140245"),
        Case("a server that asks for a client certificate",
             lambda s: https(s.ports["client_optional"]), FROM_SERVER,
             logged=[("client_optional", "POST", 200, None)]),
        Case("a server that demands a client certificate",
             lambda s: https(s.ports["client_required"]), FROM_CLOCK,
             logged=[("client_required", "POST", 400, None)] * 2, doctor=DOCTOR_FROM_CLOCK,
             verdict=r"verdict: FAILED: localhost on port \d+ demands a client certificate"),
        Case("a server of TLS 1.3 alone", lambda s: https(s.ports["tls13_only"]), FROM_CLOCK,
             logged=[], doctor=DOCTOR_FROM_CLOCK,
             verdict=r"verdict: FAILED: no TLS could be agreed with .*; the server offers TLS 1\.3"
                     r" only\. This machine runs Wine \S+, whose TLS stops at 1\.2 \(Wine 8\).*"
                     r" let the server offer TLS 1\.2 as well",
             not_in_verdict="KB3140245"),
        Case("a chain sent whole, through an intermediate",
             lambda s: https(s.ports["chain_full"]), FROM_SERVER,
             logged=[("chain_full", "POST", 200, None)]),
        Case("a chain sent short: the leaf alone",
             lambda s: https(s.ports["chain_leaf_only"]), FROM_CLOCK, logged=[],
             doctor=DOCTOR_FROM_CLOCK,
             verdict=r"verdict: FAILED: the certificate of \S+: the server sends only its own"
                     r" certificate; serve the full chain, e\.g\. certbot's fullchain\.pem"),
        Case("a private CA's chain, sent whole", lambda s: https(s.ports["private_chain"]),
             FROM_CLOCK, logged=[], doctor=DOCTOR_FROM_CLOCK,
             verdict=r"verdict: FAILED: the certificate of \S+: its issuer \(CN=Kestrune unknown"
                     r" intermediate CA\) is not one this machine trusts: its chain leads to the"
                     r" root CN=Kestrune unknown CA, a private CA\. .*add the root's certificate"
                     r" \(CN=Kestrune unknown CA, not an intermediate's\)",
             not_in_verdict="add this CA"),
    ]
    return out


def settled(read, count):
    """What read() returns once it holds at least `count` items, or after a
    few seconds: nginx and squid log a request after it ended."""
    deadline = time.monotonic() + 5
    got = read()
    while len(got) < count and time.monotonic() < deadline:
        time.sleep(0.1)
        got = read()
    return got


def check_case(a, service, squid, root, case):
    stamp = case.url(service)
    folder = stamped_folder(a, root, stamp)
    env = proxy_env(squid.url() if case.proxy else None)
    logged_before, tunnels_before = len(service.logged()), len(squid.log())
    status, out = run([a.wine, "now:1", "now:1"], folder, os.path.basename(a.client), env=env)
    problems = []
    calls = [line.split() for line in out.splitlines() if re.match(r"^\d+ ", line)]
    answers = [int(call[0]) for call in calls]
    if status != 0 or answers != [case.answer] * 2:
        problems.append(f"the two calls answered {answers} (exit {status}), want"
                        f" {[case.answer] * 2}: {out.strip()}")
    # The service is this machine's clock and the wall time is now: a 1 with
    # any offset but 0 is a wrong answer, however it came.
    if any(float(call[1]) != 0.0 for call in calls):
        problems.append(f"the offsets were {[call[1] for call in calls]}, want 0: {out.strip()}")
    want = [(service.ports[p] if isinstance(p, str) else p, m, st, h)
            for p, m, st, h in case.logged]
    got = settled(service.logged, logged_before + len(want))[logged_before:]
    # Host is checked where the case names it.
    got_cmp = [(p, m, st, h if w[3] is not None else None) for (p, m, st, h), w in zip(got, want)]
    if len(got) != len(want) or got_cmp != want:
        problems.append(f"nginx logged {got}, want {want}")
    if case.tunnels is not None:
        # Not the "-" lines: after squid's 403 Wine 8 sends its TLS hello on
        # the same connection all the same, which squid logs as an invalid
        # request of its own.
        tunnels = [t for t in settled(squid.log, tunnels_before + len(case.tunnels))
                   [tunnels_before:] if t[0] != "-"]
        if tunnels != case.tunnels:
            problems.append(f"squid logged {tunnels}, want {case.tunnels}")
    verdict = ""
    if case.doctor is not None:
        status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe), env=env)
        verdict = verdict_line(out)
        if status != case.doctor:
            problems.append(f"the doctor exited {status}, want {case.doctor}")
        if not re.fullmatch(case.verdict + ".*", verdict):
            problems.append(f"the verdict is not /{case.verdict}/")
        if case.not_in_verdict and case.not_in_verdict in verdict:
            problems.append(f"the verdict says {case.not_in_verdict!r}")
        if problems or a.verbose:
            print("       " + out.rstrip().replace("\n", "\n       "))
    return stamp, verdict, problems


def main():
    a = wine_https_arguments()
    default_port = os.geteuid() == 0
    if not default_port:
        print("skip  through squid on the default port: 443 is privileged and this run is"
              " not root")
    good = True
    try:
        with WildService(default_port) as service, \
                Squid([443, TUNNEL_PORT], hosts={"localhost": ADDRESS}) as squid, \
                tempfile.TemporaryDirectory(prefix="kestrune-wild-") as root, \
                trusted_ca(a.wine, a.trust, service.pki.ca_der):
            good &= run_cases(cases(default_port), a.only,
                              lambda case: check_case(a, service, squid, root, case))
    except (NginxError, SquidError, TrustError) as e:
        print(f"FAIL {e}")
        return 1
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
