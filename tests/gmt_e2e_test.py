#!/usr/bin/env python3
"""GetGmtOffset end to end: the built Kestrune.dll, loaded by name under Wine
by gmt_e2e_client.exe, asks the time service through real WinHTTP.

WinHTTP's default proxy follows http_proxy under Wine, so pointing it at a
server on 127.0.0.1 routes the DLL's fixed service host there; requests
arrive with the absolute URL. The services:

- a scripted server (tests/http_server.py) answering each request in turn
  with good, bad and wrapped bodies, error statuses, bodies framed every way
  and one cut short of its length, two Content-Length fields, a chunked body
  with a Content-Length, a slow failure, and a 1.5 GiB body;
- nothing at all (a closed port), and a server that accepts and never
  answers;
- a service that never answers the first request, whose caller is killed
  mid-request as a terminal kills an overrunning script thread;
- a real nginx with the shipped server block (tools/nginx-time-service.conf),
  started and stopped here (tests/nginx_service.py).

The cache lives as long as the process, so each scenario that needs a fresh
cache is a fresh client process."""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import (HugeBody, InTurn, Route, ScriptedServer,  # noqa: E402
                         closed_port, proxy_env, same_resource)
from nginx_service import Nginx, NginxError  # noqa: E402

PATH = "/access/gmt.php"
HOUR = 3600
GIB = 1 << 30

# The scripted service's clock runs two hours behind this machine's, so an
# answer from it (offset 5 h) and one from the machine's clock (3 h) differ.
# Wall times keep minutes of margin from any rounding edge: Wine under
# emulation is slow to start.
NOW = int(time.time())
GMT = NOW - 2 * HOUR
WALL = GMT + 5 * HOUR + 120
FROM_SERVER = (1, 5.0)
FROM_CLOCK = (4, 3.0)


class Failed(Exception):
    pass


def expect(what, got, want):
    if got != want:
        raise Failed(f"{what}: got {got!r}, want {want!r}")


# ---- the client ------------------------------------------------------------

