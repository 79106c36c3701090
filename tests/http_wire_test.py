#!/usr/bin/env python3
"""http_post over real WinHTTP under Wine, on the wire.

A scripted server on 127.0.0.1 is WinHTTP's proxy (http_proxy), so every
request arrives there with its absolute URL. Checks the request exactly as
sent, and the bodies as http_post returns them. Then, with no proxy, a host
that does not resolve must fail at sending and leave the body alone; the
URL's port and an IPv6 address in brackets reach a server directly; and
https fails, with no request made, against a server that speaks no TLS and
against one whose certificate no root vouches for (a self-signed one)."""
import argparse
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import Route, ScriptedServer, proxy_env  # noqa: E402

HOST = "service.example"
USER_AGENT = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Q312461)"
SENTINEL = b"sentinel"  # the probe's body before each call
# The headers WinHTTP adds of itself to a bodiless POST; the library adds none.
WINHTTP_OWN = {"user-agent", "host", "content-length", "connection", "proxy-connection"}

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1><p>No such page.</p></body></html>"
EVERY_BYTE = bytes(random.Random(4).randrange(256) for _ in range(300_000))

ROUTES = {
    "/access/gmt.php": Route(200, [b"1700000000"]),
    "/missing": Route(404, [NOT_FOUND_PAGE], headers=[("Content-Type", "text/html")]),
    "/chunked": Route(200, [b"first-", b"second-", b"\x00third-", b"fourth"],
                      chunked=True, delay=0.1),
    "/zero": Route(200, [b"a\x00b\x00\x00c\x00"]),
    "/empty": Route(200, []),
    "/empty-chunked": Route(200, [], chunked=True),
    "/limited": Route(200, [b"0123", b"456789"], chunked=True, delay=0.05),
    "/every-byte": Route(200, [EVERY_BYTE[i:i + 65536] for i in range(0, len(EVERY_BYTE), 65536)],
                         chunked=True),
}

# (path, limit or "-", result, body)
CASES = [
    ("/access/gmt.php", "-", 0, b"1700000000"),
    ("/missing", "-", 0, NOT_FOUND_PAGE),
    ("/chunked", "-", 0, b"first-second-\x00third-fourth"),
    ("/zero", "-", 0, b"a\x00b\x00\x00c\x00"),
    ("/empty", "-", 0, b""),
    ("/empty-chunked", "-", 0, b""),
    ("/limited", "4", 0, b"0123"),
    ("/every-byte", "-", 0, EVERY_BYTE),
]


def run_probe(a, env, calls):
    """calls: (scheme, host, port, path, limit) each."""
    args = [a.wine, a.probe] + [str(x) for t in calls for x in t]
    p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=180)
    if p.returncode != 0:
        raise SystemExit(f"probe failed ({p.returncode}): {p.stderr}")
    out = []
    for line in p.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split())
        out.append((int(fields["result"]), int(fields["ms"]), bytes.fromhex(fields["body"])))
    if len(out) != len(calls):
        raise SystemExit(f"probe answered {len(out)} of {len(calls)} calls:\n{p.stdout}{p.stderr}")
    return out


def show(body):
    return repr(body if len(body) <= 60 else body[:60] + b"...")


