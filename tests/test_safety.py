"""Python code that runs in the middle of a call cannot crash it or hold it.

Collections started by an allocation run finalizers and gc.callbacks, a
dictionary lookup can run a colliding key's __eq__, other threads run while
the interpreter lock is let go: whatever they change, a call must end in a
result or an ordinary exception, with every list it attached well formed.
Each case runs in a child interpreter, so that a crash fails the test
instead of ending the run.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import run_python

pytestmark = pytest.mark.refleak_once

# Prepended to every child: plain points and the check that every list
# findClose attached is a fresh five-slot list of None and points.
PRELUDE = """
import gc, random, signal, sys, traceback
import quorvelle

# A child started from a shell's background job inherits SIGINT ignored, and
# Python then installs no handler of its own: put it in place.
signal.signal(signal.SIGINT, signal.default_int_handler)

class P:
    def __init__(self, x, y):
        self.x, self.y = x, y

def well_formed(points):
    for p in points:
        closest = p.__dict__.get("closest")
        if closest is None or closest in kept:
            continue
        assert type(closest) is list and len(closest) == 5, closest
        assert closest[0] is None
        assert all(q is None or type(q) is P for q in closest[1:]), closest

def entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "quorvelle.qv"]

rng = random.Random(7)
kept = []
"""


def child(body, **kwargs):
    return run_python(PRELUDE + textwrap.dedent(body), **kwargs)


def registry_of(n, with_lists):
    return """
registry = [P(rng.random(), rng.random()) for _ in range(%d)]
if %r:
    for p in registry:
        p.closest = [None, None, None, None, None]
        kept.append(p.closest)   # the old lists outlive the call
""" % (n, with_lists)


FINALIZER = """
class Cycle:
    def __del__(self):
        del registry[SHRINK_TO:]
gc.collect()
cycle = Cycle()
cycle.me = cycle
del cycle
"""

GC_CALLBACK = """
def shrink(phase, info):
    if phase == "start":
        del registry[SHRINK_TO:]
gc.callbacks.append(shrink)
"""


@pytest.mark.parametrize("with_lists", [True, False], ids=["old-lists", "first-call"])
@pytest.mark.parametrize("shrink_to", [2000, 1], ids=["to-2000", "to-1"])
@pytest.mark.parametrize("trigger", [FINALIZER, GC_CALLBACK], ids=["finalizer", "gc-callback"])
def test_collection_that_empties_the_sequence(trigger, shrink_to, with_lists):
    proc = child(registry_of(3000, with_lists) + "SHRINK_TO = %d\n" % shrink_to + trigger + """
# The registry holds the only references to the points.
try:
    quorvelle.findClose(registry)
except IndexError as exc:
    # The sequence shrank under the walk.
    assert entries(exc)[-1][0] == "quorvelle.findClose", entries(exc)
    print("IndexError")
else:
    print("done")
well_formed(registry)
""")
    assert proc.stdout.strip() in ("done", "IndexError")


def test_colliding_key_in_a_point_dict():
    """A key with the hash of "x" or "closest" is probed by the reads.  The
    fast path reads no point whose dictionary holds such a key, so only the
    general walk probes it: reading x of point 5 as a candidate (the next
    candidate is then missing), or setting closest on it (the next point
    served is)."""
    for name, line in (("x", 17), ("closest", 15)):
        child(registry_of(300, False) + """
class Key:
    armed = False
    def __hash__(self):
        return hash(%r)
    def __eq__(self, other):
        if Key.armed:
            registry.clear()
        return False
point = registry[5]
point.__dict__.clear()
point.__dict__[Key()] = 1
point.x, point.y = 0.5, 0.5
del point
Key.armed = True
try:
    quorvelle.findClose(registry)
except IndexError as exc:
    assert entries(exc) == [("quorvelle.findClose", %d)], entries(exc)
else:
    raise AssertionError("the sequence was emptied: the walk must fail")
""" % (name, line))


def test_colliding_key_in_the_module_namespace():
    """Probed before "getDistance" at the first candidate's measure (the
    fast path does not look the name up while the namespace holds a key
    that is not a str), which empties the sequence: the next candidate is
    missing."""
    child(registry_of(300, True) + """
class Key:
    armed = False
    def __hash__(self):
        return hash("getDistance")
    def __eq__(self, other):
        if Key.armed:
            registry.clear()
        return False
