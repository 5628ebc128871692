"""Points whose == and != dataclasses or attrs generated.

findClose serves them without running their __eq__ when it can show what
`p1 != p2` comes to at every step of the general walk.  The recogniser is
asked directly (qv_kind_probe, built from the module's own source): the
classes these generators make on this interpreter must be recognised, and
look-alikes must not.  Every walk is compared with the general walk (forced
by a functools.partial of getDistance) on twin sets of points, slot by slot
by index, failures and trace events included.
"""

import dataclasses
import functools
import json
import math
import random
import sys
import types
from typing import ClassVar, Optional

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point, run_python
from test_fast_path import outcome
from test_point_kinds import recursion_met_alike

probe = pytest.importorskip("qv_kind_probe")
attrs = pytest.importorskip("attrs")
import attr  # noqa: E402  (comes with attrs)

BY_TUPLE = sys.version_info < (3, 13)  # dataclasses' __eq__ compares tuples


# --- Classes as the generators make them -----------------------------------

@dataclasses.dataclass
class Last:
    x: float
    y: float
    closest: Optional[list] = None


@dataclasses.dataclass
class First:
    closest: Optional[list]
    x: float
    y: float


@dataclasses.dataclass
class Middle:
    x: float
    closest: Optional[list]
    y: float


@dataclasses.dataclass
class Extra:
    x: float
    y: float
    name: str = ""
    weight: int = 0
    flag: bool = False
    note: None = None
    closest: Optional[list] = None


@dataclasses.dataclass
class Factory:
    x: float
    y: float
    closest: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Child(Last):
    z: int = 0


@attrs.define
class Define:
    x: float
    y: float
    closest: Optional[list] = None


@attrs.define
class DefineFirst:
    closest: Optional[list]
    x: float
    y: float


@attrs.define(slots=False)
class DefineDict:
    x: float
    y: float
    closest: Optional[list] = None


@attr.s(auto_attribs=True)
class AttrS:
    x: float
    y: float
    closest: Optional[list] = None


@dataclasses.dataclass
class Shapes:
    """ClassVar and InitVar pseudo-fields, and a field left out of ==."""

    unit: ClassVar[str] = "m"
    x: float
    y: float
    scale: dataclasses.InitVar[float] = 1.0
    tag: int = dataclasses.field(default=0, compare=False)
    closest: Optional[list] = None

    def __post_init__(self, scale):
        self.tag = scale


def not_compared(decorate, left_out, name):
    """A class with a field its generated == leaves out."""

    @decorate
    class NotCompared:
        x: float
        y: float
        tag: int = left_out
        closest: Optional[list] = None

    NotCompared.__name__ = name
    return NotCompared


NotCompared = not_compared(dataclasses.dataclass, dataclasses.field(default=0, compare=False),
                           "NotCompared")


class Undecorated(Last):
    """Adds a field the inherited __eq__ does not compare."""

    z: int = 0

    def __init__(self, x, y, z=0):
        super().__init__(x, y)
        self.z = z


class WithMethod(Last):
    """A plain subclass with a method and a class attribute of its own."""

    unit = "m"

    def norm(self):
        return self.x * self.x + self.y * self.y


DefineNotCompared = not_compared(attrs.define, attrs.field(default=0, eq=False),
                                 "DefineNotCompared")


class DefineChild(Define):
    """A plain subclass of an attrs class."""

    unit = "m"


GENERATED = [
    (Last, ("x", "y", "closest"), BY_TUPLE),
    (First, ("closest", "x", "y"), BY_TUPLE),
    (Middle, ("x", "closest", "y"), BY_TUPLE),
    (Extra, ("x", "y", "name", "weight", "flag", "note", "closest"), BY_TUPLE),
    (Factory, ("x", "y", "closest"), BY_TUPLE),
    (Child, ("x", "y", "closest", "z"), BY_TUPLE),
    (Define, ("x", "y", "closest"), False),
    (DefineFirst, ("closest", "x", "y"), False),
    (DefineDict, ("x", "y", "closest"), False),
    (AttrS, ("x", "y", "closest"), False),
    (Shapes, ("x", "y", "closest"), BY_TUPLE),
    (NotCompared, ("x", "y", "closest"), BY_TUPLE),
    (Undecorated, ("x", "y", "closest"), BY_TUPLE),
    (WithMethod, ("x", "y", "closest"), BY_TUPLE),
    (DefineNotCompared, ("x", "y", "closest"), False),
    (DefineChild, ("x", "y", "closest"), False),
]
if sys.version_info >= (3, 10):
    @dataclasses.dataclass(slots=True)
    class Slots:
        x: float
        y: float
        closest: Optional[list] = None

    @dataclasses.dataclass(slots=True)
    class SlotsFirst:
        closest: Optional[list]
        x: float
        y: float

    GENERATED += [(Slots, ("x", "y", "closest"), BY_TUPLE),
                  (SlotsFirst, ("closest", "x", "y"), BY_TUPLE)]

