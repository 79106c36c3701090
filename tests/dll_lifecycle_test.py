#!/usr/bin/env python3
"""Kestrune.dll loaded and unloaded over and over under Wine, as a terminal
does whenever a script is attached, removed or recompiled.

dll_lifecycle.exe (beside the built DLL, which it loads by name) runs the
cycles and watches the process's open handles, committed private memory and
next free TLS index; see dll_lifecycle.cpp. Three runs:

- clock: GetGmtOffset with use_server 0, for more cycles than the process
  has TLS slots (1,088), so a DLL that takes one slot per load and never
  gives it back cannot get through, whether it shows in the figures or kills
  the process first;
- service: use_server 1, so every fresh load asks the time service (its
  cache dies with the module), through real WinHTTP. http_proxy points
  WinHTTP at a server on 127.0.0.1 (tests/http_server.py) which answers
  every POST of /access/gmt.php with its clock, two hours behind this
  machine's, so the answer from the service (offset 5 h) differs from the
  clock's (3 h). Each load must make exactly one request.
- sources: use_server 1 with three Date sources stamped into a copy of the
  DLL (HTTPS sites on 127.0.0.1, tests/lib/wine_tests.py, the test CA trusted
  in the prefix for the run), the first 20 minutes off, so that every load
  asks all three, one after another. Runs when --trust and --probe are
  given (set-host --date stamps the copy).

A run fails when the program says so, when it dies (its exit status and the
last figures it printed are reported), or when it outlives its time-out."""
import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import Route, ScriptedServer, proxy_env  # noqa: E402
from lib.wine_tests import DateSite  # noqa: E402
from tls_ca import run_pki  # noqa: E402
from tls_service import trusted_ca  # noqa: E402

PATH = "/access/gmt.php"
HOUR = 3600
SERVICE_BEHIND = 2 * HOUR  # the service's clock against this machine's
SERVICE_OFFSET = 5.0       # the program's wall clock runs 3 h ahead of UTC

# Per load, a DLL with a static C++ runtime left 2 handles, 1 TLS slot and
# 19 KiB of private memory behind in a 32-bit process, 73 KiB in a 64-bit
# one. A DLL with none moves no figure under Wine 8 but for the heap growing
# once by 64 KiB early in a service run (measured over 2,000 clock and 1,200
# service cycles). 256 KiB is four such steps, and a 19 KiB leak passes it
# within 14 loads; a clock run catches leaks down to 0.2 KiB a load, a
# service run down to 0.9 KiB.
MEMORY_TOLERANCE_KIB = 256


class Failed(Exception):
    pass


def describe_exit(code):
    if code < 0:
        return f"killed by signal {-code}"
    if code >= 0x80000000:
        return f"exit status 0x{code:08X} (a Windows exception)"
    return f"exit status {code}"


