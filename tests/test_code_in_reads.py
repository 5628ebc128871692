"""Code that reading the points would run is run by the general walk alone.

Looking a name up in a dictionary compares it with the keys of the same
hash: a key that is not an exact str (a str subclass that equals the name,
or any object with its hash) runs its __eq__, in a point's own dictionary,
in a class dictionary along the MRO, or in the module's namespace where
getDistance is looked up.  The general walk reads the attributes and the
name many times and in its own order, so findClose must not run such
code on its fast path, not even once: it declines before reading, and the
general walk alone runs it, raises what it raises, and recurses as deep.
A change of a point type while the call runs (by such code, another thread
or a signal handler) must not leave the walk on the kind it classified
before.  Each case runs both ways in a child interpreter, as it may crash
or hang, on the same kind of objects made afresh, and compares failures by
type and traceback entries, lists by identity, and the number of times the
key's code ran.
"""

import json
import textwrap
from pathlib import Path

import pytest

from conftest import run_python
from sizes import scaled, scaled_interval

pytestmark = pytest.mark.refleak_once

# Prepended to every child.  `Name` equals the str it spells and calls
# Name.on_compare (once armed) whenever a lookup compares it with a name.
# outcome() runs findClose on the fast path or on the general walk, forced
# by a functools.partial of the module's own getDistance or, where the
# partial's own call would change the recursion depth, by a coordinate of
# an int subclass (which only the general walk serves, and which subtracts
# in C as an int does).
PRELUDE = """
import functools, json, os, signal, sys, traceback, types
import quorvelle

original = quorvelle.getDistance
compared = []

class Name(str):
    on_compare = None
    __hash__ = str.__hash__
    def __eq__(self, other):
        compared.append(str(self))
        if Name.on_compare is not None:
            Name.on_compare()
        return str.__eq__(self, other)

class Colliding:
    '''Not a str at all: compared with any name of the same hash.'''
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        compared.append(self.name)
        if Name.on_compare is not None:
            Name.on_compare()
        return False

class Whole(int):
    pass

def store_under(mapping, key_type, name):
    '''Moves mapping[name] under a Name that equals it, or puts a Colliding
    key where a lookup of the name meets it first.'''
    value = mapping.pop(name)
    if key_type is Colliding:
        mapping[Colliding(name)] = None
        mapping[name] = value
    else:
        mapping[Name(name)] = value

def frames(exc):
    return [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)[1:]]

def outcome(points, general, arm, keep_depth=False):
    if general and keep_depth:
        points[-1].y = Whole(points[-1].y)
    elif general:
        quorvelle.getDistance = functools.partial(original)
    del compared[:]
    Name.on_compare = arm(points)
    try:
        quorvelle.findClose(points)
        failure = None
    except BaseException as exc:
        failure = [type(exc).__name__, frames(exc)]
    finally:
        Name.on_compare = None
        quorvelle.getDistance = original
    where = {id(p): k for k, p in enumerate(points)}
    lists = [[None if q is None else where[id(q)] for q in p.closest] if hasattr(p, "closest")
             else None for p in points[1:]]
    return [failure, lists, len(compared)]

def both_ways(make, arm, keep_depth=False):
    print(json.dumps([outcome(make(), general, arm, keep_depth) for general in (False, True)]))

def once(action):
    def arm(points):
        def on_compare():
            Name.on_compare = None
            action(points)
        return on_compare
    return arm

def sigint(points):
    os.kill(os.getpid(), signal.SIGINT)
"""

# Where the key lies: a point of a plain class holding x or closest under
# it, a namespace point holding x under it, the class dictionary of the
# points' class, or the module's namespace (where findClose looks
# getDistance up).
PLACES = {
    "instance-x": """
def make():
    points = [P(float(k), float(k * k % 7)) for k in range(8)]
    store_under(vars(points[3]), KEY, "x")
    return points
""",
    "instance-closest": """
def make():
    points = [P(float(k), float(k * k % 7)) for k in range(8)]
    points[4].closest = [None] * 5
    store_under(vars(points[4]), KEY, "closest")
    return points
""",
    "namespace-x": """
def make():
    points = [types.SimpleNamespace(x=float(k), y=float(k * k % 7)) for k in range(8)]
    store_under(vars(points[5]), KEY, "x")
    return points
""",
    "module-getDistance": """
def make():
    namespace = vars(quorvelle)
    if all(type(k) is str for k in namespace):
        store_under(namespace, KEY, "getDistance")
    return [P(float(k), float(k * k % 7)) for k in range(8)]
""",
    "class-x": """
def make():
    namespace = {"__init__": P.__init__, "x": 0.0}
    store_under(namespace, KEY, "x")
    Q = type("Q", (), namespace)
    return [Q(float(k), float(k * k % 7)) for k in range(8)]
""",
}

POINTS = """
class P:
    def __init__(self, x, y):
        self.x, self.y = x, y
"""


def child(body, **kwargs):
    return run_python(PRELUDE + POINTS + textwrap.dedent(body), **kwargs)


def fast_and_general(body, **kwargs):
    fast, general = json.loads(child(body, **kwargs).stdout)
    assert fast == general
    return general


