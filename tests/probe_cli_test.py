#!/usr/bin/env python3
"""kestrune-probe from the outside: answers, and its error paths (bad command
lines; a Kestrune.dll that is missing, cut short, a text file, another DLL
or of the other machine, for which every command that loads it must agree),
each run under Wine. The same test serves the 32-bit and the 64-bit build
(--bits)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bad_dlls import bad_dlls, read, swapped_exports  # noqa: E402
from http_server import Route, ScriptedServer, closed_port, proxy_env  # noqa: E402

OK, USAGE, NO_DLL, NO_EXPORT, SELFTEST_FAILED = 0, 1, 2, 3, 4
DOCTOR_FROM_CLOCK = 5

# (arguments, exit status, text the output must contain)
CASES = [
    (["open_buy", "1.3002", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"], OK, "open_buy = 1"),
    (["open_sell", "1.3002", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"], OK, "open_sell = 0"),
    (["open_sell", "1.3003", "1.3001", "4", "1", "0.2", "1.3012", "10", "0.0001", "1"], OK, "open_sell = 1"),
    (["open_buy", "nan", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"], OK, "open_buy = 0"),
    ([], USAGE, "try --help"),
    (["--help"], OK, "GetGmtOffset [TIME|now] [use_server]"),
    (["--version"], OK, "Kestrune 1."),
    (["selftest", "x"], USAGE, "takes no arguments"),
    (["--help"], OK, "set-host --date URL [URL [URL]] [DLL]"),
    (["--help"], OK, "that ends in .dll, holds a \\ or a /, or names a file that exists is the\nDLL"),
    # The shipped DLL asks one body source.
    (["--version"], OK, "asks the time service at http://"),
    (["--version"], OK, "\nbody source: POST, the time in the response body\n"),
    # One option reader for every command: an unknown option is refused as
    # an option, with the usage line, never read as an argument. A single
    # hyphen starts a number (-0.2), not an option.
    (["selftest", "--fast"], USAGE, "unknown option \"--fast\"\nusage: kestrune-probe selftest"),
    (["--version", "--short"], USAGE, "unknown option \"--short\""),
    (["--help", "--all"], USAGE, "unknown option \"--all\""),
    (["doctor", "--verbose"], USAGE, "unknown option \"--verbose\"\nusage: kestrune-probe doctor"),
    (["GetGmtOffset", "now", "0", "--call", "3"], USAGE, "unknown option \"--call\"\nusage: kestrune-probe GetGmtOffset"),
    (["trade_time", "--calls", "2", "0"], USAGE, "unknown option \"--calls\""),
    (["open_buy", "--", "1.3002", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"], OK, "open_buy = 1"),
    (["GetGmtOffset", "now", "0", "--calls"], USAGE, "--calls takes a value"),
    (["selftest"], OK, " passed, 0 failed"),
    (["open_buy", "1"], USAGE, "takes 9 arguments, got 1"),
    (["open_buy", "1.3002x", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"], USAGE, "argument 1"),
    (["open_buy", "1.3002", "1.3", "4.5", "1", "-0.2", "1.3012", "10", "0.0001", "1"], USAGE, "argument 3"),
    (["open_buy", "1.3002", "1.3", "4", "1", "-0.2", "1.3012", "2147483648", "0.0001", "1"], USAGE, "argument 7"),
    (["open_buy", "1.3002", "1.3", "4", "1", "", "1.3012", "10", "0.0001", "1"], USAGE, "argument 5"),
    (["no_such_export"], USAGE, "unknown export"),
    (["trade_time", "1704751800"], OK,
     "utc_time = 1704751800 = 2024-01-08T22:10:00Z (Monday)\ntrade_time = 1"),
    (["trade_time", "2024-01-07T22:29:59Z"], OK,
     "utc_time = 1704666599 = 2024-01-07T22:29:59Z (Sunday)\ntrade_time = 0"),
    (["trade_time", "2023-10-17T22:10:00Z"], OK, "(Tuesday)\ntrade_time = 0"),
    (["trade_time", "2024-02-29T22:10:00Z"], OK, "(Thursday)\ntrade_time = 1"),
    (["trade_time", "2106-02-06T22:10:00Z"], OK,
     "utc_time = 4294937400 = 2106-02-06T22:10:00Z (Saturday)\ntrade_time = 1"),
    (["trade_time", "4294967295"], OK,
     "utc_time = 4294967295 = 2106-02-07T06:28:15Z (Sunday)\ntrade_time = 0"),
    (["trade_time", "0"], OK, "1970-01-01T00:00:00Z (Thursday)\ntrade_time = 0"),
    # A time without the Z is read as UTC too, as every time the probe takes.
    (["trade_time", "2024-01-08T22:10:00"], OK, "2024-01-08T22:10:00Z (Monday)\ntrade_time = 1"),
    (["trade_time"], USAGE, "takes 1 argument, got 0"),
    # GetGmtOffset: only use_server 0 here, which never touches the network.
    (["GetGmtOffset", "0", "0"], OK, "GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = "),
    (["GetGmtOffset", "now", "0"], OK, "GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = "),
    (["GetGmtOffset", "yesterday", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "4294967296", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "-1", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "2023-02-29T00:00:00", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "2024-01-01T24:00:00", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "2106-02-07T06:28:15", "0"], OK, "GetGmtOffset = 4 (GMT_FROM_CLOCK)"),
    (["GetGmtOffset", "2106-02-07T06:28:16", "0"], USAGE, "argument 1"),
    (["GetGmtOffset", "now", "x"], USAGE, "argument 2"),
    (["GetGmtOffset", "now", "0", "1"], USAGE, "takes 0 to 2 arguments, got 3"),
    # doctor: only its command line here; tests/doctor_test.py runs it.
    (["--help"], OK, "kestrune-probe doctor [TIME|now] [DLL]"),
    (["--help"], OK, "An argument ending in .dll,\nor with a \\ or / in it, is the DLL"),
    (["--help"], OK, "5 (doctor) the DLL checked\nanswered from the clock (4)"),
    (["--help"], OK, "YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS."),
    (["doctor", "yesterday"], USAGE, "doctor: argument 1 (\"yesterday\")"),
    (["doctor", "now", "1"], USAGE, "doctor takes one TIME at most, got two"),
    (["doctor", "a.dll", "b\\c"], USAGE, "doctor takes one DLL at most, got two"),
    (["doctor", "now", "a.dll", "1"], USAGE, "doctor takes 0 to 2 arguments, got 3"),
    (["doctor", "Kestrune"], USAGE, "is not \"now\", seconds"),
]

# trade_time arguments that must be refused with one line, before the DLL is
# asked anything.
BAD_TIMES = ["", "4294967296", "-1", "+5", "1e9", "0x10", "2024-01-08 22:10:00",
             "2024-01-08T22:10:00+00:00", "2024-01-08T22:10:00ZZ", "2024-1-8T22:10:00Z",
             "2024-02-30T22:10:00Z", "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
             "2024-13-01T00:00:00Z", "2024-01-08T24:00:00Z", "2024-01-08T22:60:00Z",
             "2024-01-08T22:10:60Z", "1969-12-31T23:59:59Z", "2106-02-07T06:28:16Z"]


def machine_cases(bits):
    """The probe names the machine of the DLL it loaded; the stack measures,
    at every alignment a caller may leave, apply to 32-bit x86 only."""
    machine = f"{bits}-bit DLL (x{'86' if bits == 32 else '64'}), for a {bits}-bit terminal"
    stack = ("pass  open_buy removes its 56 bytes of arguments (stdcall) and answers 1"
             " with ESP = 0, 4, 8 and 12 mod 16" if bits == 32
             else "n/a   argument blocks on the stack: x64 has one calling convention")
    return [
        (["--version"], OK, f"\n{machine}"),
        (["selftest"], OK, f"Kestrune.dll: {machine}\n{stack}"),
    ]


def gmt_cases():
    """Wall times a few hours off this machine's UTC clock, as seconds and as
    ISO-8601; a margin of minutes keeps the rounding steady however slowly
    Wine starts."""
    now = int(time.time())
    five_hours_on = now + 5 * 3600 + 120
    iso_two_hours_back = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 2 * 3600 - 120))
    return [
        (["GetGmtOffset", str(five_hours_on), "0"], OK,
         "GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = 5.00"),
        (["GetGmtOffset", iso_two_hours_back, "0"], OK,
         "GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = -2.00"),
        # --calls: the same call again in one process, one marked line each.
        (["GetGmtOffset", str(five_hours_on), "0", "--calls", "3"], OK,
         "call 1 of 3 (first in this process):  GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = 5.00\n"
         "call 2 of 3 (repeat in this process): GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = 5.00\n"
         "call 3 of 3 (repeat in this process): GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = 5.00\n"),
    ]


def run(wine, folder, args, env=None):
    p = subprocess.run([wine, os.path.join(folder, "kestrune-probe.exe")] + args,
                       cwd=folder, env=env, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


def check(label, got, want_status, want_text):
    status, text = got
    ok = status == want_status and want_text in text
    print(("ok  " if ok else "FAIL"), label, "->", status, text.strip().replace("\n", " | "))
    return ok


def commands(a):
    """The probe's commands and bad command lines beside the built DLL."""
    good = True
    # The wall times of gmt_cases() are read from the clock only when their
    # turn comes: read before the other cases, they were minutes old by then
    # under a busy emulator, and rounded to the next quarter hour.
    for cases in (lambda: CASES + machine_cases(a.bits), gmt_cases):
        for args, status, text in cases():
            good &= check(" ".join(args) or "(no arguments)", run(a.wine, a.build, args), status,
                          text)

    for bad in BAD_TIMES:
        status, text = run(a.wine, a.build, ["trade_time", bad])
        one_line = text.strip().count("\n") == 0
        good &= check(f"trade_time {bad!r} (one line)", (status, text if one_line else ""),
                      USAGE, "argument 1")
    return good