def run_client(a, proxy, calls, timeout=300, lines=False):
    """Runs one client process; returns its answers as (result, offset), or
    with lines=True every line it printed, as printed."""
    p = subprocess.run([a.wine, a.client] + calls, cwd=os.path.dirname(a.client),
                       env=proxy_env(proxy),
                       capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise Failed(f"client exited with {p.returncode}: {p.stderr.strip()}")
    if lines:
        return p.stdout.splitlines()
    answers = []
    for line in p.stdout.splitlines():
        result, offset = line.split()
        answers.append((int(result), float(offset)))
    return answers


# ---- the scripted service ---------------------------------------------------

def scripted(routes):
    turn = InTurn(PATH, routes)
    return turn, ScriptedServer(turn.routes, timeout=600, on_request=turn.on_request)


def request_lines(server):
    return [same_resource(r.line) for r in server.requests]


POST_LINE = f"POST http://{{host}}{PATH} HTTP/1.1"


def check_requests(server, count, host):
    lines = request_lines(server)
    expect("requests", len(lines), count)
    for line in lines:
        expect("request line", line, POST_LINE.format(host=host))


def bad_bodies_then_good(a):
    """Bodies without a number give 4 and the next call asks again; a good
    one gives 1, and the call after it is a cache hit with no request."""
    routes = [Route(200, [b"abc"]),                              # a letter
              Route(200, []),                                    # empty
              Route(200, [b"+ 5"]),                              # sign, space
              Route(200, [b"\xef\xbb\xbf%d" % GMT]),             # byte-order mark
              Route(200, [b"\x00%d" % GMT]),                     # zero byte first
              Route(502, [b"<html>Bad Gateway</html>"]),         # a proxy's page
              Route(200, [b"%d\n" % GMT])]                       # good
    turn, server = scripted(routes)
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{WALL}:1"] * 8)
        expect("answers", got, [FROM_CLOCK] * 6 + [FROM_SERVER] * 2)
        check_requests(server, 7, a.host)


def wrapped_bodies(a):
    """White space before the digits, a fraction and text after them: the
    number is read all the same. Then digits past 2^31-1 wrap to a negative
    time, which gives 0.0 from the service, cached."""
    wall = GMT + 5 * HOUR + 7 * 60 + 30  # 5 h 7 min 30 s: halfway, rounds up
    _, server = scripted([Route(200, [b"\r\n \t%d.250 GMT</p>" % GMT])])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{wall}:1", "0:1"])
        expect("answers", got, [(1, 5.25), (1, 5.25)])
        check_requests(server, 1, a.host)
    _, server = scripted([Route(200, [b"2147483648"])])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{WALL}:1", f"{WALL}:1"])
        expect("answers", got, [(1, 0.0), (1, 0.0)])
        check_requests(server, 1, a.host)


TIME = b"%d" % GMT
# Each answer twice, from a fresh client: an answer is cached and asked for
# once; an error is no answer, so nothing is cached and both calls ask.
RESPONSES = [
    # An error status is no time, whatever its body begins with.
    ("404-plain-text", Route(404, [b"404 page not found\n"],
                             headers=[("Content-Type", "text/plain")]), FROM_CLOCK),
    ("500-plain-text", Route(500, [b"500 Internal Server Error"]), FROM_CLOCK),
    ("503-plain-text", Route(503, [b"503 Service Unavailable"]), FROM_CLOCK),
    ("503-with-a-valid-time", Route(503, [TIME]), FROM_CLOCK),
    # WinHTTP ends a body short of its Content-Length without an error.
    ("one-byte-short-of-its-length", Route(200, [TIME], cut=len(TIME) - 1), FROM_CLOCK),
    ("complete-200", Route(200, [TIME]), FROM_SERVER),
    ("complete-201", Route(201, [TIME]), FROM_SERVER),
    ("ended-by-close", Route(200, [TIME], length=False), FROM_SERVER),
    ("chunked", Route(200, [TIME[:4], TIME[4:]], chunked=True), FROM_SERVER),
]


def status_and_length(a):
    """The status and the body's framing decide whether there is an answer:
    each response, its answer to two calls and the requests they made."""
    answers_and_requests(a, RESPONSES)


# The framing a response may state twice. Each Content-Length here is sent
# as a field of its own, with "Connection: close", so the body ends with the
# connection wherever a length would leave WinHTTP waiting. Each answer twice,
# from a fresh client, as above.
CLOSE = ("Connection", "close")
FRAMINGS = [
    # Lengths that disagree are no length at all: the body is what came
    # before the close, and here that is the whole time.
    ("lengths-10-then-99", Route(200, [TIME], length=False,
                                 headers=[("Content-Length", "10"), ("Content-Length", "99")]),
     FROM_SERVER),
    ("lengths-99-then-10", Route(200, [TIME], length=False,
                                 headers=[("Content-Length", "99"), ("Content-Length", "10")]),
     FROM_SERVER),
    # ... even when neither is met: nothing certain says the body is short.
    ("lengths-20-and-30-for-10-bytes", Route(200, [TIME], length=False,
                                             headers=[("Content-Length", "20"),
                                                      ("Content-Length", "30")]),
     FROM_SERVER),
    # Lengths that agree are one length: a body short of it is cut.
    ("lengths-11-and-11-for-10-bytes", Route(200, [TIME], length=False,
                                             headers=[("Content-Length", "11"),
                                                      ("Content-Length", "11")]),
     FROM_CLOCK),
    # Chunks frame the body, whatever a Content-Length beside them says:
    # one past the body cuts nothing, one inside it shortens nothing.
    ("chunked-with-a-length-past-it", Route(200, [TIME[:4], TIME[4:]], chunked=True,
                                            headers=[("Content-Length", "99"), CLOSE]),
     FROM_SERVER),
    ("chunked-with-a-length-inside-it", Route(200, [TIME[:4], TIME[4:]], chunked=True,
                                              headers=[("Content-Length", "4"), CLOSE]),
     FROM_SERVER),
]


def answers_and_requests(a, cases):
    """Each (name, route, answer): two calls from a fresh client; an answer
    is asked for once and cached, a failure asked for by both calls."""
    failed = []
    for name, route, want in cases:
        _, server = scripted([route])
        with server:
            got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{WALL}:1"] * 2)
            requests = len(server.requests)
        want_requests = 1 if want == FROM_SERVER else 2
        if got != [want] * 2 or requests != want_requests:
            failed.append(f"{name}: answers {got}, {requests} requests; want "
                          f"{[want] * 2}, {want_requests}")
    if failed:
        raise Failed("; ".join(failed))


def framing_stated_twice(a):
    """Two Content-Length fields, and a chunked body with a Content-Length."""
    answers_and_requests(a, FRAMINGS)


# A server that accepts and never answers is given up after WinHTTP's wait
# for the response's head, 30 s, under Wine as on Windows.
HEAD_WAIT = 30.0


def silent_server(a):
    """The service accepts the connection, takes the request and never
    answers, holding the connection far longer than any wait: the call
    answers from the clock after the wait for the response's head, not
    after the server lets go, and the next call asks again."""
    _, server = scripted([Route(None, stall=HEAD_WAIT * 5)])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{WALL}:1", "took"],
                         lines=True)
        expect("lines", len(got), 2)
        expect("the answer", got[0], "%d %.17g" % FROM_CLOCK)
        took = int(got[1].split()[1]) / 1000
        if not HEAD_WAIT - 5 <= took <= HEAD_WAIT + 15:
            raise Failed(f"the call took {took:.1f} s, want the {HEAD_WAIT:.0f} s wait "
                         "for the response's head")
        check_requests(server, 1, a.host)
        print(f"     (gave up after {took:.1f} s)")


def nothing_answers(a):
    """No service: the clock's answer, 4, on every call."""
    got = run_client(a, f"http://127.0.0.1:{closed_port()}",
                     [f"{WALL}:1", f"{WALL}:1", f"{WALL}:0"])
    expect("answers", got, [FROM_CLOCK] * 3)


