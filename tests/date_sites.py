"""Date sources for the tests and benchmarks under Wine: HTTPS sites on
127.0.0.1 whose clocks the test sets (tests/lib/wine_tests.py), each a
server on a port of its own (set-host takes one site once: one host and
port).

    with DateSite(leaf, skew=1200) as ahead, DateSite(leaf) as right:
        set-host --date ahead.url() right.url()"""
from lib.wine_tests import STALL, DateSite  # noqa: F401  where the benchmarks find them
