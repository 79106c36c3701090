#!/usr/bin/env python3
"""The benchmark report: one markdown table, printed and written to
build/bench-report.md. Run by tools/bench.sh after it has built the native
benchmarks and both Windows builds.

usage: bench_report.py [--native DIR] [--win32 DIR] [--win64 DIR]
                       [--report FILE] [--no-wine]

Every export is timed beside an empty function of the same signature and the
obvious way of doing the same work, in three places, side by side: natively
(the Google Benchmark programs, medians of interleaved repetitions, CPU
time, and callgrind's exact instruction counts), and in each built
Kestrune.dll, loaded by name by dll-bench.exe: the 32-bit one under Wine and
the 64-bit one under 64-bit Wine (fastest of several rounds, all of a row's
functions in one run). Each DLL's size and imports come from its PE tables.
--no-wine leaves out the DLL timings, not the DLL tables.

Below the table, the time service's capacity: the shipped nginx blocks, over
HTTP and over HTTPS with an ECDSA and an RSA certificate, under wrk's load, a
new connection and handshake per request (bench/capacity.py), beside what a
million terminals asking once an hour need. Then one cache-missing call over
HTTPS beside HTTP (bench/https_cost.py), and with three Date sources of which
none, one, two or all three are silent, both DLLs in one run, beside the
bounds on the wait (bench/silent_sources.py).
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import struct
import subprocess
import sys
import time

import capacity
import https_cost
import silent_sources

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from dll_tables import read_tables  # noqa: E402
from http_server import Route, ScriptedServer, proxy_env  # noqa: E402

# Repetitions are interleaved in random order, so that a burst of load from
# elsewhere on the machine spreads over every benchmark instead of one.
REPETITIONS = 9
MIN_TIME = 0.1  # seconds per repetition
CALLGRIND_MIN_TIME = 0.02
# The cache-hit count includes the one miss that fills the cache; enough hits
# make it vanish below the printed precision.
CALLGRIND_HIT_MIN_TIME = 0.5
WINE_TIMEOUT = 300  # seconds; a fresh Wine prefix alone takes about 20

SIZE_GOAL = 32 * 1024  # bytes, stripped release DLL
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winhttp.dll", "ntdll.dll",
               "user32.dll", "advapi32.dll", "ws2_32.dll"}
EXPORTS = {"open_buy", "open_sell", "trade_time", "GetGmtOffset"}
SERVICE_PATH = "/access/gmt.php"
# PE machine field: the objdump that reads the file, and the build's name.
PE_MACHINES = {0x14C: ("i686-w64-mingw32-objdump", "win32"),
               0x8664: ("x86_64-w64-mingw32-objdump", "win64")}


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---- native -----------------------------------------------------------------

def medians(native, program):
    """{benchmark name: median CPU ns per call} from one run of program."""
    log(f"timing {program}")
    out = subprocess.run(
        [os.path.join(native, program), "--benchmark_format=json",
         f"--benchmark_repetitions={REPETITIONS}", f"--benchmark_min_time={MIN_TIME}",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
            result[b["run_name"]] = b["cpu_time"] * scale[b["time_unit"]]
    return result


def instructions(native, functions, program, *args):
    """{function: instructions per call} through bench/callgrind_per_call.py."""
    log(f"counting {', '.join(functions)} in {program} {' '.join(args)}")
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "callgrind_per_call.py"),
         ",".join(functions), "--", os.path.join(native, program), *args],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        m = re.match(r"(\S+): \d+ calls, ([\d.]+) instructions per call", line)
        if m:
            result[m.group(1)] = float(m.group(2))
    return result


def native_figures(native):
    """{row: (ns, empty ns, obvious ns)} and {row: (Ir, empty Ir, obvious Ir)},
    rows named as dll-bench names them."""
    entry = medians(native, "entry_rules_bench")
    window = medians(native, "trading_window_bench")
    gmt = medians(native, "gmt_offset_bench")

    entry_ir = instructions(native, ["open_buy", "open_sell", "empty_rule",
                                     "short_circuit_buy", "short_circuit_sell"],
                            "entry_rules_bench", f"--benchmark_min_time={CALLGRIND_MIN_TIME}")
    window_ir = {
        inputs: instructions(native, ["trade_time", "gmtime_trade_time", "empty_predicate"],
                             "trading_window_bench", f"--benchmark_filter=/{inputs}$",
                             f"--benchmark_min_time={CALLGRIND_MIN_TIME}")
        for inputs in ("random", "in_window")}
    hit_ir = instructions(native, ["GetGmtOffset"], "gmt_offset_bench",
                          "--benchmark_filter=^BM_cache_hit$",
                          f"--benchmark_min_time={CALLGRIND_HIT_MIN_TIME}")
    clock_only_ir = instructions(native, ["GetGmtOffset"], "gmt_offset_bench",
                                 "--benchmark_filter=^BM_clock_only$",
                                 f"--benchmark_min_time={CALLGRIND_MIN_TIME}")
    gmt_base_ir = instructions(native, ["empty_get_gmt_offset", "utc_seconds"],
                               "gmt_offset_bench",
                               "--benchmark_filter=^BM_(empty|clock_reading)$",
                               f"--benchmark_min_time={CALLGRIND_MIN_TIME}")

    ns, ir = {}, {}
    for side in ("buy", "sell"):
        ns[f"open_{side}"] = (entry.get(f"BM_open_{side}"), entry.get("BM_empty"),
                              entry.get(f"BM_short_circuit_{side}"))
        ir[f"open_{side}"] = (entry_ir.get(f"open_{side}"), entry_ir.get("empty_rule"),
                              entry_ir.get(f"short_circuit_{side}"))
    for inputs in ("random", "in_window"):
        ns[f"trade_time/{inputs}"] = (window.get(f"BM_trade_time/{inputs}"),
                                      window.get(f"BM_empty/{inputs}"),
                                      window.get(f"BM_gmtime_r/{inputs}"))
        w = window_ir[inputs]
        ir[f"trade_time/{inputs}"] = (w.get("trade_time"), w.get("empty_predicate"),
                                      w.get("gmtime_trade_time"))
    for row, name, counts in (("GetGmtOffset/cache_hit", "BM_cache_hit", hit_ir),
                              ("GetGmtOffset/use_server_0", "BM_clock_only", clock_only_ir)):
        ns[row] = (gmt.get(name), gmt.get("BM_empty"), gmt.get("BM_clock_reading"))
        ir[row] = (counts.get("GetGmtOffset"), gmt_base_ir.get("empty_get_gmt_offset"),
                   gmt_base_ir.get("utc_seconds"))
    return ns, ir


# ---- the DLLs ----------------------------------------------------------------

def pe_header(path):
    """(machine, symbols in the COFF symbol table) of a PE file."""
    with open(path, "rb") as f:
        head = f.read(4096)
    lfanew = struct.unpack_from("<I", head, 0x3C)[0]
    if head[lfanew:lfanew + 4] != b"PE\0\0":
        raise ValueError(f"{path} is not a PE file")
    machine, _, _, symbol_table, symbols = struct.unpack_from("<HHIII", head, lfanew + 4)
    return machine, symbols if symbol_table else 0


def build_type(build):
    try:
        for line in open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8"):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def dll_facts(build):
    """{size, stripped, release, machine, imports, exports} of build's
    Kestrune.dll, or None when there is none."""
    dll = os.path.join(build, "Kestrune.dll")
    if not os.path.exists(dll):
        log(f"no {os.path.relpath(dll, ROOT)}")
        return None
    machine, symbols = pe_header(dll)
    objdump = PE_MACHINES.get(machine, (PE_MACHINES[0x14C][0], None))[0]
    tables = read_tables(dll, objdump)
    return {"size": os.path.getsize(dll), "stripped": symbols == 0,
            "release": build_type(build) == "Release",
            "machine": PE_MACHINES.get(machine, (None, hex(machine)))[1],
            "imports": tables.imports, "exports": tables.exports}


class TimeService:
    """The time service on 127.0.0.1, answering POST /access/gmt.php with the
    current Unix seconds: WinHTTP under Wine reaches it as its proxy. Stops
    when the `with` block ends, or by itself after `timeout` seconds."""

    def __init__(self, timeout):
        self.routes = {}
        self.server = ScriptedServer(self.routes, timeout, self._on_request)

    def _on_request(self, request):
        # Put in place before the server looks the route up.
        self.routes[SERVICE_PATH] = Route(200, [str(int(time.time())).encode()])

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.server.port}"

    def requests(self):
        return len(self.server.requests)


def run_dll_bench(build):
    """dll-bench.exe's output in build under that build's Wine, with the time
    service as its proxy; None when it could not run."""
    program = os.path.join(build, "dll-bench.exe")
    session = os.path.join(build, "wine-session.sh")
    runner = os.path.join(build, "wine-run.sh")
    for path in (program, session, runner):
        if not os.path.exists(path):
            log(f"no {os.path.relpath(path, ROOT)}: no DLL timings from {build}")
            return None
    log(f"timing {os.path.relpath(program, ROOT)} under Wine "
        "(the first start of a prefix is slow)")
    output = os.path.join(build, "dll-bench.out")
    try:
        with TimeService(WINE_TIMEOUT * 2 + 60) as service:
            env = proxy_env(service.proxy)
            subprocess.run(["bash", session, "start"], stdin=subprocess.DEVNULL,
                           timeout=WINE_TIMEOUT, check=True)
            # Output goes to a file, never a pipe: Wine's background services
            # inherit the descriptors and would hold a pipe open after the
            # program ends. Exit status 1 or 3 means a check failed; the
            # output says which.
            with open(output, "w") as out:
                status = subprocess.run(["bash", runner, "dll-bench.exe"], cwd=build,
                                        env=env, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT,
                                        timeout=WINE_TIMEOUT).returncode
            log(f"dll-bench.exe exited with {status}; the service had "
                f"{service.requests()} request(s)")
    except (subprocess.SubprocessError, OSError) as e:
        log(f"dll-bench.exe did not run: {e}")
        return None
    finally:
        subprocess.run(["bash", session, "stop"], stdin=subprocess.DEVNULL,
                       timeout=60, check=False)
    return open(output, encoding="utf-8", errors="replace").read()


def parse_dll_bench(text):
    """({row: (ns, empty ns, obvious ns)}, {row: problem}, first call line)."""
    figures, problems, first = {}, {}, None
    for line in (text or "").splitlines():
        m = re.match(r"(\S+)\s+kestrune\s+([\d.]+) ns\s+empty\s+([\d.]+) ns"
                     r"\s+obvious\s+([\d.]+) ns", line)
        if m:
            figures[m.group(1)] = tuple(float(g) for g in m.groups()[1:])
            continue
        m = re.match(r"(\S+): (\d+ of \d+ answers differ.*)", line)
        if m:
            problems[m.group(1)] = m.group(2)
            continue
        m = re.match(r"(GetGmtOffset/cache_hit): (.*)", line)
        if m:
            problems[m.group(1)] = m.group(2)
            continue
        m = re.match(r"GetGmtOffset first call: (.*)", line)
        if m:
            first = m.group(1)
    return figures, problems, first


def wine_label():
    """How 32-bit Wine runs here: natively, or on qemu's user-mode emulator
    when setup had to register it for 32-bit programs."""
    try:
        with open("/proc/sys/fs/binfmt_misc/qemu-i386") as f:
            if f.readline().strip() == "enabled":
                return "32-bit Wine on qemu user-mode emulation"
    except OSError:
        pass
    return "32-bit Wine, native i386"


def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True,
                              timeout=60).stdout.strip() or "Wine"
    except (subprocess.SubprocessError, OSError):
        return "Wine"


# ---- the time service's capacity -----------------------------------------------

# What the service must carry: a million terminals, each asking once an hour.
TERMINALS = 1_000_000
NEEDED_RPS = TERMINALS / 3600
# The goal of each service, as a multiple of what is needed, judged on what
# one nginx worker serves per second of its own CPU time: plain HTTP must
# carry the million; HTTPS with the certificate the docs recommend ten
# times that; RSA stands beside it to compare.
CAPACITY_GOALS = {"http": 1, "https_ecdsa": 10, "https_rsa": None}


def capacity_problems(r, tls):
    """What makes a capacity row untrustworthy: failed requests, or requests
    that shared a connection or a TLS session, or were not the DLL's."""
    problems = []
    if r["errors"]:
        problems.append(f"{r['errors']} requests failed")
    if r["most"] != 1 or r["distinct"] != r["logged"]:
        problems.append(f"{r['logged']:,} requests came on only {r['distinct']:,} connections")
    if tls and r["reused"]:
        problems.append(f"{r['reused']:,} resumed TLS sessions")
    if r["odd"]:
        problems.append(f"{r['odd']:,} logged requests were not an answered POST "
                        "with the DLL's User-Agent")
    return problems


