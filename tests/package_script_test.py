#!/usr/bin/env python3
"""`bash tools/package.sh` as a user runs it, in two fresh clones of the
source's HEAD: each makes dist/Kestrune-<version>-win32.zip and -win64.zip
with a correct .sha256 beside each and prints their paths; both clones make
the same ZIPs byte for byte, and so the same .sha256 files; and each ZIP,
unpacked, passes the probe's selftest under Wine in the fresh prefix of the
clone's package build."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_server import proxy_env  # noqa: E402
from package_test import EXPECTED as FILES  # noqa: E402  one list of what ships

GIT_VARS = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY")


def run(cmd, timeout, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in GIT_VARS}
    p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True,
                       errors="replace", timeout=timeout)
    if p.returncode != 0:
        sys.stdout.write(p.stdout + p.stderr)
        raise SystemExit(f"FAIL: {' '.join(cmd)} exited {p.returncode}")
    return p.stdout


def package(source, tree):
    run(["git", "clone", "--quiet", "--no-checkout", source, tree], 120)
    run(["git", "-C", tree, "fetch", "--quiet", "--no-tags", source, "HEAD"], 120)
    run(["git", "-C", tree, "checkout", "--quiet", "--detach", "FETCH_HEAD"], 60)
    return run(["bash", "tools/package.sh"], 1200, cwd=tree).split()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(archive):
    with zipfile.ZipFile(archive) as z:
        # Files only: the ZIP also holds an entry for each folder.
        return {name: z.read(name) for name in z.namelist() if not name.endswith("/")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--version", required=True)
    a = ap.parse_args()
    failures = []
    tmp = tempfile.mkdtemp(prefix="kestrune-package-")
    try:
        trees = [os.path.join(tmp, "one"), os.path.join(tmp, "two", "deeper")]
        printed = [package(a.source, t) for t in trees]
        for bits in (32, 64):
            name = f"Kestrune-{a.version}-win{bits}"
            archives = [os.path.join(t, "dist", name + ".zip") for t in trees]
            for tree, out, archive in zip(trees, printed, archives):
                if archive not in out or archive + ".sha256" not in out:
                    failures.append(f"package.sh did not print {archive} and its .sha256: {out}")
                with open(archive, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                with open(archive + ".sha256") as f:
                    line = f.read()
                if line != f"{digest}  {name}.zip\n":
                    failures.append(f"{archive}.sha256 holds {line!r}, not its checksum")
            got = [contents(z) for z in archives]
            want = {f"{name}/{f}" for f in FILES}
            if set(got[0]) != want:
                failures.append(f"{name}.zip holds {sorted(got[0])}, expected {sorted(want)}")
            if got[0] != got[1]:
                differ = sorted(n for n in set(got[0]) | set(got[1])
                                if got[0].get(n) != got[1].get(n))
                failures.append(f"two clones made {name}.zip with different files: {differ}")
            # The same files are not enough: anyone who builds the commit must
            # get the published ZIP's checksum.
            digests = [read(z) for z in archives]
            sums = [read(z + ".sha256") for z in archives]
            print(f"{name}.zip: " + ", ".join(hashlib.sha256(d).hexdigest() for d in digests))
            if digests[0] != digests[1]:
                failures.append(f"two clones made {name}.zip with different bytes"
                                f"{'' if got[0] != got[1] else ' (the same files: times, order or attributes differ)'}")
            if sums[0] != sums[1]:
                failures.append(f"two clones made different {name}.zip.sha256 files")
            # Unpacked apart from the build, run in the package build's own
            # prefix, which no test has used.
            folder = os.path.join(tmp, "unpacked", name)
            with zipfile.ZipFile(archives[0]) as z:
                z.extractall(os.path.join(tmp, "unpacked"))
            build = os.path.join(trees[0], "build", f"package-win{bits}")
            wine = os.path.join(build, "wine-run.sh")
            # Wine's services started here must not hold this test's pipes.
            subprocess.run([os.path.join(build, "wine-session.sh"), "start"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            p = subprocess.run([wine, os.path.join(folder, "kestrune-probe.exe"), "selftest"],
                               cwd=folder, env=proxy_env(), capture_output=True, text=True,
                               errors="replace", timeout=300)
            print(f"$ kestrune-probe selftest  ({name}, exit {p.returncode})\n{p.stdout}{p.stderr}")
            if p.returncode != 0 or " passed, 0 failed" not in p.stdout or \
                    f"{bits}-bit DLL" not in p.stdout:
                failures.append(f"the selftest of the unpacked {name}.zip")
    finally:
        for b in (32, 64):
            session = os.path.join(tmp, "one", "build", f"package-win{b}", "wine-session.sh")
            if os.path.exists(session):
                subprocess.run([session, "stop"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("both clones made both ZIPs byte for byte alike, with correct checksums")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
