#!/usr/bin/env python3
"""The machine's WinHTTP proxy with a bypass list that names the service's
host, set as `netsh winhttp set proxy` sets it, under Wine: WinHTTP goes to
the service directly, and so must every word of the doctor.

The proxy named is a port of 127.0.0.1 where nothing listens, so any attempt
through it would fail. A copy of the DLL, stamped with http://localhost:PORT,
beside a copy of the probe:

- with the service up, the DLL answers 1 directly; the doctor exits 0, says
  the request goes direct because the bypass list names the host, and its
  verdict names no proxy;
- with the service down, the DLL answers 4; the doctor exits with the
  clock's status and its verdict blames no proxy the DLL never used.

The setting is the Wine prefix's, shared by every test there: this test runs
alone (RUN_SERIAL) and clears the setting however it ends."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import Route, ScriptedServer, closed_port, proxy_env  # noqa: E402

PATH = "/access/gmt.php"
OK, FROM_CLOCK = 0, 5
RUN_TIMEOUT = 120
NOW = int(time.time())
# 5 h 30 min ahead, minutes from a rounding edge.
WALL = NOW + 5 * 3600 + 30 * 60 + 120
WALL_ISO = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(WALL))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="folder of Kestrune.dll and kestrune-probe.exe")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--setter", required=True, help="winhttp_proxy.exe")
    a = ap.parse_args()
    failures = []

    def run(program, args, folder):
        p = subprocess.run([a.wine, program] + args, cwd=folder, env=proxy_env(None),
                           capture_output=True, text=True, errors="replace",
                           timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout + p.stderr

    def check(ok, what, out=""):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)
            print(out)

    with tempfile.TemporaryDirectory() as folder:
        for name in ("Kestrune.dll", "kestrune-probe.exe"):
            shutil.copy(os.path.join(a.build, name), folder)
        probe = os.path.join(folder, "kestrune-probe.exe")
        nothing = closed_port()
        server = ScriptedServer({PATH: Route(200, [b"%d" % NOW])}).start()
        try:
            code, out = run(probe, ["set-host", f"http://localhost:{server.port}"], folder)
            check(code == 0, "set-host http://localhost:PORT", out)
            code, out = run(a.setter, ["set", f"127.0.0.1:{nothing}", "localhost;<local>"], folder)
            check(code == 0, "the WinHTTP proxy set, localhost bypassed", out)

            code, out = run(probe, ["doctor", WALL_ISO], folder)
            verdict = next((l for l in out.splitlines() if l.startswith("verdict:")), "")
            check(code == OK, f"service up: the doctor exits {OK}", out)
            check(re.search(r"request to localhost goes direct: the bypass list names it"
                            r" \(localhost\)", out) is not None,
                  "service up: the doctor says the request goes direct, and why", out)
            check(re.search(r"Kestrune\.dll: GetGmtOffset\(\d+, 1\) = 1 \(GMT_FROM_SERVER\),"
                            r" offset_hours = 5\.50", out) is not None,
                  "service up: the DLL answers 1 directly", out)
            check("proxy" not in verdict, "service up: the verdict names no proxy", verdict)
            check(any(r.line.startswith(f"GET {PATH}") or r.line.startswith(f"POST {PATH}")
                      for r in server.requests),
                  "service up: the service was asked directly, not as a proxy",
                  "\n".join(r.line for r in server.requests))
        finally:
            server.stop()
        try:
            code, out = run(probe, ["doctor", WALL_ISO], folder)
            verdict = next((l for l in out.splitlines() if l.startswith("verdict:")), "")
            check(code == FROM_CLOCK, f"service down: the doctor exits {FROM_CLOCK}", out)
            check("proxy" not in verdict,
                  "service down: the verdict blames no proxy the DLL never used", verdict)
        finally:
            code, out = run(a.setter, ["reset"], folder)
            check(code == 0, "the WinHTTP proxy cleared", out)

    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} of the checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