def capacity_section():
    """The report's lines on the shipped nginx blocks under wrk's load."""
    header = ["Service", "requests/s measured, median (lowest–highest)", "÷ HTTP",
              "99th-percentile latency, median", "nginx busy, wrk busy",
              "requests per second of nginx CPU, median", "÷ HTTP",
              f"÷ needed ({NEEDED_RPS:,.0f}/s: {TERMINALS:,} terminals asking once an hour)",
              "Goal", "Met"]
    labels = {"http": "`nginx-time-service.conf`, HTTP",
              "https_ecdsa": "`nginx-time-service-tls.conf`, HTTPS, ECDSA P-256 certificate",
              "https_rsa": "`nginx-time-service-tls.conf`, HTTPS, RSA-2048 certificate"}

    def goal_text(key):
        times = CAPACITY_GOALS[key]
        return "— (to compare)" if times is None else \
            f"≥ {times}× needed ({times * NEEDED_RPS:,.0f}/s)"

    try:
        r = capacity.measure(progress=log)
    except (capacity.Unavailable, OSError, subprocess.SubprocessError) as e:
        log(f"capacity not measured: {e}")
        rows = [[labels[key], f"not measured: {e}", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a",
                 goal_text(key), "n/a"] for key, _, _ in capacity.SERVICES]
        intro = "The time service was not loaded in this run."
    else:
        rows = []
        http = r["services"]["http"]
        for key, _, case in capacity.SERVICES:
            x = r["services"][key]
            rounds = x["rounds"]
            problems = capacity_problems(x, case is not None)
            times = CAPACITY_GOALS[key]
            per_cpu = x["per_nginx_cpu_second"]
            met = "—" if times is None else \
                "met" if per_cpu >= times * NEEDED_RPS and not problems else "**not met**"
            rows.append([
                labels[key],
                f"{x['rps']:,.0f} ({min(y['rps'] for y in rounds):,.0f}–"
                f"{max(y['rps'] for y in rounds):,.0f})"
                + "".join(f"; **{p}**" for p in problems),
                fmt_ratio(ratio(x["rps"], http["rps"])),
                f"{x['p99_ms']:.1f} ms",
                f"{statistics.median(y['nginx_busy'] for y in rounds):.0%}, "
                f"{statistics.median(y['wrk_busy'] for y in rounds):.0%}",
                f"{per_cpu:,.0f}", fmt_ratio(ratio(per_cpu, http["per_nginx_cpu_second"])),
                fmt_ratio(ratio(per_cpu, NEEDED_RPS)), goal_text(key), met])
        tls = [r["services"][key] for key, _, case in capacity.SERVICES if case]
        protocols = sorted(set().union(*(x["protocols"] for x in tls)))
        counts = "; ".join(
            f"{what}: {x['logged']:,} requests on {x['distinct']:,} connections, at most "
            f"{x['most']} on one, {x['reused']} resumed (wrk counted {x['sent']:,})"
            for (_, what, _), x in zip(capacity.SERVICES,
                                       (r["services"][k] for k, _, _ in capacity.SERVICES)))
        intro = (
            f"nginx {r['nginx']} runs the server blocks of "
            "`tools/nginx-time-service.conf` and `tools/nginx-time-service-tls.conf` as "
            "shipped (their ports moved to 127.0.0.1, the TLS block given a test "
            "certificate: ECDSA P-256 on one port, RSA-2048 on another), one worker "
            "process, access log on, TLS session resumption off around them (a terminal "
            "asking once an hour finds its session long expired). wrk "
            f"{r['wrk']} loads each in turn from the same machine with {r['threads']} "
            f"threads and {r['connections']} connections, {r['rounds']} round(s) of "
            f"{r['duration']} s each, every request the DLL's: `POST {capacity.PATH}`, "
            f"Host `{r['host']}`, its User-Agent, no body, and `Connection: close`, so "
            "nginx closes after each answer and wrk connects anew, with a full TLS "
            f"handshake ({', '.join(protocols) or 'no TLS version logged'}). nginx's "
            f"access log confirms it: {counts}; the rest were under way as a round "
            "ended. Latency runs from the request written to the answer read, the "
            "connection's set-up not included. The load generator shares the machine's "
            "two CPUs with nginx and pays more for each TLS handshake than nginx does "
            "(the busy column: CPU time over wall time, 100% being one core), so the "
            "requests measured are a floor for one machine, not its ceiling; the goals "
            "are judged on what nginx serves per second of its own CPU time, which is "
            "what one worker would serve with a core to itself.")
    return [
        "### The time service's capacity",
        "",
        intro,
        "",
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" for _ in header) + "|",
    ] + ["| " + " | ".join(row) + " |" for row in rows]


