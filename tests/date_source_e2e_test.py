#!/usr/bin/env python3
"""A Date source (`kestrune-probe set-host --date https://...`) end to end
under Wine: copies of the built Kestrune.dll, each stamped with a Date
source in a folder of its own, called by gmt_e2e_client.exe beside them, with
the test CA trusted in the prefix for the run and no proxy in the
environment. The script's clock reads five hours ahead of this machine's,
so the right offset is 5.0, and the answer must be 1 with 5.0, or 4 (the
clock's answer, 5.0 too), never 1 with another offset.

- nginx over HTTPS answering with its own Date: 1, 5.0, cached (one HEAD
  for two calls), and the request a HEAD with Cache-Control: no-cache and
  Pragma: no-cache, its path the stamped one with a query of its own.
- a real caching proxy on the way: TLS nginx in front, squid behind it
  (over HTTP, as a reverse proxy), and behind squid an origin whose answer
  comes from a cache of its own: its Date as old as the Age it sends. Squid
  asks the origin again (which its log shows), and squid itself adds Age
  to what it serves from its cache (the test's own HEAD, without a query
  or no-cache, asked twice). An Age of 30 is added; an Age of 1800 is no
  time (a cache's Date may be its own clock): 4.
- an HTTPS server that sends no Date: 4, nothing cached (both calls ask);
  the two requests' queries differ. From the same server, each of these
  gives 4: a Date without its " GMT", a Date with the wrong day of week,
  two Date fields, two Age fields, an Age of 61, and a Date 16 hours or
  three years from this machine's clock.
- a redirect WinHTTP follows (https to https): 1, 5.0; one to plain HTTP: 4.
- the doctor beside the sources: verdict OK and exit 0 for nginx and an
  Age of 30, each fault named and exit 5 (an Age of 1800, no Date, an
  obsolete RFC 850 Date, 16 hours ahead, ...), and a site 20 minutes
  ahead DOUBTFUL, exit 9, the two clocks weighed; each shows the URL as
  asked, with the DLL's query."""
import email.utils
import http.client
import http.server
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Failed and Server are imported from here by other tests too.
from lib.wine_tests import (Failed, Server, run, stamped_folder, tls_context,  # noqa: E402
                            verdict_line)
from nginx_service import Nginx, NginxError, free_port  # noqa: E402
from squid_service import CachingSquid, SquidError  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

AHEAD = 5 * 3600   # the script's clock, ahead of this machine's
# The origin's Age behind squid, and how old its Date is: at "/" and "/fresh"
CACHED_AGE = {"/": 1800, "/fresh": 30}
LOG_FORMAT = '$server_port "$request" $status "$http_cache_control" "$http_pragma"'
# The query every Date request carries after the stamped path.
QUERY = r"\?fresh=[0-9a-f]+\.[0-9a-f]+"


class Origin(http.server.BaseHTTPRequestHandler):
    """The origin behind squid: its answer is half an hour old at "/" (30 s
    at "/fresh": a cache of its own held it), and may be cached for a
    day."""
    protocol_version = "HTTP/1.1"
    requests = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.reply(b"hello")

    def do_HEAD(self):
        self.reply(None)

    def reply(self, body):
        Origin.requests.append((self.command, self.headers.get("Cache-Control", "")))
        age = CACHED_AGE.get(self.path.split("?")[0], CACHED_AGE["/"])
        self.send_response_only(200)
        self.send_header("Date", email.utils.formatdate(time.time() - age, usegmt=True))
        self.send_header("Age", str(age))
        self.send_header("Cache-Control", "public, max-age=86400")
        self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
        self.send_header("Content-Length", "5")
        self.end_headers()
        if body:
            self.wfile.write(body)


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def wrong_weekday(seconds):
    """The Date of `seconds` named with the next day's name."""
    days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
    right = http_date(seconds)
    return days[(days.index(right[:3]) + 1) % 7] + right[3:]


# What the NoDate server answers at each path: its header fields, made
# when asked. Each but /age-60 and /20-minutes must give 4; those two only
# the doctor asks.
DATED = {
    "/bad-date": lambda now: [("Date", "yesterday at noon")],
    "/1999": lambda now: [("Date", "Fri, 31 Dec 1999 23:59:59 GMT")],
    "/no-gmt": lambda now: [("Date", http_date(now)[:-len(" GMT")])],
    "/weekday": lambda now: [("Date", wrong_weekday(now))],
    "/two-dates": lambda now: [("Date", http_date(now)), ("Date", http_date(now))],
    "/two-ages": lambda now: [("Date", http_date(now)), ("Age", "5"), ("Age", "5")],
    "/age-60": lambda now: [("Date", http_date(now - 60)), ("Age", "60")],
    "/age-61": lambda now: [("Date", http_date(now - 61)), ("Age", "61")],
    "/16-hours": lambda now: [("Date", http_date(now + 16 * 3600))],
    "/3-years": lambda now: [("Date", http_date(now + 3 * 365 * 86400))],
    "/rfc850": lambda now: [("Date", time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(now)))],
    "/20-minutes": lambda now: [("Date", http_date(now + 20 * 60))],
}


