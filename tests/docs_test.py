#!/usr/bin/env python3
"""Checks the docs as a reader meets them, in the source tree and as the ZIP
ships them: every relative link in README.md and docs/*.md resolves to a
file and, with #anchor, to a heading of it, in the repository and in the
ZIP's folder (its README cut at the developer tail, its pages and the files
they link to); "three steps" comes on the README's first screens, and the
two commands only in its developer tail; each C block of the README appears
verbatim in docs/example/call_every_export.c or module/kestrune.h; and no
page gives a `wine64` command (plain `wine` runs both bitnesses).

The functions are importable: the package test checks the links of the
unpacked ZIP with tree_faults(), and the Wine test of the examples reads the
pages the same way."""
import argparse
import os
import re
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from release_zip import source_texts, user_readme  # noqa: E402  what the ZIP ships

EXAMPLE = "docs/example/call_every_export.c"
HEADER = "module/kestrune.h"
# The README must reach its own time service within this many lines.
THREE_STEPS = "Your own time service in three steps"
FIRST_SCREENS = 150
# The README's commands for developers, which CI runs as the README shows them.
DEVELOPER_COMMANDS = ("bash tools/examples.sh", "bash tools/test.sh")

FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
# [text](target) and ![alt](target); a target holds no space or ")".
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def pages(root):
    """The Markdown pages the links test covers, relative to root."""
    found = ["README.md"]
    docs = os.path.join(root, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            found.append("docs/" + name)
    return found


def blocks(text):
    """(language, first line number, lines) of every fenced code block."""
    out, lines, lang, start, fence = [], [], None, 0, None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence is None:
            if m:
                fence, lang, start, lines = m.group(1), m.group(2), number + 1, []
        elif m and m.group(1).startswith(fence) and not m.group(2):
            out.append((lang, start, lines))
            fence = None
        else:
            lines.append(line)
    return out


def prose(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            continue
        if fence is not None:
            if m and m.group(1).startswith(fence) and not m.group(2):
                fence = None
            continue
        yield number, line


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, inline
    markup and punctuation dropped (hyphens and underscores kept), spaces as
    hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[*_]{1,2}([^*_]+)[*_]{1,2}", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def anchors(text):
    """Every heading anchor of a page, with -1, -2 ... for repeats."""
    seen, out = {}, set()
    for _, line in prose(text):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def read(root, page):
    with open(os.path.join(root, page), encoding="utf-8") as f:
        return f.read()


def link_faults(root, page):
    """What is wrong with the relative links of one page of the tree at root."""
    faults = []
    text = read(root, page)
    for number, line in prose(text):
        # A `[x](y)` shown as inline code is no link.
        for target in LINK.findall(re.sub(r"`[^`]*`", "``", line)):
            parts = urllib.parse.urlsplit(target)
            if parts.scheme or target.startswith("//"):
                continue  # not relative
            where = f"{page}:{number}: {target}"
            path = urllib.parse.unquote(parts.path)
            if path:
                full = os.path.normpath(os.path.join(root, os.path.dirname(page), path))
                rel = os.path.relpath(full, root)
                if rel.startswith(".."):
                    faults.append(f"{where}: leaves the folder")
                    continue
                if not os.path.exists(full):
                    faults.append(f"{where}: no such file")
                    continue
            else:
                rel = page
            if parts.fragment:
                if not rel.endswith(".md"):
                    faults.append(f"{where}: an anchor into a file that is not a page")
                elif parts.fragment not in anchors(read(root, rel)):
                    faults.append(f"{where}: {rel} has no heading #{parts.fragment}")
    return faults


def example_faults(root):
    """Each C block of the README must be lines of the example program or of
    the header, as they are: the README shows declarations, not a copy."""
    sources = [read(root, EXAMPLE).splitlines(), read(root, HEADER).splitlines()]
    shown = [(start, lines) for lang, start, lines in blocks(read(root, "README.md"))
             if lang == "c"]
    if not shown:
        return [f"README.md shows no C block from {EXAMPLE} or {HEADER}"]

    def within(lines, source):
        return any(source[i:i + len(lines)] == lines
                   for i in range(len(source) - len(lines) + 1))
    return [f"README.md:{start}: this C block is not lines of {EXAMPLE} or {HEADER}"
            for start, lines in shown if not any(within(lines, src) for src in sources)]


def readme_faults(root):
    """A script author reaches the time service on the first screens; the
    developers' commands stay in the repository's README, out of the ZIP's."""
    full = read(root, "README.md")
    faults = []
    heading = [n for n, line in prose(full) if HEADING.match(line) and THREE_STEPS in line]
    if not heading or heading[0] > FIRST_SCREENS:
        faults.append(f"README.md: \"{THREE_STEPS}\" is not a heading within the first"
                      f" {FIRST_SCREENS} lines (line {heading[0] if heading else None})")
    try:
        shipped = user_readme(full)
    except ValueError as e:
        return faults + [str(e)]
    for command in DEVELOPER_COMMANDS:
        if not any(command in "\n".join(lines) for lang, _, lines in blocks(full)):
            faults.append(f"README.md: no code block shows `{command}`")
        if command in shipped:
            faults.append(f"README.md: `{command}` stands above the developer tail,"
                          " in the ZIP's README")
    return faults


def tree_faults(root):
    """The link and wine64 faults of every page of a tree: the source, or the
    ZIP's folder."""
    faults = []
    for page in pages(root):
        faults += link_faults(root, page)
        faults += wine64_faults(root, page)
    return faults


def shipped_faults(source):
    """tree_faults() of the files the ZIP takes from the source tree, laid out
    as in the ZIP."""
    with tempfile.TemporaryDirectory() as folder:
        for path, data in source_texts(source).items():
            os.makedirs(os.path.join(folder, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as f:
                f.write(data)
        return [f"in the ZIP: {f}" for f in tree_faults(folder)]


def wine64_faults(root, page):
    """A `wine64` command fails where no wine64 is on PATH (Debian 12)."""
    return [f"{page}:{n}: gives a wine64 command; plain `wine` runs both bitnesses"
            for n, line in enumerate(read(root, page).splitlines(), 1)
            if re.search(r"\bwine64\s+\S", line)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, help="the repository's root")
    a = ap.parse_args()
    faults = tree_faults(a.source) + readme_faults(a.source) + example_faults(a.source)
    try:
        faults += shipped_faults(a.source)
    except (OSError, ValueError) as e:
        faults.append(f"the ZIP's files: {e}")
    for f in faults:
        print("FAIL:", f)
    print(f"{len(pages(a.source))} pages checked, in the source and as shipped,"
          f" {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
