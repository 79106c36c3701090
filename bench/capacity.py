#!/usr/bin/env python3
"""The time service's capacity: the server block of
tools/nginx-time-service.conf, as shipped, on one nginx worker on 127.0.0.1,
loaded by wrk with the request the DLL makes (POST /access/gmt.php, its
User-Agent, no body) on a new connection each time.

usage: capacity.py [--threads N] [--connections N] [--duration S] [--rounds N]

Every file nginx writes goes to a temporary folder; nginx and wrk stop by
themselves (deadlines) and are stopped on every way out. nginx's access log
records its connection serial number for each request, which shows that
every request came on a connection of its own. bench/bench_report.py puts
the figures in the benchmark report."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from nginx_service import Nginx, NginxError, die_with_parent  # noqa: E402
HTTP_FETCH_H = os.path.join(ROOT, "gmt", "http_fetch.h")
PATH = "/access/gmt.php"

# Two wrk threads: on loopback the connecting side pays for most of each
# TCP handshake, so one thread cannot keep even one nginx worker busy.
THREADS = 2
CONNECTIONS = 32
DURATION = 5  # seconds per round
ROUNDS = 3
WRK_TIMEOUT = 2  # seconds a single request may take before wrk counts it lost
NGINX_BINARIES = ("nginx", "/usr/sbin/nginx")

# An access log that names each request's connection. Logging stays on, as
# it is in a packaged nginx.
LOG_FORMAT = '$connection $connection_requests $status $request_method $request_uri "$http_user_agent"'
NGINX_CONNECTIONS = 1024

# wrk's request: the DLL's POST with an empty body, and Connection: close so
# that nginx closes after each answer and wrk connects anew. done() prints
# one line for this script to read.
WRK_SCRIPT = """\
wrk.method = "POST"
wrk.path = "{path}"
wrk.headers["Host"] = "{host}"
wrk.headers["User-Agent"] = "{agent}"
wrk.headers["Content-Length"] = "0"
wrk.headers["Connection"] = "close"

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "capacity requests=%d duration_us=%d p50_us=%d p99_us=%d connect=%d read=%d write=%d status=%d timeout=%d\\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
"""


class Unavailable(Exception):
    """The measurement cannot be made here (a tool is missing, or a run
    failed); the text says why."""


def find_tool(names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def tool_version(command, pattern):
    try:
        p = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (subprocess.SubprocessError, OSError):
        return None
    m = re.search(pattern, p.stdout + p.stderr)
    return m.group(1) if m else None


def user_agent():
    """The DLL's User-Agent, read from its source."""
    with open(HTTP_FETCH_H, encoding="utf-8") as f:
        m = re.search(r'USER_AGENT\[\]\s*=\s*"([^"]*)"', f.read())
    if not m:
        raise Unavailable(f"no USER_AGENT in {os.path.relpath(HTTP_FETCH_H, ROOT)}")
    return m.group(1)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def logged(nginx):
    """(requests logged, distinct connections, most requests on one
    connection, requests that were not an answered POST of the DLL's)."""
    requests, connections, most, odd = 0, set(), 0, 0
    agent = user_agent()
    with open(nginx.access_log, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 5)
            requests += 1
            connections.add(parts[0])
            most = max(most, int(parts[1]))
            if parts[2:5] != ["200", "POST", PATH] or parts[5] != f'"{agent}"':
                odd += 1
    return requests, len(connections), most, odd


