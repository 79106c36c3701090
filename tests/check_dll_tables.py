#!/usr/bin/env python3
"""Checks what the built DLL carries and what went into it.

- Exports: exactly the plain names of the .def file, nothing decorated,
  nothing internal, nothing by ordinal only.
- Imports: every imported function is on the list below, each with the reason
  the library needs it. Anything else (a runtime's thread, TLS or exception
  machinery, a debugger's favourites) fails the test.
- Link map: no object from the C++ runtime, winpthreads or the unwinder went
  into the DLL, and no pseudo-relocation either.
- Relocation: the DLL may be loaded at any base (DYNAMIC_BASE, as Windows
  does) and carries the base relocations that moving it needs.
- Unwind data (x64): every instruction of every function lies in a .pdata
  range. Windows walks these ranges to pass an exception up the stack; through
  a function without one it ends the process instead (Wine 8 passes it on
  regardless).
"""
import argparse
import bisect
import os
import re
import subprocess
import sys

from dll_tables import DYNAMIC_BASE, read_tables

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
        "memcpy": "copying a site's name and a final URL the platform reported",
    },
    "winhttp.dll": {
        "WinHttpOpen": "opens the session",
        "WinHttpSetOption": "asks for TLS 1.2 and 1.3 on the session, and bounds the wait for "
                            "the response's head, which Wine otherwise leaves unlimited",
        "WinHttpSetTimeouts": "Windows' own time-outs, set on every session so that Wine "
                              "keeps them too",
        "WinHttpConnect": "names the time service's host",
        "WinHttpOpenRequest": "the POST request (HEAD for a Date source)",
        "WinHttpSendRequest": "sends it",
        "WinHttpReceiveResponse": "waits for the response headers",
        "WinHttpQueryHeaders": "the status, and the Content-Length the body must reach "
                               "(none when chunked); a Date source's Date and Age",
        "WinHttpQueryOption": "where a Date source's request ended (WINHTTP_OPTION_URL): "
                              "two answers from one site are one clock",
        "WinHttpTimeFromSystemTime": "a Date source's Date must be exactly what WinHTTP "
                                     "writes back for the time it read: its parser makes a "
                                     "time of almost any text",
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


def check_psrelocs(text):
    """Pseudo-relocations (data imported without dllimport) are applied by the
    C runtime's start-up code, which the DLL does not have: the list the
    linker builds must be empty."""
    ends = {}
    for m in re.finditer(r"^\s+0x([0-9a-f]+)\s+__rt_psrelocs_(start|end) = \.$", text, re.M):
        ends[m.group(2)] = int(m.group(1), 16)
    if len(ends) != 2:
        return ["link map: no __rt_psrelocs_start and _end: cannot tell whether "
                "pseudo-relocations went into the DLL"]
    if ends["end"] != ends["start"]:
        return [f"link map: {ends['end'] - ends['start']} bytes of pseudo-relocations, "
                "which only the C runtime's start-up code would apply"]
    return []


def output_section(text, name):
    """The lines of one output section of the link map."""
    m = re.search(rf"^{re.escape(name)}\s+0x[0-9a-f]+\s+0x[0-9a-f]+\n(.*?)(?=^\.\S)", text,
                  re.M | re.S)
    return m.group(1) if m else ""


# Alignment padding between functions: gas's one- and multi-byte nops.
PADDING = re.compile(r"^(?:data16 )*(?:cs )?(?:nop[wl]?\b|xchg\s+%ax,%ax\s*$)")
# An import thunk: one jump through the import address table. It touches no
# stack and calls nothing, so it needs no unwind data.
THUNK = re.compile(r"^jmp\s+\*0x[0-9a-f]+\(%rip\)\s+# 0x([0-9a-f]+)")


def check_unwind(dll, objdump, ranges, text):
    """Every instruction of .text's code (the input sections the link map
    lists) lies in a .pdata range, but for padding and import thunks."""
    code = output_section(text, ".text")
    sections = sorted((int(a, 16), int(a, 16) + int(n, 16), obj) for a, n, obj in re.findall(
        r"^ \.text\S*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", code, re.M) if int(n, 16))
    symbols = sorted((int(a, 16), name) for a, name in re.findall(
        r"^\s{16}0x([0-9a-f]+)\s{16}(\S.*)$", code, re.M))
    idata = re.search(r"^\.idata\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)$", text, re.M)
    idata = (int(idata.group(1), 16), int(idata.group(1), 16) + int(idata.group(2), 16)) \
        if idata else (0, 0)
    disassembly = subprocess.run([objdump, "-d", "--section=.text", dll], check=True,
                                 capture_output=True, text=True).stdout
    instructions = [(int(a, 16), insn.strip()) for a, insn in re.findall(
        r"^\s*([0-9a-f]+):\t[0-9a-f ]+\t(.+)$", disassembly, re.M)]
    begins = [b for b, _ in ranges]
    starts = [start for start, _, _ in sections]
    failures, covered, thunks = [] if ranges else ["unwind data: no .pdata ranges at all"], 0, 0
    reported = set()  # one line per object is enough
    for at, insn in instructions:
        k = bisect.bisect_right(starts, at) - 1
        if k < 0 or at >= sections[k][1]:
            continue  # not code: the constructor lists at the end of .text
        i = bisect.bisect_right(begins, at) - 1
        if i >= 0 and at < ranges[i][1]:
            covered += 1
            continue
        thunk = THUNK.match(insn)
        if thunk and idata[0] <= int(thunk.group(1), 16) < idata[1]:
            thunks += 1
            continue
        start, _, obj = sections[k]
        if PADDING.match(insn) or obj in reported:
            continue
        reported.add(obj)
        j = bisect.bisect_right(symbols, (at, "\uffff")) - 1
        near = f", in or after {symbols[j][1]}" if j >= 0 and symbols[j][0] >= start else ""
        failures.append(f"unwind data: 0x{at:x} ({insn}) from {obj}{near} lies in no .pdata "
                        "range: an exception passing through it would end the terminal")
    if not sections:
        failures.append("unwind data: the link map lists no code in .text")
    return failures, covered, thunks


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
    if not tables.dll_characteristics & DYNAMIC_BASE:
        failures.append("not marked DYNAMIC_BASE: Windows would load it only at its "
                        "preferred base")
    if tables.relocs_stripped or not tables.relocations:
        failures.append("no base relocations: the DLL cannot be moved from its preferred base")
    print(f"DllCharacteristics 0x{tables.dll_characteristics:04x}; "
          f"{tables.relocations} base relocations")
    if args.map:
        map_failures, members = check_map(args.map)
        failures += map_failures
        print(f"link map: {members} archive members, none from a runtime"
              if not map_failures else "link map: runtime objects linked")
        map_text = open(args.map, encoding="utf-8", errors="replace").read()
        failures += check_psrelocs(map_text)
        if fmt == "pei-x86-64":
            unwind_failures, covered, thunks = check_unwind(
                args.dll, args.objdump, tables.unwind_ranges, map_text)
            failures += unwind_failures
            print(f"unwind data: {len(tables.unwind_ranges)} .pdata ranges cover "
                  f"{covered} instructions; {thunks} import thunks need none")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