IDS = [g[0].__name__ for g in GENERATED]


@pytest.mark.parametrize("cls, fields, by_tuple", GENERATED, ids=IDS)
def test_generated_comparisons_are_recognised(cls, fields, by_tuple):
    # A release whose generated code looks otherwise fails here.
    assert probe.generated_eq(cls) == (fields, by_tuple)


# --- Look-alikes ------------------------------------------------------------

class HandWritten:
    """The same semantics as Last, in other code."""

    def __init__(self, x, y):
        self.x, self.y, self.closest = x, y, None

    def __eq__(self, other):
        if other.__class__ is self.__class__:
            return (self.x, self.y, self.closest) == (other.x, other.y, other.closest)
        return NotImplemented


@dataclasses.dataclass
class Reordered:
    """Carries a generated __eq__ of the same fields in another order."""

    x: float
    y: float
    closest: Optional[list] = None


@dataclasses.dataclass
class _YX:
    y: float
    x: float
    closest: Optional[list] = None


def _adopted(source, target):
    """source's generated __eq__, as a function named as target's own."""
    fn = types.FunctionType(source.__eq__.__code__, source.__eq__.__globals__, "__eq__")
    fn.__qualname__ = target.__qualname__ + ".__eq__"
    return fn


Reordered.__eq__ = _adopted(_YX, Reordered)


@dataclasses.dataclass
class Reassigned:
    x: float
    y: float
    closest: Optional[list] = None


def _reassigned_eq(self, other):
    if other.__class__ is self.__class__:
        return (self.x, self.y, self.closest) == (other.x, other.y, other.closest)
    return NotImplemented


_reassigned_eq.__qualname__ = "Reassigned.__eq__"
Reassigned.__eq__ = _reassigned_eq


@dataclasses.dataclass
class Borrowed:
    """The generated __eq__ of another class with the same fields."""

    x: float
    y: float
    closest: Optional[list] = None


Borrowed.__eq__ = Last.__eq__


class SubclassNe(Last):
    """Inherits the generated __eq__, with a __ne__ of its own."""

    def __ne__(self, other):
        return not self == other


class SubclassBorrowed(Last):
    """Holds its base's generated __eq__ in its own dictionary."""

    __eq__ = Last.__eq__


@attrs.define
class OwnNe:
    x: float
    y: float
    closest: Optional[list] = None

    def __ne__(self, other):
        return not self == other


@attrs.define(eq=False)
class AttrsNoEq:
    x: float
    y: float
    closest: Optional[list] = None


LOOK_ALIKES = [HandWritten, Reordered, Reassigned, SubclassNe, OwnNe, AttrsNoEq, Point]
if sys.version_info >= (3, 10):
    # Before 3.10 dataclasses name no method after its class.
    LOOK_ALIKES += [Borrowed, SubclassBorrowed]


@pytest.mark.parametrize("cls", LOOK_ALIKES, ids=lambda c: c.__name__)
def test_look_alikes_are_not_recognised(cls):
    assert probe.generated_eq(cls) is None


# --- Against the general walk -----------------------------------------------

def make(cls, x, y):
    return cls(x=x, y=y) if cls in (Factory, Undecorated) else cls(x=x, y=y, closest=None)


def places(count, seed=3, repeat_every=0, number=float):
    rnd = random.Random(seed)
    out = [(number(rnd.randrange(-40, 40)), number(rnd.randrange(-40, 40)))
           for _ in range(count)]
    if repeat_every:
        for k in range(repeat_every - 1, count, repeat_every):
            out[k] = out[rnd.randrange(k)]
    return out