# ---- formatting --------------------------------------------------------------

def https_cost_section(dll_columns, skip):
    """The report's lines on one cache-missing call over HTTPS beside plain
    HTTP, per DLL build (bench/https_cost.py)."""
    header = ["Build", "HTTP call, ms, median (lowest–highest)",
              "HTTPS call, ms, median (lowest–highest)", "HTTPS ÷ HTTP",
              "Date source (HTTPS HEAD), ms", "Date ÷ HTTPS body",
              "Two Date sources, ms", "Three, a false ticker first, ms",
              "Two ÷ one", "Three ÷ one"]
    rows = []
    for name, label, build in dll_columns:
        if skip:
            rows.append([label, "not timed (`--no-wine`)"] + ["n/a"] * (len(header) - 2))
            continue
        try:
            t = https_cost.measure(build, progress=log)
        except (https_cost.Unavailable, OSError, subprocess.SubprocessError) as e:
            log(f"https cost not measured in {name}: {e}")
            rows.append([label, f"not measured: {e}"] + ["n/a"] * (len(header) - 2))
            continue
        cells = [f"{statistics.median(t[k]):.0f} ({min(t[k]):.0f}–{max(t[k]):.0f})"
                 for k in ("http", "https", "date", "date2", "date3")]
        median = {k: statistics.median(v) for k, v in t.items()}
        rows.append([label] + cells[:2] +
                    [f"{median['https'] / median['http']:.2f}", cells[2],
                     f"{median['date'] / median['https']:.2f}"] + cells[3:] +
                    [f"{median[k] / median['date']:.2f}" for k in ("date2", "date3")])
    return [
        "### One call that misses the cache, over HTTPS",
        "",
        "`GetGmtOffset` with `use_server` 1 in a process of its own, so every call asks the "
        "service on a new connection, as a terminal's hourly call does; the DLL stamped "
        "with the shipped HTTP block's URL and, beside it, with the shipped TLS block's "
        "(ECDSA P-256 certificate for localhost from the test CA, trusted in the build's "
        "prefix for the run), and a third copy stamped with `set-host --date` and the TLS "
        "block's URL (a Date source: HEAD, the time from nginx's Date header); two more "
        "stamped with two Date sources (the TLS block's URL and a Python HTTPS site: they "
        "agree at once) and three (a Python site 20 minutes ahead first, then those two: "
        "all three asked); "
        f"one nginx on 127.0.0.1, {https_cost.ROUNDS} rounds taking "
        "turns. The client's own clock times the call alone (`bench/https_cost.py`).",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" for _ in header) + "|",
    ] + ["| " + " | ".join(r) + " |" for r in rows] + [""]