def refusing_proxy():
    """WinHTTP's proxy at a port where nothing listens, so that the doctor's
    recording stays on this machine."""
    return proxy_env(f"http://127.0.0.1:{closed_port()}")


def bad_dll_commands(a):
    """Every command that loads the DLL refuses a bad one with the same exit
    status and names it the same way: the others in one line, the doctor in
    its verdict."""
    good = True
    example = ["open_buy", "1.3002", "1.3", "4", "1", "-0.2", "1.3012", "10", "0.0001", "1"]
    refusing = refusing_proxy()
    for bad in bad_dlls(os.path.join(a.build, "Kestrune.dll"), os.path.join(a.build, "empty.dll"),
                        a.bits, a.other_machine_dll, a.other_build_dll):
        with bad.folder(os.path.join(a.build, "kestrune-probe.exe")) as folder:
            for args in (example, ["selftest"], ["--version"], ["doctor"]):
                status, text = run(a.wine, folder, args, refusing)
                if args[0] == "doctor":
                    lines = text.strip().splitlines()
                    shown = lines[-1] if lines and lines[-1].startswith("verdict: FAILED: ") else ""
                else:
                    shown = text if text.strip().count("\n") == 0 else ""
                good &= check(f"{args[0]} with {bad.name}", (status, shown), bad.status,
                              bad.names)
    return good