@pytest.mark.parametrize("key", ["Name", "Colliding"])
@pytest.mark.parametrize("place", sorted(PLACES))
def test_ctrl_c_from_a_key_comparison(place, key):
    """The key sends SIGINT the first time it is compared."""
    failure, lists, compared = fast_and_general(
        "KEY = %s\n" % key + PLACES[place] + "both_ways(make, once(sigint))\n", timeout=120)
    if place == "class-x":
        # Making the points cached the class lookups (the general walk
        # compares nothing), and a class lookup swallows what __eq__ raises.
        assert failure is None
        return
    assert compared >= 1
    # The namespace lookup swallows it, and takes the name for missing.
    expected = "NameError" if place == "module-getDistance" else "KeyboardInterrupt"
    assert failure and failure[0] == expected
    assert failure[1][0] == ["quorvelle.qv", "quorvelle.findClose",
                             31 if place == "instance-closest" else 18]


@pytest.mark.parametrize("place", ["instance-x", "namespace-x"])
def test_key_comparison_that_calls_find_close(place):
    """Each comparison calls findClose on the same points again, down to the
    recursion limit: a RecursionError as deep on either walk, at once."""
    failure, lists, compared = fast_and_general(
        "KEY = Name\n" + PLACES[place] + """
def recurse(points):
    def on_compare():
        quorvelle.findClose(points)
    return on_compare
both_ways(make, recurse, keep_depth=True)
""", timeout=120)
    assert failure[0] == "RecursionError"
    assert len(failure[1]) > 100


def test_key_comparison_that_changes_the_point_type():
    """The key makes `!=` false between any two points while the first read
    (of the first point served) runs: no candidate is placed."""
    failure, lists, compared = fast_and_general("""
def make():
    class Fresh(P):
        pass
    points = [Fresh(float(k), float(k * k % 7)) for k in range(8)]
    store_under(vars(points[1]), Name, "x")
    return points

def never_differ(points):
    type(points[1]).__ne__ = lambda a, b: False

both_ways(make, once(never_differ))
""", timeout=120)
    assert failure is None
    assert lists == [[None] * 5] * 7


# A signal handler that runs while findClose reads or walks a long input (its
# timer goes off a few milliseconds in) gives the points' class a `!=` that
# raises.  Before any list is attached, that must end the call as the
# general walk ends on that class: at the first comparison.
TYPE_CHANGED_BY_A_HANDLER = """
import random
rng = random.Random(3)

class Differs(Exception):
    pass

def differs(a, b):
    raise Differs

def make():
    class Fresh(P):
        pass
    for k in range(MODIFIED):
        Fresh.count = k
    return [Fresh(rng.random(), rng.random()) for _ in range(COUNT)]

# The general walk's failure on such a class: the same for every call (it
# fails at the first comparison, whatever the points), so made once.
general = []

def general_failure():
    if not general:
        points = make()
        type(points[1]).__ne__ = differs
        general.append(outcome(points, True, lambda points: None)[0])
    return general[0]

report = []
for delay in DELAYS:
    points = make()
    seen = []
    def handler(signum, frame):
        seen.append(hasattr(points[1], "closest"))
        type(points[1]).__ne__ = differs
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, delay)
    result = outcome(points, False, lambda points: None)
    signal.setitimer(signal.ITIMER_REAL, 0)
    if seen == [False]:
        report.append(result[0] == general_failure() or result[0])
print(json.dumps(report))
"""


@pytest.mark.parametrize("modified", [0, 1100], ids=["class", "class-without-version-tag"])
def test_point_type_changed_by_a_signal_handler_during_the_call(modified):
    # A class set on over a thousand times has no version tag left from 3.13
    # on: its kind is checked by classifying it again.
    delays = [scaled_interval(d) for d in (0.001, 0.004, 0.008, 0.015, 0.03, 0.06)]
    report = json.loads(child("MODIFIED = %d\nCOUNT = %d\nDELAYS = %r\n"
                              % (modified, scaled(300_000), delays)
                              + TYPE_CHANGED_BY_A_HANDLER, timeout=300).stdout)
    assert report and all(r is True for r in report), report


# Points of every kind the fast path serves (test_point_kinds.POINT_KINDS),
# 100,000 of each: on the fast path each call takes a fraction of a second,
# on the general walk hours, which the child's timeout would end.
KEEP_THE_FAST_PATH = """
import random
sys.path.insert(0, %r)
from test_point_kinds import POINT_KINDS
rng = random.Random(11)
for kind in POINT_KINDS:
    make = kind.values[0]
    points = [make(rng.random(), rng.random()) for _ in range(COUNT)]
    quorvelle.findClose(points)
    quorvelle.findClose(points)   # again, over the lists of the first call
    print(kind.id, sum(len(p.closest) == 5 for p in points[1:]), flush=True)
""" % str(Path(__file__).parent)


def test_points_whose_reads_run_no_code_keep_the_fast_path():
    from test_point_kinds import POINT_KINDS

    count = scaled(100_000)
    proc = child("COUNT = %d\n" % count + KEEP_THE_FAST_PATH, timeout=300)
    assert proc.stdout.split("\n")[:-1] == ["%s %d" % (kind.id, count - 1) for kind in POINT_KINDS]
