#!/usr/bin/env python3
"""How long the doctor holds a user beside an HTTPS service that accepts the
connection and never answers, against how long the DLL itself waits there,
measured side by side in one run under Wine.

usage: silent_doctor.py --build build/win64

A copy of the build's Kestrune.dll, beside gmt_e2e_client.exe and
kestrune-probe.exe, is stamped with `kestrune-probe set-host
https://localhost:PORT` for a server on 127.0.0.1 that accepts and says
nothing. Then one GetGmtOffset call (the client's own "took" line, Wine's
start aside) and one `kestrune-probe doctor` (the whole process), and the
connections the server saw for each.

Prints "dll_s S connections N", "doctor_s S connections N" and
"ratio R" (doctor ÷ DLL). The doctor waits about once, as the DLL does: the
DLL's own call starts beside its exchange once that has waited a few
seconds, and after the exchange ran out of time it starts no other."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from http_server import proxy_env  # noqa: E402
from https_e2e_test import SilentServer  # noqa: E402

PROGRAMS = ("Kestrune.dll", "gmt_e2e_client.exe", "kestrune-probe.exe")
TIMEOUT = 400  # seconds for one process: three waits of 30 s and Wine's start


def run(wine, folder, args):
    p = subprocess.run([wine, os.path.join(folder, args[0])] + args[1:], cwd=folder,
                       env=proxy_env(), capture_output=True, text=True, errors="replace",
                       timeout=TIMEOUT)
    return p.returncode, p.stdout + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="a Windows build folder (build/win64)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    wine = os.path.join(build, "wine-run.sh")
    with tempfile.TemporaryDirectory(prefix="kestrune-silent-") as folder, \
            SilentServer() as server:
        for name in PROGRAMS:
            shutil.copy(os.path.join(build, name), folder)
        status, out = run(wine, folder, ["kestrune-probe.exe", "set-host",
                                         f"https://localhost:{server.port}",
                                         "Z:" + os.path.join(folder, "Kestrune.dll")
                                         .replace("/", "\\")])
        if status != 0:
            print(f"set-host failed ({status}): {out.strip()}")
            return 1
        status, out = run(wine, folder, ["gmt_e2e_client.exe", "now:1", "took"])
        took = re.search(r"^took (\d+)$", out, re.M)
        dll_connections = len(server.held)
        began = time.monotonic()
        run(wine, folder, ["kestrune-probe.exe", "doctor"])
        doctor_s = time.monotonic() - began
        doctor_connections = len(server.held) - dll_connections
    if not took:
        print(f"the client printed no time: {out.strip()}")
        return 1
    dll_s = int(took[1]) / 1000
    print(f"dll_s {dll_s:.1f} connections {dll_connections}")
    print(f"doctor_s {doctor_s:.1f} connections {doctor_connections}")
    print(f"ratio {doctor_s / dll_s:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
