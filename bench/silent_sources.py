#!/usr/bin/env python3
"""What a silent Date source costs a call that misses the cache: three
sources, all healthy, the first silent, two silent, all three silent, in
both DLLs, measured side by side in one run under Wine.

usage: silent_sources.py --win32 build/win32 --win64 build/win64 [--rounds N]

For each build, four copies of its Kestrune.dll, each in a folder of its
own beside gmt_e2e_client.exe and kestrune-probe.exe, are stamped with
`kestrune-probe set-host --date A B C`: right sites (Python HTTPS servers
on 127.0.0.1 whose Date is this machine's clock, tests/date_sites.py) and
silent ones (TLS set up, the HEAD never answered,
tests/date_sources_silent_e2e_test.py), the silent ones first. The test CA
is trusted in each build's prefix for the run. Each round starts one process
per copy and build, taking turns, each making one call: every call misses
the cache, as a terminal's hourly call does. The client's own "took" line
times the call alone, not Wine's start of the process.

Prints one line per build and arrangement, "BUILD NAME median_s lowest_s
highest_s answers A ratio R" (÷ the healthy call of the same build), beside
the bound, judged on the median: a silent source costs at most SOURCE_BOUND s
beyond the healthy call, and a call with two or three sources ends within
CALL_BOUND s in all. bench/bench_report.py puts
it in the report."""
import argparse
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from date_sites import DateSite  # noqa: E402
from date_sources_silent_e2e_test import SilentSite  # noqa: E402
from http_server import proxy_env  # noqa: E402
from tls_ca import make_pki  # noqa: E402
from tls_service import trusted_ca  # noqa: E402

ROUNDS = 3
SOURCE_BOUND = 10  # seconds a silent source may cost a call
CALL_BOUND = 15    # seconds a call with two or three sources may take in all
CALL_TIMEOUT = 400  # seconds for one process: an unbounded DLL waits for each in turn
PROGRAMS = ("Kestrune.dll", "gmt_e2e_client.exe", "kestrune-probe.exe")
# (name, how many of the three sources are silent, first)
ARRANGEMENTS = (("healthy", 0), ("first silent", 1), ("two silent", 2), ("all silent", 3))
BUILDS = ("win32", "win64")


class Unavailable(Exception):
    pass


def run(runner, args, cwd, timeout=CALL_TIMEOUT):
    p = subprocess.run(["bash", runner] + args, cwd=cwd, env=proxy_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=timeout)
    return p.returncode, p.stdout + p.stderr


def bound(silent, healthy_s):
    """The most an arrangement's call may take, in seconds: each silent
    source at most SOURCE_BOUND beyond the healthy call, the call in all
    at most CALL_BOUND."""
    return min(healthy_s + silent * SOURCE_BOUND, CALL_BOUND) if silent else None


def stamped_folder(runner, build, parent, name, urls):
    folder = os.path.join(parent, name)
    os.mkdir(folder)
    for program in PROGRAMS:
        shutil.copy(os.path.join(build, program), folder)
    status, out = run(runner, ["kestrune-probe.exe", "set-host", "--date", *urls], folder)
    if status != 0:
        raise Unavailable(f"set-host --date {' '.join(urls)} exited {status}: {out.strip()}")
    return folder


def one_call(runner, folder):
    """Seconds the one call took, and its result."""
    status, out = run(runner, ["gmt_e2e_client.exe", "now:1", "took"], folder)
    answer = re.search(r"^(-?\d+) \S+$", out, re.M)
    took = re.search(r"^took ([\d.]+)$", out, re.M)
    if status != 0 or not answer or not took:
        raise Unavailable(f"gmt_e2e_client exited {status}: {out.strip()[-300:]}")
    return float(took.group(1)) / 1000, int(answer.group(1))


def measure(builds, rounds=ROUNDS, progress=lambda text: None):
    """{build name: {arrangement: ([seconds, ...], {answers})}} for each
    build of `builds` ({name: folder}) that has what the run needs."""
    for name, build in builds.items():
        for program in PROGRAMS + ("trust_test_ca.exe", "wine-run.sh", "wine-session.sh"):
            if not os.path.exists(os.path.join(build, program)):
                raise Unavailable(f"no {program} in {build}")
    results = {b: {n: ([], set()) for n, _ in ARRANGEMENTS} for b in builds}
    with tempfile.TemporaryDirectory(prefix="kestrune-silent-bench-") as tmp, \
            contextlib.ExitStack() as stack:
        pki = make_pki(os.path.join(tmp, "pki"))
        leaf = pki.leaves["trusted"]
        right = [stack.enter_context(DateSite(leaf)) for _ in range(3)]
        silent = [stack.enter_context(SilentSite(leaf)) for _ in range(3)]
        folders = {}
        for b, build in builds.items():
            runner = os.path.join(build, "wine-run.sh")
            session = os.path.join(build, "wine-session.sh")
            # One wineserver per prefix for the run, as the tests keep one.
            subprocess.run(["bash", session, "start"], stdin=subprocess.DEVNULL, timeout=300,
                           check=True)
            stack.callback(subprocess.run, ["bash", session, "stop"],
                           stdin=subprocess.DEVNULL, timeout=60, check=False)
            stack.enter_context(trusted_ca(runner, os.path.join(build, "trust_test_ca.exe"),
                                           pki.ca_der))
            for name, count in ARRANGEMENTS:
                urls = [s.url() for s in silent[:count] + right[count:]]
                folders[b, name] = stamped_folder(runner, build, tmp,
                                                  f"{b}-{name.replace(' ', '-')}", urls)
            one_call(runner, folders[b, "healthy"])  # Wine's first start of the prefix
        for r in range(rounds):
            progress(f"silent sources: round {r + 1} of {rounds}")
            for name, _ in ARRANGEMENTS:
                for b, build in builds.items():
                    seconds, answer = one_call(os.path.join(build, "wine-run.sh"),
                                               folders[b, name])
                    results[b][name][0].append(seconds)
                    results[b][name][1].add(answer)
    return results


def rows(results):
    """(build, arrangement, median s, lowest, highest, answers, ratio to the
    healthy call, bound s or None, met) for each measured arrangement."""
    out = []
    for b, by_name in results.items():
        healthy = statistics.median(by_name["healthy"][0])
        for name, count in ARRANGEMENTS:
            t, answered = by_name[name]
            median = statistics.median(t)
            most = bound(count, healthy)
            out.append((b, name, median, min(t), max(t), sorted(answered), median / healthy,
                        most, most is None or median <= most))
    return out


def main():
    ap = argparse.ArgumentParser()
    for b in BUILDS:
        ap.add_argument(f"--{b}", help=f"the {b} build folder (build/{b})")
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    a = ap.parse_args()
    builds = {b: os.path.abspath(getattr(a, b)) for b in BUILDS if getattr(a, b)}
    if not builds:
        ap.error("name at least one build folder")
    try:
        results = measure(builds, a.rounds, lambda t: print(t, file=sys.stderr))
    except (Unavailable, OSError, subprocess.SubprocessError) as e:
        print(f"not measured: {e}")
        return 1
    for b, name, median, low, high, answered, ratio, most, met in rows(results):
        limit = "" if most is None else f" bound {most:.1f} {'met' if met else 'NOT MET'}"
        print(f"{b} {name} {median:.1f} {low:.1f} {high:.1f} answers"
              f" {','.join(map(str, answered))} ratio {ratio:.1f}{limit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