namespace = vars(quorvelle)
own = namespace.pop("getDistance")
namespace[Key()] = 1
namespace["getDistance"] = own
Key.armed = True
try:
    quorvelle.findClose(registry)
except IndexError as exc:
    assert entries(exc)[-1] == ("quorvelle.findClose", 17), entries(exc)
else:
    raise AssertionError("the sequence was emptied: the walk must fail")
""")


def test_keyword_dict_changed_while_binding():
    """A str-subclass key whose __eq__ runs during the lookup of "p2" drops
    the dictionary's reference to the point bound to p1."""
    proc = child("""
state = {"armed": False}
class Key(str):
    def __hash__(self):
        return hash("p2")
    def __eq__(self, other):
        if state["armed"]:
            # The dictionary getDistance binds from (on 3.8 the caller's own,
            # later a copy of it), and the caller's.
            targets = [ref for ref in gc.get_referrers(self)
                       if isinstance(ref, dict) and len(ref) == 3]
            if len(targets) == (1 if sys.version_info < (3, 9) else 2):
                state["armed"] = False
                for ref in targets:
                    del ref["p1"]
                    del ref[self]
        return False
def call():
    kwargs = {"p1": P(1.0, 2.0)}
    kwargs[Key("zz")] = 1
    kwargs["p2"] = P(4.0, 6.0)
    state["armed"] = True
    return quorvelle.getDistance(**kwargs), state["armed"]
for _ in range(3):
    print(*call())
""")
    assert proc.stdout.split() == ["25.0", "False"] * 3


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs more address space than the limit leaves")
def test_memory_limit_raises_at_once():
    """Without memory for the fast path, findClose raises MemoryError instead
    of falling back to a walk that would take hours."""
    proc = child(registry_of(200_000, False) + """
import resource, time
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + 8 * 2 ** 20, hard))
start = time.monotonic()
try:
    quorvelle.findClose(registry)
except MemoryError as exc:
    took = time.monotonic() - start
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(entries(exc), took < 60)
    print(sum("closest" in p.__dict__ for p in registry))
""", timeout=120)
    assert proc.stdout.split("\n")[:2] == ["[('quorvelle.findClose', 14)] True", "0"]


# A long call on the fast path: one int beyond 2**53 beside the floats leaves
# the walk without its tree, offering every candidate to every point, on one
# core.  Uninterrupted it takes far longer than the bounds below.
LONG_FAST_PATH = """
import os, signal, threading, time
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
registry = [P(rng.random(), rng.random()) for _ in range(150_000)]
registry[-1].x = 2 ** 60
"""


def test_other_threads_and_signal_handlers_run_during_the_walk():
    """A thread of the same process runs during the walk and sends SIGINT;
    the call ends with KeyboardInterrupt and findClose's entry."""
    proc = child(LONG_FAST_PATH + """
sent = []
def interrupt():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    quorvelle.findClose(registry)
except KeyboardInterrupt as exc:
    print(entries(exc), time.monotonic() - sent[0] < 5)
print(sum("closest" in p.__dict__ for p in registry))
""", timeout=600)
    assert proc.stdout.split("\n")[:2] == ["[('quorvelle.findClose', 18)] True", "0"]


def test_a_signal_handler_raising_during_the_attach_leaves_every_list_tracked():
    """A handler that raises once the lists are being attached ends the call
    with its exception at the attach's line; the lists attached so far, and
    the dictionaries holding them, are tracked by the collector again."""
    proc = child(registry_of(300_000, False) + """
import signal
class Stop(Exception):
    pass
def handler(signum, frame):
    # Not registry[1].__dict__: that would give the point a dictionary of
    # its own, which CPython 3.13.0 leaves untracked when a list goes in.
    if hasattr(registry[1], "closest"):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Stop
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    quorvelle.findClose(registry)
except Stop as exc:
    print(entries(exc))
signal.setitimer(signal.ITIMER_REAL, 0)
holders = [p for p in registry if "closest" in p.__dict__]
print(0 < len(holders) < len(registry) - 1,
      all(gc.is_tracked(p.closest) and gc.is_tracked(p.__dict__) for p in holders))
well_formed(registry)
""", timeout=300)
    assert proc.stdout.split("\n")[:2] == ["[('quorvelle.findClose', 31)]", "True True"]


GENERAL_WALK = """
import functools, time
registry = [P(rng.random(), rng.random()) for _ in range(5000)]
quorvelle.getDistance = functools.partial(quorvelle.getDistance)
"""


