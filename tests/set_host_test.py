#!/usr/bin/env python3
"""`kestrune-probe set-host` under Wine, on copies of the built DLL in a
folder of their own, beside a copy of the probe:

- the built DLL carries one field, and in it the default URL: its host,
  http, port 80 and /access/gmt.php, laid out as this test reads it;
- every accepted URL lands in the field as this test encodes it, in its one
  spelling, with the DLL's PE checksum right by this test's own computation;
- the default stamped back, in any spelling, gives the original bytes;
- refused URLs (exit 2), missing paths, folders and foreign or truncated
  files (exit 6), a read-only DLL and a loaded one (exit 7) leave the file
  byte for byte as it was; the URL a DLL carries already is left alone even
  when the DLL is read-only or loaded;
- a stamped DLL asks the stamped host (the request line that the test's
  server, reached as WinHTTP's proxy, receives names it), a 253-character
  name whole, and answers 1; --version, selftest and the doctor beside it
  show or ask its URL;
- the DLL's other attributes survive a stamp, and its bitness is named from
  its own header, for a DLL of the other machine too."""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import Route, ScriptedServer, proxy_env, same_resource  # noqa: E402

PATH = "/access/gmt.php"
BAD_URL, NOT_KESTRUNE, NOT_WRITTEN = 2, 6, 7
MARKER = b"\x7fKESTRUNE HOST\x7f\0"
HOST_ROOM, PATH_ROOM = 254, 256
# Three sources, each host, kind, port, path; an all-zero entry is none.
SOURCE_SIZE = HOST_ROOM + 1 + 2 + PATH_ROOM
SOURCES = 3
FIELD_SIZE = SOURCES * SOURCE_SIZE
# The kind byte after each host: a body source over http or https, or a Date
# source (https). The values of earlier layouts, 0 and 1 (before the Date
# source) and 0x20-0x22 (one source only), are another version's, which this
# probe refuses.
KINDS = {"http": 0x30, "https": 0x31, "date": 0x32}
OLDER_KINDS = (0, 1, 0x20, 0x21, 0x22)
STAMPED = "stamped-host.time.example.test"
# The longest DNS name: 253 characters, four labels.
LONGEST = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])
RUN_TIMEOUT = 120
SHIPPED_SUM_HINT = "the shipped DLL's SHA-256 is the Kestrune.dll line of SHA256SUMS in the ZIP"

# What a user pastes, and what the field then holds: (scheme, host, port,
# path), and the URL as set-host shows it.
ACCEPTED = [
    ("127.0.0.1:8080", ("http", "127.0.0.1", 8080, PATH), "http://127.0.0.1:8080/access/gmt.php"),
    ("[::1]", ("http", "[::1]", 80, PATH), "http://[::1]/access/gmt.php"),
    ("HTTPS://Time.Example.TEST:8443/Access/T.php",
     ("https", "time.example.test", 8443, "/Access/T.php"), "https://time.example.test:8443/Access/T.php"),
    ("https://time.example.test/", ("https", "time.example.test", 443, "/"),
     "https://time.example.test/"),
    ("http://[2001:DB8::A]:65535/t%20x.php", ("http", "[2001:db8::a]", 65535, "/t%20x.php"),
     "http://[2001:db8::a]:65535/t%20x.php"),
    ("time.example.test/" + "p" * 254, ("http", "time.example.test", 80, "/" + "p" * 254),
     "http://time.example.test/" + "p" * 254),
    (LONGEST.upper() + ":1", ("http", LONGEST, 1, PATH), f"http://{LONGEST}:1/access/gmt.php"),
]

