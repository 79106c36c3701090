#!/usr/bin/env python3
"""What HTTPS costs a terminal: the time of one GetGmtOffset call that misses
the cache, over HTTPS against plain HTTP, to the same nginx, in one run.

usage: https_cost.py --build build/win64 [--rounds N]

Two copies of the build's Kestrune.dll, each in a folder of its own beside
gmt_e2e_client.exe and kestrune-probe.exe, are stamped with
`kestrune-probe set-host`: one with the shipped HTTP block's URL, one with
the shipped TLS block's (a localhost certificate from the test CA, which is
trusted in the build's Wine prefix for the run and taken out after it). Each
round starts one process per copy, alternately, and each process makes one
call, so every call is a cache miss with a new connection (and, over HTTPS,
a full handshake), as a terminal's hourly call is. The client's own "took"
line times the call alone, not Wine's start of the process.

A third copy is stamped with `kestrune-probe set-host --date` and the same
TLS block's URL: a Date source, asked with HEAD, its time from nginx's Date
header. It takes its turn in every round beside the other two.

Two more copies are stamped with `set-host --date` and two and three Date
sources: "date2" the TLS block's URL and a second site (a Python HTTPS
server on 127.0.0.1 with a certificate from the same CA, tests/lib/wine_tests.py),
which agree at once: two exchanges; "date3" a site 20 minutes ahead first,
then the same two: the first two disagree, so all three are asked, the most
a call costs when every source answers.

Prints one line per service, "NAME median_ms lowest_ms highest_ms", then
"ratio R" (HTTPS ÷ HTTP), "date ratio R" (the Date source ÷ the HTTPS
body source), and "date2 ratio R" and "date3 ratio R" (two and three Date
sources ÷ one). bench/bench_report.py puts it in the report."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from http_server import proxy_env  # noqa: E402
from lib.wine_tests import DateSite  # noqa: E402
from tls_service import TlsService, trusted_ca  # noqa: E402

ROUNDS = 7
CALL_TIMEOUT = 120  # seconds for one process, Wine's start included
PROGRAMS = ("Kestrune.dll", "gmt_e2e_client.exe", "kestrune-probe.exe")
# (name, TLS service case, set-host's options)
SERVICES = (("http", "http", []), ("https", "trusted", []), ("date", "trusted", ["--date"]))
# Several Date sources: name, and whether a false ticker comes first.
SEVERAL = (("date2", False), ("date3", True))
NAMES = [name for name, _, _ in SERVICES] + [name for name, _ in SEVERAL]
FALSE_TICKER = 20 * 60


class Unavailable(Exception):
    pass


def wine_runner(build):
    runner = os.path.join(build, "wine-run.sh")
    if not os.path.exists(runner):
        raise Unavailable(f"no {runner}")
    return runner


def run(runner, args, cwd, env=None, timeout=CALL_TIMEOUT):
    p = subprocess.run(["bash", runner] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=timeout)
    return p.returncode, p.stdout + p.stderr


def stamped_folder(runner, build, parent, name, urls, options=()):
    folder = os.path.join(parent, name)
    os.mkdir(folder)
    for program in PROGRAMS:
        shutil.copy(os.path.join(build, program), folder)
    status, out = run(runner, ["kestrune-probe.exe", "set-host", *options, *urls], folder)
    if status != 0:
        raise Unavailable(f"set-host {' '.join(urls)} exited {status}: {out.strip()}")
    return folder


def one_call(runner, folder):
    """Milliseconds the one call took, and its result."""
    status, out = run(runner, ["gmt_e2e_client.exe", "now:1", "took"], folder, proxy_env())
    answer = re.search(r"^(-?\d+) \S+$", out, re.M)
    took = re.search(r"^took ([\d.]+)$", out, re.M)
    if status != 0 or not answer or not took:
        raise Unavailable(f"gmt_e2e_client exited {status}: {out.strip()[-300:]}")
    return float(took.group(1)), int(answer.group(1))


def measure(build, rounds=ROUNDS, progress=lambda text: None):
    """{name: [ms, ...]} for each service, every call having answered 1."""
    runner = wine_runner(build)
    trust = os.path.join(build, "trust_test_ca.exe")
    for program in PROGRAMS + ("trust_test_ca.exe",):
        if not os.path.exists(os.path.join(build, program)):
            raise Unavailable(f"no {program} in {build}")
    times = {name: [] for name in NAMES}
    session = os.path.join(build, "wine-session.sh")
    # One wineserver for every process of the run, as the tests keep one.
    subprocess.run(["bash", session, "start"], stdin=subprocess.DEVNULL, timeout=300,
                   check=True)
    try:
        with tempfile.TemporaryDirectory() as tmp, TlsService() as service:
            _measure(runner, build, trust, service, tmp, rounds, times, progress)
    finally:
        subprocess.run(["bash", session, "stop"], stdin=subprocess.DEVNULL, timeout=60,
                       check=False)
    return times


def _measure(runner, build, trust, service, tmp, rounds, times, progress):
    folders = {name: stamped_folder(runner, build, tmp, name, [service.url(case)], options)
               for name, case, options in SERVICES}
    leaf = service.pki.leaves["trusted"]
    with DateSite(leaf) as second, DateSite(leaf, skew=FALSE_TICKER) as false_ticker:
        for name, false_first in SEVERAL:
            urls = [false_ticker.url()] * false_first + [service.url("trusted"), second.url()]
            folders[name] = stamped_folder(runner, build, tmp, name, urls, ["--date"])
        _rounds(runner, trust, service, folders, rounds, times, progress)


def _rounds(runner, trust, service, folders, rounds, times, progress):
    with trusted_ca(runner, trust, service.pki.ca_der):
        one_call(runner, folders["http"])  # Wine's first start of the prefix
        for r in range(rounds):
            progress(f"https cost: round {r + 1} of {rounds}")
            for name in NAMES:
                ms, result = one_call(runner, folders[name])
                if result != 1:
                    raise Unavailable(f"the {name} call answered {result}, not 1")
                times[name].append(ms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    a = ap.parse_args()
    try:
        times = measure(os.path.abspath(a.build), a.rounds,
                        lambda t: print(t, file=sys.stderr))
    except Unavailable as e:
        print(f"not measured: {e}")
        return 1
    for name in NAMES:
        t = times[name]
        print(f"{name} {statistics.median(t):.1f} {min(t):.1f} {max(t):.1f}")
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"ratio {median['https'] / median['http']:.2f}")
    print(f"date ratio {median['date'] / median['https']:.2f}")
    for name, _ in SEVERAL:
        print(f"{name} ratio {median[name] / median['date']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