def self_signed(folder):
    """A certificate and key for localhost that no root store vouches for."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run([shutil.which("openssl") or "openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    return cert, key


def direct(a, check):
    """No proxy: the URL's own port and host, IPv4 and IPv6, reach the server;
    https reaches no handler of a server without TLS or with a self-signed
    certificate, and fails as an exchange (2), the body left alone."""
    route = {"/t": Route(200, [b"1700000000"])}
    with ScriptedServer(route, timeout=240) as v4, \
            ScriptedServer(route, timeout=240, address="::1") as v6, \
            ScriptedServer(route, timeout=240) as tls, \
            tempfile.TemporaryDirectory() as folder:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self_signed(folder))
        # The handshake happens at accept; one that fails drops the
        # connection and the server goes on.
        tls._server.socket = context.wrap_socket(tls._server.socket, server_side=True)
        calls = [("http", "127.0.0.1", v4.port, "/t", "-"),
                 ("http", "[::1]", v6.port, "/t", "-"),
                 ("https", "127.0.0.1", v4.port, "/t", "-"),
                 ("https", "localhost", tls.port, "/t", "-")]
        answers = run_probe(a, proxy_env(), calls)
        seen = {"v4": [(r.line, r.header("Host")) for r in v4.requests],
                "v6": [(r.line, r.header("Host")) for r in v6.requests],
                "tls": [r.line for r in tls.requests]}
    (r4, _, b4), (r6, _, b6), (plain, _, bp), (untrusted, _, bu) = answers
    check(r4 == 0 and b4 == b"1700000000" and seen["v4"][:1] == [
        ("POST /t HTTP/1.1", f"127.0.0.1:{v4.port}")],
        f"direct to 127.0.0.1:{v4.port}: result {r4}, body {show(b4)}, requests {seen['v4'][:1]}")
    check(r6 == 0 and b6 == b"1700000000" and seen["v6"] == [
        ("POST /t HTTP/1.1", f"[::1]:{v6.port}")],
        f"direct to [::1]:{v6.port}: result {r6}, body {show(b6)}, requests {seen['v6']}")
    check(plain == 2 and bp == SENTINEL and len(seen["v4"]) == 1,
          f"https to a server without TLS: result {plain}, body {show(bp)}, "
          f"{len(seen['v4']) - 1} requests handled")
    check(untrusted == 2 and bu == SENTINEL and seen["tls"] == [],
          f"https to a self-signed certificate: result {untrusted}, body {show(bu)}, "
          f"requests handled {seen['tls']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--wine", required=True)
    a = ap.parse_args()
    failures = []

    def check(ok, what):
        print(("ok  " if ok else "FAIL"), what)
        if not ok:
            failures.append(what)

    with ScriptedServer(ROUTES, timeout=240) as server:
        env = proxy_env(f"http://127.0.0.1:{server.port}")
        answers = run_probe(a, env, [("http", HOST, 80, path, limit)
                                     for path, limit, _, _ in CASES])
        requests = server.requests

    for (path, limit, result, body), (got, ms, got_body) in zip(CASES, answers):
        check(got == result and got_body == body,
              f"{path} limit {limit}: result {got}, body {show(got_body)} ({len(got_body)} bytes)")

    check(len(requests) == len(CASES), f"{len(requests)} requests for {len(CASES)} calls")
    for (path, _, _, _), req in zip(CASES, requests):
        names = req.header_names()
        # The DLL passes port 80 as its number. Wine 8's WinHTTP then writes it
        # into the absolute URL a proxy gets, never into Host; the two URLs
        # are the same resource (http's own port), and proxies take both.
        want_lines = (f"POST http://{HOST}{path} HTTP/1.1", f"POST http://{HOST}:80{path} HTTP/1.1")
        check(req.line in want_lines, f"request line {req.line!r}")
        check(req.header("User-Agent") == USER_AGENT, f"{path}: User-Agent {req.header('User-Agent')!r}")
        check(req.header("Host") == HOST, f"{path}: Host {req.header('Host')!r}")
        check("accept" not in names, f"{path}: no Accept header")
        check(req.header("Content-Length") in (None, "0") and "transfer-encoding" not in names
              and req.body == b"", f"{path}: empty body (Content-Length {req.header('Content-Length')!r})")
        check(set(names) <= WINHTTP_OWN and len(names) == len(set(names)),
              f"{path}: only WinHTTP's own headers {names}")
    # Not checked: Wine's WinHTTP keeps idle connections in a pool of its own
    # for a few seconds after every handle is closed, so calls may share one.
    print("info", len({r.client for r in requests}), "connections for", len(requests), "calls")

    # No proxy: the name must be resolved by the machine, and .invalid never is.
    start = time.monotonic()
    [(got, ms, body)] = run_probe(a, proxy_env(), [("http", "kestrune-unreachable.invalid", 80,
                                                    "/access/gmt.php", "-")])
    check(got == 2 and body == SENTINEL,
          f"unresolvable host without a proxy: result {got}, body {show(body)}, "
          f"{ms} ms in http_post, {time.monotonic() - start:.1f} s with Wine's start")

    direct(a, check)

    print("FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