def test_other_threads_run_during_a_general_walk_of_c_calls():
    """A getDistance that runs no bytecode (here a partial of the module's
    own) gives the eval loop no chance to hand the lock over: the walk does
    it itself, so another thread runs during the call and its SIGINT ends
    it."""
    proc = child(GENERAL_WALK + """
import os, signal, threading
started = threading.Event()
ticks = []
def interrupt():
    started.wait()
    for _ in range(20):
        time.sleep(0.01)
        ticks.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
started.set()
try:
    quorvelle.findClose(registry)
except KeyboardInterrupt as exc:
    print(entries(exc), len(ticks))
print(sum("closest" in p.__dict__ for p in registry) < len(registry) - 1)
""", timeout=600)
    assert proc.stdout.split("\n")[:2] == ["[('quorvelle.findClose', 18)] 20", "True"]


# The same, beside a thread that swaps two points every millisecond: the
# snapshots read while the lock is let go are thrown away, and the walk
# that runs when the signal comes is mostly the last one, which keeps the
# lock.
LONG_FAST_PATH_WHILE_SWAPPED = LONG_FAST_PATH + """
def swapping():
    while True:
        registry[5], registry[6] = registry[6], registry[5]
        time.sleep(0.001)
threading.Thread(target=swapping, daemon=True).start()
"""


@pytest.mark.parametrize("setup", [LONG_FAST_PATH, LONG_FAST_PATH_WHILE_SWAPPED, GENERAL_WALK],
                         ids=["fast", "fast-while-swapped", "general"])
def test_sigint_from_outside_ends_a_long_call(setup):
    """Ctrl-C during a call that runs no bytecode (a C getDistance on the
    general walk, or the fast path) ends it within a short time."""
    code = PRELUDE + textwrap.dedent(setup) + textwrap.dedent("""
    print("start", flush=True)
    try:
        quorvelle.findClose(registry)
    except KeyboardInterrupt as exc:
        print(entries(exc), time.monotonic(), flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "start\n"
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=600)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    where, ended = out.rsplit(" ", 1)
    assert where == "[('quorvelle.findClose', 18)]"
    assert float(ended) - sent < 5


def test_calls_while_another_thread_swaps_two_points():
    """Another thread swaps two points and back as often as it can, so that
    most snapshots are thrown away: every call ends (soon: the general walk
    would take minutes for the ten) with the lists of one state of the
    sequence, and what the thrown-away attempts held is let go (each
    point's reference count comes back)."""
    proc = child(registry_of(4200, False) + """
import threading, time

def state():
    return {p: tuple(p.closest) for p in registry[1:]}

def swap():
    registry[5], registry[6] = registry[6], registry[5]

quorvelle.findClose(registry)
original = state()
swap()
quorvelle.findClose(registry)
swapped = state()
swap()
quorvelle.findClose(registry)
counts = [sys.getrefcount(p) for p in registry]

stop = threading.Event()
def swapping():
    while not stop.is_set():
        for _ in range(2):
            swap()
            time.sleep(0)
thread = threading.Thread(target=swapping)
thread.start()
for _ in range(10):
    quorvelle.findClose(registry)
    well_formed(registry)
    print(state() in (original, swapped))
stop.set()
thread.join()
quorvelle.findClose(registry)
print([sys.getrefcount(p) for p in registry] == counts)
""", timeout=120)
    assert proc.stdout.split() == ["True"] * 11


def test_forked_child_walks_without_the_parents_workers():
    """The worker pool is the parent's: a child forked after it started, or
    while another thread walked on it, must not wait for threads it lacks."""
    proc = child(registry_of(20_000, False) + """
import os, threading
quorvelle.findClose(registry)          # the pool is started
expected = [list(p.closest) for p in registry[1:]]
busy = threading.Thread(target=quorvelle.findClose, args=(list(registry) * 20,))
for during_walk in (False, True):
    if during_walk:
        busy.start()
    pid = os.fork()
    if pid == 0:
        quorvelle.findClose(registry)
        os._exit(0 if [p.closest for p in registry[1:]] == expected else 1)
    _, status = os.waitpid(pid, 0)
    print(os.WEXITSTATUS(status) if os.WIFEXITED(status) else "signal")
busy.join()
""", timeout=300)
    assert proc.stdout.split() == ["0", "0"]