# Each refused URL, and a word its message must hold.
REFUSED = [
    ("ftp://time.example.test", "http:// or https://"),
    ("user:pw@time.example.test", "password"),
    ("https://user@time.example.test/", "password"),
    ("http://time.example.test/t.php?x=1", "query"),
    ("http://time.example.test/t.php#x", "fragment"),
    ("time.example.test:http", "1 to 65535"),
    ("time.example.test:0", "1 to 65535"),
    ("time.example.test:65536", "1 to 65535"),
    ("http://time.example.test/my time.php", "%20"),
    ("http://time.example.test/t\u00e9.php", "ASCII"),
    ("http://time.example.test/a\\b", "%-escaped"),
    ("::1", "[::1]"),
    ("2001:db8::10", "[::1]"),
    ("[fe80::1%25eth0]", "IPv6"),
    ("time example.test", "spaces"),
    ("t\u00efme.example.test", "ASCII"),
    ("", "empty"),
    ("a" * 64 + ".example.test", "63"),
    ("time..example.test", "two dots"),
    ("-time.example.test", "hyphen"),
    ("time_1.example.test", "letters"),
    ("256.1.2.3", "IPv4"),
    (LONGEST + "d", "253"),
    ("http://time.example.test/" + "p" * 255, "255"),
]


# set-host --date URL: what lands in the field, and the URL shown.
ACCEPTED_DATE = [
    ("https://WWW.Example.TEST", ("date", "www.example.test", 443, "/"), "https://www.example.test/"),
    ("https://broker.example.test:8443/status", ("date", "broker.example.test", 8443, "/status"),
     "https://broker.example.test:8443/status"),
]

# set-host --date refusals (exit 2, nothing written): plain HTTP first of all.
REFUSED_DATE = [
    ("http://www.example.test", "https://"),
    ("HTTP://www.example.test/", "https://"),
    ("www.example.test", "https://"),
    ("https://www.example.test/?x", "query"),
    # The advice is the same https:// URL without its query, which --date takes.
    ("https://WWW.example.test/status?x=1", "set-host --date https://www.example.test/status."),
    ("ftp://www.example.test", "http:// or https://"),
]

# Command lines refused as such (exit 1 and the usage line), nothing written:
# an unknown option is an option, never a host name that starts with a hyphen.
USAGE = "usage: kestrune-probe set-host URL [DLL], or set-host --date URL [URL [URL]] [DLL]"
USAGE_REFUSED = [
    (["set-host", "--frobnicate", "www.example.test"], "unknown option \"--frobnicate\""),
    (["set-host", "--DATE", "https://www.example.test"], "unknown option"),
    (["set-host", "--date"], "takes 1 to 3 URLs"),
    (["set-host", "--date", "https://a.example.test", "https://b.example.test",
      "https://c.example.test", "https://d.example.test"], "3 URLs at most"),
    (["set-host", "--date", "https://a.example.test", "Kestrune.dll", "https://b.example.test"],
     "comes after the URLs"),
    (["set-host", "time.example.test", "https://b.example.test"], "set-host --date"),
    (["set-host", "--date", "--date", "https://www.example.test"], "given twice"),
    (["set-host", "https://www.example.test", "--http"], "unknown option"),
]


def default_spellings(host):
    """The shipped URL written as a user might: each must give the shipped bytes."""
    upper = host.upper()
    return [host, upper, f"{host}:80", f"HTTP://{upper}:80{PATH}", f"http://{host}{PATH}"]


def source(scheme, host, port, path):
    """One source's bytes, as the DLL's struct lays them out."""
    return (host.encode().ljust(HOST_ROOM, b"\0") + bytes([KINDS[scheme]]) +
            struct.pack("<H", port) + path.encode().ljust(PATH_ROOM, b"\0"))


def field(*sources):
    """The field's bytes after the marker: each source given (a tuple of
    scheme, host, port, path; a lone source may be given as its four parts),
    then all-zero entries."""
    if sources and isinstance(sources[0], str):
        sources = (sources,)
    return b"".join(source(*s) for s in sources).ljust(FIELD_SIZE, b"\0")


def read_sources(data):
    """The (scheme, host, port, path) of each source of the one field in
    `data`, in order, or None."""
    if data.count(MARKER) != 1:
        return None
    at = data.find(MARKER) + len(MARKER)
    f = data[at:at + FIELD_SIZE]
    if len(f) != FIELD_SIZE:
        return None
    kinds = {v: k for k, v in KINDS.items()}
    found = []
    for i in range(SOURCES):
        s = f[i * SOURCE_SIZE:(i + 1) * SOURCE_SIZE]
        if i and s == bytes(SOURCE_SIZE):
            continue
        if s[HOST_ROOM] not in kinds:
            return None
        host = s[:HOST_ROOM].split(b"\0")[0].decode("ascii", "replace")
        port = struct.unpack_from("<H", s, HOST_ROOM + 1)[0]
        path = s[HOST_ROOM + 3:].split(b"\0")[0].decode("ascii", "replace")
        found.append((kinds[s[HOST_ROOM]], host, port, path))
    return found


