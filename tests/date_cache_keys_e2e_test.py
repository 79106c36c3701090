#!/usr/bin/env python3
"""Date sources behind real caches keyed on the whole URL, query and all,
under Wine: copies of the built Kestrune.dll stamped with `set-host --date`
in folders of their own, gmt_e2e_client.exe and the doctor beside them, the
test CA trusted in the prefix for the run. Behind every cache is one origin
whose clock is this machine's and whose page may be cached for two hours
(tests/date_caches_e2e_test.py's). The script's clock reads five hours
ahead of this machine's, so the right offset is 5.0.

Each cache holds its page at the plain stamped path, aged AGED seconds,
when the DLL and the doctor ask; a request that reads it gets a time over a
minute old (an Age over 60 s, or a Date that old), which no caller may take.

- The doctor asks as the DLL does: two sources, a cache in front of the
  first (Varnish, nginx proxy_cache passing the cached Date, Apache
  mod_cache) and a right site second. The DLL answers 1 with 5.0; the
  doctor agrees (exit 0, source 1 with a time), with no false DOUBTFUL
  from the plain path's aged object.
- Each process's first query differs: one source behind Varnish, asked by
  one fresh process before the caches age and by another after. The second
  must not ask the first's path (which Varnish still holds, aged): it gets a
  fresh time, 1 with 5.0, and the origin sees two different paths."""
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cache_services import Apache, CacheError, Varnish  # noqa: E402
import date_caches_e2e_test as caches  # noqa: E402
from date_caches_e2e_test import AGED, aged, fetch, front_blocks  # noqa: E402
from date_source_e2e_test import answers  # noqa: E402
from lib.wine_tests import Checks, DateSite, Failed, Server, run, stamped_folder  # noqa: E402
from nginx_service import Nginx, NginxError  # noqa: E402
from tls_ca import HOST, run_pki  # noqa: E402
from tls_service import TrustError, trusted_ca, wine_https_arguments  # noqa: E402

WALL = f"now+{5 * 3600}:1"
RIGHT = (1, 5.0)
TICKS_PATH = "/ticks"
PARALLEL = 3  # Wine processes at once; each case has a folder of its own


class Origin(caches.Origin):
    """The origin behind every cache, noting the path of every request."""
    paths = []

    def reply(self, body):
        Origin.paths.append(self.path)
        super().reply(body)


# (name, the cache in front of source 1, its path, how its aged object shows)
DOCTOR_CASES = [
    ("Varnish", "varnish", "/page", "age"),
    ("nginx proxy_cache passing the cached Date", "proxy_cache", "/page", "date"),
    ("Apache mod_cache", "apache", "/page", "age"),
]


def check_doctor(a, folder, ports, case):
    """The DLL's answer, the doctor's, and the cache's aged object."""
    name, front, path, kind = case
    results = []
    status, out = run([a.wine, WALL], folder, os.path.basename(a.client))
    got = answers(out)
    results.append((status == 0 and got == [RIGHT],
                    f"{name}: the DLL answers {got}, want {[RIGHT]}", out))
    status, out = run([a.wine, "doctor"], folder, os.path.basename(a.probe))
    verdicts = [line for line in out.splitlines() if line.startswith("verdict: ")]
    verdict = verdicts[-1] if verdicts else "no verdict"
    source_1 = out.split("\n  1. ", 1)[-1].split("\n  2. ", 1)[0]
    results.append((status == 0 and verdict.startswith("verdict: OK") and
                    "the site's time" in source_1,
                    f"{name}: the doctor exits {status}, {verdict}", out))
    status, headers = fetch(ports[front], path)
    results.append((status == 200 and aged(kind, headers),
                    f"{name}: the cache holds the plain path aged (Date {headers.get('Date')},"
                    f" Age {headers.get('Age')})", str(headers)))
    return results


def main():
    a = wine_https_arguments(cases=False)
    root = tempfile.mkdtemp(prefix="kestrune-keys-")

    report = Checks()

    try:
        pki = run_pki(os.path.join(root, "pki"))
        leaf = pki.leaves["trusted"]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf.cert, leaf.key)
        with Server(Origin) as origin, DateSite(leaf) as right, \
                Varnish(origin.port) as varnish, Apache(origin.port) as apache:
            nginx = Nginx(servers=lambda ports: front_blocks(
                ports, leaf, os.path.join(nginx.dir, "proxy_cache"), origin, varnish, apache))
            with nginx, trusted_ca(a.wine, a.trust, pki.ca_der), \
                    ThreadPoolExecutor(PARALLEL) as pool:
                ports = nginx.ports
                for _, front, path, _ in DOCTOR_CASES:
                    status, headers = fetch(ports[front], path)
                    if status != 200:
                        raise Failed(f"priming {front} {path}: {status} {headers}")
                primed = time.monotonic()
                ticks = stamped_folder(a, root, f"https://{HOST}:{ports['varnish']}{TICKS_PATH}", date=True)
                status, out = run([a.wine, WALL], ticks, os.path.basename(a.client))
                report(status == 0 and answers(out) == [RIGHT],
                       f"the first process behind Varnish answers {answers(out)}", out)
                folders = list(pool.map(
                    lambda case: stamped_folder(
                        a, root, f"https://{HOST}:{ports[case[1]]}{case[2]}", right.url(), date=True),
                    DOCTOR_CASES))
                time.sleep(max(0.0, primed + AGED - time.monotonic()))
                print(f"primed, stamped and aged {AGED} s", flush=True)

                status, out = run([a.wine, WALL], ticks, os.path.basename(a.client))
                asked = [p for p in Origin.paths if p.startswith(TICKS_PATH + "?")]
                report(status == 0 and answers(out) == [RIGHT] and len(set(asked)) == 2,
                       f"the second process, after {AGED} s, answers {answers(out)}; the origin"
                       f" was asked {asked}", out)
                for results in pool.map(lambda pair: check_doctor(a, pair[0], ports, pair[1]),
                                        zip(folders, DOCTOR_CASES)):
                    for ok, what, out in results:
                        report(ok, what, out)
    except (CacheError, NginxError, TrustError, Failed, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
