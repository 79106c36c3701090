#!/usr/bin/env python3
"""`kestrune-probe doctor` under Wine, against services this test starts.

Each case runs the doctor as a new user would, in a fresh process, with
WinHTTP's proxy (http_proxy under Wine) pointing at a server on 127.0.0.1, at
a port where nothing listens, or nowhere at all. It checks the exit status
(0 only when the Kestrune.dll beside the probe answered 1), the line of the
step that failed (or that none did), the DLL's own answer, and the verdict
line; some cases check a line or two more that tell them apart. The cases:

- a real nginx with the shipped server block: 0, the status and the number;
- a proxy port that refuses: the send step fails with 12029;
- no proxy and the default host: 12007, and the hosts-file hint;
- error statuses as real servers send them, byte for byte: Go's plain-text
  "404 page not found" (digits the "%d" reading would take for a time),
  nginx's own 404 page (a server_name that does not match), and a 500 that
  the proxy, not the server, makes when it cannot reach the host;
- a body without a number, and one that begins with a UTF-8 byte-order mark;
- a server that sends half the number, then resets the connection, and one
  that closes one byte short of its Content-Length: WinHTTP reports both as
  the body's end, or the reset as error 10054, and only the count shows the
  cut;
- a reply that comes after 8 s: an answer, and the wait named;
- a complete answer from 1970: still an answer, with a warning;
- a wall time of 0: the service answers, the DLL may not use it;
- a service that answers only the first of the two requests, or only the
  second: the DLL's answer decides, and one line says the two disagree;
- a service that answers, but beside the probe no Kestrune.dll, a copy cut
  short, a text file, another DLL, or a DLL of the other bitness
  (tests/bad_dlls.py): never OK, the exit status of a DLL that did not load,
  and a verdict that names the file and says to copy it again, not to point
  the DLL elsewhere.

The exit status follows what the DLL beside the probe answered when the
doctor called it: 0 for 1 only. In every case the doctor's second call (in
the probe) must find what the first left in the cache: the answer kept, or
nothing and a new request. A server sees two requests when the DLL loads,
the recording's and the DLL's own (its cache is its own), and one when it
does not.

Every doctor run and every server has a time-out."""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bad_dlls import bad_dlls  # noqa: E402
from http_server import InTurn, Route, ScriptedServer, closed_port, proxy_env  # noqa: E402
from nginx_service import Nginx, NginxError  # noqa: E402

PATH = "/access/gmt.php"
OK, FROM_CLOCK = 0, 5
RUN_TIMEOUT = 90  # one doctor run, Wine's start included
SERVER_TIMEOUT = 120

NOW = int(time.time())
TIME = b"%d" % NOW
# A wall time 5 h 30 min ahead of UTC, with minutes of margin from a rounding
# edge, given on the command line as a script would pass its clock.
WALL = NOW + 5 * 3600 + 30 * 60 + 120
WALL_ISO = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(WALL))

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>"
HALF = len(TIME) // 2
BOM = b"\xef\xbb\xbf"  # what an editor saving "UTF-8 with BOM" puts first
SLOW = 8  # seconds before the reply, well past what the doctor calls slow


def reply(head, body):
    """A whole response as a server sends it: the head's lines, a blank
    line, the body."""
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


# Go's standard server (and Traefik) for a route it does not have.
GO_NOT_FOUND = reply(["HTTP/1.1 404 Not Found", "Content-Type: text/plain; charset=utf-8",
                      "X-Content-Type-Options: nosniff", "Content-Length: 19"],
                     b"404 page not found\n")
NGINX_PAGE = (b"<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
              b"<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n"
              b"</body>\r\n</html>\r\n")
# nginx's default server, when no server_name matches the Host asked for.
NGINX_NOT_FOUND = reply(["HTTP/1.1 404 Not Found", "Server: nginx/1.22.1",
                         "Content-Type: text/html", f"Content-Length: {len(NGINX_PAGE)}",
                         "Connection: keep-alive"], NGINX_PAGE)
