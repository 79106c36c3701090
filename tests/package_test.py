#!/usr/bin/env python3
"""Makes the release ZIP with cpack, checks its SHA-256 file, unpacks it, and
runs the probe from the unpacked folder under Wine against the DLL beside it:
selftest and --version, and doctor once. The same test serves the 32-bit build (win32 ZIP)
and the 64-bit one (win64 ZIP)."""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import closed_port, proxy_env  # noqa: E402

EXPECTED = {"Kestrune.dll", "kestrune-probe.exe", "kestrune.h", "README.md",
            "nginx-time-service.conf",
            # The pages for script authors, where the README's links find them.
            "docs/exports.md", "docs/time-service.md", "docs/troubleshooting.md",
            "docs/example/call_every_export.c"}
# IMAGE_FILE_HEADER.Machine of each build's DLL and probe.
MACHINES = {32: 0x014C, 64: 0x8664}


def pe_machine(data):
    """The machine field of a PE image's file header, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    at = int.from_bytes(data[0x3C:0x40], "little")
    if data[at:at + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[at + 4:at + 6], "little")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--bits", type=int, choices=(32, 64), required=True)
    a = ap.parse_args()
    a.wine = os.path.abspath(a.wine)  # the programs run in other folders

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([a.cpack, "-G", "ZIP", "--config",
                        os.path.join(a.build, "CPackConfig.cmake"), "-B", tmp],
                       check=True, capture_output=True, timeout=300)
        name = f"Kestrune-{a.version}-win{a.bits}"
        archive = os.path.join(tmp, name + ".zip")

        # The checksum file beside the ZIP, as `sha256sum` writes it and
        # `sha256sum -c` reads it: "<hex>  <file name>".
        digest = hashlib.sha256(open(archive, "rb").read()).hexdigest()
        try:
            with open(archive + ".sha256") as f:
                line = f.read()
        except OSError as e:
            line = ""
            failures.append(f"no checksum file beside the ZIP: {e}")
        if line and line != f"{digest}  {name}.zip\n":
            failures.append(f"checksum file holds {line!r}, expected "
                            f"{digest + '  ' + name + '.zip'!r} and a line end")
        check = subprocess.run(["sha256sum", "-c", name + ".zip.sha256"], cwd=tmp,
                               capture_output=True, text=True, timeout=60)
        if line and check.returncode != 0:
            failures.append(f"sha256sum -c: {check.stdout}{check.stderr}".strip())

        with zipfile.ZipFile(archive) as z:
            entries = {n for n in z.namelist() if not n.endswith("/")}  # files, not folders
            z.extractall(os.path.join(tmp, "unpacked"))
        want = {f"{name}/{f}" for f in EXPECTED}
        if entries != want:
            failures.append(f"archive holds {sorted(entries)}, expected {sorted(want)}")
        folder = os.path.join(tmp, "unpacked", name)
        for program in ("Kestrune.dll", "kestrune-probe.exe"):
            with open(os.path.join(folder, program), "rb") as f:
                machine = pe_machine(f.read(4096))
            if machine != MACHINES[a.bits]:
                failures.append(f"{program} is for machine {machine!r}, not {a.bits}-bit")
        for args, texts in ((["selftest"], [" passed, 0 failed", f"{a.bits}-bit DLL"]),
                            (["--version"], [f"Kestrune {a.version} (", f"{a.bits}-bit DLL"])):
            p = subprocess.run([a.wine, os.path.join(folder, "kestrune-probe.exe")] + args,
                               cwd=folder, capture_output=True, text=True, timeout=180)
            out = p.stdout + p.stderr
            print(f"$ kestrune-probe {' '.join(args)}  (exit {p.returncode})\n{out}")
            if p.returncode != 0 or not all(t in out for t in texts):
                failures.append(f"kestrune-probe {' '.join(args)} from the package")
            # The DLL answering must be the packaged one, not the build's.
            if args == ["--version"] and "unpacked" not in out:
                failures.append("--version did not name the unpacked Kestrune.dll")
        # The doctor ships in the same program. With WinHTTP's proxy at a port
        # where nothing listens, it fails at once, at the send step.
        p = subprocess.run([a.wine, os.path.join(folder, "kestrune-probe.exe"), "doctor"],
                           cwd=folder, env=proxy_env(f"http://127.0.0.1:{closed_port()}"),
                           capture_output=True, text=True, timeout=180)
        out = p.stdout + p.stderr
        print(f"$ kestrune-probe doctor  (exit {p.returncode}; the proxy refuses)\n{out}")
        if p.returncode != 5 or "ERROR_WINHTTP_CANNOT_CONNECT" not in out or \
                "as the doctor does" not in out:
            failures.append("kestrune-probe doctor from the package")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
