#!/usr/bin/env python3
"""The doctor beside a DLL stamped with several Date sources, under Wine:
loopback HTTPS sites (the test CA trusted in the prefix for the run) whose
Date headers are this machine's clock, or 20 minutes off it.

- three sites, the first 20 minutes off: the DLL answers 1, exit 0; the
  doctor shows each site's time, names source 1 the false ticker and
  sources 2 and 3 as agreeing, and its verdict says so;
- the first refusing connections, two that agree: 1, exit 0, source 1
  without a time;
- two that disagree, and a third whose Date lies past 2106: 4, exit 5, the
  third named for its Date, the verdict that no two agree;
- two that agree 10 minutes from this machine's clock: 1, but DOUBTFUL
  (exit 9), this machine's clock the likely one off;
- one site: the advice to add one or two more, with the command."""
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import closed_port  # noqa: E402
from lib.wine_tests import DateSite, run, verdict_line, windows_path  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

OFF = 20 * 60  # a site's clock 20 minutes off
AHEAD = 10 * 60  # two sites' clocks 10 minutes ahead of this machine's
LAST_SECOND = 2**32 - 1  # the last second a 32-bit wall time names, in 2106


def main():
    a = wine_https_arguments(cases=False)
    failures = []

    def check(ok, what, out=""):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            failures.append(what)
            if out:
                print("      " + out.strip().replace("\n", "\n      "))

    root = tempfile.mkdtemp(prefix="kestrune-sources-")
    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]

        def site(offset):
            # Every answer a 204 whose Date is `offset` seconds from this
            # machine's clock.
            return DateSite(leaf, skew=offset, status=204)

        with site(OFF) as off, site(0) as right, site(1) as also_right, site(AHEAD) as ahead, \
                site(AHEAD + 1) as also_ahead, site(LAST_SECOND + 1 - time.time()) as past_2106, \
                trusted_ca(a.wine, a.trust, pki.ca_der):
            url = lambda port: f"https://{HOST}:{port}/"  # noqa: E731
            refusing = url(closed_port())
            # (what, the URLs stamped, exit status, the texts the output holds:
            # a pattern is searched for, a text starting "verdict: " matched
            # against the last verdict)
            cases = [
                ("three sites, the first 20 minutes off",
                 [url(off.port), url(right.port), url(also_right.port)], 0,
                 ["false ticker: source 1", "agreed within 5 s: sources 2 and 3",
                  "1200 s ahead of this machine's clock", "then: HEAD " + url(also_right.port),
                  # source 1's own line, apart from the answer's: its second
                  # may turn during the exchange
                  re.compile(r"Z, 1(199|200) s ahead of this machine's clock"),
                  r"verdict: OK: Kestrune.dll answers from the sites' clocks \(1\) here: the"
                  r" answer they give is offset_hours = .*; source 1 is a false ticker, outvoted"]),
                ("the first refusing connections, two that agree",
                 [refusing, url(right.port), url(also_right.port)], 0,
                 ["  1. " + refusing, "     no time: no answer", "agreed within 5 s: sources 2 and 3",
                  r"verdict: OK: Kestrune.dll answers from the sites' clocks \(1\)"]),
                ("two that disagree, a third past 2106",
                 [url(right.port), url(off.port), url(past_2106.port)], 5,
                 ["1200 s ahead of source 1", "  3. " + url(past_2106.port)
                  + " (", "     no time: a Date past 2106-02-07T06:28:15Z",
                  r"verdict: FAILED: no two sources agree within 5 s"]),
                # Two that agree, both 10 minutes from this machine's clock:
                # the DLL's answer stands, but the doctor cannot vouch for it.
                ("two that agree, far from this machine's clock",
                 [url(ahead.port), url(also_ahead.port)], 9,
                 [r"verdict: DOUBTFUL: Kestrune.dll answers from the sites' clocks \(1\) here: .*"
                  r"this machine's clock is most likely the one off"]),
                ("one site", [url(right.port)], 0,
                 ["Add one or two more sites you trust, e.g.\n    kestrune-probe set-host --date "
                  + url(right.port) + " https://www.example.com"]),
            ]
            for what, urls, want, texts in cases:
                folder = tempfile.mkdtemp(dir=root)
                for f in (a.probe, a.dll):
                    shutil.copy(f, folder)
                dll = os.path.join(folder, os.path.basename(a.dll))
                status, out = run([a.wine, "set-host", "--date"] + urls + [windows_path(dll)],
                                  folder, os.path.basename(a.probe))
                if status != 0:
                    check(False, f"{what}: set-host --date {' '.join(urls)} ({status})", out)
                    continue
                status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
                verdict = verdict_line(out)
                missing = [t for t in texts
                           if not (t.search(out) if isinstance(t, re.Pattern)
                                   else re.match(t, verdict) if t.startswith("verdict: ")
                                   else t in out)]
                check(status == want and not missing,
                      f"{what}: the doctor exits {status}, {verdict}"
                      + (f"; missing {missing}" if missing else ""), out)
    except TrustError as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