# tinyproxy when it cannot connect to the host: HTTP/1.0, no length, closed.
PROXY_UNABLE = reply(["HTTP/1.0 500 Unable to connect", "Server: tinyproxy/1.11.1",
                      "Content-Type: text/html", "Connection: close"],
                     b"<html><head><title>500 Unable to connect</title></head><body>"
                     b"<h1>Unable to connect</h1><p>Tinyproxy was unable to connect to the"
                     b" remote web site.</p></body></html>\n")


class Raw:
    """A server on 127.0.0.1 that answers each request with `data`, as it
    stands, and closes; it counts the requests. It stops with the `with`
    block, or after SERVER_TIMEOUT."""

    def __init__(self, data):
        self.data, self.requests = data, 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        # Closing the socket does not wake a blocked accept: poll instead.
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        deadline = time.monotonic() + SERVER_TIMEOUT
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                head = b""
                try:
                    while b"\r\n\r\n" not in head:
                        got = conn.recv(4096)
                        if not got:
                            break
                        head += got
                    if head:
                        self.requests += 1
                        conn.sendall(self.data)
                except OSError:
                    pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.sock.close()


class Failed(Exception):
    pass


@dataclass
class Case:
    name: str
    # "nginx", "refusing" (a proxy port where nothing listens), None (no
    # proxy at all), a Route the scripted server answers with (or an InTurn,
    # one route per request), or the bytes of a whole response that a Raw
    # server sends.
    service: object
    status: int
    step: str      # regex for the failing step's line(s); "" when none may fail
    verdict: str   # regex for the verdict line
    lines: list = field(default_factory=list)  # regexes for further lines
    args: list = field(default_factory=list)   # after "doctor"
    dll: object = None  # a BadDll beside a copy of the probe; None: the built DLL
    # What the recording's GetGmtOffset answered: 1 but where the DLL beside
    # the probe answered 4.
    recorded: int = None

    def recording(self):
        if self.recorded is not None:
            return self.recorded
        return 4 if self.status == FROM_CLOCK else 1