def twins(build):
    """Two equal sets of points from build(), for the two walks."""
    return build(), build()


def assert_same_calls(build, calls=1):
    """The same sequence of calls by both walks on twin points."""
    fast, general = twins(build)
    for _ in range(calls):
        mine = outcome(fast, general=False)
        theirs = outcome(general, general=True)
        assert mine == theirs
    return mine


KINDS = [pytest.param(g[0], id=g[0].__name__) for g in GENERATED if g[0] is not Child]


@pytest.mark.parametrize("calls", [1, 2], ids=["first-call", "repeat-call"])
@pytest.mark.parametrize("repeat_every", [0, 10, 3], ids=["distinct", "tenth-repeats", "third"])
@pytest.mark.parametrize("cls", KINDS)
def test_walk_matches_the_general_walk(cls, repeat_every, calls):
    def build():
        return [make(cls, x, y) for x, y in places(40, repeat_every=repeat_every)]

    # A repeat call that compares two points' lists (repeated places, or
    # `closest` before a field that tells them apart) compares lists that
    # hold each other's points: the general walk recurses until it fails,
    # and so must this one.
    failure, _ = assert_same_calls(build, calls)
    if calls == 1:
        assert failure is None


@pytest.mark.parametrize("cls", KINDS)
def test_the_same_object_at_several_indexes(cls):
    def build():
        points = [make(cls, x, y) for x, y in places(30)]
        points[7] = points[20] = points[3]
        return points

    assert_same_calls(build, 2)


class Ruled:
    """A plain point whose `!=` is the rule of src/points/read/equal_groups.hpp:
    another object counts for row i unless both are in one group and it
    stands after i."""

    def __init__(self, index, x, y, group):
        self.index, self.x, self.y, self.group = index, x, y, group

    def __ne__(self, other):
        return self is not other and (self.group is None or self.group != other.group
                                      or other.index < self.index)


@pytest.mark.parametrize("cls", KINDS)
def test_equal_groups_rule_gives_the_general_walk(cls):
    # First calls with every tenth point a new object at an earlier place:
    # the groups are the places held by more than one object.
    coords = places(60, repeat_every=10)
    points = [make(cls, x, y) for x, y in coords]
    shared = {c for c in coords if coords.count(c) > 1}
    ruled = [Ruled(k, x, y, (x, y) if (x, y) in shared else None)
             for k, (x, y) in enumerate(coords)]
    assert shared
    assert outcome(ruled, general=True) == outcome(points, general=True)


@pytest.mark.parametrize("count", [3, 12], ids=["3-places", "12-places"])
@pytest.mark.parametrize("cls", [Last, Define, Extra])
def test_repeated_places(cls, count):
    # Many points at a few places.  The points of a place are one equal
    # group (of Extra, two: their names differ), of which a row counts only
    # those before it: cut off by search.
    rnd = random.Random(count)
    sites = places(count)
    picks = [rnd.randrange(count) for _ in range(240)]

    def build():
        if cls is Extra:
            return [Extra(*sites[c], name="ab"[k % 2]) for k, c in enumerate(picks)]
        return [make(cls, *sites[c]) for c in picks]

    failure, _ = assert_same_calls(build)
    assert failure is None


EXTRA_VALUES = [
    pytest.param({"name": "a"}, {"name": "a"}, id="same-str"),
    pytest.param({"name": "a"}, {"name": "b"}, id="other-str"),
    pytest.param({"weight": 1}, {"weight": 1}, id="same-int"),
    pytest.param({"flag": True}, {"weight": 1}, id="true-against-1"),
    pytest.param({"note": None}, {"name": ""}, id="none-against-empty-str"),
]


@pytest.mark.parametrize("first, second", EXTRA_VALUES)
@pytest.mark.parametrize("calls", [1, 2], ids=["first-call", "repeat-call"])
def test_extra_fields(first, second, calls):
    def build():
        points = []
        for k, (x, y) in enumerate(places(30, repeat_every=5)):
            points.append(Extra(x=x, y=y, **(first if k % 2 else second)))
        return points

    assert_same_calls(build, calls)


