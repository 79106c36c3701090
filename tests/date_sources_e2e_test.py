#!/usr/bin/env python3
"""Two or three Date sources end to end under Wine: copies of the built
Kestrune.dll, each stamped with its sources in a folder of its own, called
by gmt_e2e_client.exe beside them, with the test CA trusted in the prefix
for the run and no proxy in the environment. The sites are HTTPS servers on
127.0.0.1 whose Date runs as far from this machine's clock as the test says
(tests/date_sites.py). The script's clock reads five hours ahead of this
machine's, so the right offset is 5.0.

- three sources, the first 20 minutes ahead: all three asked, 1 with 5.0
  (the first alone would give 4.75);
- the first refusing connections, the second answering: 1 with 5.0, at
  the cost of one refused connection;
- two that disagree by 20 minutes and no third: 4, nothing cached (the
  next call asks both again);
- a caller killed in the second source's exchange: the next caller waits
  for the rest of one lease from that exchange, answers 4 without a request
  of its own, and the call after it asks and answers 1."""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from date_sites import DateSites, stamp_sources  # noqa: E402
from http_server import closed_port  # noqa: E402
from https_e2e_test import run  # noqa: E402
from tls_ca import HOST, make_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

AHEAD = 5 * 3600
WALL = f"now+{AHEAD}:1"
RIGHT = (1, 5.0)
CLOCK = (4, 5.0)
FALSE = 20 * 60  # a false ticker's clock, ahead of this machine's
LEASE = 60.0     # the DLL's lease on an attempt, per exchange


class Failed(Exception):
    pass


def stamped_folder(a, root, urls):
    """A folder holding the client and a copy of the DLL stamped with `urls`."""
    folder = tempfile.mkdtemp(dir=root)
    for f in (a.client, a.dll):
        shutil.copy(f, folder)
    stamp_sources(os.path.join(folder, os.path.basename(a.dll)), urls)
    return folder


def client(a, folder, calls):
    status, out = run([a.wine, *calls], folder, os.path.basename(a.client))
    if status != 0:
        raise Failed(f"the client exited {status}: {out.strip()[-500:]}")
    return [line.strip() for line in out.splitlines() if line.strip()]


def answers(lines):
    return [(int(m[1]), float(m[2])) for m in
            (re.match(r"^(\d+) (\S+)$", line) for line in lines) if m]


def took(lines):
    return [int(line.split()[1]) / 1000 for line in lines if line.startswith("took ")]


def false_ticker_first(a, root, sites):
    urls = [sites.url(FALSE), sites.url(), sites.url()]
    lines = client(a, stamped_folder(a, root, urls), [WALL, WALL])
    return answers(lines) == [RIGHT, RIGHT] and len(sites.heads()) == 3, \
        f"answers {answers(lines)}, HEADs {sites.heads()}"


def first_refuses(a, root, sites):
    urls = [f"https://{HOST}:{closed_port()}/", sites.url(), sites.url()]
    lines = client(a, stamped_folder(a, root, urls), [WALL, "took"])
    # A refused connection fails at once: the call costs about one exchange.
    return answers(lines) == [RIGHT] and len(sites.heads()) == 1 and took(lines)[0] < 20, \
        f"answers {answers(lines)} in {took(lines)} s, HEADs {sites.heads()}"


def two_disagree(a, root, sites):
    urls = [sites.url(), sites.url(FALSE)]
    lines = client(a, stamped_folder(a, root, urls), [WALL, WALL])
    return answers(lines) == [CLOCK, CLOCK] and len(sites.heads()) == 4, \
        f"answers {answers(lines)}, HEADs {sites.heads()} (want two per call: nothing cached)"


def killed_in_second_source(a, root, sites):
    urls = [sites.url(), sites.stalling_url(), sites.url()]
    lines = client(a, stamped_folder(a, root, urls),
                   [f"kill@1500:{WALL}", WALL, "took", WALL, "took"])
    waited, asked = took(lines)
    # The lease runs from the second exchange's start, a moment after the
    # first caller began; Wine takes its time.
    ok = (lines[0] == "killed" and answers(lines) == [CLOCK, RIGHT] and
          LEASE - 2.5 <= waited <= LEASE + 15 and asked < 10 and
          len(sites.heads()) == 4)
    return ok, f"lines {lines}, HEADs {sites.heads()}"


CASES = [false_ticker_first, first_refuses, two_disagree, killed_in_second_source]


def main():
    a = wine_https_arguments(cases=False)
    failed = 0
    root = tempfile.mkdtemp(prefix="kestrune-sources-")
    try:
        pki = make_pki(os.path.join(root, "pki"))
        with trusted_ca(a.wine, a.trust, pki.ca_der):
            for case in CASES:
                with DateSites(pki.leaves["trusted"]) as sites:
                    try:
                        ok, detail = case(a, root, sites)
                    except Failed as e:
                        ok, detail = False, str(e)
                print(("ok    " if ok else "FAIL  ") + case.__name__ +
                      ("" if ok else ": " + detail), flush=True)
                failed += not ok
    except TrustError as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