def double_click(a):
    """The probe started as a double-click starts it, with and without input."""
    refusing = refusing_proxy()
    good = check_double_click(a, refusing)
    if a.new_console:
        good &= check_double_click_typed(a, refusing)
    else:
        print("skip  double-click with typed input: no --new-console")
    return good


def doctor_dll(a):
    """doctor DLL on copies stamped elsewhere, and a DLL's sources listed."""
    good = check_doctor_dll(a)
    good &= check_sources_listed(a)
    return good


PARTS = [commands, bad_dll_commands, double_click, doctor_dll]


def main():
    if sys.argv[1:] == ["--list"]:  # the parts, each a CTest test of its own
        print("\n".join(part.__name__ for part in PARTS))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--bits", type=int, choices=(32, 64), required=True,
                    help="the machine the probe and Kestrune.dll are built for")
    ap.add_argument("--other-machine-dll",
                    help="a DLL built for the other machine (64-bit beside a 32-bit probe)")
    ap.add_argument("--other-build-dll",
                    help="the other machine's build of Kestrune.dll, used when it exists")
    ap.add_argument("--new-console",
                    help="new_console.exe, which starts a program alone on a console of its"
                         " own with this test's input and output")
    ap.add_argument("parts", nargs="*", help="run only these")
    a = ap.parse_args()
    a.wine = os.path.abspath(a.wine)  # the programs run in other folders
    unknown = set(a.parts) - {part.__name__ for part in PARTS}
    if unknown:
        print(f"FAIL no part {', '.join(sorted(unknown))}")
        return 1
    good = True
    for part in PARTS:
        if not a.parts or part.__name__ in a.parts:
            good &= part(a)
    return 0 if good else 1