@pytest.mark.parametrize("values", [(0.0, -0.0), (1, 1.0, True), (0, False, 0.0, -0.0),
                                    (2 ** 70, float(2 ** 70)), (math.nan,), (math.nan, 0.0)],
                         ids=["zeros", "one", "falsy", "wide", "nan", "nan-and-zero"])
@pytest.mark.parametrize("cls", [Last, First, Define])
def test_numbers_that_compare_equal(cls, values):
    # Points on one line whose coordinates differ only in kind: equal places
    # the general walk compares with ==.
    def build():
        return [make(cls, values[k % len(values)], float(k // 4)) for k in range(24)]

    assert_same_calls(build, 2)


def test_nan_shared_by_one_object():
    # The tuple comparison takes the same NaN object as equal; == does not.
    nan = float("nan")

    def build():
        return [Last(nan, float(k % 3)) for k in range(12)]

    assert_same_calls(build, 2)


def test_old_lists_that_are_empty_or_shared():
    def build():
        points = [Factory(x, y) for x, y in places(20, repeat_every=4)]
        shared = []
        points[5].closest = points[9].closest = shared
        points[6].closest = None
        return points

    assert_same_calls(build, 2)


@pytest.mark.parametrize("mix", [
    pytest.param(lambda k, x, y: (Last if k % 3 else Point)(x, y), id="with-plain"),
    pytest.param(lambda k, x, y: (Last if k % 3 else Define)(x, y), id="two-generated"),
    pytest.param(lambda k, x, y: (Last if k % 3 else Child)(x, y), id="with-subclass"),
    pytest.param(lambda k, x, y: Undecorated(x, y, k % 2), id="undecorated-subclass"),
    pytest.param(lambda k, x, y: (Reordered if k % 2 else Reassigned)(x, y), id="look-alikes"),
])
def test_mixed_and_derived_classes(mix):
    def build():
        return [mix(k, x, y) for k, (x, y) in enumerate(places(30, repeat_every=6))]

    assert_same_calls(build, 2)


def test_a_subclass_with_its_own_fields():
    def build():
        return [Child(x, y, z=k % 2) for k, (x, y) in enumerate(places(30, repeat_every=4))]

    assert_same_calls(build, 2)


# --- Observers --------------------------------------------------------------

def observed(build, general, install, remove):
    """The walk's result and the calls an observer saw, by name."""
    points = build()
    seen = []
    install(seen)
    try:
        result = outcome(points, general)
    finally:
        remove()
    return result, seen


# What the observers record: the calls of the comparison methods (other
# code, such as a finalizer that a collection runs, may come at any time).
COMPARISONS = ("__eq__", "__ne__")


def profile_install(seen):
    def profiler(frame, event, arg):
        if event == "call" and frame.f_code.co_name in COMPARISONS:
            seen.append(frame.f_code.co_name)

    sys.setprofile(profiler)


def trace_install(seen):
    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name in COMPARISONS:
            seen.append(frame.f_code.co_name)
        return None

    sys.settrace(tracer)


# (install, remove, whether the observer records calls)
OBSERVERS = [
    pytest.param(profile_install, lambda: sys.setprofile(None), True, id="profile"),
    pytest.param(trace_install, lambda: sys.settrace(None), True, id="trace"),
]
if sys.version_info >= (3, 12):
    def monitoring_install(seen):
        mon = sys.monitoring
        mon.use_tool_id(4, "quorvelle-test")
        mon.register_callback(4, mon.events.PY_START,
                              lambda code, offset: seen.append(code.co_name)
                              if code.co_name in COMPARISONS else None)
        mon.set_events(4, mon.events.PY_START)

    def monitoring_remove():
        mon = sys.monitoring
        mon.set_events(4, 0)
        mon.register_callback(4, mon.events.PY_START, None)
        mon.free_tool_id(4)

    def registered_install(seen):
        sys.monitoring.use_tool_id(4, "quorvelle-test")

    OBSERVERS += [
        pytest.param(monitoring_install, monitoring_remove, True, id="monitoring"),
        pytest.param(registered_install, lambda: sys.monitoring.free_tool_id(4), False,
                     id="monitoring-tool-without-events"),
    ]


@pytest.mark.parametrize("install, remove, records", OBSERVERS)
@pytest.mark.parametrize("cls", [Last, Define])
def test_observers_see_every_comparison(cls, install, remove, records):
    def build():
        return [make(cls, x, y) for x, y in places(12)]

    fast = observed(build, False, install, remove)
    general = observed(build, True, install, remove)
    assert fast == general
    assert fast[0][0] is None
    if records:
        assert fast[1].count("__eq__") == 11 * 11


def test_observer_set_by_a_finalizer_during_the_call():
    # A finalizer that runs during the call installs a profile function:
    # the comparisons after it are seen by both walks alike.
    class Setter:
        def __init__(self, seen):
            self.seen = seen

        def __del__(self):
            profile_install(self.seen)

    def attempt(general):
        seen = []
        points = [Last(x, y) for x, y in places(10)]
        # The old list goes when its point gets the new one: the setter
        # runs then, before the next points are served.
        points[1].closest = [None, Setter(seen)]
        try:
            result = outcome(points, general)
        finally:
            sys.setprofile(None)
        return result, seen

    assert attempt(False) == attempt(True)


# Another thread installs an observer while findClose is under way on 5,000
# points, enough for its first snapshots to be walked without the
# interpreter lock, when the thread takes it.  The thread keeps the lock
# while it installs the observer and looks whether the call had attached any
# list yet.  The observer raises at the first comparison it sees, as the
# general walk's first one does under an observer installed before the call.
# Each call must end as one of the general walk's: with that exception and
# the points untouched (the fast path stepped aside), or with the lists of a
# quiet call, and then only if the thread came once lists were being
# attached (the observer started after the snapshot that was attached).  An
# observer of the other thread's own sees nothing of the call.
OBSERVED_FROM_ANOTHER_THREAD = """
    import dataclasses, json, random, sys, threading, traceback
    from typing import Optional
    import quorvelle

    HOW = "{how}"
    # The installing thread keeps the lock from its install to its look.
    sys.setswitchinterval(1.0)

    @dataclasses.dataclass
    class P:
        x: float
        y: float
        closest: Optional[list] = None

    class Seen(Exception):
        pass

    # Off while the test reads a traceback: from 3.15 that compares loaders.
    armed = [True]

    def see(name):
        if armed and name in ("__eq__", "__ne__"):
            raise Seen(name)

    def observer(frame, event, arg):
        if event == "call":
            see(frame.f_code.co_name)

    SETTERS = {{"profile-own": sys.setprofile,
               "profile-all": getattr(threading, "setprofile_all_threads", None),
               "trace-all": getattr(threading, "settrace_all_threads", None)}}

    def observe(on):
        if HOW in SETTERS:
            SETTERS[HOW](observer if on else None)
            return
        mon = sys.monitoring
        if on:
            mon.use_tool_id(4, "observer")
        mon.register_callback(4, mon.events.PY_START,
                              (lambda code, offset: see(code.co_name)) if on else None)
        mon.set_events(4, mon.events.PY_START if on else 0)
        if not on:
            mon.free_tool_id(4)

    rng = random.Random(7)
    points = [P(rng.random(), rng.random()) for _ in range(5000)]

    def slots():
        place = {{id(p): i for i, p in enumerate(points)}}
        return [[None if q is None else place[id(q)] for q in p.closest] for p in points[1:]]

    def call():
        old = [p.closest for p in points]
        try:
            quorvelle.findClose(points)
        except Seen as exc:
            armed.clear()
            try:
                entries = [[fs.name, fs.lineno] for fs in traceback.extract_tb(exc.__traceback__)
                           if fs.filename == "quorvelle.qv"]
            finally:
                armed.append(True)
            kept = all(p.closest is o for p, o in zip(points, old))
            return [str(exc), entries, kept]
        return slots()

    quorvelle.findClose(points)
    quiet = slots()
    observe(True)
    report = {{"before": call(), "quiet": quiet, "calls": []}}
    observe(False)
    # Three calls, and more on a machine so busy that the thread came only
    # after the calls so far.
    for round in range(20):
        if round >= 3 and any(came for _, came in report["calls"]):
            break
        first = points[1].closest
        go = threading.Event()
        came = []

        def install():
            go.wait()
            observe(True)
            came.append(points[1].closest is first)

        thread = threading.Thread(target=install)
        thread.start()
        go.set()
        result = call()
        thread.join()
        observe(False)
        report["calls"].append([result, came[0]])
    print(json.dumps(report))
"""

HOWS = [pytest.param("profile-own", id="profile-of-its-own")]
if sys.version_info >= (3, 12):
    HOWS += [pytest.param(how, id=how) for how in ("profile-all", "trace-all", "monitoring")]


@pytest.mark.parametrize("how", HOWS)
def test_observer_installed_by_another_thread_during_the_call(how):
    report = json.loads(run_python(OBSERVED_FROM_ANOTHER_THREAD.format(how=how)).stdout)
    # The general walk under the observer: the first comparison raises,
    # before any list is attached.
    seen = ["__eq__", [["quorvelle.findClose", 19]], True]
    assert report["before"] == seen
    ends = [("seen" if result == seen else "quiet" if result == report["quiet"] else "other",
             came_before_any_list) for result, came_before_any_list in report["calls"]]
    for end, came_before_any_list in ends:
        if how == "profile-own":
            assert end == "quiet", ends
        else:
            assert end == "seen" or (end == "quiet" and not came_before_any_list), ends
    # The thread did come while the call was under way.
    assert any(came for _, came in ends), ends


# --- Recursion --------------------------------------------------------------

@dataclasses.dataclass
class Tagged:
    x: float
    y: float
    closest: Optional[list] = None
    tag: object = 0


def test_recursion_limit_met_as_by_the_general_walk():
    # The same points, once with a frozenset in a field that no comparison
    # reaches (places differ), which sends the call to the general walk
    # without changing what runs: near the recursion limit both must fail
    # (or succeed) alike.
    def make(general):
        return [Tagged(float(k), float(k * k % 7), tag=frozenset() if general else 0)
                for k in range(6)]

    failures = recursion_met_alike(make)
    if sys.version_info < (3, 14):  # as for namespaces
        assert failures


def test_recursion_limit_with_tuples_compared():
    # Points at two places, equal in every field: the comparisons reach the
    # tuples, each its own object, and their items (floats made apart) one
    # level deeper.  A frozenset in place of the second item, compared at
    # the same depth, sends the call to the general walk.
    def make(general):
        return [Tagged(0.0, float(k % 2), tag=(float(k - k), frozenset() if general else 0))
                for k in range(6)]

    recursion_met_alike(make)


@pytest.mark.parametrize("first, second", [
    ((), ()), (("a", 1), ("a", 1.0)), (("a",), ("a", 1)), ((1,), 1), ((), None),
    ((True, None), (1, None)), ((math.nan,), (math.nan,)), ((1, (2,)), (1, (2,))),
], ids=["empty", "equal", "longer", "against-int", "against-none", "true-and-1", "nan",
        "nested"])
@pytest.mark.parametrize("calls", [1, 2], ids=["first-call", "repeat-call"])
def test_tuple_fields(first, second, calls):
    # Tags after `closest`, so that points at one place compare them.
    def build():
        return [Tagged(x, y, tag=first if k % 2 else second)
                for k, (x, y) in enumerate(places(30, repeat_every=3))]

    assert_same_calls(build, calls)


# --- Generated walks ----------------------------------------------------------

@st.composite
def generated_walks(draw):
    """(class, places, (index, index it takes its object from), calls)."""
    cls = draw(st.sampled_from([k.values[0] for k in KINDS]))
    n = draw(st.integers(min_value=0, max_value=16))
    number = st.one_of(st.sampled_from([0, 1, 1.0, True, False, -0.0, 0.0, 2 ** 70, math.nan]),
                       st.floats(min_value=-4, max_value=4), st.integers(-3, 3))
    coords = [(draw(number), draw(number)) for _ in range(n)]
    same = [(draw(st.integers(0, n - 1)), draw(st.integers(0, n - 1)))
            for _ in range(draw(st.integers(0, 3)) if n else 0)]
    return cls, coords, same, draw(st.integers(1, 2))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(generated_walks())
def test_generated_walks_match_the_general_walk(walk):
    cls, coords, same, calls = walk

    def build():
        points = [make(cls, x, y) for x, y in coords]
        for a, b in same:
            points[a] = points[b]
        return points

    assert_same_calls(build, calls)
