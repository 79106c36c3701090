#!/usr/bin/env python3
"""Makes the release ZIP with the build's `release_zip` target and checks it
as a user meets it:

- the .sha256 beside it is the ZIP's checksum, and `sha256sum -c` says so;
- unpacked, it holds exactly the files that ship and SHA256SUMS, which lists
  every other file and passes `sha256sum -c` (the real sha256sum) in the
  unpacked folder;
- the probe from the unpacked folder runs under Wine against the DLL beside
  it: selftest and --version, and doctor once;
- a stamp of set-host makes SHA256SUMS fail for the DLL's line alone, and
  the default host stamped back makes it pass again;
- every link of its README and pages resolves inside the folder;
- the C example builds there, beside the shipped kestrune.h, as its comment
  says.

The same test serves the 32-bit build (win32 ZIP) and the 64-bit one."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cmake"))
from docs_test import tree_faults  # noqa: E402  the one link checker
from http_server import closed_port, proxy_env  # noqa: E402
from release_zip import FILES, SUMS  # noqa: E402  the one list of what ships

EXPECTED = set(FILES) | {SUMS}
EXAMPLE = "docs/example/call_every_export.c"
# IMAGE_FILE_HEADER.Machine of each build's DLL and probe.
MACHINES = {32: 0x014C, 64: 0x8664}
OTHER_HOST = "x.test"


def pe_machine(data):
    """The machine field of a PE image's file header, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    at = int.from_bytes(data[0x3C:0x40], "little")
    if data[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[at + 4:at + 6], "little")


def sha256sum_check(folder, sums):
    """`sha256sum -c SUMS` in folder: (exit status, the files it found FAILED,
    its output)."""
    p = subprocess.run(["sha256sum", "-c", sums], cwd=folder, capture_output=True,
                       text=True, timeout=60)
    failed = [line[:-len(": FAILED")] for line in p.stdout.splitlines()
              if line.endswith(": FAILED")]
    return p.returncode, failed, p.stdout + p.stderr


