#!/usr/bin/env python3
"""Builds Kestrune.dll from two fresh clones of the source's HEAD, lying in
folders of different names and depths, and checks that both DLLs are the same
bytes. When the source tree has no uncommitted changes, the running build's
DLL (made from that same commit) must match them too."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

# Git variables a calling hook or shell may have set; they would point the
# clones' git commands at the source repository instead.
GIT_VARS = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY")


def run(cmd, timeout, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in GIT_VARS}
    p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=timeout)
    if p.returncode != 0:
        sys.stdout.write(p.stdout + p.stderr)
        raise SystemExit(f"FAIL: {' '.join(cmd)} exited {p.returncode}")
    return p.stdout


def pe_fields(data):
    """File offsets of the fields that a link's clock changes: the PE
    header's time stamp and checksum, and the export directory's stamp."""
    u16 = lambda o: int.from_bytes(data[o:o + 2], "little")
    u32 = lambda o: int.from_bytes(data[o:o + 4], "little")
    if len(data) < 0x40 or data[:2] != b"MZ":
        return {}
    pe = u32(0x3C)
    fields = {pe + 8: "TimeDateStamp", pe + 0x58: "CheckSum"}
    sections, opt = u16(pe + 6), pe + 24
    dirs = opt + (96 if u16(opt) == 0x10B else 112)   # PE32 or PE32+
    export_rva = u32(dirs)
    table = opt + u16(pe + 20)
    for s in range(table, table + 40 * sections, 40):
        va, size, raw = u32(s + 12), u32(s + 16), u32(s + 20)
        if export_rva and va <= export_rva < va + size:
            fields[raw + export_rva - va + 4] = "export directory TimeDateStamp"
    return fields


def compare(name_a, a, name_b, b):
    """Returns None if the bytes agree, else a description of where not."""
    if a == b:
        return None
    fields = pe_fields(a)
    diffs = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
    lines = [f"{name_a} ({len(a)} bytes) and {name_b} ({len(b)} bytes) differ "
             f"in {len(diffs)} byte(s) of their common length"]
    for i in diffs[:16]:
        field = next((f" ({n})" for o, n in fields.items() if o <= i < o + 4), "")
        lines.append(f"  offset 0x{i:06x}: {a[i]:02x} vs {b[i]:02x}{field}")
    if len(diffs) > 16:
        lines.append(f"  ... and {len(diffs) - 16} more")
    return "\n".join(lines)


def build_clone(a, sha, tree, build):
    os.makedirs(os.path.dirname(tree), exist_ok=True)
    run(["git", "clone", "--quiet", "--no-checkout", a.source, tree], 120)
    # HEAD itself, even if it is on no branch (a detached checkout in CI).
    run(["git", "-C", tree, "fetch", "--quiet", "--no-tags", a.source, "HEAD"], 120)
    run(["git", "-C", tree, "checkout", "--quiet", "--detach", "FETCH_HEAD"], 60)
    got = run(["git", "-C", tree, "rev-parse", "HEAD"], 30).strip()
    if got != sha:
        raise SystemExit(f"FAIL: the source's HEAD moved during the test ({sha} -> {got})")
    # The toolchain file the running build uses: the clone's own copy when it
    # lies in the source tree, so that the clone is built from HEAD alone.
    toolchain = a.toolchain
    if not os.path.isabs(toolchain):
        toolchain = os.path.join(a.source, toolchain)
    toolchain = os.path.realpath(toolchain)
    rel = os.path.relpath(toolchain, os.path.realpath(a.source))
    if not rel.startswith(".."):
        toolchain = os.path.join(tree, rel)
    cmd = [a.cmake, "-S", tree, "-B", build, "--toolchain", toolchain,
           "-DKESTRUNE_TESTS=OFF", "-DKESTRUNE_BENCH=OFF", "-DCMAKE_BUILD_TYPE=Release"]
    if a.generator:
        cmd += ["-G", a.generator]
    cmd += [f"-D{d}" for d in a.define]
    run(cmd, 180)
    run([a.cmake, "--build", build, "--target", "Kestrune", "--parallel", "2"], 300)
    with open(os.path.join(build, "Kestrune.dll"), "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, help="the source tree (a git work tree)")
    ap.add_argument("--toolchain", required=True, help="the running build's toolchain file")
    ap.add_argument("--dll", required=True, help="the running build's Kestrune.dll")
    ap.add_argument("--build-type", default="", help="the running build's CMAKE_BUILD_TYPE")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--generator", default="")
    ap.add_argument("--define", action="append", default=[],
                    help="NAME=VALUE: a cache setting of the running build that the DLL depends on")
    a = ap.parse_args()

    sha = run(["git", "-C", a.source, "rev-parse", "HEAD"], 30).strip()
    dirty = run(["git", "-C", a.source, "status", "--porcelain"], 60).strip()
    tmp = tempfile.mkdtemp(prefix="kestrune-repro-")
    try:
        # Different names and depths for both the source trees and the builds.
        one = build_clone(a, sha, os.path.join(tmp, "a", "kestrune"),
                          os.path.join(tmp, "a", "kestrune", "build"))
        two = build_clone(a, sha, os.path.join(tmp, "bb", "deeper", "level", "src-tree"),
                          os.path.join(tmp, "bb", "deeper", "level", "src-tree", "out", "rel"))
        # Every source and build path of the clones holds the temporary
        # folder's name, which nothing else would.
        for dll in (one, two):
            if os.path.basename(tmp).encode() in dll:
                raise SystemExit(f"FAIL: a path of the clones ({tmp}) is in the DLL")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    failures = []
    diff = compare("clone 1", one, "clone 2", two)
    if diff:
        failures.append(diff)
    else:
        print(f"two clones of {sha[:12]} built the same Kestrune.dll: "
              f"sha256 {hashlib.sha256(one).hexdigest()} ({len(one)} bytes)")

    if dirty:
        print("the source tree has uncommitted changes: the running build's DLL is not compared")
    elif a.build_type != "Release":
        print(f"the running build is {a.build_type or 'untyped'}, not Release: its DLL is not compared")
    else:
        with open(a.dll, "rb") as f:
            mine = f.read()
        diff = compare("the clones' DLL", one, "the running build's DLL", mine)
        if diff:
            failures.append(diff + "\n  (was the running build linked with another "
                            "SOURCE_DATE_EPOCH, or before the last commit?)")
        else:
            print("the running build's DLL is the same bytes")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