class NoDate(http.server.BaseHTTPRequestHandler):
    """An HTTPS server whose answers carry no Date header at "/", and at
    the paths of DATED the fields it names. It notes every request's path,
    Cache-Control and Pragma."""
    protocol_version = "HTTP/1.1"
    requests = []

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        NoDate.requests.append((self.path, self.headers.get("Cache-Control", ""),
                                self.headers.get("Pragma", "")))
        self.send_response_only(200)
        for name, value in DATED.get(self.path.split("?")[0], lambda now: [])(time.time()):
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_HEAD


TLS_BLOCK = """\
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
{body}
    }}"""


def front_blocks(ports, leaf, squid_port, plain_port):
    """nginx: its own Date ("nginx"), squid behind it ("cached"), a redirect
    to "nginx" ("redirect"), one to plain HTTP ("to_http"), and plain HTTP."""
    def tls(name, body):
        return TLS_BLOCK.format(port=ports(name), cert=leaf.cert, key=leaf.key, body=body)
    return "\n".join([
        tls("nginx", "        location / { return 204; }"),
        # nginx sets a Date of its own on what it proxies unless told to pass
        # the one behind it: a front that rewrote Date but passed Age would
        # make Date + Age wrong by the Age.
        tls("cached", f"        location / {{ proxy_pass http://127.0.0.1:{squid_port};\n"
                      "            proxy_http_version 1.1; proxy_pass_header Date; }"),
        tls("redirect", f"        return 301 https://{HOST}:{ports('nginx')}/;"),
        tls("to_http", f"        return 301 http://{HOST}:{plain_port}/;"),
        f"    server {{ listen 127.0.0.1:{plain_port}; location / {{ return 204; }} }}",
    ])


def answers(out):
    """(result, offset) of each call the client printed."""
    return [(int(m[1]), float(m[2])) for m in re.finditer(r"^(\d+) (\S+)$", out, re.M)]


