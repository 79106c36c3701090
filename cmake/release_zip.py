#!/usr/bin/env python3
"""Makes one release ZIP, Kestrune-<version>-<machine>.zip, from a build
folder and the source tree, with its SHA-256 beside it (<zip>.sha256, as
`sha256sum` writes it), and prints both paths.

The ZIP holds one folder of its own name with the files of FILES, its
README.md cut at the developer tail, and SHA256SUMS: the SHA-256 of every
other file in it, as `sha256sum -c` reads it, so that a user can check the
DLL itself, also after a stamp of set-host and back.

Its bytes are reproducible: every entry carries the source's time (the file
the build keeps for the DLL's link, see cmake/Reproducible.cmake), the same
permissions and no extra fields, in a fixed order, compressed at a fixed
level; two clones of one commit give the same ZIP. The build target
`release_zip` (cmake/Packaging.cmake) runs it; the tests import FILES and
user_readme() from here, so there is one list of what ships."""
import argparse
import hashlib
import os
import sys
import time
import zipfile

BUILT = None  # a file from the build folder, not the source tree
# What the ZIP holds: its path in the ZIP -> its path in the source tree.
FILES = {
    "Kestrune.dll": BUILT,
    "kestrune-probe.exe": BUILT,
    "kestrune.h": "module/kestrune.h",
    "README.md": "README.md",  # up to the developer tail
    "nginx-time-service.conf": "tools/nginx-time-service.conf",
    "nginx-time-service-tls.conf": "tools/nginx-time-service-tls.conf",
    # The pages for script authors, where the README's links find them, and
    # the C program the README declares the exports from.
    "docs/exports.md": "docs/exports.md",
    "docs/time-service.md": "docs/time-service.md",
    "docs/troubleshooting.md": "docs/troubleshooting.md",
    "docs/example/call_every_export.c": "docs/example/call_every_export.c",
}
SUMS = "SHA256SUMS"
# The line of the repository's README after which only developers read on
# (building, testing, the two commands): the ZIP's README ends above it.
DEVELOPER_TAIL = "<!-- The README.md in the ZIP ends here; what follows is for developers. -->"

# The DOS time of a ZIP entry starts in 1980; a source without a known time
# gets that first moment, so its ZIP is still the same every time.
DOS_EPOCH = (1980, 1, 1, 0, 0, 0)
FILE_MODE = 0o100644 << 16
FOLDER_MODE = (0o040755 << 16) | 0x10  # and MS-DOS's directory flag
UNIX = 3  # "made by" system: the modes above are Unix modes


def user_readme(text):
    """The README a user gets: the repository's, without its developer tail."""
    lines = text.splitlines()
    if DEVELOPER_TAIL not in lines:
        raise ValueError(f"README.md has no line {DEVELOPER_TAIL!r}")
    return "\n".join(lines[:lines.index(DEVELOPER_TAIL)]).rstrip("\n") + "\n"


def source_texts(source):
    """{path in the ZIP: bytes} of every file that comes from the source tree,
    as shipped."""
    out = {}
    for inside, path in FILES.items():
        if path is BUILT:
            continue
        with open(os.path.join(source, path), "rb") as f:
            data = f.read()
        if inside == "README.md":
            data = user_readme(data.decode("utf-8")).encode("utf-8")
        out[inside] = data
    return out


def sha256sums(files):
    """SHA256SUMS for {path: bytes}: "<hex>  <path>" lines, sorted by path."""
    return "".join(f"{hashlib.sha256(files[p]).hexdigest()}  {p}\n"
                   for p in sorted(files)).encode("ascii")


def dos_time(epoch):
    """The entries' time: the source's, in UTC (a ZIP keeps no time zone)."""
    if epoch is None:
        return DOS_EPOCH
    return max(DOS_EPOCH, tuple(time.gmtime(epoch)[:6]))


def write_zip(path, top, files, epoch):
    """Writes {relative path: bytes} under the folder `top`, folders first,
    everything in byte order of its name."""
    when = dos_time(epoch)
    names = {f"{top}/"}
    for p in files:
        parts = p.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            names.add(f"{top}/{'/'.join(parts[:i])}/")
    names.update(f"{top}/{p}" for p in files)
    with zipfile.ZipFile(path, "w") as z:
        for name in sorted(names):
            info = zipfile.ZipInfo(name, date_time=when)
            info.create_system = UNIX
            if name.endswith("/"):
                info.external_attr = FOLDER_MODE
                z.writestr(info, b"")
            else:
                info.external_attr = FILE_MODE
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, files[name[len(top) + 1:]], compresslevel=9)


def read_epoch(path):
    """The source's time the build keeps, or None when it knows none."""
    with open(path) as f:
        text = f.read().strip()
    return int(text) if text else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("--build", required=True,
                    help="the folder of the built Kestrune.dll and kestrune-probe.exe")
    ap.add_argument("--name", required=True, help="Kestrune-<version>-<machine>")
    ap.add_argument("--epoch-file", required=True, help="the build's source-epoch.txt")
    ap.add_argument("--out", required=True, help="the folder to write the ZIP to")
    a = ap.parse_args()

    try:
        files = source_texts(a.source)
    except (OSError, ValueError) as e:
        sys.exit(f"release_zip: {e}")
    for inside, path in FILES.items():
        if path is BUILT:
            with open(os.path.join(a.build, inside), "rb") as f:
                files[inside] = f.read()
    files[SUMS] = sha256sums(files)

    os.makedirs(a.out, exist_ok=True)
    archive = os.path.join(a.out, a.name + ".zip")
    # Written beside and moved into place: a ZIP in `out` is always whole.
    write_zip(archive + ".part", a.name, files, read_epoch(a.epoch_file))
    with open(archive + ".part", "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    os.replace(archive + ".part", archive)
    with open(archive + ".sha256", "w") as f:
        f.write(f"{digest}  {a.name}.zip\n")
    print(archive)
    print(archive + ".sha256")


if __name__ == "__main__":
    main()