def read_field(data):
    """(scheme, host, port, path) of the one source of the one field in
    `data`, or None."""
    found = read_sources(data)
    return found[0] if found and len(found) == 1 else None


def pe_checksum(data):
    """The PE checksum as Windows' image helper computes it: 16-bit words
    summed with end-around carry, the checksum field counted as zero, plus
    the file's length."""
    at = struct.unpack_from("<I", data, 0x3c)[0] + 0x58
    words = data[:at] + b"\0" * 4 + data[at + 4:]
    if len(words) % 2:
        words += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", words):
        total += word
        total = (total & 0xffff) + (total >> 16)
    return (total + len(data)) & 0xffffffff


def stored_checksum(data):
    return struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3c)[0] + 0x58)[0]


class Probe:
    def __init__(self, wine, folder):
        self.wine, self.folder = wine, folder
        self.exe = os.path.join(folder, "kestrune-probe.exe")

    def start(self, args, proxy=None):
        return subprocess.Popen([self.wine, self.exe] + args, cwd=self.folder,
                                env=proxy_env(proxy), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")

    def run(self, args, proxy=None, program=None):
        p = subprocess.run([self.wine, program or self.exe] + args, cwd=self.folder,
                           env=proxy_env(proxy), capture_output=True, text=True,
                           errors="replace", timeout=RUN_TIMEOUT)
        out = p.stdout + p.stderr
        if p.returncode != 0 and not out.strip() and program is None:
            # Every failure of the probe prints why, so a silent one is
            # Wine's: exit 1, nothing printed, was Wine failing to start the
            # program (wine-env.sh runs it without address randomisation for
            # that). Asked again with Wine's own errors shown, so that a
            # failing run says whose it was.
            env = dict(proxy_env(proxy), WINEDEBUG="err+all,fixme-all")
            again = subprocess.run([self.wine, self.exe] + args, cwd=self.folder, env=env,
                                   capture_output=True, text=True, errors="replace",
                                   timeout=RUN_TIMEOUT)
            out = (f"[no output, exit {p.returncode}; run again with Wine's errors shown:"
                   f" exit {again.returncode}]\n{again.stdout}{again.stderr}")
        return p.returncode, out

    def attributes(self, path):
        """The letters Windows' attrib shows for `path` (A, R, S, H...)."""
        _, out = self.run([windows_path(path)], program="attrib")
        return "".join(sorted(out.split("Z:\\")[0].split()))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def answer():
    return Route(200, [b"%d" % int(time.time())])


def asked(probe, routes, url_path=PATH):
    """GetGmtOffset of the DLL beside the probe, through a local proxy that
    answers at `url_path`: its output and the request lines the proxy got."""
    with ScriptedServer({url_path: answer(), **routes}, timeout=RUN_TIMEOUT) as server:
        status, out = probe.run(["GetGmtOffset", "now", "1"],
                                proxy=f"http://127.0.0.1:{server.port}")
        return status, out, [same_resource(r.line) for r in server.requests]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="folder of Kestrune.dll and kestrune-probe.exe")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--host", required=True, help="the build's KESTRUNE_SERVICE_HOST")
    ap.add_argument("--bits", type=int, choices=(32, 64), required=True)
    ap.add_argument("--foreign-dll", required=True, help="a DLL that is not Kestrune's")
    ap.add_argument("--other-machine-dll", help="a DLL of the other machine, not Kestrune's")
    ap.add_argument("--other-build-dll",
                    help="the other machine's build of Kestrune.dll, used when it exists")
    a = ap.parse_args()
    a.wine = os.path.abspath(a.wine)
    failures = []

    def check(ok, what, out=None):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)
            if out:
                print(out)

    def short(text):
        return repr(text if len(text) < 48 else f"{text[:24]}... ({len(text)} chars)")

    original = read(os.path.join(a.build, "Kestrune.dll"))
    shipped = ("http", a.host, 80, PATH)
    check(read_field(original) == shipped and original.count(a.host.encode()) == 1 and
          original[original.find(MARKER) + len(MARKER):][:FIELD_SIZE] == field(*shipped),
          f"the built DLL holds one field, and in it {shipped}")
    check(stored_checksum(original) == pe_checksum(original) != 0,
          "the built DLL carries its PE checksum, as this test computes it")

    with tempfile.TemporaryDirectory(prefix="kestrune-set-host-") as tmp:
        for name in ("Kestrune.dll", "kestrune-probe.exe"):
            shutil.copy(os.path.join(a.build, name), tmp)
        dll = os.path.join(tmp, "Kestrune.dll")
        probe = Probe(a.wine, tmp)

        def left_alone():
            return not [n for n in os.listdir(tmp) if n.endswith(".tmp")]

        # Refused URLs: exit 2, a message that says what is wrong with an
        # example, nothing written.
        for text, word in REFUSED:
            status, out = probe.run(["set-host", text])
            check(status == BAD_URL and word in out and "e.g." in out and
                  "Nothing was written." in out and read(dll) == original,
                  f"set-host {short(text)} refused (status {status}, {word!r}), file unchanged", out)

        # Paths that name no Kestrune DLL: exit 6, nothing written.
        foreign = os.path.join(tmp, "foreign.dll")
        shutil.copy(a.foreign_dll, foreign)
        cut = os.path.join(tmp, "cut.dll")
        with open(cut, "wb") as f:
            f.write(original[:len(original) // 2])
        text = os.path.join(tmp, "notes.dll")
        with open(text, "wb") as f:
            f.write(b"not a DLL at all\n")
        others = [(foreign, "not Kestrune.dll"), (cut, "truncated"), (text, "not a DLL"),
                  (probe.exe, "not a DLL")]
        if a.other_machine_dll:
            other_empty = os.path.join(tmp, "other-machine.dll")
            shutil.copy(a.other_machine_dll, other_empty)
            others.append((other_empty, "not Kestrune.dll"))
        for path, word in others:
            before = read(path)
            status, out = probe.run(["set-host", STAMPED, windows_path(path)])
            check(status == NOT_KESTRUNE and word in out and read(path) == before,
                  f"set-host on {os.path.basename(path)} refused ({word}), file unchanged", out)
        folder = os.path.join(tmp, "Kestrune-folder.dll")
        os.mkdir(folder)
        missing = os.path.join(tmp, "no-such-folder", "Kestrune.dll")
        for path, word in ((folder, "is a folder, not a DLL"), (missing, "there is no file")):
            status, out = probe.run(["set-host", STAMPED, windows_path(path)])
            check(status == NOT_KESTRUNE and word in out and "Nothing was written." in out,
                  f"set-host on {os.path.relpath(path, tmp)} refused ({word})", out)
        check(os.listdir(folder) == [] and not os.path.exists(os.path.dirname(missing)),
              "nothing was written in the folder or for the missing path")
        check(left_alone(), "no temporary file left")

        # Every accepted URL, in the field as this test lays it out, the
        # checksum right, and the new file's SHA-256 printed.
        old = f"http://{a.host}{PATH}"
        for text, want, shown in ACCEPTED:
            status, out = probe.run(["set-host", text])
            stamped = read(dll)
            check(status == 0 and read_field(stamped) == want and len(stamped) == len(original) and
                  stamped[original.find(MARKER) + len(MARKER):][:FIELD_SIZE] == field(*want) and
                  f"old URL: {old}\n" in out and f"new URL: {shown}\n" in out and
                  f"({a.bits}-bit DLL)" in out and SHIPPED_SUM_HINT in out and
                  f"sha256: {hashlib.sha256(stamped).hexdigest()}\n" in out and
                  stored_checksum(stamped) == pe_checksum(stamped),
                  f"set-host {short(text)} stamps {short(shown)}, checksum and SHA-256 right", out)
            old = shown

        # set-host --date: refusals (exit 2) and command lines refused as
        # such (exit 1, the usage line) write nothing; an accepted URL lands
        # as a Date source, and the default in any spelling restores the
        # shipped bytes from it.
        before = read(dll)
        for text, word in REFUSED_DATE:
            status, out = probe.run(["set-host", "--date", text])
            check(status == BAD_URL and word in out and "Nothing was written." in out and
                  read(dll) == before and left_alone(),
                  f"set-host --date {short(text)} refused (status {status}, {word!r}), file unchanged",
                  out)
        for args, word in USAGE_REFUSED:
            status, out = probe.run(args)
            check(status == 1 and word in out and USAGE in out and read(dll) == before,
                  f"{' '.join(args)} refused as a command line (status {status}), file unchanged", out)
        for text, want, shown in ACCEPTED_DATE:
            status, out = probe.run(["set-host", "--date", text])
            stamped = read(dll)
            check(status == 0 and read_field(stamped) == want and
                  f"new URL: {shown} (--date)\n" in out and "Date source" in out and
                  f"sha256: {hashlib.sha256(stamped).hexdigest()}\n" in out and
                  stored_checksum(stamped) == pe_checksum(stamped) and
                  # one site: what a second would add, and the command for it
                  "one stale cache" in out and
                  f"kestrune-probe set-host --date {shown} https://www.example.com\n" in out,
                  f"set-host --date {short(text)} stamps a Date source {short(shown)}", out)
        # The option may follow the URL too; the same URL then is no change.
        status, out = probe.run(["set-host", ACCEPTED_DATE[-1][0], "--date"])
        check(status == 0 and "unchanged" in out, "set-host URL --date reads the option too", out)
        for args in (["--version"], ["selftest"]):
            status, out = probe.run(args)
            check(status == 0 and "asks the time service at https://broker.example.test:8443/status\n"
                  in out and "Date source: HEAD" in out,
                  f"kestrune-probe {args[0]} names the Date source", out)

        # Two and three sites, in the order given; the DLL's path may follow
        # them, as a path or a name ending in .dll.
        sites = [("https://Broker.example.test", ("date", "broker.example.test", 443, "/")),
                 ("https://www.example.test:8443/t", ("date", "www.example.test", 8443, "/t")),
                 ("https://time.example.org.test", ("date", "time.example.org.test", 443, "/"))]
        for args, want in (
                ([u for u, _ in sites], [w for _, w in sites]),
                ([sites[2][0], sites[0][0], windows_path(dll)], [sites[2][1], sites[0][1]]),
                ([sites[1][0], sites[2][0], "Kestrune.dll"], [sites[1][1], sites[2][1]])):
            status, out = probe.run(["set-host", "--date"] + args)
            stamped = read(dll)
            shown = [f"https://{h}{'' if p == 443 else f':{p}'}{pa}" for _, h, p, pa in want]
            check(status == 0 and read_sources(stamped) == want and
                  stamped[stamped.find(MARKER) + len(MARKER):][:FIELD_SIZE] == field(*want) and
                  all(f"new URL: {u} (--date)\n" in out for u in shown) and
                  "stops as soon as two agree" in out and
                  stored_checksum(stamped) == pe_checksum(stamped),
                  f"set-host --date with {len(want)} sites stamps them in order"
                  f"{' and the DLL named after them' if len(args) > len(want) else ''}", out)
        probe.run(["set-host", "--date"] + [u for u, _ in sites])
        three = read(dll)
        for args in (["--version"], ["selftest"]):
            status, out = probe.run(args)
            check(status == 0 and "asks the time service at https://broker.example.test/\n" in out and
                  "then at https://www.example.test:8443/t\n" in out and
                  "then at https://time.example.org.test/\n" in out and "3 Date sources" in out,
                  f"kestrune-probe {args[0]} lists the three sources in order", out)
        # A refused URL among them, or one site twice, refuses them all.
        for args, word in (([sites[0][0], "http://www.example.test"], "http://www.example.test"),
                           ([sites[0][0], sites[1][0], "www.example.test"], "www.example.test"),
                           ([sites[0][0], "https://BROKER.example.test/other"], "given twice")):
            status, out = probe.run(["set-host", "--date"] + args)
            check(status == BAD_URL and word in out and "Nothing was written." in out and
                  read(dll) == three and left_alone(),
                  f"set-host --date {' '.join(args)} refused as a whole ({word!r}), file unchanged",
                  out)
        for spelling in default_spellings(a.host):
            probe.run(["set-host", "--date"] + [u for u, _ in sites])
            status, out = probe.run(["set-host", spelling])
            check(status == 0 and read(dll) == original,
                  f"set-host {spelling!r} after three Date sources gives the original bytes back", out)
        # A DLL of an earlier layout (kind byte 0 or 1 before the Date
        # source, 0x20-0x22 of one source) is another version's: refused as
        # such, nothing written.
        at = original.find(MARKER) + len(MARKER) + HOST_ROOM
        for kind in OLDER_KINDS:
            older = os.path.join(tmp, f"older-{kind}.dll")
            with open(older, "wb") as f:
                f.write(original[:at] + bytes([kind]) + original[at + 1:])
            before = read(older)
            status, out = probe.run(["set-host", "--date", ACCEPTED_DATE[0][0], windows_path(older)])
            check(status == NOT_KESTRUNE and "take both from one ZIP" in out and
                  read(older) == before,
                  f"a DLL of the older layout (kind byte {kind}) is refused, unchanged", out)
        probe.run(["set-host", ACCEPTED[-1][0]])

        # The URL it carries already: the same bytes, and it says so.
        before = read(dll)
        status, out = probe.run(["set-host", ACCEPTED[-1][0], windows_path(dll)])
        check(status == 0 and read(dll) == before and "unchanged: it carries this URL already" in out,
              "the same URL twice leaves the file as it was, and says so", out)

        # The shipped URL in any spelling gives the shipped bytes.
        for spelling in default_spellings(a.host):
            probe.run(["set-host", STAMPED])
            status, out = probe.run(["set-host", spelling])
            check(status == 0 and read(dll) == original,
                  f"set-host {spelling!r} gives the original bytes back", out)

        # What the stamped DLL shows and asks.
        probe.run(["set-host", f"HTTPS://{STAMPED.upper()}:8443/t.php"])
        for args in (["--version"], ["selftest"]):
            status, out = probe.run(args)
            check(status == 0 and f"asks the time service at https://{STAMPED}:8443/t.php\n" in out,
                  f"kestrune-probe {args[0]} shows the stamped URL", out)
        # The host is longer than the default, so a length folded at build
        # time would cut it, and the longest name must come whole.
        for host in (STAMPED, LONGEST):
            probe.run(["set-host", host])
            status, out, lines = asked(probe, {})
            check(status == 0 and "GetGmtOffset = 1 (GMT_FROM_SERVER)" in out and
                  lines == [f"POST http://{host}{PATH} HTTP/1.1"],
                  f"the DLL stamped with {short(host)} asks it whole and answers 1"
                  f" ({len(lines)} requests)", out + "\n".join(lines))
        with ScriptedServer({PATH: answer()}, timeout=RUN_TIMEOUT) as server:
            status, out = probe.run(["doctor"], proxy=f"http://127.0.0.1:{server.port}")
            lines = [same_resource(r.line) for r in server.requests]
        check(status == 0 and f"service: POST http://{LONGEST}{PATH}" in out and lines and
              all(line == f"POST http://{LONGEST}{PATH} HTTP/1.1" for line in lines),
              f"the doctor beside the stamped DLL asks its URL (requests: {len(lines)})", out)

        # A stamped port, path and scheme, as the DLL asks them through the
        # proxy: the URL in the request line, or a CONNECT for https.
        for url, want in ((f"http://{STAMPED}:8080/other/t.php",
                           f"POST http://{STAMPED}:8080/other/t.php HTTP/1.1"),
                          (f"https://{STAMPED}:8443/t.php", f"CONNECT {STAMPED}:8443 HTTP/1.1"),
                          # The scheme's own port by its number: a tunnel to
                          # host:0 is what squid refuses.
                          (f"https://{STAMPED}/t.php", f"CONNECT {STAMPED}:443 HTTP/1.1")):
            probe.run(["set-host", url])
            status, out, lines = asked(probe, {"/other/t.php": answer()})
            check(lines == [want], f"the DLL stamped with {url} sends {want!r} ({lines})", out)

        # Read-only: refused with the way out, the file and its flag as they
        # were; the URL it carries already is no change, and passes.
        probe.run(["set-host", STAMPED])
        before = read(dll)
        probe.run(["+r", windows_path(dll)], program="attrib")
        status, out = probe.run(["set-host", "other.example.test"])
        check(status == NOT_WRITTEN and "read-only" in out and "attrib -r" in out and
              "Nothing was written." in out and read(dll) == before and
              "R" in probe.attributes(dll) and left_alone(),
              f"a read-only DLL is refused (status {status}), unchanged and still read-only", out)
        status, out = probe.run(["set-host", STAMPED])
        check(status == 0 and "unchanged" in out and read(dll) == before,
              "a read-only DLL that carries the URL already is left alone, status 0", out)
        probe.run(["-r", windows_path(dll)], program="attrib")

        # The other attributes it had, it keeps (Wine keeps the system flag
        # of a file; its hidden flag follows the name).
        probe.run(["+s", windows_path(dll)], program="attrib")
        kept = probe.attributes(dll)
        status, out = probe.run(["set-host", "other.example.test"])
        check(status == 0 and "S" in kept and probe.attributes(dll) == kept,
              f"a stamped DLL keeps its attributes ({kept} -> {probe.attributes(dll)})", out)
        probe.run(["-s", windows_path(dll)], program="attrib")
        probe.run(["set-host", STAMPED])
        stamped = read(dll)

        # A DLL that a running program has loaded cannot be replaced: that
        # program holds it for as long as its GetGmtOffset waits here. The URL
        # it carries already needs no replacing.
        with ScriptedServer({PATH: Route(status=None, stall=20)}, timeout=RUN_TIMEOUT) as server:
            holder = probe.start(["GetGmtOffset", "now", "1"],
                                 proxy=f"http://127.0.0.1:{server.port}")
            deadline = time.monotonic() + 60
            while not server.requests and time.monotonic() < deadline:
                time.sleep(0.1)
            other_status, other_out = probe.run(["set-host", "other.example.test"])
            same_status, same_out = probe.run(["set-host", STAMPED])
            holder.communicate(timeout=RUN_TIMEOUT)
        check(other_status == NOT_WRITTEN and "close the terminal" in other_out and
              "copy" in other_out and read(dll) == stamped and left_alone(),
              f"a loaded DLL is refused (status {other_status}), file unchanged, no temporary file",
              other_out)
        check(same_status == 0 and "unchanged" in same_out and read(dll) == stamped,
              "a loaded DLL that carries the URL already is left alone, status 0", same_out)

        # The bitness comes from the DLL's own header: a DLL of the other
        # machine (the empty one, with a field appended), and the other
        # build's real Kestrune.dll, are each named as such.
        other = 96 - a.bits

        def check_other_bitness(path, what):
            status, out = probe.run(["set-host", STAMPED, windows_path(path)])
            data = read(path)
            check(status == 0 and f"({other}-bit DLL)" in out and
                  read_field(data) == ("http", STAMPED, 80, PATH) and
                  stored_checksum(data) == pe_checksum(data),
                  f"{what} is stamped and named {other}-bit", out)

        if a.other_machine_dll:
            fake = os.path.join(tmp, "other-kestrune.dll")
            with open(fake, "wb") as f:
                f.write(read(a.other_machine_dll) + MARKER + field(*shipped))
            check_other_bitness(fake, f"a {other}-bit DLL")
        else:
            print("skip  a DLL of the other machine: none was built")
        if a.other_build_dll and os.path.exists(a.other_build_dll):
            real = os.path.join(tmp, "other-build-kestrune.dll")
            shutil.copy(a.other_build_dll, real)
            check_other_bitness(real, f"the {other}-bit build's Kestrune.dll")
        else:
            print(f"skip  the other build's Kestrune.dll: not built here ({a.other_build_dll})")

        status, out = probe.run(["set-host", a.host])
        check(status == 0 and read(dll) == original,
              "stamping the default back restores the original bytes", out)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