def check_sources_listed(a):
    """--version and selftest list each stamped source, in the order
    stamped (a copy of the DLL stamped with three sites)."""
    sites = ["https://broker.example.test", "https://www.example.test:8443/t",
             "https://time.example.org.test"]
    good = True
    with tempfile.TemporaryDirectory() as folder:
        for name in ("Kestrune.dll", "kestrune-probe.exe"):
            shutil.copy(os.path.join(a.build, name), folder)
        good &= check("set-host --date with three sites", run(a.wine, folder, ["set-host", "--date"] + sites),
                      OK, "new URL: https://time.example.org.test/ (--date)")
        listed = ("asks the time service at https://broker.example.test/\n"
                  "  then at https://www.example.test:8443/t\n"
                  "  then at https://time.example.org.test/\n"
                  "Date source: HEAD, the time from the response's Date and Age headers\n"
                  "3 Date sources, asked in this order until two agree within 5 s\n")
        good &= check("--version lists the three sources", run(a.wine, folder, ["--version"]), OK,
                      listed)
        good &= check("selftest lists the three sources", run(a.wine, folder, ["selftest"]), OK,
                      "\n".join("Kestrune.dll: " + line for line in listed.splitlines()))
    return good


def check_double_click(a, env):
    """Started alone on a console of its own, as Explorer starts a program
    (`wine start /wait` gives it one; GetConsoleProcessList then counts 1),
    with no arguments: the self-test, then the doctor, and the wait for Enter
    ends at the console's end of input. Its status is the self-test's when
    that failed, else the doctor's: 5 here, the DLL's proxy refusing. Its
    output goes to that console, out of this test's reach; run from a shell
    (no console: the count is 0), the same program prints its usage line,
    checked above."""
    good = True
    with tempfile.TemporaryDirectory() as alone:
        shutil.copy(os.path.join(a.build, "kestrune-probe.exe"), alone)
        for label, folder, want in (("with Kestrune.dll beside it", a.build, DOCTOR_FROM_CLOCK),
                                    ("without Kestrune.dll: the self-test fails", alone, NO_DLL)):
            p = subprocess.run([a.wine, "start", "/wait", "kestrune-probe.exe"], cwd=folder,
                               env=env, capture_output=True, text=True, timeout=300)
            good &= check(f"started on a console of its own, {label}",
                          (p.returncode, p.stdout + p.stderr), want, "")
    return good



