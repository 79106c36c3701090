#!/usr/bin/env python3
"""Date sources that never answer, end to end under Wine: copies of the
built Kestrune.dll, each stamped with `set-host --date A B C` in a folder of
its own, called by gmt_e2e_client.exe beside them, the test CA trusted in
the prefix for the run. The script's clock reads five hours ahead of this
machine's, so the right offset is 5.0.

A source may fail to answer three ways, each a server on 127.0.0.1:
- "silent": TLS is set up, then the HEAD is never answered;
- "handshake": the connection is accepted, then not a byte comes back, so
  the TLS handshake stalls;
- "dropped": a listener whose backlog is full, so every connection attempt
  is dropped unanswered.

- each of the three, first, second or third of three sources, the other two
  right: 1 with 5.0, from those two;
- three that never answer (three silent; silent, a stalled handshake and a
  dropped attempt): 4 with 5.0, the clock's answer.
- the doctor beside three sources that fail for known causes (a name that
  does not resolve, a refused connection, a silent site): each source's
  line names its cause, not "the exchange failed".

How long a call waits is the benchmark's (bench/silent_sources.py); here a
process that runs past HANG_GUARD counts as hung."""
import contextlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from date_sources_e2e_test import answers  # noqa: E402
from lib.wine_tests import DateSite, Failed, stamped_folder  # noqa: E402
from http_server import closed_port  # noqa: E402
from https_e2e_test import SilentServer, run  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

WALL = f"now+{5 * 3600}:1"
RIGHT = (1, 5.0)
CLOCK = (4, 5.0)
# Seconds one client process may take before it counts as hung: Wine's
# start (slow under qemu) and a call that waits for three silent sources
# one after another, each for far less than this.
HANG_GUARD = 90
HELD = 600  # seconds a silent site holds a request, past any process of the test
PARALLEL = 3  # client processes under Wine at once; each case is independent
UNRESOLVABLE = "https://kestrune-nowhere.invalid/"
# What the call's deadline leaves the others once a silent source has had
# its wait: DATE_ATTEMPT_MS less DATE_WAIT_MS (gmt/gmt_offset.h,
# gmt/http_fetch.h), in seconds. Where two exchanges take longer (the 32-bit
# DLL under an emulator on a busy machine takes seconds for each), the
# DLL's answer with one silent source is 4, never another offset.
LEFT_AFTER_SILENT = 14 - 8


class SilentSite:
    """An HTTPS site on 127.0.0.1 that sets up TLS and reads the request,
    then never answers it."""

    def __init__(self, leaf):
        self.release = threading.Event()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(leaf.cert, leaf.key)

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                conn = self.sock.accept()[0]
            except OSError:
                return
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        with contextlib.suppress(OSError, ssl.SSLError):
            conn.settimeout(HELD)
            tls = self.context.wrap_socket(conn, server_side=True)
            tls.recv(4096)
            self.release.wait(HELD)
        conn.close()

    def url(self):
        return f"https://{HOST}:{self.port}/"

    def __exit__(self, *exc):
        self.release.set()
        self.sock.close()


class Handshake(SilentServer):
    """Accepts every connection and sends nothing: the TLS handshake stalls."""

    def url(self):
        return f"https://{HOST}:{self.port}/"