def main():
    a = wine_https_arguments(cases=False)
    failures = []

    def check(ok, what, out=""):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            failures.append(what)
            if out:
                print("      " + out.strip().replace("\n", "\n      "))

    root = tempfile.mkdtemp(prefix="kestrune-date-")
    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]
        context = tls_context(leaf)
        plain_port = free_port()
        with Server(Origin) as origin, CachingSquid(origin.port) as squid, \
                Server(NoDate, context) as no_date:
            nginx = Nginx(log_format=LOG_FORMAT,
                          servers=lambda ports: front_blocks(ports, leaf, squid.port, plain_port))
            with nginx, trusted_ca(a.wine, a.trust, pki.ca_der):
                url = {name: f"https://{HOST}:{port}/" for name, port in nginx.ports.items()}
                url["no_date"] = f"https://{HOST}:{no_date.port}/"
                url["cached_fresh"] = url["cached"] + "fresh"
                for path in DATED:
                    url[path[1:]] = f"https://{HOST}:{no_date.port}{path}"
                wall = f"now+{AHEAD}:1"
                right = (1, AHEAD / 3600)
                clock = (4, AHEAD / 3600)
                # (name, URL, what both calls answer, what must be logged)
                cases = [
                    ("nginx's own Date", "nginx", [right, right], "nginx"),
                    ("Date + Age 30 through squid", "cached_fresh", [right, right], "cached"),
                    ("Date + Age 1800 through squid", "cached", [clock, clock], None),
                    ("a redirect WinHTTP follows", "redirect", [right, right], "redirect"),
                    ("a redirect to plain HTTP", "to_http", [clock, clock], None),
                    ("no Date", "no_date", [clock, clock], None),
                    # What Wine's WinHTTP makes of a Date it cannot parse, the
                    # DLL refuses: 4, never a time from nothing. Wine 8 reads a
                    # Date without " GMT", and one whose day of week is wrong,
                    # as the time they name (keeping the wrong day's name,
                    # which its writer then writes back); the DLL refuses both.
                    ("a Date that is no date", "bad-date", [clock, clock], None),
                    ("a Date before the build year", "1999", [clock, clock], None),
                    ("a Date without GMT", "no-gmt", [clock, clock], None),
                    ("a Date with the wrong day of week", "weekday", [clock, clock], None),
                    ("two Date fields", "two-dates", [clock, clock], None),
                    ("two Age fields", "two-ages", [clock, clock], None),
                    ("Date + Age 60", "age-60", [right, right], None),
                    ("Age 61", "age-61", [clock, clock], None),
                    ("a Date 16 hours ahead", "16-hours", [clock, clock], None),
                    ("a Date three years ahead", "3-years", [clock, clock], None),
                ]
                folders = {}
                for name, key, want, logged in cases:
                    folders[key] = folder = stamped_folder(a, root, url[key], date=True)
                    before = len(nginx.log_lines())
                    origin_before = len(Origin.requests)
                    asked_before = len(NoDate.requests)
                    status, out = run([a.wine, wall, wall], folder, os.path.basename(a.client))
                    got = answers(out)
                    check(status == 0 and got == want,
                          f"{name}: {url[key]} answers {got}, want {want}", out)
                    lines = nginx.log_lines()[before:]
                    if logged:
                        port = str(nginx.ports[logged])
                        heads = [line for line in lines if line.startswith(port + " ")]
                        path = url[key].split(str(port), 1)[1]
                        check(len(heads) == 1 and
                              re.search(f'"HEAD {re.escape(path)}{QUERY} HTTP/1.1" \\d+'
                                        ' "no-cache" "no-cache"$', heads[0]),
                              f"{name}: one HEAD with a query, Cache-Control and Pragma:"
                              " no-cache for two calls", "\n".join(lines))
                    if key.startswith("cached"):
                        # An answer that counts is cached: one request for two calls.
                        sent = 1 if want[0] == right else 2
                        # Squid may also fetch the object for itself (a GET of
                        # its own, max-age=259200): only the HEADs are the DLL's.
                        heads = [r for r in Origin.requests[origin_before:] if r[0] == "HEAD"]
                        check(heads == [("HEAD", "no-cache")] * sent,
                              f"{name}: squid asked the origin again, with HEAD",
                              str(Origin.requests))
                    if key == "no_date":
                        asked = NoDate.requests[asked_before:]
                        check(len(asked) == 2 and asked[0][0] != asked[1][0] and
                              all(re.fullmatch("/" + QUERY, p) and c == n == "no-cache"
                                  for p, c, n in asked),
                              f"{name}: each request its own query, and no-cache twice",
                              str(asked))
                # Squid is a cache that adds Age: a HEAD of the test's own,
                # without no-cache, is served from its cache with one.
                conn = http.client.HTTPConnection("127.0.0.1", squid.port, timeout=30)
                try:
                    for _ in range(2):
                        conn.request("HEAD", "/")
                        response = conn.getresponse()
                        response.read()
                    head = f"{response.status} {dict(response.getheaders())}"
                    cached = ("HIT" in (response.getheader("X-Cache") or "") and
                              (response.getheader("Age") or "").isdigit())
                finally:
                    conn.close()
                check(cached, "squid serves from its cache with an Age of its own when not told"
                              " no-cache", head)
                # The doctor: OK only for the offset its own reading gives and
                # a site within 2 minutes of this machine's clock; each fault
                # named; the URL shown as asked, with the DLL's query.
                for key, status_want, verdict in (
                        ("nginx", 0, r"verdict: OK: https://localhost:\d+/ answered \(HTTP 204\)"
                                     r" with Date .*answers from the site's clock \(1\)"),
                        ("cached_fresh", 0, r"verdict: OK: .* with Date .*, Age 30;"),
                        ("cached", 5, r"verdict: FAILED: https://localhost:\d+/: a cache in front of"
                                      r" this site answered \(Age 1800 s\); its Date may be its own"
                                      r" clock"),
                        ("no_date", 5, r"verdict: FAILED: .* with no Date header"),
                        ("bad-date", 5, r"verdict: FAILED: .*Date header, \"yesterday at noon\", is"
                                        r" not an HTTP date"),
                        ("two-dates", 5, r"verdict: FAILED: .*Date header, \".*\", is 2 Date"
                                         r" fields"),
                        ("rfc850", 5, r"verdict: FAILED: .*Date header, \"\w+day, .*, is the obsolete"
                                      r" RFC 850 form"),
                        ("1999", 5, r"verdict: FAILED: .*clock is wrong: its Date, Fri, 31 Dec 1999"),
                        ("16-hours", 5, r"verdict: FAILED: .*lies more than 15 hours from this"
                                        r" machine's clock: this machine's clock is off \(set it\),"
                                        r" or the site's is"),
                        ("20-minutes", 9, r"verdict: DOUBTFUL: .*answers from the site's clock \(1\)"
                                          r" here, but the site's time is 1[12]\d\d s ahead of this"
                                          r" machine's clock, more than 2 minutes: either this"
                                          r" machine's clock is off .* compare with a second site")):
                    folder = folders.get(key) or stamped_folder(a, root, url[key], date=True)
                    status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
                    line = verdict_line(out)
                    check(status == status_want and re.match(verdict, line) and
                          "source: Date source" in out and
                          re.search(r"^  asked: HEAD https://localhost:\d+/\S*" + QUERY + "$",
                                    out, re.M),
                          f"the doctor beside the {key} source: exit {status}, {line}", out)
    except (NginxError, SquidError, TrustError, Failed) as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
