#!/usr/bin/env python3
"""GetGmtOffset over HTTPS, redirects, a port, a path and IPv6, end to end
under Wine: copies of the built Kestrune.dll, each in a folder of its own,
stamped with `kestrune-probe set-host URL path\\to\\copy`, called by
gmt_e2e_client.exe beside them against a real nginx (tests/tls_service.py:
the shipped blocks, a certificate for each case, redirects both ways), with
no proxy in the environment (Wine's WinHTTP bypasses none, not even for
localhost) and the test CA trusted in the prefix for the run.

Each case calls GetGmtOffset twice in one process and checks both answers
and what nginx logged of them: an answer is kept (one request), a failure
keeps nothing (the second call asks again). A certificate WinHTTP refuses
makes no request nginx logs, so for those the connections are counted
instead, by nginx's connection serial numbers in the requests this test
makes itself before and after the client.

For each case that fails, and for a redirect the DLL followed, it then runs
`kestrune-probe doctor` beside the stamped DLL: its exit status, and a
verdict that names the fault. Under Wine 8 WinHTTP reports every
certificate fault as 12157; the verdict's name for it comes from the
doctor's own look at the certificate (an exchange that accepts any
certificate, checked with the system's chain engine), which this test sees
in nginx's log as a HEAD."""
import os
import re
import subprocess
import sys
import socket
import tempfile
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import closed_port  # noqa: E402
# run, windows_path and stamped_folder are imported from here by other tests too.
from lib.wine_tests import (RUN_TIMEOUT, Failed, run, stamped_folder,  # noqa: E402,F401
                            verdict_line, windows_path)
from nginx_service import (HAVE_IPV6, SHIPPED_TLS_CONF, NginxError,  # noqa: E402
                           shipped_server_block)
from tls_service import (PATH, TlsService, TrustError, post, trusted_ca,  # noqa: E402
                         wine_https_arguments)

FROM_SERVER, FROM_CLOCK = 1, 4
OK, DOCTOR_FROM_CLOCK = 0, 5
OTHER_PATH = "/t/now.php"
MARK_PATH = "/test-mark"  # the test's own requests, told apart in nginx's log


# TLS 1.1 and nothing newer, with the ciphers OpenSSL 3 keeps from it unless
# told: the DLL must never offer it, though Wine 8's WinHTTP speaks it when
# asked (the DLL answered 1 with TLS 1.0 and 1.1 added to its flags).
OLD_TLS = "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;"


class Service(TlsService):
    """Every case of TlsService; the shipped HTTP block answering at another
    path, on a port of its own ("path"); the shipped TLS block speaking TLS
    1.1 only ("tls_1_1")."""

    def _blocks(self, ports):
        block = shipped_server_block(ports("path")).replace(
            "location = /access/gmt.php", f"location = {OTHER_PATH}")
        if OTHER_PATH not in block:
            raise NginxError("the shipped block names no location to move")
        old = shipped_server_block(ports("tls_1_1"), SHIPPED_TLS_CONF,
                                   self.pki.leaves["trusted_rsa"])
        if "ssl_protocols TLSv1.2 TLSv1.3;" not in old:
            raise NginxError("the shipped TLS block names no ssl_protocols to change")
        old = old.replace("ssl_protocols TLSv1.2 TLSv1.3;", OLD_TLS)
        return super()._blocks(ports) + "\n" + block + "\n" + old


@dataclass
class Case:
    name: str
    url: object            # service -> the URL stamped
    answer: int            # what both calls answer
    logged: list           # (case, method, status) nginx logs of the two calls
    connections: int = None  # connections the two calls made, when nothing is logged
    doctor: int = None     # the doctor's exit status; None: not run
    verdict: str = ""      # regex for its verdict line
    looks: bool = False    # the doctor shows its own look at a certificate


def url(case, path=None, host="localhost"):
    return lambda s: s.url(case, **({"path": path} if path else {}), host=host)