def run_program(a, mode, cycles, every, env, timeout, extra=()):
    """Runs dll_lifecycle.exe once; prints its output as it comes and returns
    it. Raises Failed unless it exits 0."""
    command = [a.wine, a.program, "--mode", mode, "--cycles", str(cycles),
               "--warmup", str(a.warmup), "--every", str(every),
               "--memory-tolerance", str(a.memory_tolerance), *extra]
    if a.dll and "--dll" not in extra:
        command += ["--dll", a.dll]
    start = time.monotonic()
    p = subprocess.Popen(command, cwd=os.path.dirname(a.program), env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace")
    lines = []

    def show():
        # Lines are shown as they come, so a run that dies or hangs still
        # shows how far it got.
        for line in p.stdout:
            lines.append(line.rstrip("\n"))
            print("     " + lines[-1], flush=True)

    reader = threading.Thread(target=show, daemon=True)
    reader.start()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        reader.join(10)
        raise Failed(f"no end after {timeout} s; last line: "
                     f"{lines[-1] if lines else '(none)'}")
    reader.join(10)
    seconds = time.monotonic() - start
    if p.returncode not in (0, 1):
        figures = [l for l in lines if l.strip()[:1].isdigit()]
        last_words = [l for l in lines if " during " in l]
        raise Failed(f"the process died ({describe_exit(p.returncode)}) after {seconds:.1f} s"
                     + (f", {last_words[-1]}" if last_words else "")
                     + f"; last figures (cycle, handles, private KiB, next TLS): "
                     + (" ".join(figures[-1].split()[:4]) if figures else "none"))
    if p.returncode != 0:
        moved = [l.split(":")[0] for l in lines if ":  " in l and "FAIL" in l]
        faults = [l for l in lines if l.startswith(("cycle ", "warm-up cycle "))]
        raise Failed("; ".join(faults + ([", ".join(moved) + " moved"] if moved else []))
                     or "failed")
    print(f"     ({mode}: {seconds:.1f} s)", flush=True)
    return lines


def loads_made(lines):
    for line in lines:
        if line.startswith("loads "):
            return int(line.split()[1])
    raise Failed("the program printed no load count")


def clock(a):
    """Cycles with the clock only: no network at all."""
    run_program(a, "clock", a.clock_cycles, 100, proxy_env(), a.timeout)


def service(a):
    """Cycles that each ask the time service once."""
    routes = {}

    def answer_now(request):
        # Looked up after this report: every answer is the service's clock
        # at the moment it is asked.
        routes[PATH] = Route(200, [b"%d\n" % (int(time.time()) - SERVICE_BEHIND)])

    answer_now(None)
    with ScriptedServer(routes, timeout=a.timeout + 30, on_request=answer_now) as server:
        lines = run_program(a, "service", a.service_cycles, 25,
                            proxy_env(f"http://127.0.0.1:{server.port}"), a.timeout,
                            ["--service-offset", str(SERVICE_OFFSET)])
        requests = server.requests
    loads = loads_made(lines)
    if len(requests) != loads:
        raise Failed(f"{loads} loads made {len(requests)} requests, want one each")
    for r in requests:
        words = r.line.split()
        if len(words) != 3 or words[0] != "POST" or urllib.parse.urlsplit(words[1]).path != PATH:
            raise Failed(f"unexpected request {r.line!r}")


def sources(a):
    """Cycles that each ask three Date sources, the first a false ticker."""
    if not (a.trust and a.probe):
        raise Failed("needs --trust (trust_test_ca.exe) and --probe (kestrune-probe.exe)")
    with tempfile.TemporaryDirectory() as root, contextlib.ExitStack() as stack:
        pki = run_pki(os.path.join(root, "pki"))
        for f in (a.dll or os.path.join(os.path.dirname(a.program), "Kestrune.dll"), a.probe):
            shutil.copy(f, root)
        dll = os.path.join(root, "Kestrune.dll")
        # The sites' clocks two hours behind this machine's, as the service's
        # above; the first 20 minutes off that.
        sites = [stack.enter_context(DateSite(pki.leaves["trusted"], skew=skew))
                 for skew in (-SERVICE_BEHIND + 20 * 60, -SERVICE_BEHIND, -SERVICE_BEHIND)]
        p = subprocess.run([a.wine, os.path.join(root, os.path.basename(a.probe)), "set-host",
                            "--date"] + [site.url() for site in sites] +
                           ["Z:" + dll.replace("/", "\\")], cwd=root, env=proxy_env(),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           errors="replace", timeout=a.timeout)
        if p.returncode != 0:
            raise Failed(f"set-host --date exited {p.returncode}: {(p.stdout + p.stderr).strip()}")
        with trusted_ca(a.wine, a.trust, pki.ca_der):
            lines = run_program(a, "service", a.sources_cycles, 15, proxy_env(), a.timeout,
                                ["--service-offset", str(SERVICE_OFFSET), "--dll", dll])
        heads = [site.heads() for site in sites]
    loads = loads_made(lines)
    if heads != [loads] * 3:
        raise Failed(f"{loads} loads made {heads} requests of the three sites, want one each")


MODES = [clock, service, sources]


def main():
    if sys.argv[1:] == ["--list"]:  # the modes, each a CTest test of its own
        print("\n".join(mode.__name__ for mode in MODES))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", "--client", required=True,
                    help="dll_lifecycle.exe, beside Kestrune.dll")
    ap.add_argument("--wine", required=True, help="the Wine wrapper")
    ap.add_argument("--dll", help="load this path instead of Kestrune.dll by name")
    ap.add_argument("--clock-cycles", type=int, default=1500)
    ap.add_argument("--service-cycles", type=int, default=300)
    ap.add_argument("--sources-cycles", type=int, default=60)
    ap.add_argument("--trust", help="trust_test_ca.exe, for the sources run")
    ap.add_argument("--probe", help="kestrune-probe.exe, for the sources run")
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--memory-tolerance", type=int, default=MEMORY_TOLERANCE_KIB,
                    help="KiB private memory may rise")
    ap.add_argument("--timeout", type=int, default=240, help="seconds for one run")
    ap.add_argument("modes", nargs="*", help="run only these (clock, service, sources)")
    a = ap.parse_args()
    a.program, a.wine = os.path.abspath(a.program), os.path.abspath(a.wine)
    a.trust = a.trust and os.path.abspath(a.trust)
    a.probe = a.probe and os.path.abspath(a.probe)
    passed = failed = 0
    for mode in MODES:
        if a.modes and mode.__name__ not in a.modes:
            continue
        print(f"---- {mode.__name__}: {mode.__doc__}", flush=True)
        start = time.monotonic()
        try:
            mode(a)
            passed += 1
            print(f"ok   {mode.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
        except Failed as e:
            failed += 1
            print(f"FAIL {mode.__name__}: {e}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
