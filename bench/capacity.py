#!/usr/bin/env python3
"""The time service's capacity: the server blocks of
tools/nginx-time-service.conf (HTTP) and tools/nginx-time-service-tls.conf
(HTTPS, once with an ECDSA P-256 certificate and once with an RSA-2048 one),
as shipped, side by side on one nginx worker on 127.0.0.1, loaded by wrk
with the request the DLL makes (POST /access/gmt.php, its User-Agent, no
body) on a new connection, and over HTTPS a new TLS handshake, each time.

usage: capacity.py [--threads N] [--connections N] [--duration S] [--rounds N]

The services take turns round by round, so a burst of load from elsewhere
on the machine falls on all of them. Every file nginx writes goes to a
temporary folder, the certificates too (tests/tls_ca.py); nginx and wrk stop
by themselves (deadlines) and are stopped on every way out. nginx's access
log records for each request its port, its connection serial number and
whether its TLS session was resumed, which shows that every request came on
a connection and a handshake of its own. bench/bench_report.py puts the
figures in the benchmark report."""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from nginx_service import (SHIPPED_TLS_CONF, Nginx, NginxError, die_with_parent,  # noqa: E402
                           shipped_server_block)
from tls_ca import PkiError, make_pki  # noqa: E402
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

# The services measured: (key, what, the certificate case of tests/tls_ca.py
# for HTTPS, or None for plain HTTP).
SERVICES = [("http", "HTTP", None),
            ("https_ecdsa", "HTTPS, ECDSA P-256 certificate", "trusted"),
            ("https_rsa", "HTTPS, RSA-2048 certificate", "trusted_rsa")]

# An access log that names each request's port, connection and TLS session
# ("r" resumed, "." a full handshake; "-" over plain HTTP is logged as "").
# Logging stays on, as it is in a packaged nginx.
LOG_FORMAT = ('$server_port $connection $connection_requests $ssl_session_reused. '
              '$ssl_protocol $status $request_method $request_uri "$http_user_agent"')
NGINX_CONNECTIONS = 1024
# wrk resumes TLS sessions; a terminal asking once an hour cannot, as
# nginx's tickets and cached sessions last 5 minutes. So no resumption at
# all, set around the shipped blocks, not in them: every request is a full
# handshake, as the DLL's are.
NO_RESUMPTION = "    ssl_session_tickets off;\n    ssl_session_cache off;"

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
    """{port: {"logged": requests, "distinct": connections, "most": most
    requests on one connection, "odd": requests that were not an answered
    POST of the DLL's, "reused": resumed TLS sessions, "protocols": the TLS
    versions seen}}."""
    agent = user_agent()
    ports = {}
    with open(nginx.access_log, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 8)
            port = ports.setdefault(int(parts[0]), {"logged": 0, "distinct": set(), "most": 0,
                                                    "odd": 0, "reused": 0,
                                                    "protocols": set()})
            port["logged"] += 1
            port["distinct"].add(parts[1])
            port["most"] = max(port["most"], int(parts[2]))
            port["reused"] += parts[3] == "r."
            if parts[4] != "-":
                port["protocols"].add(parts[4])
            if parts[5:8] != ["200", "POST", PATH] or parts[8] != f'"{agent}"':
                port["odd"] += 1
    for port in ports.values():
        port["distinct"] = len(port["distinct"])
    return ports


