#!/usr/bin/env python3
"""`kestrune-probe set-host` under Wine, on copies of the built DLL in a
folder of their own, beside a copy of the probe:

- the built DLL carries its default host exactly once, in its one field;
- a stamped DLL asks the stamped host: the request line that the test's
  server, reached as WinHTTP's proxy, receives names it, and the DLL answers
  1. The host is longer than the default, so a length folded at build time
  would cut it;
- --version, selftest and the doctor beside a stamped DLL name or ask it;
- bad names and foreign, truncated or locked files are refused with their
  exit status and the file left byte for byte as it was;
- stamping the same host twice gives the same bytes, and stamping the
  default back gives the original bytes exactly."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import Route, ScriptedServer, proxy_env  # noqa: E402

PATH = "/access/gmt.php"
BAD_HOST, NOT_KESTRUNE, NOT_WRITTEN = 2, 6, 7
MARKER = b"\x7fKESTRUNE HOST\x7f\0"
STAMPED = "stamped-host.time.example.test"
RUN_TIMEOUT = 120

# Each refused name, and a word its message must hold.
BAD_NAMES = [
    ("http://time.example.test", "scheme"),
    ("time.example.test:8080", "port 80"),
    ("time.example.test/access/gmt.php", "path"),
    ("time example.test", "spaces"),
    ("t\u00efme.example.test", "ASCII"),
    ("", "empty"),
    ("a" * 64 + ".example.test", "63"),
    ("time..example.test", "two dots"),
    (".time.example.test", "two dots"),
    ("-time.example.test", "hyphen"),
    ("time_1.example.test", "letters"),
    ("256.1.2.3", "IPv4"),
    (("a" * 60 + ".") * 4 + "a" * 10, "253"),
]


class Probe:
    def __init__(self, wine, folder):
        self.wine, self.folder = wine, folder
        self.exe = os.path.join(folder, "kestrune-probe.exe")

    def start(self, args, proxy=None):
        return subprocess.Popen([self.wine, self.exe] + args, cwd=self.folder,
                                env=proxy_env(proxy), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")

    def run(self, args, proxy=None):
        p = subprocess.run([self.wine, self.exe] + args, cwd=self.folder, env=proxy_env(proxy),
                           capture_output=True, text=True, errors="replace",
                           timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout + p.stderr


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def answer():
    return Route(200, [b"%d" % int(time.time())])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="folder of Kestrune.dll and kestrune-probe.exe")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--host", required=True, help="the build's KESTRUNE_SERVICE_HOST")
    ap.add_argument("--foreign-dll", required=True, help="a DLL that is not Kestrune's")
    a = ap.parse_args()
    a.wine = os.path.abspath(a.wine)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    original = read(os.path.join(a.build, "Kestrune.dll"))
    check(original.count(MARKER) == 1 and original.count(a.host.encode()) == 1 and
          original.find(MARKER) + len(MARKER) == original.find(a.host.encode()),
          f"the built DLL holds one field and its host {a.host} once, in the field")

    with tempfile.TemporaryDirectory(prefix="kestrune-set-host-") as tmp:
        for name in ("Kestrune.dll", "kestrune-probe.exe"):
            shutil.copy(os.path.join(a.build, name), tmp)
        dll = os.path.join(tmp, "Kestrune.dll")
        probe = Probe(a.wine, tmp)

        # Bad names: exit 2, a message that says what is wrong, nothing written.
        for name, word in BAD_NAMES:
            status, out = probe.run(["set-host", name])
            check(status == BAD_HOST and word in out and "e.g." in out and read(dll) == original,
                  f"set-host {name if len(name) < 40 else name[:20] + f'... ({len(name)} chars)'!r} refused (status {status}), file unchanged")
            if status != BAD_HOST or word not in out or "e.g." not in out:
                print(out)

        # Files that are not a Kestrune DLL, whole or cut short.
        foreign = os.path.join(tmp, "foreign.dll")
        shutil.copy(a.foreign_dll, foreign)
        cut = os.path.join(tmp, "cut.dll")
        with open(cut, "wb") as f:
            f.write(original[:len(original) // 2])
        text = os.path.join(tmp, "notes.dll")
        with open(text, "wb") as f:
            f.write(b"not a DLL at all\n")
        for path, word in ((foreign, "not Kestrune.dll"), (cut, "truncated"),
                           (text, "not a DLL"), (probe.exe, "not a DLL")):
            before = read(path)
            status, out = probe.run(["set-host", STAMPED, windows_path(path)])
            check(status == NOT_KESTRUNE and word in out and read(path) == before,
                  f"set-host on {os.path.basename(path)} refused ({word}), file unchanged")
            if status != NOT_KESTRUNE:
                print(out)
        check(not [n for n in os.listdir(tmp) if n.endswith(".tmp")], "no temporary file left")

        # The stamp: old and new host, and the new file's SHA-256.
        status, out = probe.run(["set-host", STAMPED])
        stamped = read(dll)
        check(status == 0 and f"old host: {a.host}\n" in out and f"new host: {STAMPED}\n" in out
              and f"sha256: {hashlib.sha256(stamped).hexdigest()}\n" in out
              and len(stamped) == len(original),
              "set-host prints the old host, the new one and the new SHA-256")
        if status != 0:
            print(out)
        status, out = probe.run(["set-host", STAMPED, windows_path(dll)])
        check(status == 0 and read(dll) == stamped, "the same host twice gives the same bytes")

        for args in (["--version"], ["selftest"]):
            status, out = probe.run(args)
            check(status == 0 and f"asks the time service at {STAMPED}" in out,
                  f"kestrune-probe {args[0]} names the stamped host")

        # The stamped DLL, loaded by name, asks the stamped host and answers 1.
        with ScriptedServer({PATH: answer()}, timeout=RUN_TIMEOUT) as server:
            status, out = probe.run(["GetGmtOffset", "now", "1"],
                                    proxy=f"http://127.0.0.1:{server.port}")
            lines = [r.line for r in server.requests]
        check(status == 0 and "GetGmtOffset = 1 (GMT_FROM_SERVER)" in out and
              lines == [f"POST http://{STAMPED}{PATH} HTTP/1.1"],
              f"the stamped DLL asks {STAMPED} and answers 1 (requests: {lines})")

        # The doctor beside it asks the same host.
        with ScriptedServer({PATH: answer()}, timeout=RUN_TIMEOUT) as server:
            status, out = probe.run(["doctor"], proxy=f"http://127.0.0.1:{server.port}")
            lines = [r.line for r in server.requests]
        check(status == 0 and f"POST http://{STAMPED}{PATH}" in out and lines and
              all(line == f"POST http://{STAMPED}{PATH} HTTP/1.1" for line in lines),
              f"the doctor beside the stamped DLL asks {STAMPED} (requests: {lines})")
        if status != 0:
            print(out)

        # A DLL that a running program has loaded cannot be replaced: that
        # program holds it for as long as its GetGmtOffset waits here.
        with ScriptedServer({PATH: Route(status=None, stall=15)}, timeout=RUN_TIMEOUT) as server:
            holder = probe.start(["GetGmtOffset", "now", "1"],
                                 proxy=f"http://127.0.0.1:{server.port}")
            deadline = time.monotonic() + 60
            while not server.requests and time.monotonic() < deadline:
                time.sleep(0.1)
            status, out = probe.run(["set-host", "other.example.test"])
            holder.communicate(timeout=RUN_TIMEOUT)
        check(status == NOT_WRITTEN and "close the terminal" in out and "copy" in out and
              read(dll) == stamped and not [n for n in os.listdir(tmp) if n.endswith(".tmp")],
              f"a loaded DLL is refused (status {status}), file unchanged, no temporary file")
        if status != NOT_WRITTEN:
            print(out)

        status, out = probe.run(["set-host", a.host])
        check(status == 0 and read(dll) == original,
              "stamping the default back restores the original bytes")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
