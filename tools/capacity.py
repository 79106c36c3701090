#!/usr/bin/env python3
"""The time service's capacity: the server block of
tools/nginx-time-service.conf, as shipped, on one nginx worker on 127.0.0.1,
loaded by wrk with the request the DLL makes (POST /access/gmt.php, its
User-Agent, no body) on a new connection each time.

usage: capacity.py [--threads N] [--connections N] [--duration S] [--rounds N]

Every file nginx writes goes to a temporary folder; nginx and wrk stop by
themselves (deadlines) and are stopped on every way out. nginx's access log
records its connection serial number for each request, which shows that
every request came on a connection of its own. tools/bench_report.py puts
the figures in the benchmark report."""
import argparse
import ctypes
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED_CONF = os.path.join(ROOT, "tools", "nginx-time-service.conf")
HTTP_FETCH_H = os.path.join(ROOT, "gmt", "http_fetch.h")
PATH = "/access/gmt.php"

# Two wrk threads: on loopback the connecting side pays for most of each
# TCP handshake, so one thread cannot keep even one nginx worker busy.
THREADS = 2
CONNECTIONS = 32
DURATION = 5  # seconds per round
ROUNDS = 3
WRK_TIMEOUT = 2  # seconds a single request may take before wrk counts it lost
START_TIMEOUT = 15  # seconds for nginx to listen
NGINX_BINARIES = ("nginx", "/usr/sbin/nginx")

# Besides the shipped block: where nginx keeps its files, and an access log
# that names each request's connection. Logging stays on, as it is in a
# packaged nginx.
NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format capacity '$connection $connection_requests $status $request_method $request_uri "$http_user_agent"';
    access_log {dir}/access.log capacity;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
{server}
}}
"""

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


def shipped_server(port):
    """(server block of the shipped configuration listening on
    127.0.0.1:port, its server_name)."""
    with open(SHIPPED_CONF, encoding="utf-8") as f:
        text = f.read()
    start = re.search(r"(?m)^server\s*\{", text)
    if not start:
        raise Unavailable(f"no server block in {os.path.relpath(SHIPPED_CONF, ROOT)}")
    depth = 0
    for end in range(start.start(), len(text)):
        depth += {"{": 1, "}": -1}.get(text[end], 0)
        if depth == 0 and text[end] == "}":
            break
    block = text[start.start():end + 1]
    block, listens = re.subn(r"(?m)^(\s*)listen\s+[^;]*;", rf"\1listen 127.0.0.1:{port};",
                             block)
    name = re.search(r"server_name\s+(\S+?);", block)
    if listens != 1 or not name:
        raise Unavailable("the shipped server block needs one listen and a server_name")
    return block, name.group(1)


def die_with_parent():
    # nginx and wrk go when this script goes, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Nginx:
    """nginx in the foreground with the shipped server block on a free port
    of 127.0.0.1, every file in its own temporary folder."""

    def __init__(self, binary):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="kestrune-capacity-")
        self.proc = self.port = self.host = None
        self.access_log = os.path.join(self.dir, "access.log")

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        for _ in range(5):  # the free port may be taken in between
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            server, self.host = shipped_server(self.port)
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(dir=self.dir, server=server))
            self.proc = subprocess.Popen(
                [self.binary, "-p", self.dir, "-c", conf,
                 "-e", os.path.join(self.dir, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.1)
            self._stop()
        raise Unavailable("nginx did not start: " + self._error_log())

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def _error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read().strip()[-500:] or "(empty error log)"
        except OSError:
            return "(no error log)"

    def logged(self):
        """(requests logged, distinct connections, most requests on one
        connection, requests that were not an answered POST of the DLL's)."""
        requests, connections, most, odd = 0, set(), 0, 0
        agent = user_agent()
        with open(self.access_log, encoding="utf-8", errors="replace") as f:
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
    with Nginx(binary) as nginx:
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
        logged, distinct, most, odd = nginx.logged()
    result.update(logged=logged, distinct=distinct, most_per_connection=most, odd=odd,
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
