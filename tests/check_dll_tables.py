#!/usr/bin/env python3
"""Checks what the built DLL carries and what went into it.

- Exports: exactly the plain names of the .def file, nothing decorated,
  nothing internal, nothing by ordinal only.
- Imports: every imported function is on the list below, each with the reason
  the library needs it. Anything else (a runtime's thread, TLS or exception
  machinery, a debugger's favourites) fails the test.
- Link map: no object from the C++ runtime, winpthreads or the unwinder went
  into the DLL.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from dll_tables import read_tables  # noqa: E402

# Every function the DLL may import, by DLL, with why it is there: exactly
# what it imports today. The oldest Windows that has all of them is Vista
# (the SRW lock and condition variable). A new import must earn its line.
ALLOWED_IMPORTS = {
    "kernel32.dll": {
        "AcquireSRWLockExclusive": "the GMT offset cache's lock",
        "ReleaseSRWLockExclusive": "the GMT offset cache's lock",
        "SleepConditionVariableSRW": "callers wait for a service attempt already under way",
        "WakeAllConditionVariable": "the attempt's outcome wakes the callers waiting for it",
        "GetSystemTimeAsFileTime": "the machine's clock as UTC seconds",
        "GetLastError": "tells Wine's failed query of an empty chunked body, a clean "
                        "end, from a connection reset",
        "GetTickCount64": "how long a caller has waited for another's attempt (the lease), "
                          "on a clock that setting the system time does not move",
    },
    "msvcrt.dll": {
        "malloc": "the response body, its chunks and the UTF-16 copies of host and path",
        "realloc": "the response body growing chunk by chunk",
        "free": "releasing those buffers on every path",
        "memmove": "appending a chunk to the body (the source may lie in the body itself)",
        "memchr": "the body is read only up to its first zero byte",
    },
    "winhttp.dll": {
        "WinHttpOpen": "opens the session",
        "WinHttpConnect": "names the time service's host",
        "WinHttpOpenRequest": "the POST request",
        "WinHttpSendRequest": "sends it",
        "WinHttpReceiveResponse": "waits for the response headers",
        "WinHttpQueryDataAvailable": "how much of the body can be read now",
        "WinHttpReadData": "reads the body",
        "WinHttpCloseHandle": "closes each handle on every path",
    },
}

# Archives whose objects must never be linked into the DLL: each brings a
# runtime that keeps state per load (a TLS slot, a handle, heap blocks).
FORBIDDEN_ARCHIVES = ("libstdc++", "libsupc++", "libwinpthread", "libpthread",
                      "libgcc_eh", "libunwind", "libgcc_s", "libmingw32",
                      "libmingwex", "crt2", "dllcrt2")


def def_exports(path):
    names, in_exports = [], False
    for line in open(path, encoding="ascii"):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
            continue
        if in_exports:
            names.append(re.split(r"[\s=]", line)[0])
    return sorted(names)


def check_map(map_path):
    failures = []
    text = open(map_path, encoding="utf-8", errors="replace").read()
    contributing = set()
    for m in re.finditer(r"0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)$", text, re.M):
        if int(m.group(1), 16) > 0:
            contributing.add(m.group(2))
    included = set(re.findall(r"^(\S+\.a\(\S+\))$", text, re.M))
    # Static constructors and destructors, and thread-local data, are run or
    # set up by the C runtime's start-up code, which the DLL does not have:
    # any such input section would be silently ignored at load.
    for m in re.finditer(r"^\s*(\.(?:ctors|dtors|tls|CRT\$)\S*)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)$",
                         text, re.M):
        if int(m.group(2), 16) > 0:
            failures.append(f"link map: {m.group(1)} from {m.group(3)} needs start-up "
                            "code the DLL does not have")
    for f in sorted(contributing | included):
        base = os.path.basename(f.split("(")[0])
        if any(base.startswith(bad) for bad in FORBIDDEN_ARCHIVES):
            failures.append(f"link map: {f} went into the DLL")
    return failures, len(included)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dll")
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--format", default="pei-i386", help="pei-i386 or pei-x86-64")
    ap.add_argument("--exports", required=True, help="the .def file")
    ap.add_argument("--map", help="the DLL's link map (-Wl,-Map)")
    args = ap.parse_args()

    tables = read_tables(args.dll, args.objdump)
    fmt, exports, rvas = tables.format, sorted(tables.exports), tables.rvas
    want = def_exports(args.exports)
    failures = []
    if fmt != args.format:
        failures.append(f"file format is {fmt}, not {args.format}")
    if exports != want:
        failures.append(f"exports {exports}, expected exactly {want}")
    if rvas != len(exports):
        failures.append(f"{rvas} exported addresses for {len(exports)} names: "
                        "something is exported by ordinal only")
    for name in exports:
        if "@" in name or name.startswith("_"):
            failures.append(f"decorated or internal export {name}")
    count = 0
    for dll, functions in tables.imports.items():
        allowed = ALLOWED_IMPORTS.get(dll.lower())
        if allowed is None:
            failures.append(f"imports {dll}, which is not a system DLL on the list")
            continue
        for fn in functions:
            count += 1
            if fn not in allowed:
                failures.append(f"imports {dll}!{fn}, which is not on the list")
    print(f"format {fmt}; exports {exports}")
    print(f"{count} imports: " + "; ".join(
        f"{dll} ({', '.join(fns)})" for dll, fns in tables.imports.items()))
    if args.map:
        map_failures, members = check_map(args.map)
        failures += map_failures
        print(f"link map: {members} archive members, none from a runtime"
              if not map_failures else "link map: runtime objects linked")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
