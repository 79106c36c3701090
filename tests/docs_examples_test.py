#!/usr/bin/env python3
"""Runs the examples of the docs under Wine against the built DLL, so that
they cannot go stale:

- the README's C program (docs/example/call_every_export.c, built for this
  preset's bitness) must print exactly the lines the README's sentence after
  it names, in order, with a local time service answering;
- every `console` block of README.md and docs/*.md: each `$ kestrune-probe
  ...` line is run, and its standard output must be exactly the lines below
  it. A command that sets `http_proxy=http://127.0.0.1:PORT` gets a local
  time service instead, one whose clock reads 2024-01-08T22:10:00Z, as the
  page says.

Wine's own messages are kept out of the comparison (WINEDEBUG=-all, and only
standard output is compared)."""
import argparse
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from docs_test import blocks, pages, read  # noqa: E402
from http_server import Route, ScriptedServer, proxy_env  # noqa: E402

PATH = "/access/gmt.php"
# The service's clock in the console examples: Monday 2024-01-08 22:10:00 UTC.
EXAMPLE_SERVICE_TIME = 1704751800
PROXY = re.compile(r"^http://127\.0\.0\.1:\d+$")


def run(wine, program, args, proxy, timeout=180):
    env = proxy_env(proxy)
    env["WINEDEBUG"] = "-all"
    p = subprocess.run([wine, program] + args, cwd=os.path.dirname(program), env=env,
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, [line.rstrip() for line in p.stdout.splitlines()]


def promised_output(readme):
    """The lines the README says its C program prints: the code spans of the
    first paragraph after the C block that says "prints"."""
    text = readme.split("```c\n", 1)[1].split("\n```\n", 1)[1]
    for paragraph in text.split("\n\n"):
        if "prints" in paragraph:
            return re.findall(r"`([^`]+)`", paragraph.replace("\n", " "))
    return []


def console_examples(root):
    """(page, line, env, args, expected lines) of every probe command shown
    in a console block."""
    found = []
    for page in pages(root):
        for lang, start, lines in blocks(read(root, page)):
            if lang != "console":
                continue
            for i, line in enumerate(lines):
                if not line.startswith("$ "):
                    continue
                words = shlex.split(line[2:])
                env = {}
                while words and "=" in words[0]:
                    name, value = words.pop(0).split("=", 1)
                    env[name] = value
                expected = []
                for after in lines[i + 1:]:
                    if after.startswith("$ "):
                        break
                    expected.append(after.rstrip())
                found.append((page, start + i, env, words, expected))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--example", required=True, help="call_every_export.exe")
    ap.add_argument("--probe", required=True, help="kestrune-probe.exe")
    ap.add_argument("--wine", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    failures = []

    # The C program, with a service whose clock is this machine's: a clock
    # two hours ahead of UTC then reads 2.00, and 1 says the service answered.
    want = promised_output(read(a.source, "README.md"))
    if len(want) < 5:
        failures.append(f"README.md: the sentence after the C program names {want!r}")
    with ScriptedServer({PATH: Route(200, [str(int(time.time())).encode()])}) as s:
        status, got = run(a.wine, a.example, [], f"http://127.0.0.1:{s.port}")
        requests = len(s.requests)
    print(f"$ call_every_export.exe  (exit {status})\n" + "\n".join(got))
    if status != 0 or got != want:
        failures.append(f"call_every_export printed {got!r} (exit {status}),"
                        f" the README says {want!r}")
    if requests != 1:
        failures.append(f"call_every_export made {requests} requests, not 1")

    examples = console_examples(a.source)
    if not examples:
        failures.append("no console examples found in the docs")
    for page, line, env, words, expected in examples:
        where = f"{page}:{line}"
        if not words or words[0] != "kestrune-probe":
            failures.append(f"{where}: a console example runs {words[:1]}, not kestrune-probe")
            continue
        if set(env) - {"http_proxy"} or ("http_proxy" in env and not PROXY.match(env["http_proxy"])):
            failures.append(f"{where}: settings this test cannot give: {env}")
            continue
        body = [str(EXAMPLE_SERVICE_TIME).encode()]
        with ScriptedServer({PATH: Route(200, body)}) as s:
            proxy = f"http://127.0.0.1:{s.port}" if "http_proxy" in env else None
            status, got = run(a.wine, a.probe, words[1:], proxy)
        print(f"{where}: $ {' '.join(words)}  (exit {status})\n" + "\n".join(got))
        if status != 0 or got != expected:
            failures.append(f"{where}: printed {got!r} (exit {status}), the page shows {expected!r}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