def children_cpu_seconds():
    """User plus system CPU time of this process's finished children."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def wrk_round(wrk, nginx, url, script, threads, connections, duration):
    """One wrk run against url: its figures, and how much CPU time nginx and
    wrk spent."""
    busy = cpu_seconds(nginx.proc.pid)
    wrk_busy = children_cpu_seconds()
    try:
        p = subprocess.run(
            [wrk, f"-t{threads}", f"-c{connections}", f"-d{duration}s",
             f"--timeout={WRK_TIMEOUT}s", "-s", script, url],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=duration + 60, preexec_fn=die_with_parent)
    except subprocess.TimeoutExpired:
        raise Unavailable("wrk did not finish in time")
    busy = cpu_seconds(nginx.proc.pid) - busy
    wrk_busy = children_cpu_seconds() - wrk_busy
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
            "nginx_busy": busy / seconds, "wrk_busy": wrk_busy / seconds,
            # What one worker would serve with a core of its own: the load
            # generator shares the machine, and pays more per TLS handshake.
            "per_nginx_cpu_second": figures["requests"] / busy if busy else None}


def measure(threads=THREADS, connections=CONNECTIONS, duration=DURATION, rounds=ROUNDS,
            progress=lambda text: None):
    """The figures of `rounds` wrk runs against each of SERVICES on one
    nginx, taking turns, or Unavailable."""
    wrk = find_tool(["wrk"])
    if not wrk:
        raise Unavailable("no wrk here (Debian package wrk; tools/setup.sh installs it)")
    binary = find_tool(NGINX_BINARIES)
    if not binary:
        raise Unavailable("no nginx here (Debian package nginx-light; tools/setup.sh "
                          "installs it)")
    result = {"threads": threads, "connections": connections, "duration": duration,
              "rounds": rounds,
              "wrk": tool_version([wrk, "--version"], r"wrk (?:debian/)?(\d[\d.]*\d)") or "?",
              "nginx": tool_version([binary, "-v"], r"nginx/(\S+)") or "?",
              "services": {}}
    try:
        with tempfile.TemporaryDirectory(prefix="kestrune-capacity-") as folder:
            pki = make_pki(folder)

            def blocks(ports):
                return "\n".join([NO_RESUMPTION] + [
                    shipped_server_block(ports(key)) if case is None else
                    shipped_server_block(ports(key), SHIPPED_TLS_CONF, pki.leaves[case])
                    for key, _, case in SERVICES])

            with Nginx(binary=binary, log_format=LOG_FORMAT, connections=NGINX_CONNECTIONS,
                       servers=blocks) as nginx:
                script = os.path.join(nginx.dir, "request.lua")
                with open(script, "w") as f:
                    f.write(WRK_SCRIPT.format(path=PATH, host=nginx.host, agent=user_agent()))
                result["host"] = nginx.host
                runs = {key: [] for key, _, _ in SERVICES}
                for n in range(rounds):
                    for key, what, case in SERVICES:
                        progress(f"wrk round {n + 1} of {rounds}, {what}: {threads} thread(s), "
                                 f"{connections} connections, {duration} s")
                        scheme = "http" if case is None else "https"
                        url = f"{scheme}://127.0.0.1:{nginx.ports[key]}{PATH}"
                        runs[key].append(wrk_round(wrk, nginx, url, script, threads,
                                                   connections, duration))
                counts = logged(nginx)
                ports = dict(nginx.ports)
    except (NginxError, PkiError) as e:
        raise Unavailable(str(e)) from e
    for key, what, case in SERVICES:
        r = {"what": what, "rounds": runs[key], "key_type": case and pki.leaves[case].key_type,
             "sent": sum(x["requests"] for x in runs[key]),
             "rps": statistics.median(x["rps"] for x in runs[key]),
             "p99_ms": statistics.median(x["p99_ms"] for x in runs[key]),
             "per_nginx_cpu_second": statistics.median(
                 x["per_nginx_cpu_second"] or 0 for x in runs[key]),
             "errors": sum(x["errors"] for x in runs[key])}
        r.update(counts.get(ports[key], {"logged": 0, "distinct": 0, "most": 0, "odd": 0,
                                         "reused": 0, "protocols": set()}))
        result["services"][key] = r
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
    for key, what, _ in SERVICES:
        x = r["services"][key]
        print(f"{what}:")
        for n, y in enumerate(x["rounds"], 1):
            print(f"  round {n}: {y['rps']:,.0f} requests/s, p50 {y['p50_ms']:.2f} ms, "
                  f"p99 {y['p99_ms']:.2f} ms, {y['errors']} errors, "
                  f"nginx busy {y['nginx_busy']:.0%}, wrk busy {y['wrk_busy']:.0%}")
        print(f"  median {x['rps']:,.0f} requests/s ({x['per_nginx_cpu_second']:,.0f} per "
              f"second of nginx CPU), p99 {x['p99_ms']:.2f} ms; wrk sent "
              f"{x['sent']:,}, nginx logged {x['logged']:,} requests on {x['distinct']:,} "
              f"connections (at most {x['most']} on one), {x['reused']} resumed TLS "
              f"sessions, {x['odd']} not the DLL's answered POST"
              + (f"; {', '.join(sorted(x['protocols']))}" if x["protocols"] else ""))
    http = r["services"]["http"]["rps"]
    for key, what, _ in SERVICES[1:]:
        print(f"{what}: {r['services'][key]['rps'] / http:.2f} of HTTP's requests/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
