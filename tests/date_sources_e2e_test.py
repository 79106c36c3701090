#!/usr/bin/env python3
"""Two or three Date sources end to end under Wine: copies of the built
Kestrune.dll, each stamped with `set-host --date A B C` in a folder of its
own, called by gmt_e2e_client.exe beside them, with the test CA trusted in
the prefix for the run and no proxy in the environment. The sites are
HTTPS servers on 127.0.0.1, each on a port of its own, whose Date runs as
far from this machine's clock as the test says (tests/lib/wine_tests.py). The
script's clock reads five hours ahead of this machine's, so the right
offset is 5.0.

- three sources, the first 20 minutes ahead: all three asked, 1 with 5.0
  (the first alone would give 4.75);
- the first refusing connections, the second and third answering: 1 with
  5.0, at the cost of one refused connection;
- two that disagree by 20 minutes and no third: 4, nothing cached (the
  next call asks both again);
- a caller killed in the second source's exchange: the next caller waits
  for the rest of one lease from that exchange, answers 4 without a request
  of its own, and the call after it asks and answers 1."""
import contextlib
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import closed_port  # noqa: E402
from lib.wine_tests import DateSite, Failed, run, stamped_folder  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

AHEAD = 5 * 3600
WALL = f"now+{AHEAD}:1"
RIGHT = (1, 5.0)
CLOCK = (4, 5.0)
FALSE = 20 * 60  # a false ticker's clock, ahead of this machine's
LEASE = 60.0     # the DLL's lease on an attempt, per exchange
# When the first caller is killed: well after its first source answered
# (TLS's first start in a process takes seconds under qemu), inside the
# second's stalled exchange, which the DLL gives up after 8 s. A thread
# killed while Wine loads the TLS libraries may leave the loader's lock
# held, and the process stuck.
KILL_AFTER = 6
REFUSED = "refused"


def answers(lines):
    return [(int(m[1]), float(m[2])) for m in
            (re.match(r"^(\d+) (\S+)$", line) for line in lines) if m]


def took(lines):
    return [int(line.split()[1]) / 1000 for line in lines if line.startswith("took ")]


# (name, the sites in the order stamped, the client's calls, check(lines,
# HEADs per site) -> true when right). A site is its clock's skew, REFUSED
# (a port nobody listens on) or "stall" (holds its first request).
def killed_check(lines, heads):
    # The lease runs from the second exchange's start, after the first
    # source answered and before the kill; Wine takes its time.
    waited, asked = took(lines)
    return (lines[0] == "killed" and answers(lines) == [CLOCK, RIGHT] and
            LEASE - KILL_AFTER - 2.5 <= waited <= LEASE + 15 and asked < 10 and
            heads == [2, 2, 0])


CASES = [
    # The first two disagree, the third agrees with the second: the median.
    ("three sources, the first 20 minutes ahead", [FALSE, 0, 0], [WALL, WALL],
     lambda lines, heads: answers(lines) == [RIGHT, RIGHT] and heads == [1, 1, 1]),
    # A refused connection fails at once: one failed attempt, then 1.
    ("the first refusing connections, the others answering", [REFUSED, 0, 0], [WALL, "took"],
     lambda lines, heads: answers(lines) == [RIGHT] and took(lines)[0] < 20 and
     heads == [1, 1]),
    # No third: 4, and nothing cached, so the next call asks both again.
    ("two that disagree and no third", [0, FALSE], [WALL, WALL],
     lambda lines, heads: answers(lines) == [CLOCK, CLOCK] and heads == [2, 2]),
    # The first caller killed in the second source's exchange; the next one
    # waits the rest of that exchange's lease and answers 4 without asking;
    # the one after it asks and answers 1.
    ("a caller killed in the second source", [0, "stall", 0],
     [f"kill@{KILL_AFTER * 1000}:{WALL}", WALL, "took", WALL, "took"], killed_check),
]


def run_case(a, root, leaf, sites, calls, check):
    with contextlib.ExitStack() as stack:
        servers = [None if s == REFUSED else
                   stack.enter_context(DateSite(leaf, stall_once=True) if s == "stall"
                                       else DateSite(leaf, skew=s)) for s in sites]
        urls = [f"https://{HOST}:{closed_port()}/" if s is None else s.url() for s in servers]
        folder = stamped_folder(a, root, *urls, date=True)
        status, out = run([a.wine, *calls], folder, os.path.basename(a.client))
        lines = [line.strip() for line in out.splitlines() if line.strip()]
        heads = [s.heads() for s in servers if s is not None]
    if status != 0:
        return False, f"the client exited {status}: {out.strip()[-500:]}"
    return check(lines, heads), f"lines {lines}, HEADs per answering site {heads}"


def main():
    a = wine_https_arguments(cases=False)
    failed = 0
    root = tempfile.mkdtemp(prefix="kestrune-sources-")
    try:
        pki = run_pki(os.path.join(root, "pki"))
        with trusted_ca(a.wine, a.trust, pki.ca_der):
            for name, sites, calls, check in CASES:
                try:
                    ok, detail = run_case(a, root, pki.leaves["trusted"], sites, calls, check)
                except Failed as e:
                    ok, detail = False, str(e)
                print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + detail),
                      flush=True)
                failed += not ok
    except TrustError as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
