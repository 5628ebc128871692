"""The point and coordinate kinds findClose serves without the interpreter.

Besides plain points, findClose walks a snapshot of slotted points, points
with class-level values, SimpleNamespace points, and numpy float64, bool and
large int coordinates, whenever it can show that the general walk would
give the same lists, failures and warnings.  Each case runs both ways on the
same objects (a functools.partial of the module's own getDistance forces the
general walk) and compares slot by slot, by identity; the cases on either
side of each boundary must agree just as well.
"""

import dataclasses
import json
import math
import random
import re
import sys
import textwrap
import types
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point, entries, run_python
from test_fast_path import clear, outcome


def both_ways(points):
    """Runs findClose on the same points by the snapshot and by the general
    walk; asserts they agree in slots, failure and warnings, and returns
    (failure, slots)."""
    results = []
    for general in (False, True):
        clear(points)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            failure, slots = outcome(points, general=general)
        results.append((failure, slots, [(w.category, str(w.message)) for w in caught]))
    assert results[0] == results[1]
    return results[0][:2]


def scattered(make, count, seed=5, number=float):
    """`count` points from make(x, y), some of them repeated."""
    rnd = random.Random(seed)
    points = [make(number(rnd.uniform(-50, 50)), number(rnd.uniform(-50, 50)))
              for _ in range(count)]
    for k in range(3, count, 17):
        points[k] = points[k // 3]
    return points


# --- Point kinds ----------------------------------------------------------------

class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x, self.y = x, y


class SlottedWithDict:
    """x and y in slots, closest in the instance dictionary."""

    __slots__ = ("x", "y", "__dict__")

    def __init__(self, x, y):
        self.x, self.y = x, y


class SlottedChild(Slotted):
    """Inherits the slots, adds a dictionary."""


class ClassDefaults:
    x = 0.0
    closest = None

    def __init__(self, x, y):
        self.x, self.y = x, y


class SlottedNoDictChild(Slotted):
    __slots__ = ()


@dataclasses.dataclass(eq=False)
class Plain:
    x: float
    y: float


@dataclasses.dataclass(eq=False)
class WithClosestDefault:
    x: float
    y: float
    closest: list = None


def namespace(x, y):
    return types.SimpleNamespace(x=x, y=y)


def with_dict_made(x, y):
    """A plain point whose attributes were moved into a dictionary object."""
    point = Point(x, y)
    vars(point)
    return point


def with_dict_value(x, y):
    point = Point(x, y)
    point.tags = {"kind": "a"}
    return point


class OftenModified:
    """Set on so often that from 3.13 the class has no version tag left."""

    made = 0

    def __init__(self, x, y):
        self.x, self.y = x, y
        OftenModified.made += 1


for _ in range(1100):
    OftenModified(0, 0)


POINT_KINDS = [
    pytest.param(Slotted, id="slots"),
    pytest.param(SlottedWithDict, id="slots-and-dict"),
    pytest.param(SlottedChild, id="slotted-base"),
    pytest.param(SlottedNoDictChild, id="slotted-base-no-dict"),
    pytest.param(ClassDefaults, id="class-defaults"),
    pytest.param(Plain, id="dataclass-eq-false"),
    pytest.param(WithClosestDefault, id="dataclass-closest-default"),
    pytest.param(namespace, id="simple-namespace"),
    pytest.param(with_dict_made, id="dict-made"),
    pytest.param(with_dict_value, id="dict-valued-attribute"),
    pytest.param(OftenModified, id="often-modified-class"),
]
if sys.version_info >= (3, 10):
    @dataclasses.dataclass(eq=False, slots=True)
    class SlotsDataclass:
        x: float
        y: float
        closest: list = None

    POINT_KINDS.append(pytest.param(SlotsDataclass, id="dataclass-slots"))


@pytest.mark.parametrize("count", [9, 200])
@pytest.mark.parametrize("make", POINT_KINDS)
def test_point_kind_matches_the_general_walk(make, count):
    points = scattered(make, count)
    failure, slots = both_ways(points)
    assert failure is None
    assert all(s is not None and s[0] is None for s in slots)
    # A second call replaces the lists the first one made.
    assert both_ways(points)[1] == slots


def test_mixed_point_kinds_in_one_sequence():
    makers = [p.values[0] for p in POINT_KINDS] + [Point]
    rnd = random.Random(11)
    points = [makers[k % len(makers)](rnd.random(), rnd.randint(0, 9)) for k in range(300)]
    points[7] = points[70]
    failure, _ = both_ways(points)
    assert failure is None


class Getter:
    """A descriptor without __set__."""

    def __get__(self, obj, owner):
        return 1.0


class Setter:
    """A descriptor with __set__ only."""

    def __set__(self, obj, value):
        obj.__dict__["closest"] = value


class ReadsAttributes:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __getattr__(self, name):
        return 0.0


class ShadowingChild(Slotted):
    """Declares x's slot again."""

    __slots__ = ("x",)


class PropertyChild(Slotted):
    __slots__ = ("_y",)

    @property
    def y(self):
        return self._y

    @y.setter
    def y(self, value):
        self._y = value


class Foreign:
    """Holds another class's slot descriptor for x."""

    x = Slotted.__dict__["x"]

    def __init__(self, x, y):
        self.y = y


class MethodX:
    def __init__(self, x, y):
        self.y = y

    def x(self):
        return 0.0


def with_class_attribute(name, value):
    return type("Has_" + name, (Point,), {name: value})


def unset_slot(x, y):
    point = Slotted(x, y)
    del point.y
    return point


FALLBACK_KINDS = [
    pytest.param(with_class_attribute("x", Getter()), id="non-data-descriptor"),
    pytest.param(with_class_attribute("closest", Setter()), id="set-only-descriptor"),
    pytest.param(with_class_attribute(
        "x", property(lambda self: self.__dict__["_x"],
                      lambda self, value: self.__dict__.__setitem__("_x", value))), id="property"),
    pytest.param(ReadsAttributes, id="getattr-hook"),
    pytest.param(ShadowingChild, id="slot-declared-again"),
    pytest.param(PropertyChild, id="property-over-slot"),
    pytest.param(Foreign, id="foreign-slot"),
    pytest.param(MethodX, id="method"),
    pytest.param(unset_slot, id="unset-slot"),
]


class LoggedGetter:
    """A class-level x computed by Python code on every read."""

    log = []

    def __get__(self, obj, owner):
        LoggedGetter.log.append(id(obj))
        return 1.5


class ComputedX:
    x = LoggedGetter()

    def __init__(self, x, y):
        self.y = y


def test_class_level_value_computed_on_every_read():
    points = scattered(ComputedX, 6)

    def run(general):
        LoggedGetter.log = []
        return outcome(points, general=general), len(LoggedGetter.log)

    fast, general = run(False), run(True)
    assert fast == general
    assert general[1] > len(points)


@pytest.mark.parametrize("make", FALLBACK_KINDS)
def test_point_kinds_on_the_far_side_of_the_boundary(make):
    points = [Point(0.5, 0.5)] + scattered(make, 8) + [Point(1.0, 2.0)]
    both_ways(points)


MOVES = []


class Mover:
    """Moves the last point to the next place in MOVES when freed: freeing
    it mid-walk changes the later rows."""

    def __init__(self, points):
        self.points = points

    def __del__(self):
        if MOVES:
            self.points[-1].x, self.points[-1].y = MOVES.pop()


@pytest.mark.parametrize("old", [
    pytest.param(None, id="none"),
    pytest.param(lambda pts: Mover(pts), id="object-freed-when-replaced"),
    pytest.param(lambda pts: [None, Mover(pts)], id="list-whose-item-is-freed"),
    pytest.param(lambda pts: [None, pts[2], pts[3], None, None], id="list-of-members"),
    pytest.param(lambda pts: [None, Point(9, 9)], id="list-with-a-stranger"),
    pytest.param(lambda pts: (1, 2), id="tuple"),
    pytest.param(lambda pts: Point(7, 7), id="object"),
])
@pytest.mark.parametrize("make", [Slotted, ClassDefaults, WithClosestDefault, namespace],
                         ids=["slots", "class-default", "dataclass-default", "namespace"])
def test_old_closest_values_are_replaced_alike(make, old):
    points = scattered(make, 10)

    def prepare():
        for p in points[1:]:
            p.closest = old(points) if callable(old) else old

    def run(general):
        prepare()
        # Replacing a repeated point's value may have moved it already.
        points[-1].x, points[-1].y = 0.0, 0.0
        MOVES[:] = [(p.x, p.y) for p in points[1:-1]]
        try:
            return outcome(points, general=general), (points[-1].x, points[-1].y)
        finally:
            MOVES.clear()

    assert run(general=False) == run(general=True)


def test_point_without_room_for_closest_fails_after_the_earlier_points():
    NoRoom = type("NoRoom", (), {"__slots__": ("x", "y")})
    fixed = NoRoom()
    fixed.x, fixed.y = 4, 4
    points = [Point(0, 0), Slotted(1, 1), namespace(2, 2), fixed, ClassDefaults(3, 3)]
    failure, slots = both_ways(points)
    kind, message, where = failure
    assert kind is AttributeError
    assert where == [("quorvelle.findClose", "quorvelle.qv", 31)]
    assert slots[0] is not None and slots[1] is not None and slots[3] is None


# --- SimpleNamespace equality ---------------------------------------------------

NS = types.SimpleNamespace
NAN = float("nan")

NAMESPACE_CASES = [
    pytest.param(lambda: [NS(x=1, y=2), NS(x=1, y=2)], id="equal"),
    pytest.param(lambda: [NS(x=1, y=2), NS(x=1.0, y=True + 1)], id="equal-across-number-types"),
    pytest.param(lambda: [NS(x=0.0, y=2), NS(x=-0.0, y=2)], id="signed-zeros"),
    pytest.param(lambda: [NS(x=NAN, y=2), NS(x=NAN, y=2)], id="same-nan-object"),
    pytest.param(lambda: [NS(x=float("nan"), y=2), NS(x=float("nan"), y=2)], id="distinct-nans"),
    pytest.param(lambda: [NS(x=1, y=2, name="a"), NS(x=1, y=2, name="b")], id="differ-in-a-str"),
    pytest.param(lambda: [NS(x=1, y=2, tag=None), NS(x=1, y=2, tag=None)], id="equal-with-none"),
    pytest.param(lambda: [NS(x=1, y=2), NS(x=1, y=2, z=3)], id="more-keys"),
    pytest.param(lambda: [NS(x=1, y=2, z=3), NS(x=1, y=2, w=3)], id="other-keys"),
    pytest.param(lambda: [NS(x=1, y=2, c=[1]), NS(x=1, y=3, c=[1])], id="list-valued-field"),
    pytest.param(lambda: [NS(closest=None, x=1, y=2), NS(closest=None, x=1, y=3)],
                 id="closest-first"),
    pytest.param(lambda: [NS(x=1, y=2, closest=None), NS(x=1, y=2, closest=None)],
                 id="equal-but-closest"),
    pytest.param(lambda: [NS(x=1, y=2, closest=None), NS(x=1, y=3, closest=None)],
                 id="differ-closest-last"),
]


@pytest.mark.parametrize("make", NAMESPACE_CASES)
def test_namespaces_compare_as_on_the_general_walk(make):
    pair = make()
    points = [Point(0, 0)] + pair + scattered(namespace, 6, number=int) + [pair[0], Point(1, 1)]
    both_ways(points)
    # Again, now that every point holds a list under closest: both walks
    # start from the same lists.
    held = [(p, list(p.closest)) for p in points[1:]]
    fast = outcome(points, general=False)
    for p, old in held:
        p.closest = list(old)
    assert fast == outcome(points, general=True)


class Logged:
    """A value whose == runs Python code, and says so."""

    log = []

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        Logged.log.append((self.name, getattr(other, "name", other)))
        return False

    __hash__ = object.__hash__


def test_namespace_values_that_compare_through_python_code():
    def run(general):
        points = [NS(x=0, y=0), NS(x=1, y=1, tag=Logged("a")), NS(x=1, y=1, tag=Logged("b")),
                  NS(x=2, y=2, tag=Logged("c"))]
        Logged.log = []
        return outcome(points, general=general), Logged.log

    fast, general = run(False), run(True)
    assert fast == general
    assert general[1]  # the general walk compared the tags


def cycle(first_key):
    """Two namespaces whose old lists hold each other, with closest first or last."""
    a, b = NS(), NS()
    for ns, x, other in [(a, 1, b), (b, 2, a)]:
        if first_key:
            ns.closest = [None, other]
        ns.x, ns.y = x, 1
        if not first_key:
            ns.closest = [None, other]
    return [NS(x=0, y=0), a, b, NS(x=5, y=5)]


@pytest.mark.parametrize("first_key", [True, False], ids=["closest-first", "closest-last"])
def test_namespaces_whose_old_lists_hold_each_other(first_key):
    # With closest first, comparing the two namespaces compares their old
    # lists, each holding the other: the comparison recurses until the limit.
    fast = outcome(cycle(first_key), general=False)
    general = outcome(cycle(first_key), general=True)
    assert fast == general
    if first_key:
        kind, message, where = general[0]
        assert kind is RecursionError
        assert where == [("quorvelle.findClose", "quorvelle.qv", 19)]
    else:
        assert general[0] is None


def test_equal_namespaces_are_not_placed():
    a, b = NS(x=1, y=1), NS(x=1, y=1)
    points = [NS(x=0, y=0), a, b, NS(x=5, y=5)]
    failure, slots = both_ways(points)
    assert failure is None
    assert slots[0] == [None, 3, None, None, None]


# --- Coordinate kinds -----------------------------------------------------------

WIDE = 2 ** 126
BOOL_AND_INT_COORDINATES = [
    pytest.param(lambda v: v > 0, id="bool"),
    pytest.param(lambda v: int(v * 2 ** 90), id="wide-ints"),
    pytest.param(lambda v: int(v * 2 ** 70) if v > 0 else v, id="wide-ints-and-floats"),
    pytest.param(lambda v: int(v * 2 ** 70) if v > 0 else int(v), id="wide-and-small-ints"),
    pytest.param(lambda v: True if v > 10 else v, id="bools-and-floats"),
]


# Values in slots are read where they are, those in dictionaries as
# attributes: both kinds of point for each kind of coordinate.
HOLDERS = [pytest.param(Point, id="plain"), pytest.param(Slotted, id="slots")]


@pytest.mark.parametrize("count", [10, 300])
@pytest.mark.parametrize("number", BOOL_AND_INT_COORDINATES)
@pytest.mark.parametrize("make", HOLDERS)
def test_coordinate_kind_matches_the_general_walk(make, number, count):
    failure, _ = both_ways(scattered(make, count, number=number))
    assert failure is None


@pytest.mark.parametrize("value", [
    WIDE - 1, -(WIDE - 1), WIDE, -WIDE, 2 ** 127 - 2, 2 ** 127, 2 ** 62, 2 ** 64 + 1, 10 ** 40,
])
@pytest.mark.parametrize("others", [int, float], ids=["ints", "floats"])
def test_wide_int_boundary(value, others):
    points = [Point(0, 0)] + [Point(others(k), others(k * k % 7)) for k in range(8)]
    points[3] = Point(value, 1)
    points[6] = Point(-value // 3, value)
    points[7] = Point(-value, -value)
    both_ways(points)


class ShiftedInt(int):
    def __sub__(self, other):
        return int(self) - int(other) + 1

    def __rsub__(self, other):
        return int(other) - int(self) - 1


class ShiftedFloat(float):
    def __sub__(self, other):
        return float(self) - float(other) + 0.5

    def __rsub__(self, other):
        return float(other) - float(self) - 0.5


class LoudDict(dict):
    """An instance dictionary whose own lookups say so: attribute reads
    never call them."""

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")

    def __missing__(self, key):
        raise AssertionError("__missing__ called")

    def get(self, key, default=None):
        raise AssertionError("get called")


def test_instance_dictionary_of_a_dict_subclass():
    points = scattered(Point, 40)
    for k, p in enumerate(points):
        if k % 3 == 0:
            p.__dict__ = LoudDict(vars(p))
    failure, _ = both_ways(points)
    assert failure is None


@pytest.mark.parametrize("number", [ShiftedInt, ShiftedFloat, lambda v: ShiftedInt(v * 2 ** 70)],
                         ids=["int-subclass", "float-subclass", "wide-int-subclass"])
@pytest.mark.parametrize("make", HOLDERS)
def test_number_subclasses_take_the_general_walk(make, number):
    points = [make(k % 5, k // 5) for k in range(12)]
    points[4] = make(number(3), 1)
    points[9] = make(0.5, number(2))
    failure, slots = both_ways(points)
    assert failure is None


# The served point at 0 has four fills at `fill`, then a candidate at
# `candidate`: it replaces a fill only if its difference rounds below the
# fills' (as the interpreter rounds, to nearest, ties to even).  Around
# base = 2**54 * scale doubles are 4 * scale apart.
@pytest.mark.parametrize("scale", [1, 2 ** 40, 2 ** 64])
@pytest.mark.parametrize("fill_steps", [4, 8])
@pytest.mark.parametrize("half_steps", [1, 2, 3, 5, 6, 7])
@pytest.mark.parametrize("delta", [-1, 0, 1])
@pytest.mark.parametrize("last", [1, 0.5], ids=["ints", "with-a-float"])
def test_int_differences_round_as_the_interpreter_does(scale, fill_steps, half_steps, delta, last):
    base = 2 ** 54 * scale
    fill = base + fill_steps * scale
    candidate = base + half_steps * scale + delta
    points = [Point(0, 0), Point(0, 0)] + [Point(fill, 0) for _ in range(4)]
    points += [Point(candidate, 0), Point(-candidate, 1), Point(last, 0)]
    both_ways(points)


def test_int_difference_beyond_a_double_still_fails_alike():
    points = [Point(0, 0), Point(10 ** 400, 0), Point(WIDE - 1, 0)]
    failure, _ = both_ways(points)
    assert failure[0] is OverflowError


# --- numpy float64 --------------------------------------------------------------

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


@pytest.fixture
def np():
    # numpy leaks references of its own on a debug interpreter (and makes
    # hypothesis's tests leak once imported): there it is used in a child
    # interpreter only, below.
    if DEBUG_INTERPRETER:
        pytest.skip("numpy is not imported into the leak run")
    return pytest.importorskip("numpy")


@pytest.mark.parametrize("make", HOLDERS)
def test_float64_points_match_the_general_walk(np, make):
    rnd = random.Random(2)
    values = np.array([rnd.uniform(-1e3, 1e3) for _ in range(600)])
    points = [make(x, y) for x, y in zip(values[::2], values[1::2])]
    assert type(points[5].x) is np.float64
    failure, _ = both_ways(points)
    assert failure is None


@pytest.mark.parametrize("other", [
    pytest.param(lambda v: float(v), id="floats"),
    pytest.param(lambda v: int(v), id="ints"),
    pytest.param(lambda v: v > 0, id="bools"),
    pytest.param(lambda v: 2 ** 53, id="int-at-2**53"),
    pytest.param(lambda v: 2 ** 53 + 1, id="int-past-2**53"),
    pytest.param(lambda v: 2 ** 80, id="wide-int"),
])
def test_float64_mixed_with_other_numbers(np, other):
    points = scattered(Point, 120, number=np.float64)
    for k in range(0, 120, 3):
        points[k] = Point(other(k - 60.5), np.float64(k))
    both_ways(points)


LIMIT_1023 = 2.0 ** 1023
FLOAT64_BOUNDARY = [
    pytest.param(math.nextafter(LIMIT_1023, 0) if hasattr(math, "nextafter")
                 else 8.988465674311579e307, id="below-2**1023"),
    pytest.param(LIMIT_1023, id="at-2**1023"),
    pytest.param(1.7976931348623157e308, id="max"),
    pytest.param(math.inf, id="inf"),
    pytest.param(math.nan, id="nan"),
    pytest.param(5e-324, id="subnormal"),
]


@pytest.mark.parametrize("errors", ["warn", "raise", "ignore"])
@pytest.mark.parametrize("value", FLOAT64_BOUNDARY)
@pytest.mark.parametrize("wrap", ["float64", "float"])
def test_float64_overflow_and_invalid_boundary(np, value, wrap, errors):
    # The general walk subtracts through numpy: warnings or errors as the
    # error state says, which the snapshot must reproduce by not being taken.
    box = np.float64 if wrap == "float64" else float
    points = [Point(np.float64(0), 0)] + [Point(np.float64(k), k) for k in range(6)]
    points[2] = Point(box(value), 1)
    points[4] = Point(box(-value), 2)
    with np.errstate(all=errors):
        both_ways(points)


def test_float64_recognised_only_as_numpy_own_type(np):
    class Float64(float):
        """Not numpy's, though named alike."""

        def __sub__(self, other):
            return float(self) - float(other) + 1.0

    Float64.__module__ = "numpy"
    Float64.__qualname__ = "float64"
    points = scattered(Point, 12, number=Float64)
    both_ways(points)


@dataclasses.dataclass
class TaggedDataclass:
    x: float
    y: float
    tag: object
    closest: list = None


try:
    import attrs
except ImportError:
    attrs = None
else:
    @attrs.define
    class TaggedAttrs:
        x: float
        y: float
        tag: object
        closest: list = None

TAGGED = [pytest.param(types.SimpleNamespace, id="namespace"),
          pytest.param(TaggedDataclass, id="dataclass")]
if attrs is not None:
    TAGGED.append(pytest.param(TaggedAttrs, id="attrs"))


# Pairs of points at one place whose tags are a float64 and another value:
# the general walk compares them with numpy's ==, which treats an int as the
# double it rounds to and takes another path for a str or None.
@pytest.mark.parametrize("other", [
    pytest.param(lambda np, v: np.float64(v), id="float64"),
    pytest.param(lambda np, v: float(v), id="float"),
    pytest.param(lambda np, v: int(v), id="int"),
    pytest.param(lambda np, v: v == 1, id="bool"),
    pytest.param(lambda np, v: 2 ** 53 + 1, id="int-past-2**53"),
    pytest.param(lambda np, v: str(v), id="str"),
    pytest.param(lambda np, v: None, id="none"),
])
@pytest.mark.parametrize("kind", TAGGED)
def test_float64_fields_beside_other_values(np, kind, other):
    values = [1.0, 2.0, 2.0 ** 53]
    points = [kind(x=np.float64(0), y=np.float64(0), tag=np.float64(0))]
    for k in range(24):
        x, y = np.float64(k % 6), np.float64(k // 6 % 2)
        tag = values[k % 3]
        points.append(kind(x=x, y=y, tag=np.float64(tag) if k < 12 else other(np, tag)))
    both_ways(points)


@pytest.mark.parametrize("kind", TAGGED)
def test_float64_nan_fields(np, kind):
    nan = np.float64("nan")
    points = [kind(x=np.float64(k % 4), y=np.float64(0), tag=nan if k % 2 else np.float64("nan"))
              for k in range(12)]
    both_ways(points)


NUMPY_CHILD = """
import json, sys
try:
    import numpy as np
except ImportError:
    print(json.dumps(None))
    sys.exit()
import quorvelle
"""


def numpy_child(body, **options):
    """Runs `body` in a fresh interpreter, after NUMPY_CHILD; returns the
    JSON it prints, or skips the test where numpy is not installed."""
    result = json.loads(run_python(NUMPY_CHILD + textwrap.dedent(body), **options).stdout)
    if result is None:
        pytest.skip("numpy is not installed")
    return result


def test_float64_fields_keep_the_fast_path():
    # 20,000 points of each kind: a fraction of a second on the fast path,
    # minutes on the general walk, past the child's timeout.
    served = numpy_child("""
        import dataclasses, random, types

        @dataclasses.dataclass
        class Point:
            x: float
            y: float
            name: str = "p"
            closest: list = None

        rng = random.Random(4)
        xy = np.array([[rng.random(), rng.random()] for _ in range(20000)])
        served = []
        for make in (types.SimpleNamespace, Point):
            points = [make(x=x, y=y, name="p") for x, y in xy]
            quorvelle.findClose(points)
            quorvelle.findClose(points)
            served.append(sum(len(p.closest) == 5 for p in points[1:]))
        print(json.dumps(served))
    """, timeout=60)
    assert served == [19999, 19999]


@pytest.mark.skipif(not DEBUG_INTERPRETER, reason="needs the reference counts of a debug build")
def test_float64_snapshot_keeps_no_reference():
    # The float64 values are made once, before counting; the counted calls
    # take the snapshot and never call into numpy.
    deltas = numpy_child("""
        import gc

        class P:
            def __init__(self, x, y):
                self.x, self.y = x, y

        values = list(np.arange(600.0) * 0.37 % 11.0)
        kinds = [
            [P(x, y) for x, y in zip(values[::2], values[1::2])],
            [P(x, float(y)) for x, y in zip(values[::2], values[1::2])],
            [P(x, int(y)) for x, y in zip(values[::2], values[1::2])],
            [P(x, y) for x, y in zip(values[::3], values[1::3])] + [P(True, 2 ** 52)],
        ]
        deltas = []
        # The first list holds no points: the count's own drift.
        for points in [None] + kinds:
            counts = [0] * 8
            for k in range(8):
                if points is not None:
                    quorvelle.findClose(points)
                gc.collect()
                counts[k] = sys.gettotalrefcount()
            deltas.append([b - a for a, b in zip(counts[3:], counts[4:])])
        print(json.dumps([[d - b for d, b in zip(row, deltas[0])] for row in deltas[1:]]))
    """)
    assert not [d for d in deltas if all(k > 0 for k in d)], deltas


# --- All kinds at once ----------------------------------------------------------

point_makers = st.sampled_from([Point, Slotted, ClassDefaults, WithClosestDefault, namespace,
                                SlottedWithDict])
numbers = st.one_of(
    st.floats(min_value=-1e6, max_value=1e6),
    st.integers(min_value=-9, max_value=9),
    st.booleans(),
    st.integers(min_value=WIDE - 3, max_value=WIDE + 1),
    st.integers(min_value=-(2 ** 100), max_value=2 ** 100),
    st.sampled_from([math.nan, math.inf, -0.0, 2.0 ** 53]),
)


@st.composite
def walks(draw):
    n = draw(st.integers(min_value=0, max_value=20))
    points = [draw(point_makers)(draw(numbers), draw(numbers)) for _ in range(n)]
    for _ in range(draw(st.integers(min_value=0, max_value=3)) if n else 0):
        points[draw(st.integers(0, n - 1))] = points[draw(st.integers(0, n - 1))]
    return draw(st.sampled_from([list, tuple]))(points)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(walks())
def test_generated_walks_of_every_kind_match_the_general_walk(points):
    both_ways(points)


def met_alike(fast, general):
    """Asserts that two walks' outcomes at the same depths agree.  Before 3.14
    they must be equal.  From 3.14 the guard measures the stack, and the two
    walks reach the guard of a call inside findClose through different C
    frames, a few hundred bytes apart: at the edge one of them may fail there
    a level before or after the other.  So at most one depth may differ, and
    there one walk failed inside findClose and the other did not; every
    other depth's outcome is the same for both, and so is every result.  The
    stack the guard reports in its message is the interpreter's measure of
    each walk's own frames, so it is compared without its figure."""
    if sys.version_info < (3, 14):
        assert fast == general
        return

    def unmeasured(outcome):
        if isinstance(outcome, tuple):
            return (re.sub(r"used \d+ kB", "used some kB", outcome[0]), outcome[1])
        return outcome

    fast, general = list(map(unmeasured, fast)), list(map(unmeasured, general))
    apart = [k for k, (f, g) in enumerate(zip(fast, general)) if f != g]
    assert len(apart) <= 1, (fast, general)
    for k in apart:
        inside = [o for o in (fast[k], general[k]) if isinstance(o, tuple)]
        assert len(inside) == 1, (fast[k], general[k])
    results = [o for o in fast + general if isinstance(o, list)]
    assert all(r == results[0] for r in results)


def recursion_met_alike(make):
    """Runs findClose on make(general) at depths around the deepest one where
    the general walk passes, after a dive of each offset; asserts both walks
    fail (or pass) alike at each and returns the failures seen."""
    from test_fast_path import OFFSETS, before_or_in, dive

    def attempt(general, depth, offset):
        points = make(general)

        def bottom():
            try:
                quorvelle.findClose(points)
            except RecursionError as exc:
                return exc
            return None

        try:
            result = dive(depth, offset(bottom))
        except RecursionError:
            return "dive"
        if result is not None:
            return (str(result), entries(result))
        return [[None if q is None else next(k for k, r in enumerate(points) if r is q)
                 for q in p.closest] for p in points[1:]]

    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000 if sys.version_info >= (3, 12) else 3000)
    failures = []
    try:
        for offset in OFFSETS:
            low, high = 0, 20000
            while low < high:  # deepest dive in which the general walk succeeds
                mid = (low + high + 1) // 2
                if isinstance(attempt(True, mid, offset), list):
                    low = mid
                else:
                    high = mid - 1
            depths = range(max(0, low - 4), low + 4)
            general = [attempt(True, d, offset) for d in depths]
            fast = [attempt(False, d, offset) for d in depths]
            met_alike(list(map(before_or_in, fast)), list(map(before_or_in, general)))
            failures += [r for r in general if isinstance(r, tuple)]
    finally:
        sys.setrecursionlimit(old)
    return failures


def test_namespaces_meet_the_recursion_limit_as_the_general_walk_does():
    # The same namespaces, once with a list-valued field on one of them that
    # sends the call to the general walk without changing any comparison:
    # near the recursion limit both must fail (or succeed) alike.
    def make(general):
        points = [NS(x=k, y=k * k % 7) for k in range(6)]
        if general:
            points[1].tag = []
        return points

    failures = recursion_met_alike(make)
    # From 3.14 a level of the dive is a stretch of the stack that can step
    # over the few hundred bytes where a call inside findClose is the first to
    # trip (it does on a debug build): there only the equality above holds.
    if sys.version_info < (3, 14):
        assert failures