def silent_sources_section(dll_columns, skip):
    """The report's lines on a cache-missing call with three Date sources, none,
    one, two or all three of them silent, both DLL builds in one run
    (bench/silent_sources.py)."""
    header = ["Build", "Sources silent", "Call, s, median (lowest–highest)", "Answers",
              "÷ healthy", "Bound, s", "Met"]
    builds = {name: build for name, _, build in dll_columns}
    labels = {name: label for name, label, _ in dll_columns}
    rows = []
    if skip:
        rows.append(["all", "not timed (`--no-wine`)"] + ["n/a"] * (len(header) - 2))
    else:
        try:
            results = silent_sources.measure(builds, progress=log)
        except (silent_sources.Unavailable, OSError, subprocess.SubprocessError) as e:
            log(f"silent sources not measured: {e}")
            results = {}
            rows.append(["all", f"not measured: {e}"] + ["n/a"] * (len(header) - 2))
        for b, name, median, low, high, answered, ratio, most, met in \
                silent_sources.rows(results):
            rows.append([labels[b], name, f"{median:.1f} ({low:.1f}–{high:.1f})",
                         ", ".join(map(str, answered)), f"{ratio:.1f}",
                         "—" if most is None else f"≤ {most:.1f}",
                         "—" if most is None else ("met" if met else "**not met**")])
    return [
        "### A cache-missing call with silent Date sources",
        "",
        "`GetGmtOffset` with `use_server` 1 in a process of its own, the DLL stamped with "
        "three Date sources: Python HTTPS sites on 127.0.0.1 that answer at once, and "
        "silent ones (TLS set up, the `HEAD` never answered) first; "
        f"{silent_sources.ROUNDS} rounds, both builds taking turns. The bounds, judged on "
        f"the median: a silent source costs at most {silent_sources.SOURCE_BOUND} s beyond "
        f"the healthy call, a call with two or three sources ends within "
        f"{silent_sources.CALL_BOUND} s in all (`bench/silent_sources.py`).",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" for _ in header) + "|",
    ] + ["| " + " | ".join(r) + " |" for r in rows] + [""]