def entry_faults(infos, epoch_file, check):
    """What makes the ZIP's bytes the same from two clones of one commit,
    and what a user unpacking it gets: every entry dated the source's time
    (the build's source-epoch.txt, UTC; 1980 when none is known), files
    0644 and folders 0755 as Unix modes, in byte order of their names, each
    folder before what it holds."""
    with open(epoch_file) as f:
        text = f.read().strip()
    when = (1980, 1, 1, 0, 0, 0)
    if text:
        when = max(when, tuple(time.gmtime(int(text))[:6]))
    # A DOS time counts seconds in twos.
    when = when[:5] + (when[5] // 2 * 2,)
    dated = [i.filename for i in infos if i.date_time != when]
    check(not dated, f"every entry is dated the source's time, {when}",
          f"dated otherwise: {[(i.filename, i.date_time) for i in infos if i.filename in dated]}")
    modes = {i.filename: (i.create_system, i.external_attr >> 16) for i in infos}
    want = {n: (3, 0o040755 if n.endswith("/") else 0o100644) for n in modes}
    check(modes == want, "files are 0644 and folders 0755, as Unix modes",
          "\n".join(f"{n}: system {m[0]}, mode {m[1]:o}" for n, m in modes.items()
                    if m != want[n]))
    names = [i.filename for i in infos]
    check(names == sorted(names), "the entries are in byte order of their names",
          f"in the ZIP: {names}")
    missing = [n for n in names for d in parents(n) if d not in names[:names.index(n)]]
    check(not missing, "each folder comes before what it holds", f"{missing}")


def parents(name):
    parts = name.rstrip("/").split("/")[:-1]
    return ["/".join(parts[:i]) + "/" for i in range(1, len(parts) + 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--bits", type=int, choices=(32, 64), required=True)
    ap.add_argument("--host", required=True, help="the build's KESTRUNE_SERVICE_HOST")
    ap.add_argument("--cc", required=True, help="the build's C compiler")
    a = ap.parse_args()
    a.wine = os.path.abspath(a.wine)  # the programs run in other folders

    failures = []

    def check(ok, what, detail=""):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)
            if detail:
                print(detail.rstrip())

    out_dir = os.path.join(a.build, "package")
    shutil.rmtree(out_dir, ignore_errors=True)
    made = subprocess.run([a.cmake, "--build", a.build, "--target", "release_zip"],
                          capture_output=True, text=True, timeout=600)
    if made.returncode != 0:
        print(made.stdout + made.stderr)
        print("FAIL: the release_zip target")
        return 1
    name = f"Kestrune-{a.version}-win{a.bits}"
    archive = os.path.join(out_dir, name + ".zip")

    # The checksum file beside the ZIP, as `sha256sum` writes it and
    # `sha256sum -c` reads it: "<hex>  <file name>".
    status, failed, out = sha256sum_check(out_dir, name + ".zip.sha256")
    check(status == 0 and out.strip() == f"{name}.zip: OK",
          f"{name}.zip.sha256 is the ZIP's checksum", out)

    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(archive) as z:
            entries = {n for n in z.namelist() if not n.endswith("/")}  # files, not folders
            infos = z.infolist()
            z.extractall(os.path.join(tmp, "unpacked"))
        entry_faults(infos, os.path.join(a.build, "source-epoch.txt"), check)
        want = {f"{name}/{f}" for f in EXPECTED}
        check(entries == want, "the ZIP holds one folder with the files that ship",
              f"holds {sorted(entries)}\nexpected {sorted(want)}")
        folder = os.path.join(tmp, "unpacked", name)

        # SHA256SUMS lists every other file, by its path in the folder.
        with open(os.path.join(folder, SUMS)) as f:
            listed = [line.split("  ", 1)[1] for line in f.read().splitlines()]
        check(sorted(listed) == sorted(EXPECTED - {SUMS}),
              f"{SUMS} lists every other file once", f"it lists {listed}")
        status, failed, out = sha256sum_check(folder, SUMS)
        check(status == 0 and not failed, f"sha256sum -c {SUMS} passes as unpacked", out)

        for program in ("Kestrune.dll", "kestrune-probe.exe"):
            with open(os.path.join(folder, program), "rb") as f:
                machine = pe_machine(f.read(4096))
            check(machine == MACHINES[a.bits], f"{program} is for {a.bits}-bit",
                  f"machine {machine!r}")

        def probe(args, env=None):
            p = subprocess.run([a.wine, os.path.join(folder, "kestrune-probe.exe")] + args,
                               cwd=folder, env=env, capture_output=True, text=True,
                               errors="replace", timeout=180)
            out = p.stdout + p.stderr
            print(f"$ kestrune-probe {' '.join(args)}  (exit {p.returncode})\n{out}")
            return p.returncode, out

        status, out = probe(["selftest"])
        check(status == 0 and " passed, 0 failed" in out and f"{a.bits}-bit DLL" in out,
              "kestrune-probe selftest from the package")
        status, out = probe(["--version"])
        check(status == 0 and f"Kestrune {a.version} (" in out and f"{a.bits}-bit DLL" in out,
              "kestrune-probe --version from the package")
        # The DLL answering must be the packaged one, not the build's.
        check("unpacked" in out, "--version names the unpacked Kestrune.dll")
        # The doctor ships in the same program. With WinHTTP's proxy at a port
        # where nothing listens, it fails at once, at the send step.
        status, out = probe(["doctor"], proxy_env(f"http://127.0.0.1:{closed_port()}"))
        check(status == 5 and "ERROR_WINHTTP_CANNOT_CONNECT" in out and
              "as the doctor does" in out, "kestrune-probe doctor from the package "
              "(the proxy refuses)")

        # A stamp and back: SHA256SUMS names the DLL as shipped.
        status, out = probe(["set-host", OTHER_HOST])
        check(status == 0, f"set-host {OTHER_HOST} in the unpacked folder")
        status, failed, out = sha256sum_check(folder, SUMS)
        check(status != 0 and failed == ["Kestrune.dll"],
              f"after set-host {OTHER_HOST}, {SUMS} fails for Kestrune.dll alone", out)
        status, out = probe(["set-host", a.host])
        check(status == 0, f"set-host {a.host} back")
        status, failed, out = sha256sum_check(folder, SUMS)
        check(status == 0 and not failed,
              f"after set-host {a.host} back, sha256sum -c {SUMS} passes again", out)

        faults = tree_faults(folder)
        check(not faults, "every link of the unpacked README and pages resolves",
              "\n".join(faults))

        # The example as its comment builds it, out of the folder's way.
        built = subprocess.run([a.cc, "-I.", EXAMPLE, "-o",
                                os.path.join(tmp, "call_every_export.exe")],
                               cwd=folder, capture_output=True, text=True, timeout=120)
        check(built.returncode == 0, f"{EXAMPLE} builds in the unpacked folder",
              built.stdout + built.stderr)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
