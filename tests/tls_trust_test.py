#!/usr/bin/env python3
"""HTTPS under Wine: what WinHTTP does with each certificate case, and that
a test CA put into the prefix's "Root" store makes it trusted.

winhttp_request.exe makes one request the way the DLL makes its own (the
default proxy setting, TLS 1.2 and 1.3 asked for) to nginx serving every
case of tests/tls_service.py, with no proxy in the environment:

- before the test CA is trusted, its certificate for localhost fails;
- trusted with trust_test_ca.exe, the ECDSA and RSA certificates answer,
  and an unknown issuer, a wrong name, an expired certificate, a closed
  port and an HTTPS-to-HTTP redirect each fail with the error Wine 8 gives;
  an HTTP-to-HTTPS redirect is followed, the POST turning into a GET, but
  not a 308 (Caddy's);
- an https request with http_proxy set goes to that proxy as a CONNECT,
  for localhost too: Wine bypasses no proxy for local names;
- once the CA is taken out again, the certificate fails as before;
- trust_test_ca.exe takes out exactly the certificate it is given, not
  another CA of the same name and serial number (which a store compares).

The CA goes into the prefix of the build's wine-run.sh, and out again at
the end; each run makes new keys, so a CA left by an interrupted run
vouches for nothing later."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import ScriptedServer, closed_port, proxy_env  # noqa: E402
from nginx_service import NginxError  # noqa: E402
from tls_ca import SHARED_PKI_VARIABLE, make_ca_der  # noqa: E402
from tls_service import TlsService, TrustError, trust_ca, trusted_ca  # noqa: E402

TIMEOUT = 180  # one program run under Wine, its start included

# Wine 8's WinHTTP errors.
SECURE_CHANNEL_ERROR = 12157  # every certificate fault, and a refused CONNECT
CANNOT_CONNECT = 12029
REDIRECT_FAILED = 12156

ANSWER = ("status", "200")


class Failed(Exception):
    pass


def request(a, url, env=None):
    """Runs winhttp_request.exe; (outcome, every line it printed), outcome
    ("status", CODE) or ("error", STEP CODE)."""
    p = subprocess.run([a.wine, a.request, url], capture_output=True, text=True,
                       timeout=TIMEOUT, env=env or proxy_env(), stdin=subprocess.DEVNULL)
    lines = p.stdout.splitlines()
    for line in lines:
        word, _, rest = line.partition(" ")
        if word in ("status", "error"):
            return (word, rest), lines
    raise Failed(f"winhttp_request {url} printed no outcome (exit {p.returncode}): "
                 f"{p.stdout.strip()} {p.stderr.strip()[-300:]}")


def error(step, code):
    return ("error", f"{step} {code}")


def check(what, url, want, a, env=None):
    got, lines = request(a, url, env)
    if got != want:
        raise Failed(f"{what}: {' '.join(got)}, want {' '.join(want)} ({'; '.join(lines)})")
    print(f"ok   {what}: {' '.join(got)}", flush=True)
    return lines


def logged(service, since):
    """(case, method, status, protocol) of each request nginx logged after
    the first `since`."""
    return [(r.case, r.method, r.status, r.protocol) for r in service.requests()[since:]]


def check_removes_only_its_own(a):
    """Two CAs alike in name and serial number: taking one out leaves the
    other in the store."""
    with tempfile.TemporaryDirectory(prefix="kestrune-twin-ca-") as root:
        one, other = (make_ca_der(os.path.join(root, n), "Kestrune twin CA", serial=0x1000)
                      for n in ("one", "other"))
        try:
            steps = [(one, True), (other, True), (one, False), (one, False), (other, False)]
            got = [trust_ca(a.wine, a.trust, ca, add) for ca, add in steps]
        finally:
            for ca in (one, other):
                trust_ca(a.wine, a.trust, ca, False)
    want = ["added", "added", "removed", "absent", "removed"]
    if got != want:
        raise Failed(f"two CAs of one name and serial number, in, then out one by one: "
                     f"trust_test_ca printed {got}, want {want}")
    print("ok   trust_test_ca takes out only the CA it is given", flush=True)


def run(a):
    check_removes_only_its_own(a)
    with TlsService() as service:
        ca = service.pki.ca_der
        check("before the test CA is trusted", service.url("trusted"),
              error("send", SECURE_CHANNEL_ERROR), a)
        with trusted_ca(a.wine, a.trust, ca):
            # (case, the outcome, what nginx logs of it)
            cases = [
                ("trusted", ANSWER, [("trusted", "POST", 200, "TLSv1.2")]),
                ("trusted_rsa", ANSWER, [("trusted_rsa", "POST", 200, "TLSv1.2")]),
                ("unknown_issuer", error("send", SECURE_CHANNEL_ERROR), []),
                ("wrong_name", error("send", SECURE_CHANNEL_ERROR), []),
                ("expired", error("send", SECURE_CHANNEL_ERROR), []),
                ("http_to_https", ANSWER, [("http_to_https", "POST", 301, "-"),
                                           ("trusted", "GET", 200, "TLSv1.2")]),
                # Wine 8 follows no 308: the redirect is the answer.
                ("http_to_https_308", ("status", "308"),
                 [("http_to_https_308", "POST", 308, "-")]),
                ("https_to_http", error("receive", REDIRECT_FAILED),
                 [("https_to_http", "POST", 301, "TLSv1.2")]),
                ("http", ANSWER, [("http", "POST", 200, "-")]),
            ]
            for case, want, log in cases:
                since = len(service.requests())
                check(case, service.url(case), want, a)
                got = logged(service, since)
                if got != log:
                    raise Failed(f"{case}: nginx logged {got}, want {log}")
            check("nothing listening", f"https://localhost:{closed_port()}/access/gmt.php",
                  error("send", CANNOT_CONNECT), a)
            check("plain HTTP to [::1]", service.url("http", host="[::1]"), ANSWER, a)
            # A proxy that knows no CONNECT: the request reaches it all the same.
            with ScriptedServer({}) as proxy:
                env = proxy_env(f"http://127.0.0.1:{proxy.port}")
                check("through http_proxy", service.url("trusted"),
                      error("send", SECURE_CHANNEL_ERROR), a, env)
                lines = [r.line for r in proxy.requests]
                want = [f"CONNECT localhost:{service.ports['trusted']} HTTP/1.1"]
                if lines != want:
                    raise Failed(f"the proxy saw {lines}, want {want}")
        check("after the test CA is taken out", service.url("trusted"),
              error("send", SECURE_CHANNEL_ERROR), a)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True, help="the build's wine-run.sh")
    ap.add_argument("--trust", required=True, help="trust_test_ca.exe")
    ap.add_argument("--request", required=True, help="winhttp_request.exe")
    a = ap.parse_args()
    a.wine, a.trust, a.request = (os.path.abspath(p) for p in (a.wine, a.trust, a.request))
    # This test shows what trusting a CA changes, so it trusts one of its
    # own: never the run's shared CA, which is trusted throughout.
    os.environ.pop(SHARED_PKI_VARIABLE, None)
    try:
        run(a)
    except (Failed, NginxError, TrustError, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