def fmt_ns(value):
    """Three significant figures."""
    if value is None:
        return "n/a"
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def fmt_ir(value):
    return "n/a" if value is None else f"{value:,.1f}"


def fmt_ratio(value):
    if value is None:
        return "n/a"
    return f"{value:,.0f}×" if value >= 100 else f"{value:.3g}×"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def verdict(results):
    """The Met cell from [(column name, True/False/None)]."""
    known = [(name, ok) for name, ok in results if ok is not None]
    if not known:
        return "n/a"
    failed = [name for name, ok in known if not ok]
    if failed:
        return f"**not met** ({', '.join(failed)})"
    missing = [name for name, ok in results if ok is None]
    return "met" + (f" (no figure: {', '.join(missing)})" if missing else "")


# The rows: (dll-bench name, label, the obvious implementation, which ratio
# the goal is on ("empty" or "obvious"), its limit and text, instruction goal).
CALLS = [
    ("open_buy", "`open_buy`", "short-circuit if-chain",
     "empty", 2.0, "≤ 2× empty call", 25),
    ("open_sell", "`open_sell`", "short-circuit if-chain",
     "empty", 2.0, "≤ 2× empty call", 25),
    ("trade_time/random", "`trade_time`, random times",
     "the same tests on gmtime: `gmtime_r` natively, msvcrt `_gmtime64` in the DLLs",
     "obvious", 0.10, "≤ 0.10× the gmtime version", 40),
    ("trade_time/in_window", "`trade_time`, in-window times",
     "the same tests on gmtime: `gmtime_r` natively, msvcrt `_gmtime64` in the DLLs",
     "obvious", 0.10, "≤ 0.10× the gmtime version", 40),
    ("GetGmtOffset/cache_hit", "`GetGmtOffset`, cache hit",
     "one clock reading: `system_clock::now` natively, `GetSystemTimeAsFileTime` "
     "in the DLLs", "obvious", 3.0, "≤ 3 clock readings", None),
    ("GetGmtOffset/use_server_0", "`GetGmtOffset`, `use_server` 0",
     "one clock reading", None, None, None, None),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"),
                    help="native build folder with the *_bench programs")
    ap.add_argument("--win32", default=os.path.join(ROOT, "build", "win32"),
                    help="32-bit Windows build folder (Kestrune.dll, dll-bench.exe)")
    ap.add_argument("--win64", default=os.path.join(ROOT, "build", "win64"),
                    help="64-bit Windows build folder (Kestrune.dll, dll-bench.exe)")
    ap.add_argument("--report", default=os.path.join(ROOT, "build", "bench-report.md"),
                    help="where to write the report as well")
    ap.add_argument("--no-wine", action="store_true", help="leave out the DLL timings")
    a = ap.parse_args()
    native, report_path = os.path.abspath(a.native), os.path.abspath(a.report)

    native_ns, native_ir = native_figures(native)

    w32_label = wine_label()
    # (column name, header, build folder)
    dll_columns = [("win32", f"`Kestrune.dll` win32, {w32_label}", os.path.abspath(a.win32)),
                   ("win64", "`Kestrune.dll` win64, 64-bit Wine", os.path.abspath(a.win64))]
    facts, timed, problems, first_calls = {}, {}, {}, {}
    for name, _, build in dll_columns:
        facts[name] = dll_facts(build)
        if not a.no_wine and facts[name]:
            timed[name], problems[name], first_calls[name] = parse_dll_bench(
                run_dll_bench(build))
        else:
            timed[name], problems[name], first_calls[name] = {}, {}, None

    def ns_cell(figures):
        if figures is None:
            return "n/a"
        return " / ".join(fmt_ns(v) for v in figures)

    def obvious_short(text):
        return text.split(":")[0]

    rows = []
    for row, label, obvious, goal_on, limit, goal_text, ir_goal in CALLS:
        # ns per call of the export, the empty call and the obvious one.
        cells = [ns_cell(native_ns.get(row))]
        cells += [ns_cell(timed[name].get(row)) for name, _, _ in dll_columns]
        rows.append([label, f"ns per call: Kestrune / empty call / {obvious}",
                     *cells, "—", "—"])
        # Both ratios; the goal is on one of them.
        for on, what in (("empty", "÷ empty call"),
                         ("obvious", f"÷ {obvious_short(obvious)}")):
            cells, results = [], []
            for name, figures, problem in (
                    [("native", native_ns.get(row), None)] +
                    [(n, timed[n].get(row), problems[n].get(row)) for n, _, _ in dll_columns]):
                r = None if figures is None else ratio(
                    figures[0], figures[1] if on == "empty" else figures[2])
                ok = None if r is None or goal_on != on else r <= limit
                if problem and goal_on == on:
                    ok = False
                    cells.append(f"{fmt_ratio(r)}; **{problem}**")
                else:
                    cells.append(fmt_ratio(r))
                results.append((name, ok))
            if goal_on == on:
                rows.append([label, what, *cells, goal_text, verdict(results)])
            else:
                rows.append([label, what, *cells, "—", "—"])
        # Instructions, native only.
        ir, empty_ir, obvious_ir = native_ir.get(row, (None, None, None))
        rows.append([label, f"instructions per call: Kestrune / empty call / "
                     f"{obvious_short(obvious)}",
                     " / ".join(fmt_ir(v) for v in (ir, empty_ir, obvious_ir)),
                     *("—" for _ in dll_columns),
                     f"≤ {ir_goal}" if ir_goal else "—",
                     verdict([("native", None if ir is None else ir <= ir_goal)])
                     if ir_goal else "—"])

    # The DLLs themselves.
    def per_dll(cell, ok=None):
        cells, results = [], []
        for name, _, _ in dll_columns:
            f = facts[name]
            cells.append("not built" if f is None else cell(f))
            results.append((name, None if f is None or ok is None else ok(f)))
        return cells, results

    def size_cell(f):
        kind = ("stripped release" if f["stripped"] and f["release"] else
                "**not stripped**" if not f["stripped"] else "**not a release build**")
        return f"{f['size']:,} bytes ({f['size'] / 1024:.1f} KiB), {kind}"

    cells, results = per_dll(size_cell, lambda f: f["size"] <= SIZE_GOAL and f["stripped"])
    rows.append(["`Kestrune.dll`", "size", "—", *cells,
                 f"≤ 32 KiB ({SIZE_GOAL:,} bytes), stripped release", verdict(results)])
    cells, results = per_dll(
        lambda f: f"{sum(len(v) for v in f['imports'].values())} functions from "
                  f"{len(f['imports'])} DLLs",
        lambda f: all(d.lower() in SYSTEM_DLLS for d in f["imports"]))
    rows.append(["`Kestrune.dll`", "imports", "—", *cells, "system DLLs only",
                 verdict(results)])
    imported = sorted({d.lower() for f in facts.values() if f for d in f["imports"]})
    for dll in imported:
        def listing(f, dll=dll):
            names = next((v for k, v in f["imports"].items() if k.lower() == dll), None)
            return "—" if names is None else f"{len(names)}: {', '.join(names)}"
        cells, results = per_dll(listing, lambda f, dll=dll: dll in SYSTEM_DLLS)
        rows.append(["`Kestrune.dll`", f"imports `{dll}`", "—", *cells,
                     "a system DLL", verdict(results)])
    cells, results = per_dll(lambda f: ", ".join(f"`{e}`" for e in f["exports"]),
                             lambda f: set(f["exports"]) == EXPORTS)
    rows.append(["`Kestrune.dll`", "exports", "—", *cells, "the four plain names",
                 verdict(results)])

    header = ["Call", "Measure", "Native x86-64 (Google Benchmark, callgrind)",
              *(h for _, h, _ in dll_columns), "Goal", "Met"]
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    if a.no_wine:
        dll_note = "The DLL columns are not timed in this report (`--no-wine`)."
    else:
        firsts = "; ".join(f"{n}: {first_calls[n] or 'did not run'}"
                           for n, _, _ in dll_columns)
        dll_note = (
            f"The DLL columns time each built `Kestrune.dll` under {wine_version()}, "
            "loaded by name by `dll-bench.exe` from its own folder, as a terminal "
            "loads it: every function called out of line through a pointer over "
            "the same inputs, each figure the fastest of several rounds in which "
            "a row's three functions take turns. A cache hit follows one answer "
            "from a local time service that WinHTTP reaches as its proxy "
            f"(first call, result and offset: {firsts}). 32-bit Wine runs "
            + ("natively here." if "native" in w32_label else
               "on qemu's user-mode emulator here: the win32 column says little "
               "about real hardware, and even its ratios are only indicative."))
    lines = [
        f"## Kestrune benchmark report, {when}",
        "",
        f"{cpu_model()}, {os.cpu_count()} cores. The native column is the x86-64 "
        "build of the same core: ns per call is the median CPU time of "
        f"{REPETITIONS} interleaved repetitions, every function called out of "
        "line through a pointer over the same inputs, all of a row's functions "
        "in one run of one program; instructions per call are callgrind's exact "
        "counts of the function itself (its return included), divided by its "
        "calls. The cache-hit goal is one of time: a clock reading costs far "
        "more time than its instruction count shows. " + dll_note,
        "",
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" for _ in header) + "|",
    ]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    lines += [""] + capacity_section()
    lines += [""] + https_cost_section(dll_columns, a.no_wine)
    lines += [""] + silent_sources_section(dll_columns, a.no_wine)
    report = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(report_path), exist_ok=True)
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(report)
    print(report, end="")
    log(f"written to {os.path.relpath(report_path, ROOT)}")


if __name__ == "__main__":
    main()
