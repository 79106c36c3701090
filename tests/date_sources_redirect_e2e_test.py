#!/usr/bin/env python3
"""Date sources that redirect, end to end under Wine: copies of the built
Kestrune.dll, each stamped with `set-host --date A B C` in a folder of its
own, called by gmt_e2e_client.exe beside them, and the doctor beside each,
the test CA trusted in the prefix for the run. The script's clock reads five
hours ahead of this machine's, so the right offset is 5.0.

A stamped source that redirects (301) to another site answers with that
site's clock: two stamped sources that end at one site are one clock, one
vote.

- A redirecting to B, B 20 minutes ahead, C right: B's clock must not
  outvote C. The DLL answers 1 with 5.0 or 4, never 1 with another offset;
  the doctor shows where source 1 ended, does not call C the false ticker,
  and never advises setting this machine's clock.
- A redirecting to D (right, not stamped), B 20 minutes ahead, C right: A's
  vote is D's and counts: 1 with 5.0, and the doctor's OK."""
import http.server
import os
import re
import shutil
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from date_sources_e2e_test import answers  # noqa: E402
from lib.wine_tests import Checks, DateSite, Failed, Server, run, stamped_folder  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

WALL = f"now+{5 * 3600}:1"
RIGHT = (1, 5.0)
CLOCK = (4, 5.0)
AHEAD = 20 * 60  # the shared site's clock, ahead of this machine's


def redirecting(target):
    """A site that answers everything with 301 to the same path at `target`
    (scheme, host and port), and a Date of the year 2000 that nobody should
    read."""
    class Redirecting(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.send_response_only(301)
            self.send_header("Location", target + self.path)
            self.send_header("Date", "Sat, 01 Jan 2000 00:00:00 GMT")
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_POST = do_HEAD
    return Redirecting


def origin(port):
    return f"https://{HOST}:{port}"


def main():
    a = wine_https_arguments(cases=False)
    check = Checks()

    root = tempfile.mkdtemp(prefix="kestrune-redirect-")
    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf.cert, leaf.key)
        with DateSite(leaf, skew=AHEAD) as ahead, DateSite(leaf) as right, \
                DateSite(leaf) as unstamped, \
                Server(redirecting(origin(ahead.port)), context) as to_ahead, \
                Server(redirecting(origin(unstamped.port)), context) as to_unstamped, \
                trusted_ca(a.wine, a.trust, pki.ca_der):
            url = lambda s: origin(s.port) + "/"  # noqa: E731
            shared = f"{HOST}:{ahead.port}"
            # (what, the sources stamped, the answers allowed for each of two
            # calls, the doctor's exit status or None, the texts its output
            # must hold, the texts it must not)
            cases = [
                ("a redirect to a stamped site 20 minutes ahead, the third right",
                 [url(to_ahead), url(ahead), url(right)], {RIGHT, CLOCK}, None,
                 # where source 1 ended, in its own lines, and the two named
                 [re.compile(r"^  1\. .*\n(     .*\n)*     .*https://" + re.escape(shared), re.M),
                  "sources 1 and 2 reached one site, " + shared],
                 ["false ticker: source 3", "(set it", "clock is most likely the one off"]),
                ("a redirect to a site not otherwise stamped, the second 20 minutes ahead",
                 [url(to_unstamped), url(ahead), url(right)], {RIGHT}, 0,
                 ["false ticker: source 2",
                  re.compile(r"^  1\. .*\n(     .*\n)*     .*https://" +
                             re.escape(f"{HOST}:{unstamped.port}"), re.M)],
                 []),
            ]
            for what, urls, allowed, exit_status, present, absent in cases:
                try:
                    folder = stamped_folder(a, root, *urls, date=True)
                except Failed as e:
                    check(False, f"{what}: {e}")
                    continue
                status, out = run([a.wine, WALL, WALL], folder, os.path.basename(a.client))
                got = answers([line.strip() for line in out.splitlines()])
                check(status == 0 and len(got) == 2 and set(got) <= allowed,
                      f"{what}: the DLL answers {got}, each one of {sorted(allowed)}", out)
                status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
                verdicts = [line for line in out.splitlines() if line.startswith("verdict: ")]
                verdict = verdicts[-1] if verdicts else "no verdict"
                missing = [t if isinstance(t, str) else t.pattern for t in present
                           if not (t.search(out) if isinstance(t, re.Pattern) else t in out)]
                wrong = [t for t in absent if t in out]
                check((exit_status is None or status == exit_status) and not missing
                      and not wrong,
                      f"{what}: the doctor exits {status}, {verdict}"
                      + (f"; missing {missing}" if missing else "")
                      + (f"; says {wrong}" if wrong else ""), out)
    except TrustError as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