def slow_failure_shared(a):
    """Eight threads miss the cache together while the service takes 2 s and
    then fails: one request, and every thread gets its clock answer."""
    _, server = scripted([Route(200, [b"", b"no time here"], delay=2.0)])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"8*{WALL}:1"])
        expect("answers", got, [FROM_CLOCK] * 8)
        check_requests(server, 1, a.host)


def huge_body(a):
    """1.5 GiB after the time: only the first 64 KiB are read, the process
    lives and answers from the service, and the server stops sending once
    the client has closed the connection."""
    body = HugeBody(b"%d\n" % GMT, 3 * GIB // 2)
    _, server = scripted([Route(200, body)])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}", [f"{WALL}:1", f"{WALL}:1"])
        expect("answers", got, [FROM_SERVER] * 2)
        check_requests(server, 1, a.host)
        if not body.stopped.wait(30):
            raise Failed("the server is still sending 30 s after the client left")
        expect("passes over the body cut short", len(body.abandoned), 1)
        expect("responses the client broke off", server.aborted, 1)
        if body.abandoned[0] > 256 << 20:
            raise Failed(f"{body.abandoned[0]} bytes went out before the client closed")
        print(f"     (server stopped after {body.abandoned[0] >> 20} MiB)")


# The longest a caller waits for another caller's service attempt, in the DLL.
LEASE = 60.0


def killed_caller(a):
    """A terminal kills a script thread that overruns its deadline, in the
    middle of a request too. The first caller is killed 1.5 s into a request
    the service never answers; the service then answers at once. The next
    caller waits for the dead caller's attempt for the rest of the lease, no
    longer, and answers from the clock without a request of its own; the
    call after it asks the service and answers 1 at once."""
    _, server = scripted([Route(None, stall=LEASE * 3), Route(200, [b"%d\n" % GMT])])
    with server:
        got = run_client(a, f"http://127.0.0.1:{server.port}",
                         [f"kill@1500:{WALL}:1", f"{WALL}:1", "took", f"{WALL}:1", "took"],
                         lines=True)
        expect("lines", len(got), 5)
        expect("the first caller", got[0], "killed")
        expect("the caller after it", got[1], "%d %.17g" % FROM_CLOCK)
        waited = int(got[2].split()[1]) / 1000
        # 1.5 s of the lease went by before it came; Wine takes its time.
        if not LEASE - 2.5 <= waited <= LEASE + 15:
            raise Failed(f"the caller after the killed one waited {waited:.1f} s, "
                         f"want the rest of the {LEASE:.0f} s lease")
        expect("the next call", got[3], "%d %.17g" % FROM_SERVER)
        asked = int(got[4].split()[1]) / 1000
        if asked > 10:
            raise Failed(f"the next call took {asked:.1f} s")
        check_requests(server, 2, a.host)
        print(f"     (waited {waited:.1f} s, then asked in {asked:.2f} s)")


# ---- nginx ------------------------------------------------------------------

def nginx_service(a):
    """The shipped server block on a real nginx: its $msec body gives 1; the
    next call is a cache hit; use_server 0 never reaches it."""
    with Nginx(a.host, a.nginx) as nginx:
        proxy = f"http://127.0.0.1:{nginx.port}"
        got = run_client(a, proxy, ["now+18120:0", "now+18120:1", "now-7320:1"])
        expect("answers", got, [(4, 5.0), (1, 5.0), (1, 5.0)])
        lines = nginx.request_lines()
        expect("nginx requests", lines, [POST_LINE.format(host=a.host)])


SCENARIOS = [bad_bodies_then_good, wrapped_bodies, status_and_length, framing_stated_twice,
             nothing_answers, silent_server, slow_failure_shared, huge_body, killed_caller,
             nginx_service]


def main():
    if sys.argv[1:] == ["--list"]:  # the scenarios, each a CTest test of its own
        print("\n".join(scenario.__name__ for scenario in SCENARIOS))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, help="gmt_e2e_client.exe, beside Kestrune.dll")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--host", required=True, help="the service host built into the DLL")
    ap.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    ap.add_argument("scenarios", nargs="*", help="run only these")
    a = ap.parse_args()
    a.client, a.wine = os.path.abspath(a.client), os.path.abspath(a.wine)
    unknown = set(a.scenarios) - {scenario.__name__ for scenario in SCENARIOS}
    if unknown:
        print(f"FAIL no scenario {', '.join(sorted(unknown))}", flush=True)
        return 1
    good = True
    for scenario in SCENARIOS:
        if a.scenarios and scenario.__name__ not in a.scenarios:
            continue
        start = time.monotonic()
        try:
            scenario(a)
            print(f"ok   {scenario.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
        except (Failed, NginxError, subprocess.TimeoutExpired) as e:
            good = False
            print(f"FAIL {scenario.__name__}: {e}", flush=True)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