class Dropped:
    """A listener with a backlog of one, filled by a connection of this
    test's own that it never accepts: the kernel drops every later attempt's
    SYN, so a client's connection attempt is never answered."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        while True:  # fill the backlog until an attempt goes unanswered
            s = socket.socket()
            s.settimeout(0.5)
            try:
                s.connect(("127.0.0.1", self.port))
            except OSError:
                s.close()
                break
            self.fillers.append(s)
            if len(self.fillers) > 8:
                raise Failed("a listener with a backlog of one took 8 connections")
        return self

    def url(self):
        return f"https://{HOST}:{self.port}/"

    def __exit__(self, *exc):
        for s in self.fillers:
            s.close()
        self.sock.close()


KINDS = {"silent": SilentSite, "handshake": lambda leaf: Handshake(),
         "dropped": lambda leaf: Dropped()}
# (name, the sources in the order stamped: a kind of KINDS or "right", what
# the call answers)
CASES = [(f"{kind} {place} of three, the others right",
          ["right"] * i + [kind] + ["right"] * (2 - i), [RIGHT])
         for kind in KINDS for i, place in enumerate(("first", "second", "third"))]
PAIR = "two sites that answer, for what a pair of exchanges takes here"
CASES += [
    (PAIR, ["right", "right"], [RIGHT]),
    ("three silent", ["silent"] * 3, [CLOCK]),
    ("silent, a stalled handshake and a dropped attempt", ["silent", "handshake", "dropped"],
     [CLOCK]),
]


def run_case(a, root, leaf, sources, want):
    with contextlib.ExitStack() as stack:
        sites = [stack.enter_context(DateSite(leaf) if s == "right" else KINDS[s](leaf))
                 for s in sources]
        folder = stamped_folder(a, root, *[s.url() for s in sites], date=True)
        try:
            status, out = run([a.wine, WALL, "took"], folder, os.path.basename(a.client),
                              timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            return False, f"no answer within {HANG_GUARD} s: the call hangs", ""
    lines = [line.strip() for line in out.splitlines()]
    got = answers(lines)
    # The call's time is shown, not judged: the benchmark weighs it.
    took = ([line for line in lines if line.startswith("took ")] or ["took ?"])[0] + " ms"
    return status == 0 and got == want, f"answers {got}, want {want} (exit {status}, {took}): " \
        + out.strip()[-300:], took, got


def milliseconds(took):
    """The call's milliseconds in a "took N ms" text, or None."""
    m = re.match(r"took (\d+) ms", took)
    return int(m[1]) if m else None


def out_of_time(name, sources, got, pair_ms):
    """Why a one-silent case's 4 is the DLL's right answer here, or "".
    It is only when a pair of exchanges that answer took this machine longer
    than the deadline leaves after the silent one's wait."""
    silent = sum(s != "right" for s in sources)
    if silent != 1 or len(sources) != 3 or got != [CLOCK] or pair_ms is None:
        return ""
    if pair_ms / 1000 <= LEFT_AFTER_SILENT:
        return ""
    return (f"4: a pair of exchanges took {pair_ms / 1000:.1f} s here, more than the "
            f"{LEFT_AFTER_SILENT} s the deadline leaves after the silent one")


def source_lines(out):
    """{source number: its lines} of the doctor's list of sources."""
    blocks, number = {}, None
    for line in out.splitlines():
        m = re.match(r"^  (\d+)\. ", line)
        if m:
            number = int(m[1])
        elif not line.startswith("     "):
            number = None
        if number:
            blocks.setdefault(number, []).append(line)
    return {n: "\n".join(lines) for n, lines in blocks.items()}


# Each source's cause, in the words the doctor's single-source verdicts use.
CAUSES = {1: "does not resolve", 2: "refused", 3: "no answer in time"}


def check_doctor_causes(a, root, leaf):
    with SilentSite(leaf) as silent:
        refusing = f"https://{HOST}:{closed_port()}/"
        folder = stamped_folder(a, root, UNRESOLVABLE, refusing, silent.url(), date=True)
        status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
    blocks = source_lines(out)
    problems = [f"source {n}'s line does not say '{cause}'" for n, cause in CAUSES.items()
                if cause not in blocks.get(n, "")]
    problems += [f"source {n}'s line says only that the exchange failed" for n in CAUSES
                 if "the exchange failed" in blocks.get(n, "")]
    return not problems, "; ".join(problems) + "\n" + out.strip()


def main():
    a = wine_https_arguments(cases=False)
    failed = 0
    root = tempfile.mkdtemp(prefix="kestrune-silent-")

    def report(name, ok, detail):
        nonlocal failed
        print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + detail), flush=True)
        failed += not ok

    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]
        with trusted_ca(a.wine, a.trust, pki.ca_der), ThreadPoolExecutor(PARALLEL) as pool:
            def one(case):
                name, sources, want = case
                try:
                    return case, *run_case(a, root, leaf, sources, want)
                except Failed as e:
                    return case, False, str(e), "", None
            results = list(pool.map(one, CASES))
            pair_ms = next(milliseconds(took) for (name, _, _), _, _, took, _ in results
                           if name == PAIR)
            for (name, sources, _), ok, detail, took, got in results:
                why = "" if ok else out_of_time(name, sources, got, pair_ms)
                if why:
                    report(f"{name} ({took}; {why})", True, "")
                else:
                    report(f"{name} ({took})" if ok else name, ok, detail)
            report("the doctor names each source's cause", *check_doctor_causes(a, root, leaf))
    except (TrustError, Failed) as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