def wrk_round(wrk, nginx, script, threads, connections, duration):
    """One wrk run against nginx: its figures, and nginx's CPU seconds."""
    busy = cpu_seconds(nginx.proc.pid)
    try:
        p = subprocess.run(
            [wrk, f"-t{threads}", f"-c{connections}", f"-d{duration}s",
             f"--timeout={WRK_TIMEOUT}s", "-s", script,
             f"http://127.0.0.1:{nginx.port}{PATH}"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=duration + 60, preexec_fn=die_with_parent)
    except subprocess.TimeoutExpired:
        raise Unavailable("wrk did not finish in time")
    busy = cpu_seconds(nginx.proc.pid) - busy
    m = re.search(r"^capacity (.*)$", p.stdout, re.M)
    if p.returncode != 0 or not m:
        raise Unavailable(f"wrk failed ({p.returncode}): {(p.stderr or p.stdout).strip()[-300:]}")
    figures = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    seconds = figures["duration_us"] / 1e6
    return {"requests": figures["requests"],
            "rps": figures["requests"] / seconds,
            "p50_ms": figures["p50_us"] / 1000, "p99_ms": figures["p99_us"] / 1000,
            "errors": sum(figures[k] for k in ("connect", "read", "write", "status",
                                               "timeout")),
            "nginx_busy": busy / seconds}


def measure(threads=THREADS, connections=CONNECTIONS, duration=DURATION, rounds=ROUNDS,
            progress=lambda text: None):
    """The figures of `rounds` wrk runs against one nginx, or Unavailable."""
    wrk = find_tool(["wrk"])
    if not wrk:
        raise Unavailable("no wrk here (Debian package wrk; tools/setup.sh installs it)")
    binary = find_tool(NGINX_BINARIES)
    if not binary:
        raise Unavailable("no nginx here (Debian package nginx-light; tools/setup.sh "
                          "installs it)")
    result = {"threads": threads, "connections": connections, "duration": duration,
              "wrk": tool_version([wrk, "--version"], r"wrk (?:debian/)?(\d[\d.]*\d)") or "?",
              "nginx": tool_version([binary, "-v"], r"nginx/(\S+)") or "?"}
    try:
        with Nginx(binary=binary, log_format=LOG_FORMAT,
                   connections=NGINX_CONNECTIONS) as nginx:
            script = os.path.join(nginx.dir, "request.lua")
            with open(script, "w") as f:
                f.write(WRK_SCRIPT.format(path=PATH, host=nginx.host, agent=user_agent()))
            result["host"] = nginx.host
            result["rounds"] = []
            for n in range(rounds):
                progress(f"wrk round {n + 1} of {rounds}: {threads} thread(s), "
                         f"{connections} connections, {duration} s")
                result["rounds"].append(
                    wrk_round(wrk, nginx, script, threads, connections, duration))
            logged_requests, distinct, most, odd = logged(nginx)
    except NginxError as e:
        raise Unavailable(str(e)) from e
    result.update(logged=logged_requests, distinct=distinct, most_per_connection=most, odd=odd,
                  sent=sum(r["requests"] for r in result["rounds"]))
    result["rps"] = statistics.median(r["rps"] for r in result["rounds"])
    result["p99_ms"] = statistics.median(r["p99_ms"] for r in result["rounds"])
    result["errors"] = sum(r["errors"] for r in result["rounds"])
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--connections", type=int, default=CONNECTIONS)
    ap.add_argument("--duration", type=int, default=DURATION, help="seconds per round")
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    a = ap.parse_args()
    try:
        r = measure(a.threads, a.connections, a.duration, a.rounds,
                    lambda text: print(f"capacity: {text}", file=sys.stderr, flush=True))
    except Unavailable as e:
        print(f"capacity: not measured: {e}", file=sys.stderr)
        return 2
    for n, x in enumerate(r["rounds"], 1):
        print(f"round {n}: {x['rps']:,.0f} requests/s, p50 {x['p50_ms']:.2f} ms, "
              f"p99 {x['p99_ms']:.2f} ms, {x['errors']} errors, "
              f"nginx busy {x['nginx_busy']:.0%}")
    print(f"median {r['rps']:,.0f} requests/s, p99 {r['p99_ms']:.2f} ms; wrk sent "
          f"{r['sent']:,}, nginx logged {r['logged']:,} requests on {r['distinct']:,} "
          f"connections (at most {r['most_per_connection']} on one), {r['odd']} not the "
          f"DLL's answered POST")
    return 0


if __name__ == "__main__":
    sys.exit(main())
