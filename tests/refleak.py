"""Reference-leak hunting for the suite, the way CPython's own test runner does it.

Load it with `-p refleak` (this folder on sys.path) and turn it on with
`--refleak` on a debug CPython, one that has `sys.gettotalrefcount`.  Every
test then runs WARMUP + RUNS times, setup, call and teardown each time.  After
every run the usual caches are cleared and the cycle collector runs, then the
interpreter's total reference count and its count of allocated memory blocks
are read.  A test leaks when all of its last RUNS deltas of either figure are
positive: caches that fill slowly give a zero now and then, a leak gives a
positive delta on every run.  A leaking test fails with its deltas.

A test that starts a subprocess runs once and is not counted: what it
checks happens in the child.  So does a test marked `refleak_once`, for one
that cannot run twice in a process.

Under pytest-xdist (`-n N`) each worker process hunts in the tests it runs;
what each test came to travels with its report (`user_properties`), so that
the summary of the whole run is the same with or without workers.
"""

import collections.abc
import gc
import inspect
import re
import sys

import pytest
from _pytest.runner import runtestprotocol

DEFAULT_RUNS = "3:3"


def pytest_addoption(parser):
    group = parser.getgroup("refleak")
    group.addoption(
        "--refleak", action="store_true",
        help="run every test repeatedly and fail those that leak references or memory blocks",
    )
    group.addoption(
        "--refleak-runs", default=DEFAULT_RUNS, metavar="WARMUP:RUNS",
        help="warm-up runs and counted runs per test (default %s)" % DEFAULT_RUNS,
    )


def pytest_configure(config):
    if not config.getoption("refleak"):
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleak needs a debug CPython (sys.gettotalrefcount)")
    warmup, _, runs = config.getoption("refleak_runs").partition(":")
    hunter = LeakHunter(int(warmup), int(runs))
    config.pluginmanager.register(hunter, "refleak-hunter")
    try:
        from hypothesis import settings
    except ImportError:
        return
    # The same examples on every run, and no example database that grows.
    settings.register_profile("refleak", derandomize=True, database=None)
    settings.load_profile("refleak")


def _abstract_classes():
    for name in collections.abc.__all__:
        cls = getattr(collections.abc, name)
        if inspect.isabstract(cls):
            yield cls


def _clear_caches():
    """Empties the interpreter's caches that fill as code runs."""
    for abc in _abstract_classes():
        for cls in [abc, *abc.__subclasses__()]:
            cls._abc_caches_clear()
    re.purge()
    typing = sys.modules.get("typing")
    if typing is not None:
        for clear in getattr(typing, "_cleanups", ()):
            clear()
    # hypothesis keeps one ConjectureData per Random in a WeakKeyDictionary
    # whose values hold their keys, so that its entries never go by themselves;
    # and it caches up to 1024 strategies, a new one for each strategy built
    # around a new function object.
    data = sys.modules.get("hypothesis.internal.conjecture.data")
    draw_cache = getattr(data, "_DRAW_CHOICE_DATA", None)
    if draw_cache is not None:
        draw_cache.clear()
    strategy_utils = sys.modules.get("hypothesis.strategies._internal.utils")
    clear_strategies = getattr(strategy_utils, "clear_strategy_cache", None)
    if clear_strategies is not None:
        clear_strategies()
    # sys._clear_type_cache() warns from 3.14 on, and every warning recorded
    # would count as a leak: its successor is there from 3.13.
    clear_internal = getattr(sys, "_clear_internal_caches", sys._clear_type_cache)
    clear_internal()
    for _ in range(3):
        gc.collect()


def _settle():
    """Empties the caches, collects, and freezes what is left so that later
    collections scan only what the test makes."""
    _clear_caches()
    gc.freeze()


# The key of a test's outcome in its call report's user_properties.
OUTCOME = "refleak"


class LeakHunter:
    def __init__(self, warmup, runs):
        self.warmup = warmup
        self.runs = runs
        # Tallied from the reports, in the process that reports the run.
        self.counted = 0
        self.once = []
        self.leaks = []
        self.spawned = False
        # One object per small delta, so that storing deltas allocates nothing.
        self.int_pool = {value: value for value in range(-1000, 1000)}
        sys.addaudithook(self._audit)

    def _audit(self, event, args):
        if event in ("subprocess.Popen", "os.posix_spawn", "os.fork", "os.exec"):
            self.spawned = True

    def _pooled(self, value):
        return self.int_pool.setdefault(value, value)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        ihook = item.ihook
        ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        for report in self._run(item, nextitem):
            ihook.pytest_runtest_logreport(report=report)
        ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def _run(self, item, nextitem):
        total = self.warmup + self.runs
        rc_deltas = [0] * total
        block_deltas = [0] * total
        getrefs = sys.gettotalrefcount
        getblocks = sys.getallocatedblocks
        getquickened = getattr(sys, "_getquickenedcount", lambda: 0)

        _settle()
        rc_before = getrefs()
        blocks_before = getblocks() - getquickened()
        for run in range(total):
            self.spawned = False
            item._report_sections = []
            reports = runtestprotocol(item, log=False, nextitem=nextitem)
            if any(report.failed or report.skipped for report in reports):
                return reports
            if self.spawned or item.get_closest_marker("refleak_once"):
                self._tell(reports, ("once", item.nodeid))
                return reports
            _clear_caches()
            rc_after = getrefs()
            blocks_after = getblocks() - getquickened()
            rc_deltas[run] = self._pooled(rc_after - rc_before)
            block_deltas[run] = self._pooled(blocks_after - blocks_before)
            rc_before = rc_after
            blocks_before = blocks_after

        leaked = []
        for deltas, what in ((rc_deltas, "references"), (block_deltas, "memory blocks")):
            counted = deltas[self.warmup:]
            if all(delta >= 1 for delta in counted):
                leaked.append("%s leaked %s %s, sum=%d" % (item.nodeid, counted, what, sum(counted)))
        self._tell(reports, ("counted", leaked))
        if leaked:
            call = next(report for report in reports if report.when == "call")
            call.outcome = "failed"
            call.longrepr = "\n".join(leaked)
        return reports

    @staticmethod
    def _tell(reports, outcome):
        call = next(report for report in reports if report.when == "call")
        call.user_properties.append((OUTCOME, outcome))

    def pytest_runtest_logreport(self, report):
        for prop in report.user_properties:
            if len(prop) != 2 or prop[0] != OUTCOME:
                continue
            kind, detail = prop[1]
            if kind == "once":
                self.once.append(detail)
            else:
                self.counted += 1
                self.leaks.extend(detail)

    def pytest_terminal_summary(self, terminalreporter):
        write = terminalreporter.write_line
        terminalreporter.section("reference leaks")
        write("%d tests counted over %d warm-up and %d counted runs each; %d leaked"
              % (self.counted, self.warmup, self.runs, len({l.split(" ")[0] for l in self.leaks})))
        for line in self.leaks:
            write(line)
        if self.once:
            write("%d tests ran once, not counted (subprocess or refleak_once):" % len(self.once))
            for nodeid in self.once:
                write("  " + nodeid)

