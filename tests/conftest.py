"""Shared helpers for the quorvelle suite."""

import os
import signal
import subprocess
import sys
import textwrap
import traceback

import pytest

import quorvelle

# A run started as a shell's background job inherits SIGINT ignored, which
# survives exec: the child interpreters of the tests would then install no
# KeyboardInterrupt handler.  A handler of this process's own is reset by
# exec, so they install theirs.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _drop_hypothesis_gc_callback():
    """Keeps Hypothesis from timing collections with a gc callback on 3.8.

    A collection that starts at the recursion limit cannot call a Python
    callback; 3.8 reports that RecursionError as unraisable and leaves the
    thread marked as past the limit, so the recursion goes on unchecked
    until the interpreter aborts ("Cannot recover from stack overflow"),
    with or without this module.  Hypothesis installs such a
    callback at its first test and keeps it for the session; the suite
    recurses to the limit on purpose.  Its timer is started here and its
    callback taken out, so it never installs one.
    """
    import gc

    try:
        from hypothesis.internal.conjecture import junkdrawer
    except ImportError:
        return
    before = list(gc.callbacks)
    start = getattr(junkdrawer, "gc_cumulative_time", None)
    if start is None:
        return
    start()
    for callback in list(gc.callbacks):
        if callback not in before:
            gc.callbacks.remove(callback)


if sys.version_info < (3, 9):
    _drop_hypothesis_gc_callback()

RUNTIME_MODULE = "_quorvelle_runtime"
SOURCE_FILE = "quorvelle.qv"


class Point:
    """A plain point: x, y and whatever else is set on it."""

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __repr__(self):
        return "Point(%r, %r)" % (self.x, self.y)


def entries(exc):
    """The traceback entries of the module's own frames as (name, file, line)."""
    return [
        (fs.name, fs.filename, fs.lineno)
        for fs in traceback.extract_tb(exc.__traceback__)
        if fs.filename == SOURCE_FILE
    ]


def run_python(code, *args, check=True, timeout=300, env=None):
    """Runs `code` in a fresh interpreter; reports its output when it fails."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=full_env,
    )
    if check and proc.returncode != 0:
        pytest.fail(
            "child exited with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


@pytest.fixture
def cline():
    """Turns implementation lines on for one test, and restores the switch."""
    runtime = sys.modules[RUNTIME_MODULE]
    missing = object()
    old = runtime.__dict__.get("cline_in_traceback", missing)
    runtime.cline_in_traceback = True
    yield runtime
    if old is missing:
        runtime.__dict__.pop("cline_in_traceback", None)
    else:
        runtime.cline_in_traceback = old


@pytest.fixture
def restore_get_distance():
    """Puts the module's own getDistance back after a test rebinds it."""
    original = quorvelle.getDistance
    yield original
    quorvelle.getDistance = original


@pytest.fixture(params=["1", "0"], ids=["read-ahead", "in-cache"])
def read_ahead(request, monkeypatch):
    """Runs a test with the call asking ahead for the points' memory, as it
    does for points out of the cache, and without, as for points in it: the
    attach then counts the lists' references up front, or list by list."""
    monkeypatch.setenv("QUORVELLE_READ_AHEAD", request.param)
    return request.param


@pytest.fixture(autouse=True)
def every_decline_has_its_reason():
    """After each test: if the last findClose call on this thread took the
    general walk, the fast path noted why (quorvelle_explain tells users)."""
    yield
    import quorvelle_explain

    last = quorvelle_explain.last_call()
    assert last is None or last.fast or last.reason, "a decline without a reason"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "refleak_once: under the leak run (tests/refleak.py), run once without counting")