PORT = r"localhost:\d+"
GMT = r"/access/gmt\.php"
CASES = [
    Case("a trusted certificate", url("trusted"), FROM_SERVER, [("trusted", "POST", 200)]),
    Case("an unknown issuer", url("unknown_issuer"), FROM_CLOCK, [], connections=2,
         looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the certificate of https://{PORT}{GMT}: its issuer"
                 r" \(CN=Kestrune unknown CA\) is not one this machine trusts: .*Get a certificate"
                 r" from a public CA, or, if CN=Kestrune unknown CA is your own CA's root, add its"
                 r" certificate to this machine's trust store"),
    Case("a wrong name", url("wrong_name"), FROM_CLOCK, [], connections=2,
         looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the certificate of https://{PORT}{GMT}: its names do not"
                 r" include the host the DLL asks for: the certificate names wrong\.test; the DLL"
                 r" asks for localhost\."),
    Case("an expired certificate", url("expired"), FROM_CLOCK, [], connections=2,
         looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the certificate of https://{PORT}{GMT}: it expired on"
                 r" 2020-02-01T00:00:00Z \(this machine's clock says .*\): renew it on the server;"
                 r" if that date has not yet come, this machine's own date is wrong"),
    # Wine refuses an ECDSA signature whose r and s differ in length (one a
    # byte short, the other not): in the TLS set-up even
    # with every check set aside (the doctor reads the certificate off the
    # wire then), or, when a fault it does set aside comes first, as the
    # chain's TRUST_E_CERT_SIGNATURE.
    Case("a short ECDSA signature", url("short_signature"), FROM_CLOCK, [], connections=2,
         looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the certificate of https://{PORT}{GMT} \(read by hand, since"
                 r" WinHTTP refused it even with every check set aside\): the ECDSA signature on"
                 r" CN=localhost \(by CN=Kestrune test CA\) has an r of \d+ bits and an s of \d+"
                 r" bits on its 256-bit curve, one a byte shorter than the other; Wine \S+ refuses"
                 r" such a signature, which"
                 r" Windows verifies .*Renew the certificate \(a new signature\), or serve an RSA"
                 r" one"),
    Case("an expired certificate with a short ECDSA signature", url("short_signature_expired"),
         FROM_CLOCK, [], connections=2, looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the certificate of https://{PORT}{GMT}: the ECDSA signature on"
                 r" CN=localhost \(by CN=Kestrune test CA\) has an r of \d+ bits and an s of \d+"
                 r" bits on its 256-bit curve, one a byte shorter than the other; Wine \S+ refuses"
                 r" such a signature.*"
                 r" Renew the certificate \(a new signature\), or serve an RSA one; and it expired"
                 r" on 2020-02-01T00:00:00Z"),
    Case("HTTP that redirects to HTTPS (301)", url("http_to_https"), FROM_SERVER,
         [("http_to_https", "POST", 301), ("trusted", "GET", 200)], looks=True, doctor=OK,
         verdict=rf"verdict: OK: .*it answered only through a redirect \(http://{PORT}{GMT}"
                 rf" answered HTTP 301 Moved Permanently to https://{PORT}{GMT}\): stamp the final"
                 rf" URL, kestrune-probe set-host https://{PORT}{GMT}: that saves a round trip and"
                 r" the unprotected first hop"),
    # Wine 8 follows no 308: the redirect is the answer, and no time.
    Case("HTTP that redirects to HTTPS (308)", url("http_to_https_308"), FROM_CLOCK,
         [("http_to_https_308", "POST", 308)] * 2, looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=r"verdict: FAILED: the service answered HTTP 308 Permanent Redirect, a redirect"
                 rf" WinHTTP did not follow \(.*\): stamp the final URL, kestrune-probe set-host"
                 rf" https://{PORT}{GMT}"),
    Case("HTTPS that redirects to HTTP", url("https_to_http"), FROM_CLOCK,
         [("https_to_http", "POST", 301)] * 2, looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=rf"verdict: FAILED: the service redirects from HTTPS to plain HTTP:"
                 rf" https://{PORT}{GMT} answered HTTP 301 Moved Permanently to"
                 rf" http://{PORT}{GMT}\. WinHTTP never follows a redirect from HTTPS to HTTP"),
    Case("a server of TLS 1.1 only", lambda s: f"https://localhost:{s.ports['tls_1_1']}{PATH}",
         FROM_CLOCK, [], connections=2, looks=True, doctor=DOCTOR_FROM_CLOCK,
         verdict=r"verdict: FAILED: no TLS could be agreed with localhost on port \d+.*"
                 r"offers only an older TLS \(1\.0 or 1\.1\)"),
    Case("a stamped port", url("http"), FROM_SERVER, [("http", "POST", 200)]),
    Case("a stamped path", url("path", OTHER_PATH), FROM_SERVER, [("path", "POST", 200)]),
    Case("nothing listening on the stamped port",
         lambda s: f"https://localhost:{s.closed}/access/gmt.php", FROM_CLOCK, [],
         doctor=DOCTOR_FROM_CLOCK,
         verdict=r"verdict: FAILED: nothing accepted a connection to localhost on port (?P<port>\d+):"
                 r" start the service there"),
]
if HAVE_IPV6:
    CASES.append(Case("an IPv6 literal over HTTP", url("http", host="[::1]"), FROM_SERVER,
                      [("http", "POST", 200)]))
else:
    print("skip  an IPv6 literal over HTTP: this machine has no ::1")


def mark(service):
    """A request of this test's own to the plain HTTP block, once nginx has
    logged it: (its place in the log, the serial number of its connection,
    which nginx counts across every port). nginx logs a request after it
    answered, so the log is read until the line is there."""
    count = len(service.requests())
    status, _, _ = post("127.0.0.1", service.ports["http"], path=MARK_PATH)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        log = service.requests()
        for i in range(count, len(log)):
            if log[i].path == MARK_PATH:
                return i, log[i].connection
        time.sleep(0.05)
    raise Failed(f"nginx did not log the test's own request (HTTP {status})")


