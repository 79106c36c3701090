#!/usr/bin/env python3
"""A Date source through real caches, and at sites whose clocks are off,
under Wine: copies of the built Kestrune.dll, each stamped with a Date
source (`set-host --date https://localhost:PORT/...`) in a folder of its
own, called by gmt_e2e_client.exe beside them, the test CA trusted in the
prefix for the run.

Behind every cache is one origin whose clock is this machine's and whose
page may be cached for two hours. Each cache is primed with that page and
the objects age together for AGED seconds before the DLL asks; the script's
clock reading is chosen so that an error of that age moves the quarter
hour. The right offset is 2.00; each case pins whether the DLL answers it
with 1 or answers 4, and never 1 with another offset passes.

- Varnish behind an nginx that terminates TLS: nginx writes its own Date,
  Varnish's Age passes through. Date + Age of a cached object is ahead by
  the Age.
- nginx proxy_cache with proxy_pass_header Date: the cached object's old
  Date and no Age.
- Apache mod_cache with CacheIgnoreCacheControl On (nginx terminating TLS in
  front): a Date of the request and an Age.
  The DLL's query, new on each request, makes these caches miss: 1.
- Varnish hashing the URL without its query, and Apache with
  CacheIgnoreQueryString On: the aged object is served whatever the query,
  with an Age over 60 s: 4.
- A site 3 years ahead: 4 (beyond the 15 h bound). A site 20 minutes ahead:
  with one source the DLL cannot tell its clock from this machine's, and
  answers from the site's clock (1, 1.75).

After the DLL's calls the test asks each cache for the page itself, without
a query, and checks that an aged object is there: otherwise the case shows
nothing. The doctor runs beside every case; it must exit 0 where the DLL
answered right with 1, and only there."""
import email.utils
import http.client
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cache_services import Apache, CacheError, Varnish  # noqa: E402
import date_source_e2e_test  # noqa: E402
from date_source_e2e_test import TLS_BLOCK, answers  # noqa: E402
from lib.wine_tests import Failed, Server, run, stamped_folder, tls_context, verdict_line  # noqa: E402
from nginx_service import Nginx, NginxError  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

AGED = 120       # seconds between priming the caches and the DLL's first call
QUARTER = 900
RIGHT = 2.0      # the offset every case must give, in hours
MARGIN = 60      # how far the right reading lies inside its quarter hour
# The script's clock, ahead of this machine's by 2 h less 6.5 min: a time
# read as late as the objects' Age gives 1.75.
AHEAD_EARLY = 7200 - QUARTER // 2 + MARGIN
# ... ahead by 2 h and 6.5 min: a time read as old as the objects gives 2.25.
AHEAD_LATE = 7200 + QUARTER // 2 - MARGIN
MAX_AGE = 7200   # how long the origin lets its page be cached
SHIFTS = {"/3-years": (3 * 365 + 1) * 86400, "/20-minutes": 20 * 60}

# The doctor exits 0 beside a case only where the DLL answered it right
# with 1; beside the site 20 minutes ahead the DLL's 1 rests on a clock the
# doctor cannot vouch for: in doubt, exit 9, the two clocks weighed.
DOCTOR_EXIT = {"20_minutes": 9}
# What the doctor's verdict must say beside each case, beyond its exit
# status (a regex matched against the last "verdict: " line; None: not
# checked yet).
DOCTOR_VERDICTS = {
    "varnish": None,
    "varnish_ignore_query": r"a cache in front of this site answered \(Age \d+ s\)",
    "proxy_cache": None,
    "apache": None,
    "apache_ignore_query": r"a cache in front of this site answered \(Age \d+ s\)",
    "3_years": r"more than 15 hours from this machine's clock",
    "20_minutes": r"verdict: DOUBTFUL: .*compare with a second site",
}


class Origin(date_source_e2e_test.Origin):
    """The site behind every cache: its clock is this machine's, and its page
    may be cached for two hours."""

    def reply(self, body):
        self.send_response_only(200)
        self.send_header("Date", email.utils.formatdate(time.time() + self.shift(), usegmt=True))
        self.send_header("Cache-Control", f"public, max-age={MAX_AGE}")
        self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
        self.send_header("Content-Length", "5")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def shift(self):
        return 0


class ShiftedSite(Origin):
    """An HTTPS site whose clock is ahead of this machine's by SHIFTS[path]."""

    def shift(self):
        return SHIFTS.get(self.path.split("?")[0], 0)


def front_blocks(ports, leaf, cache_dir, origin, varnish, apache):
    """nginx terminating TLS in front of each cache, and being one itself."""
    def tls(name, body):
        return TLS_BLOCK.format(port=ports(name), cert=leaf.cert, key=leaf.key, body=body)

    def proxy(port, extra=""):
        return (f"        location / {{ proxy_pass http://127.0.0.1:{port};\n"
                f"            proxy_http_version 1.1;{extra} }}")
    return "\n".join([
        f"    proxy_cache_path {cache_dir} keys_zone=pages:1m;",
        tls("varnish", proxy(varnish.port)),
        tls("proxy_cache", proxy(origin.port, " proxy_cache pages; proxy_pass_header Date;")),
        tls("apache", proxy(apache.ports["cache"])),
        tls("apache_ignore_query", proxy(apache.ports["ignore_query"])),
    ])