def windows_path(path):
    """A path of this machine as Wine's programs name it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


SITE = "https://date.kestrune.invalid"
REFUSED_SITE = "http://x.example"
# (label, what is typed, the URL stamped after it or None: the DLL untouched,
# text the output must hold)
TYPED_CASES = [
    ("a site", f"{SITE}\n\n", SITE + "/", f"new URL: {SITE}/ (--date)\n"),
    ("Enter alone", "\n\n", None, "skipped: Kestrune.dll left as it was"),
    ("a refused URL, then a site", f"{REFUSED_SITE}\n{SITE}\n\n", SITE + "/",
     f"new URL: {SITE}/ (--date)\n"),
    ("no input at all", "", None, "(no input: skipped, Kestrune.dll left as it was)"),
]


def run_alone(a, folder, args, typed, env):
    """The probe in `folder` started alone on a console of its own, as a
    double-click starts it (GetConsoleProcessList counts 1), with `typed` as
    its input and its output read here: a pipe, not the console."""
    probe = windows_path(os.path.join(folder, "kestrune-probe.exe"))
    p = subprocess.run([a.wine, a.new_console, probe] + args, cwd=folder, env=env, input=typed,
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def check_double_click_typed(a, env):
    """A double-click offers to stamp a Date source while the DLL carries the
    shipped default: a site typed is stamped as set-host --date stamps it,
    then the doctor asks it; Enter or no input writes nothing; a URL
    set-host --date refuses is refused in its words, and asked again. Then
    two faults once planted from outside: an argument (selftest) takes the
    command's path, not the double-click's, and a DLL that loads but fails
    the self-test gives the self-test's status, not the doctor's."""
    good = True
    shipped = read(os.path.join(a.build, "Kestrune.dll"))
    with tempfile.TemporaryDirectory() as words:
        shutil.copy(os.path.join(a.build, "kestrune-probe.exe"), words)
        shutil.copy(os.path.join(a.build, "Kestrune.dll"), words)
        refusal = run(a.wine, words, ["set-host", "--date", REFUSED_SITE])[1].strip()
    for label, typed, stamped, text in TYPED_CASES:
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(a.build, "kestrune-probe.exe"), folder)
            shutil.copy(os.path.join(a.build, "Kestrune.dll"), folder)
            status, out, err = run_alone(a, folder, [], typed, env)
            after = read(os.path.join(folder, "Kestrune.dll"))
            asks = run(a.wine, folder, ["--version"])[1]
        problems = []
        if status != DOCTOR_FROM_CLOCK:
            problems.append(f"exit status {status}, want the doctor's {DOCTOR_FROM_CLOCK}")
        for want in ("self-test of Kestrune.dll: ", "HTTPS site: ", text, "\nverdict: "):
            if want not in out:
                problems.append(f"no {want!r} in its output")
        if stamped is None and after != shipped:
            problems.append("the DLL changed, though nothing was stamped")
        if stamped and f"asks the time service at {stamped}\n" not in asks:
            problems.append(f"the DLL does not ask {stamped}: {asks.strip()!r}")
        if stamped and f"service: HEAD {stamped}\n" not in out:
            problems.append(f"the doctor did not ask {stamped}")
        if (REFUSED_SITE in typed) != (refusal in err):
            problems.append(f"set-host --date's refusal {refusal!r} is not in its stderr"
                            f" {err.strip()!r}" if REFUSED_SITE in typed else "a refusal")
        # Output to a pipe is not fitted to any width.
        if not any(len(line) > 100 for line in out.splitlines()):
            problems.append("no line longer than 100 characters: the pipe's output was fitted")
        good &= check(f"double-click, {label} typed", (0 if not problems else 1,
                      "; ".join(problems)), 0, "")
    # "HTTPS site: " is the offer's prompt; the doctor's advice may name an
    # HTTPS site too.
    cases = [
        ("an argument, selftest: the self-test alone", ["selftest"], shipped, OK,
         [" passed, 0 failed\n", "pass  "], ["verdict: ", "HTTPS site: ", "kestrune-probe doctor"]),
        ("a DLL that fails the self-test: its status, the doctor still run", [],
         swapped_exports(shipped), SELFTEST_FAILED,
         ["FAIL  entry rules", " failed: do not give this DLL to a terminal", "\nverdict: "],
         ["HTTPS site: ", "pass  "]),
    ]
    for label, args, dll, want_status, present, absent in cases:
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(a.build, "kestrune-probe.exe"), folder)
            with open(os.path.join(folder, "Kestrune.dll"), "wb") as f:
                f.write(dll)
            status, out, err = run_alone(a, folder, args, "", env)
        problems = [f"no {t!r}" for t in present if t not in out]
        problems += [f"{t!r} shown" for t in absent if t in out]
        good &= check(f"alone on its console, {label}",
                      (status, "; ".join(problems) or "fine"), want_status, "fine")
    return good


def check_doctor_dll(a):
    """doctor DLL checks that DLL: the URL stamped in it is asked and its
    answer is the verdict and the exit status, whatever the DLL beside the
    probe carries; a DLL of the other bitness, or none at the path, is
    named (exit 2). The service is a local one, reached as WinHTTP's proxy."""
    good = True
    with tempfile.TemporaryDirectory() as folder, \
            ScriptedServer({"/elsewhere": Route(200, [b"%d\n" % int(time.time())])}) as server:
        shutil.copy(os.path.join(a.build, "kestrune-probe.exe"), folder)
        shutil.copy(os.path.join(a.build, "Kestrune.dll"), folder)
        terminal = os.path.join(folder, "terminal")
        os.mkdir(terminal)
        shutil.copy(os.path.join(a.build, "Kestrune.dll"), terminal)
        stamp = run(a.wine, folder, ["set-host", "named.invalid/elsewhere",
                                     windows_path(os.path.join(terminal, "Kestrune.dll"))])
        good &= check("set-host stamps the copy elsewhere", stamp, OK,
                      "new URL: http://named.invalid/elsewhere")
        shutil.copy(os.path.join(terminal, "Kestrune.dll"), os.path.join(folder, "kept.bak"))
        env = proxy_env(f"http://127.0.0.1:{server.port}")
        named = windows_path(os.path.join(terminal, "Kestrune.dll"))
        cases = [
            (["terminal\\Kestrune.dll"], OK,
             f"the DLL named: loaded from {named}\nthe DLL named asks http://named.invalid/elsewhere"),
            (["now", named], OK, "\nverdict: OK: "),
            (["kept.bak"], OK, "\nverdict: OK: "),
            # The DLL beside it still carries the default, whose path the
            # service does not serve.
            ([], DOCTOR_FROM_CLOCK, "Kestrune.dll beside this probe asks http://time.kestrune.invalid"),
            (["terminal\\none.dll"], NO_DLL, "cannot load the DLL named: there is no file "),
        ]
        other = [p for p in (a.other_build_dll, a.other_machine_dll) if p and os.path.exists(p)]
        if other:
            other_copy = os.path.join(terminal, "other.dll")
            shutil.copy(other[0], other_copy)
            cases.append(([windows_path(other_copy)], NO_DLL,
                          f"-bit DLL; this probe and your terminal must be {96 - a.bits}-bit too"))
        else:
            print("skip  doctor with a DLL of the other bitness: none built")
        for args, status, text in cases:
            good &= check("doctor " + " ".join(args), run(a.wine, folder, ["doctor"] + args, env),
                          status, text)
        # The advice for a DLL named is to stamp that DLL: a set-host without
        # its path would stamp the one beside the probe, which still answers.
        # The copy carries the default host, which resolves nowhere here.
        shutil.copy(os.path.join(a.build, "Kestrune.dll"), os.path.join(terminal, "as shipped.dll"))
        status, text = run(a.wine, folder, ["doctor", "terminal\\as shipped.dll"], proxy_env())
        advised = "kestrune-probe set-host --date https://www.your-broker.example" \
                  ' "terminal\\as shipped.dll"'
        good &= check("doctor's advice stamps the DLL named", (status, text), DOCTOR_FROM_CLOCK,
                      "\nverdict: FAILED: ")
        stamps = text.count("kestrune-probe set-host")
        named = text.count('"terminal\\as shipped.dll"')
        ok = advised in text and stamps == named
        print("ok  " if ok else "FAIL", f"every set-host advised names the DLL: {named} of {stamps}")
        good &= ok
    return good

if __name__ == "__main__":
    sys.exit(main())