def cases(a):
    host = a.host
    default_host = host.lower().endswith(".invalid")
    h = re.escape(host)
    listed = [
        Case("nginx, the shipped server block", "nginx", OK, "",
             r"verdict: OK: the service answered \(HTTP 200\) through the proxy 127\.0\.0\.1:\d+;"
             r" Kestrune\.dll answers from the service \(1\) here",
             [r"ok    receive .* HTTP 200 OK",
              r"HTTP status: 200 OK",
              r'"%d" reading of the body: (?P<number>\d+), the service\'s time',
              rf"recorded: GetGmtOffset\({WALL}, 1\) = 1 \(GMT_FROM_SERVER\), offset_hours = 5\.50",
              rf"Kestrune\.dll: GetGmtOffset\({WALL}, 1\) = 1 \(GMT_FROM_SERVER\),"
              r" offset_hours = 5\.50, called once now",
              r"cache: a second call just now made no request",
              r"Kestrune\.dll beside this probe asks \S+, as the doctor does"],
             args=[WALL_ISO]),
        Case("a proxy port that refuses", "refusing", FROM_CLOCK,
             r"FAIL  send .*\n\s+error 12029 ERROR_WINHTTP_CANNOT_CONNECT: ",
             r"verdict: FAILED: the proxy 127\.0\.0\.1:\d+ refused the connection",
             [r"WinHTTP's static proxy \(what the DLL uses\): 127\.0\.0\.1:\d+",
              r"recorded: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\)"]),
        Case("a 404 page", Route(404, [NOT_FOUND_PAGE], headers=[("Content-Type", "text/html")]),
             FROM_CLOCK, "",
             r"verdict: FAILED: the service answered HTTP 404 Not Found through the proxy"
             r" 127\.0\.0\.1:\d+: an error status is no time",
             [r"ok    receive .* HTTP 404 Not Found",
              r"HTTP status: 404 Not Found",
              r'body, 48 bytes received: "<html><body><h1>404 Not Found',
              r"HTTP 404: an error status is no time, whatever the body says; the DLL does not"
              r" read it"]),
        # Digits first: read by "%d" they would be a time in 1970.
        Case("a plain-text 404", GO_NOT_FOUND, FROM_CLOCK, "",
             r"verdict: FAILED: the service answered HTTP 404 Not Found through the proxy"
             r" 127\.0\.0\.1:\d+: an error status is no time, whatever the body says",
             [r'body, 19 bytes received: "404 page not found\\n"',
              r"recorded: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\)"]),
        Case("nginx's 404 for a name it does not serve", NGINX_NOT_FOUND, FROM_CLOCK, "",
             rf"verdict: FAILED: nginx answered HTTP 404 Not Found with its own page: .*"
             r" Load the shipped block \(nginx-time-service\.conf, which answers every name\)"
             rf" in the nginx on port 80, or give the time service's block server_name {h},"
             r" the host the DLL asks for",
             [r"recorded: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\)"]),
        # The proxy's own page names the proxy, not the server; the verdict
        # must not send the user to a server that was never asked.
        Case("a proxy that answers 500 itself", PROXY_UNABLE, FROM_CLOCK, "",
             r"verdict: FAILED: the proxy 127\.0\.0\.1:\d+ \(tinyproxy/1\.11\.1\) answered"
             rf" HTTP 500 Unable to connect itself: it could not resolve or reach {h}, so the"
             r" time service was never asked\. .*http_proxy",
             [r"recorded: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\)"]),
        Case("a body without a number", Route(200, [b"\r\n time unknown\n"]), FROM_CLOCK, "",
             r"verdict: FAILED: the service answered \(HTTP 200\) with no number: its body must"
             r" begin with the time",
             [r'body, 16 bytes received: "\\r\\n time unknown\\n"',
              r'"%d" reading of the body: no number; it begins with "time unknown"']),
        # gmt.php saved by an editor as "UTF-8 with BOM": the three bytes go
        # out before the time, and the DLL rightly reads no number.
        Case("a body that begins with a byte-order mark", Route(200, [BOM + TIME]), FROM_CLOCK, "",
             r"verdict: FAILED: the service answered \(HTTP 200\) with a body that begins with a"
             r" UTF-8 byte-order mark \(EF BB BF\), which is no number: save gmt\.php as UTF-8"
             r" without BOM",
             [rf'body, {len(TIME) + 3} bytes received: "\\xEF\\xBB\\xBF{TIME.decode()}"',
              r"what came: a body that begins with a UTF-8 byte-order mark \(EF BB BF\)",
              r"what to do: save gmt\.php as UTF-8 without BOM"]),
        # The server holds the reset back until the head and the first half
        # are surely in, so that the failure falls after them. Wine's WinHTTP
        # then reports either the body's end (only the Content-Length shows
        # the cut) or error 10054 at the next query, as the reset meets its
        # read; Windows' fails that query or read with 12030, which the
        # verdict table (doctor_verdict_test) pins.
        Case("half a body, then a reset",
             Route(200, [TIME[:HALF], TIME[HALF:] + b"\n" + b"x" * 40], cut=HALF, reset=True,
                   delay=0.5),
             FROM_CLOCK,
             r"FAIL  query available .*\n\s+error 10054 WSAECONNRESET: "
             rf"|the answer was cut short \({HALF} of {len(TIME) + 41} bytes\): the body ended"
             r" before its Content-Length;\n  it is not the service's answer\.",
             rf"verdict: FAILED: (the answer was cut short \({HALF} of {len(TIME) + 41} bytes\)"
             r"|the query available step failed: error 10054 WSAECONNRESET: .* The answer"
             r" \(HTTP 200\) broke off)",
             [r"ok    receive .* HTTP 200 OK",
              rf'body, {HALF} bytes received: "{TIME[:HALF].decode()}"']),
        # Every digit came; only the line's end is missing.
        Case("one byte short of its Content-Length",
             Route(200, [TIME + b"\n"], cut=len(TIME)), FROM_CLOCK, "",
             rf"verdict: FAILED: the answer was cut short \({len(TIME)} of {len(TIME) + 1} bytes\)",
             [rf"the answer was cut short \({len(TIME)} of {len(TIME) + 1} bytes\): the body"
              r" ended before its Content-Length",
              r"recorded: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\)"]),
        Case(f"a reply after {SLOW} s", Route(200, [TIME + b"\n"], stall=SLOW), OK, "",
             r"verdict: OK: the service answered \(HTTP 200\) through the proxy 127\.0\.0\.1:\d+;"
             r" Kestrune\.dll answers from the service \(1\) here; the reply took \d+\.\d s:"
             r" the script waits that long at every call that asks the service",
             [r"the wait for the reply: (?P<wait_ms>\d+\.\d) ms, from the request sent",
              r"\d+\.\d ms  request sent"]),
        # A 2xx body is read as the time whatever it says: the DLL answers 1,
        # and the doctor may only warn.
        Case("a complete answer 56 years off", Route(200, [b"17971\n"]), OK, "",
             r"verdict: OK: the service answered \(HTTP 200\) through the proxy 127\.0\.0\.1:\d+;"
             r" Kestrune\.dll answers from the service \(1\) here; but the service's time is"
             r" 5[67] years from this machine's clock: is this the time service\?",
             [r"warning: the service's time is 5[67] years from this machine's clock"]),
        Case("a wall time of 0", Route(200, [TIME + b"\n"]), FROM_CLOCK, "",
             r"verdict: FAILED: the service answered, but a wall time of 0 makes any answer"
             r" unusable: pass the script's clock reading",
             [r'"%d" reading of the body: (?P<number>\d+), the service\'s time',
              r"Kestrune\.dll: GetGmtOffset\(0, 1\) = 4 \(GMT_FROM_CLOCK\)"],
             args=["0"]),
    ]
    # The recording and the DLL ask one after the other; when the service
    # answers only one of them, the DLL's answer decides, and a line says
    # that the two disagree.
    listed += [
        Case("the service answers the recording, then fails the DLL",
             InTurn(PATH, [Route(200, [TIME + b"\n"]), Route(503, [b"busy\n"])]), FROM_CLOCK, "",
             r"verdict: FAILED: Kestrune\.dll answered 4, yet the same request made by this probe a"
             r" moment before got the service's answer \(HTTP 200\)",
             recorded=1),
        Case("the service fails the recording, then answers the DLL",
             InTurn(PATH, [Route(503, [b"busy\n"]), Route(200, [TIME + b"\n"])]), OK, "",
             r"verdict: OK: Kestrune\.dll answers from the service \(1\) here, but the same request"
             r" made by this probe a moment before failed: the service answered HTTP 503 Service"
             r" Unavailable",
             recorded=4),
    ]
    # The service answers the probe, but the DLL beside it cannot answer at
    # all: the DLL is the verdict.
    for bad in bad_dlls(os.path.join(os.path.dirname(a.probe), "Kestrune.dll"), a.foreign_dll,
                        a.bits, a.other_machine_dll, a.other_build_dll):
        listed.append(Case(
            f"a service that answers, beside {bad.name}", Route(200, [TIME + b"\n"]), bad.status,
            "", rf"verdict: FAILED: {re.escape(bad.names)}.*: {re.escape(bad.fix)}.* \(the service"
                r" itself answered this probe's own request: only the DLL is wrong\)",
            [r"Kestrune\.dll beside this probe cannot be used: " + re.escape(bad.names),
             r"recorded: GetGmtOffset\(\d+, 1\) = 1 \(GMT_FROM_SERVER\)"],
            dll=bad))
    if default_host:
        listed.append(Case(
            "no proxy, the default host", None, FROM_CLOCK,
            r"FAIL  send .*\n\s+error 12007 ERROR_WINHTTP_NAME_NOT_RESOLVED: ",
            rf"verdict: FAILED: {h} is the default host, which resolves only where it is"
            r" mapped: point the DLL at your service with kestrune-probe set-host",
            [r"WinHTTP's static proxy \(what the DLL uses\): none, direct connections",
             r"its WinHTTP follows http_proxy, here not set",
             r"does not resolve here .*: error 11001 WSAHOST_NOT_FOUND",
             r"is the default host, which resolves only where it is mapped: point the DLL at"
             r" your service with kestrune-probe set-host your\.service\.host, or add a"
             r" hosts-file line for it; with no server of your own, stamp an HTTPS site you"
             r" trust instead, e\.g\. your broker's: kestrune-probe set-host --date"
             r" https://www\.your-broker\.example\n",
             rf"\n\s+192\.0\.2\.10  {h}\n.*\n\s+/etc/hosts of the system Wine"]))
    else:
        print(f"skip  no proxy, the default host: this build asks {host}")
    return listed