def fetch(port, path):
    """GET path over TLS from 127.0.0.1:port as this test's own request:
    (status, {header: value})."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    try:
        conn.request("GET", path, headers={"Host": HOST})
        response = conn.getresponse()
        response.read()
        return response.status, dict(response.getheaders())
    finally:
        conn.close()


def aged(kind, headers):
    """Whether a cache's answer shows an object older than 60 s: an Age over
    60 ("age"), or a Date 60 s old and no Age ("date")."""
    if kind == "age":
        return (headers.get("Age") or "").isdigit() and int(headers["Age"]) > 60
    date = email.utils.parsedate_to_datetime(headers.get("Date", "Thu, 01 Jan 1970 00:00:00 GMT"))
    return "Age" not in headers and date.timestamp() < time.time() - 60


RIGHT_ANSWER = (1, RIGHT)
REFUSED = (4, RIGHT)  # with 4 the offset is the script's clock's: 2.00 too
# (name, key, front, path, ahead, what both calls answer, aged object shown by)
CASES = [
    ("Varnish behind nginx's TLS, the query new each time", "varnish", "varnish", "/page",
     AHEAD_EARLY, [RIGHT_ANSWER] * 2, "age"),
    ("Varnish hashing the URL without its query: its aged object", "varnish_ignore_query",
     "varnish", "/ignore-query/page", AHEAD_EARLY, [REFUSED] * 2, "age"),
    ("nginx proxy_cache passing the cached Date", "proxy_cache", "proxy_cache", "/page",
     AHEAD_LATE, [RIGHT_ANSWER] * 2, "date"),
    ("Apache mod_cache ignoring Cache-Control", "apache", "apache", "/page",
     AHEAD_EARLY, [RIGHT_ANSWER] * 2, "age"),
    ("Apache mod_cache ignoring the query too: its aged object", "apache_ignore_query",
     "apache_ignore_query", "/page", AHEAD_EARLY, [REFUSED] * 2, "age"),
    ("a site 3 years ahead", "3_years", "site", "/3-years", AHEAD_EARLY, [REFUSED] * 2, None),
    # One source: the DLL takes the site's clock, 20 minutes off, for the
    # time (the doctor weighs it).
    ("a site 20 minutes ahead", "20_minutes", "site", "/20-minutes", 7200, [(1, 1.75)] * 2,
     None),
]
# Programs under Wine at once: the cases are independent, each in a folder
# and process of its own, and a 32-bit run under qemu is slow.
PARALLEL = 3


def check_case(a, folder, ports, case):
    """The DLL's two calls, the cache's aged object, and the doctor, for one
    case: [(ok, what, output)]."""
    name, key, front, path, ahead, want, kind = case
    results = []
    wall = f"now+{ahead}:1"
    status, out = run([a.wine, wall, wall], folder, os.path.basename(a.client))
    got = answers(out)
    results.append((status == 0 and got == want, f"{name}: {path} answers {got}, want {want}",
                    out))
    if kind:
        status, headers = fetch(ports[front], path)
        results.append((status == 200 and aged(kind, headers),
                        f"{name}: the cache holds an aged object (Date {headers.get('Date')},"
                        f" Age {headers.get('Age')})", str(headers)))
    status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
    line = verdict_line(out)
    ok = "source: Date source" in out
    if key in DOCTOR_EXIT:
        ok &= status == DOCTOR_EXIT[key]
    else:
        ok &= (status == 0) == (got[:1] == [RIGHT_ANSWER])
    if DOCTOR_VERDICTS.get(key):
        ok &= re.search(DOCTOR_VERDICTS[key], line) is not None
    results.append((ok, f"{name}: the doctor exits {status}, {line}", out))
    return results


def main():
    a = wine_https_arguments(cases=False)
    failures = []
    root = tempfile.mkdtemp(prefix="kestrune-caches-")
    began = time.monotonic()
    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]
        with Server(Origin) as origin, Server(ShiftedSite, tls_context(leaf)) as site, \
                Varnish(origin.port) as varnish, Apache(origin.port) as apache:
            nginx = Nginx(servers=lambda ports: front_blocks(
                ports, leaf, os.path.join(nginx.dir, "proxy_cache"), origin, varnish, apache))
            with nginx, trusted_ca(a.wine, a.trust, pki.ca_der), \
                    ThreadPoolExecutor(PARALLEL) as pool:
                ports = dict(nginx.ports, site=site.port)
                for _, _, front, path, _, _, kind in CASES:
                    if kind:
                        status, headers = fetch(ports[front], path)
                        if status != 200:
                            raise Failed(f"priming {front} {path}: {status} {headers}")
                primed = time.monotonic()
                urls = [f"https://{HOST}:{ports[front]}{path}"
                        for _, _, front, path, _, _, _ in CASES]
                folders = list(pool.map(lambda url: stamped_folder(a, root, url, date=True), urls))
                time.sleep(max(0.0, primed + AGED - time.monotonic()))
                print(f"primed, stamped and aged {AGED} s in {time.monotonic() - began:.0f} s",
                      flush=True)
                for results in pool.map(lambda pair: check_case(a, pair[0], ports, pair[1]),
                                        zip(folders, CASES)):
                    for ok, what, out in results:
                        print(("ok    " if ok else "FAIL  ") + what, flush=True)
                        if not ok:
                            failures.append(what)
                            print("      " + out.strip().replace("\n", "\n      "))
    except (CacheError, NginxError, TrustError, Failed, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"took {time.monotonic() - began:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