def check_case(a, service, root, case):
    stamp = case.url(service)
    folder = stamped_folder(a, root, stamp)
    client = os.path.basename(a.client)
    first, before = mark(service)
    status, out = run([a.wine, "now:1", "now:1"], folder, client)
    last, after = mark(service)
    logged = service.requests()[first + 1:last]
    problems = []
    answers = [int(line.split()[0]) for line in out.splitlines() if re.match(r"^\d+ ", line)]
    if status != 0 or answers != [case.answer] * 2:
        problems.append(f"the two calls answered {answers} (exit {status}), want"
                        f" {[case.answer] * 2}: {out.strip()}")
    got = [(r.case, r.method, r.status) for r in logged]
    if got != case.logged:
        problems.append(f"nginx logged {got}, want {case.logged}")
    if case.connections is not None and after - before - 1 != case.connections:
        problems.append(f"the two calls made {after - before - 1} connections, want"
                        f" {case.connections}: the second asks again")
    verdict = ""
    if case.doctor is not None:
        status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
        verdict = verdict_line(out)
        if status != case.doctor:
            problems.append(f"the doctor exited {status}, want {case.doctor}")
        found = re.fullmatch(case.verdict + ".*", verdict)
        if not found:
            problems.append(f"the verdict is not /{case.verdict}/")
        elif "port" in found.groupdict() and int(found["port"]) != service.closed:
            problems.append(f"the verdict names port {found['port']}, not {service.closed}")
        if case.looks and "The doctor's own look at the certificate" not in out:
            problems.append("the doctor shows no look of its own at the certificate")
        # A certificate that failed is never called trusted in any line.
        if (case.verdict.startswith("verdict: FAILED: the certificate")
                and re.search(r"(?<!not )trusted, in date|is trusted", out)):
            problems.append("a line calls the failing certificate trusted")
        if problems or a.verbose:
            print("       " + out.rstrip().replace("\n", "\n       "))
    return stamp, verdict, problems


# The DLL's wait for a silent server, and so the doctor's: once its
# recording ran out of time it takes no look of its own (the certificate,
# the redirects), each of which would wait as long again. The DLL itself is
# still called, and waits as a terminal's call would, beside the recording
# once that has waited a few seconds: its answer is the verdict's.
SILENT_WAIT = 30


class SilentServer:
    """Accepts every connection on 127.0.0.1 and never sends a byte, holding
    each until the test ends."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def __exit__(self, *exc):
        self.sock.close()
        for c in self.held:
            c.close()


def check_silent_doctor(a, root):
    """The doctor beside a DLL stamped with an HTTPS service that accepts and
    says nothing: its exchange ends at the time-out, under Wine too, the
    only other is the DLL's own (the server sees two connections), and the
    verdict names the silence, not a TLS disagreement."""
    problems = []
    with SilentServer() as server:
        folder = stamped_folder(a, root, f"https://localhost:{server.port}")
        began = time.monotonic()
        try:
            status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe),
                              timeout=3 * SILENT_WAIT + RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            status, out = None, ""
        took = time.monotonic() - began
        connections = len(server.held)
    verdict = verdict_line(out)
    if status != DOCTOR_FROM_CLOCK:
        problems.append(f"the doctor exited {status}, want {DOCTOR_FROM_CLOCK}")
    if not re.match(rf"verdict: FAILED: no answer in time from localhost on port {server.port}"
                    r" while TLS was being set up", verdict):
        problems.append("the verdict does not name the silence")
    if connections != 2:
        problems.append(f"the silent server saw {connections} connections, want 2 (the"
                        " recording's and the DLL's): the doctor took a look of its own after"
                        " the first ran out of time, or did not call the DLL")
    if problems or a.verbose:
        print("       " + out.rstrip().replace("\n", "\n       "))
    return verdict, took, problems


def run_cases(cases, only, check):
    """Runs check(case) -> (stamp, verdict, problems) for each case whose
    name matches `only`, printing one line a case; True when none failed."""
    good = True
    for case in cases:
        if not re.search(only, case.name):
            continue
        began = time.monotonic()
        try:
            stamp, verdict, problems = check(case)
        except (Failed, subprocess.TimeoutExpired) as e:
            stamp, verdict, problems = "", "", [str(e)]
        print(f"{'FAIL' if problems else 'ok  '} {case.name}"
              f" ({time.monotonic() - began:.1f} s): {stamp} answers {case.answer}"
              + (f"\n       doctor: {verdict}" if verdict else ""), flush=True)
        for p in problems:
            print(f"       {p}")
        good &= not problems
    return good


def main():
    a = wine_https_arguments()
    good = True
    try:
        with Service() as service, tempfile.TemporaryDirectory(prefix="kestrune-https-") as root:
            service.closed = closed_port()
            with trusted_ca(a.wine, a.trust, service.pki.ca_der):
                good &= run_cases(CASES, a.only, lambda case: check_case(a, service, root, case))
                if re.search(a.only, "a silent HTTPS service, the doctor"):
                    verdict, took, problems = check_silent_doctor(a, root)
                    print(f"{'FAIL' if problems else 'ok  '} a silent HTTPS service, the doctor"
                          f" ({took:.1f} s)\n       doctor: {verdict}", flush=True)
                    for p in problems:
                        print(f"       {p}")
                    good &= not problems
    except (NginxError, TrustError) as e:
        print(f"FAIL {e}")
        return 1
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