# What the doctor's second call must find: the answer kept, with no request,
# or the cache left empty, with a new one. The cases where the DLL does not
# load have a service that answers.
CACHE_LINE = {1: r"cache: a second call just now made no request and answered 1 with the same offset",
              4: r"cache: left empty: a second call just now asked the service again"}

# The DLL's own answer, called once after the recording; none when it did
# not load.
DLL_LINE = {OK: r"Kestrune\.dll: GetGmtOffset\(\d+, 1\) = 1 \(GMT_FROM_SERVER\), .*, called once now",
            FROM_CLOCK: r"Kestrune\.dll: GetGmtOffset\(\d+, 1\) = 4 \(GMT_FROM_CLOCK\), .*,"
                        r" called once now"}
NOT_CALLED = r"Kestrune\.dll: not called: it cannot be used \(see the verdict\)"


def run_doctor(a, proxy, args, probe=None):
    probe = probe or a.probe
    try:
        p = subprocess.run([a.wine, probe, "doctor"] + args, cwd=os.path.dirname(probe),
                           env=proxy_env(proxy), capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failed(f"the doctor took more than {RUN_TIMEOUT} s")
    return p.returncode, p.stdout + p.stderr


def check(case, status, out):
    """Every check of the case; the failures, as text."""
    problems = []
    if status != case.status:
        problems.append(f"exit status {status}, want {case.status}")
    steps = out[:out.find("\nThe response\n")]
    if case.step:
        if not re.search(case.step, out):
            problems.append(f"no failing step like /{case.step}/")
    elif "FAIL " in steps:
        problems.append("a step failed, none may")
    last = out.rstrip().splitlines()[-1] if out.strip() else ""
    if not re.fullmatch(case.verdict + ".*", last):
        problems.append(f"the last line is not the verdict /{case.verdict}/: {last!r}")
    if sum(line.startswith("verdict: ") for line in out.splitlines()) != 1:
        problems.append("not exactly one verdict line")
    if "set-host" in last and case.dll:
        problems.append("the verdict sends a user with an unusable DLL to set-host")
    wanted = [CACHE_LINE[case.recording()], DLL_LINE.get(case.status, NOT_CALLED)]
    dll = 1 if case.status == OK else 4
    disagree = (rf"the two disagree: Kestrune\.dll answered {dll}, the recording"
                rf" {case.recording()}; the DLL's answer decides the verdict\n")
    if not case.dll and dll != case.recording():
        wanted.append(disagree)
    elif "the two disagree" in out:
        problems.append("a line says that the DLL and the recording disagree")
    for line in case.lines + wanted:
        found = re.search(line, out)
        if not found:
            problems.append(f"no line like /{line}/")
        elif "number" in found.groupdict() and abs(int(found["number"]) - time.time()) > 300:
            problems.append(f"the service's time {found['number']} is not now")
        elif "wait_ms" in found.groupdict() and float(found["wait_ms"]) < SLOW * 1000 - 100:
            problems.append(f"a wait of {found['wait_ms']} ms for a reply held back {SLOW} s")
    return problems


def run_case(a, case):
    # The recording's request, and the DLL's own when it loads. The probe's
    # second call must learn what its cache holds without asking.
    want = 1 if case.dll else 2
    if case.service == "nginx":
        with Nginx(a.host, a.nginx) as nginx:
            status, out = run_doctor(a, f"http://127.0.0.1:{nginx.port}", case.args)
            requests = nginx.request_lines()
        problems = check(case, status, out)
        if requests != [f"POST http://{a.host}{PATH} HTTP/1.1"] * want:
            problems.append(f"nginx saw {requests}, want {want} POSTs")
    elif isinstance(case.service, (Route, InTurn, bytes)):
        if isinstance(case.service, (Route, InTurn)):
            turns = case.service if isinstance(case.service, InTurn) else None
            routes = turns.routes if turns else {PATH: case.service}
            with ScriptedServer(routes, timeout=SERVER_TIMEOUT,
                                on_request=turns and turns.on_request) as server:
                if case.dll:
                    with case.dll.folder(a.probe) as folder:
                        status, out = run_doctor(a, f"http://127.0.0.1:{server.port}", case.args,
                                                 os.path.join(folder, os.path.basename(a.probe)))
                else:
                    status, out = run_doctor(a, f"http://127.0.0.1:{server.port}", case.args)
                requests = len(server.requests)
        else:
            with Raw(case.service) as server:
                status, out = run_doctor(a, f"http://127.0.0.1:{server.port}", case.args)
                requests = server.requests
        problems = check(case, status, out)
        if requests != want:
            problems.append(f"the server saw {requests} requests, want {want}")
    else:
        proxy = f"http://127.0.0.1:{closed_port()}" if case.service == "refusing" else None
        status, out = run_doctor(a, proxy, case.args)
        problems = check(case, status, out)
    return status, out, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True, help="kestrune-probe.exe, beside Kestrune.dll")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--host", required=True, help="the service host the build was configured with")
    ap.add_argument("--nginx", default=None)
    ap.add_argument("--bits", type=int, choices=(32, 64), required=True,
                    help="the machine the probe and Kestrune.dll are built for")
    ap.add_argument("--foreign-dll", required=True, help="a DLL that is not Kestrune's")
    ap.add_argument("--other-machine-dll", help="a DLL built for the other machine")
    ap.add_argument("--other-build-dll",
                    help="the other machine's build of Kestrune.dll, used when it exists")
    ap.add_argument("-v", "--verbose", action="store_true", help="show every doctor's output")
    ap.add_argument("--only", default="", help="run the cases whose names match this regex")
    a = ap.parse_args()
    a.probe, a.wine = os.path.abspath(a.probe), os.path.abspath(a.wine)
    good = True
    for case in cases(a):
        if not re.search(a.only, case.name):
            continue
        began = time.monotonic()
        try:
            status, out, problems = run_case(a, case)
        except (Failed, NginxError) as e:
            status, out, problems = None, "", [str(e)]
        took = time.monotonic() - began
        verdict = [line for line in out.splitlines() if line.startswith("verdict: ")]
        print(f"{'FAIL' if problems else 'ok  '} {case.name} ({took:.1f} s): exit {status},"
              f" {verdict[0] if verdict else 'no verdict'}", flush=True)
        for p in problems:
            print(f"       {p}")
        if problems or a.verbose:
            print("       " + out.rstrip().replace("\n", "\n       "))
        good &= not problems
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
