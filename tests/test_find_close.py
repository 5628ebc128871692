"""findClose: the walk, what it measures with, and where it fails."""

import builtins
import functools
import math
import random
import traceback

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point, entries, run_python
from sizes import scaled
from walk_reference import Labels, recording_function, reference_find_close

FIND_CLOSE = "quorvelle.findClose"
GET_DISTANCE = "quorvelle.getDistance"
SOURCE = "quorvelle.qv"
# The module's own getDistance, as imported.
ORIGINAL = quorvelle.getDistance


def at(*lines):
    """findClose's traceback entries at these lines, outermost first."""
    return [(FIND_CLOSE, SOURCE, line) for line in lines]


def assert_slots(point, expected):
    """point.closest is a fresh five-slot list holding exactly `expected`."""
    closest = vars(point)["closest"]
    assert type(closest) is list and len(closest) == 5
    assert all(got is want for got, want in zip(closest, expected)), (closest, expected)


def on_a_line(*xs):
    """Points at (x, 0), behind a dummy at index 0 that is never read."""
    return [object()] + [Point(x, 0) for x in xs]


class Falsy(Point):
    """A point that tests false, as an empty slot does."""

    def __len__(self):
        return 0


class Contrary(Point):
    """A point that differs even from itself."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = Point.__hash__


# --- the walk against the module source, on generated points ----------------

COORDINATES = {
    "floats": st.floats(allow_nan=False, allow_infinity=False),
    "ints": st.integers(-(10**12), 10**12),
    # Bounded floats: hypothesis's width=32 floats keep objects alive across
    # examples, which the leak run would report against this test.
    "mixed": st.one_of(st.floats(min_value=-1e6, max_value=1e6), st.integers(-1000, 1000)),
    "non-finite": st.one_of(st.floats(), st.sampled_from([math.nan, math.inf, -math.inf])),
}
# A few shared values, so that distinct objects often have equal coordinates.
SHARED = st.sampled_from([0, 1, -1, 0.5, 2.0])
KINDS = st.sampled_from([Point] * 6 + [Falsy, Contrary])


@st.composite
def point_lists(draw, coordinate):
    """A list of points drawn from a pool, objects repeating at several indexes."""
    length = draw(st.one_of(st.integers(0, 12), st.integers(13, 60), st.integers(61, 200)))
    value = st.one_of(SHARED, coordinate)
    pool = draw(st.lists(st.builds(lambda kind, x, y: kind(x, y), KINDS, value, value),
                         min_size=1, max_size=40))
    # Long lists take their picks from a seeded generator, which costs the
    # example data one draw instead of hundreds.
    rng = draw(st.randoms(use_true_random=False))
    return [pool[rng.randrange(len(pool))] for _ in range(length)]


WALK_SETTINGS = settings(max_examples=10, deadline=None,
                         suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.parametrize("rebound", [False, True], ids=["own-get-distance", "rebound-get-distance"])
@pytest.mark.parametrize("coordinate", list(COORDINATES.values()), ids=list(COORDINATES))
@WALK_SETTINGS
@given(data=st.data())
def test_walk_matches_source(coordinate, rebound, data):
    points = data.draw(point_lists(coordinate))
    labels = Labels(points)
    measure, reference_calls = recording_function(ORIGINAL)
    assert reference_find_close(points, measure if rebound else ORIGINAL) is None
    expected = labels.layout()
    labels.clear()
    if rebound:
        quorvelle.getDistance, calls = recording_function(ORIGINAL)
    try:
        assert quorvelle.findClose(points) is None
    finally:
        quorvelle.getDistance = ORIGINAL
    assert labels.layout() == expected
    # These points compare equal only to themselves, so equal logs hold the
    # same objects; the labels show where they part.
    if rebound and calls != reference_calls:
        assert labels.calls(calls) == labels.calls(reference_calls)


# --- the walk on chosen points ------------------------------------------------


def test_typical_request(restore_get_distance):
    a, b, d = Point(0, 0), Point(1, 1), Point(3, 2)
    quorvelle.getDistance, calls = recording_function(restore_get_distance)
    assert quorvelle.findClose([a, b, d]) is None
    assert_slots(b, [None, d, None, None, None])
    assert_slots(d, [None, b, None, None, None])
    assert "closest" not in vars(a)
    assert calls == [(b, b), (b, d), (d, b), (d, d)]
    assert b.closest is not d.closest


@pytest.mark.parametrize("points", [[], [Point(0, 0)], (), (Point(0, 0),), {}],
                         ids=["empty-list", "one-point", "empty-tuple", "one-tuple", "empty-dict"])
def test_fewer_than_two_points_do_nothing(points, restore_get_distance):
    quorvelle.getDistance, calls = recording_function(restore_get_distance)
    assert quorvelle.findClose(points) is None
    assert calls == []
    assert all("closest" not in vars(p) for p in points)


def test_two_points_serve_only_the_second():
    first, second = Point(0, 0), Point(1, 1)
    quorvelle.findClose([first, second])
    assert_slots(second, [None] * 5)
    assert "closest" not in vars(first)


@pytest.mark.parametrize("count, rebound", [(6, False), (6, True), (scaled(700), False),
                                           (40, True)],
                         ids=["few", "few-general-walk", "on-workers", "general-walk"])
def test_first_point_again_in_front_serves_every_point(count, rebound, restore_get_distance):
    # findClose([points[0], *points]): the object at index 0 is never read,
    # and its copy at index 1 gets the list any other object in front gives.
    rng = random.Random(count)
    points = [Point(rng.random(), rng.random()) for _ in range(count)]
    if rebound:
        quorvelle.getDistance = functools.partial(restore_get_distance)
    quorvelle.findClose([object(), *points])
    expected = [list(p.closest) for p in points]
    for p in points:
        del p.closest
    assert quorvelle.findClose([points[0], *points]) is None
    for point, slots in zip(points, expected):
        assert_slots(point, slots)


class ReadLog:
    """A sequence that logs len() and every index read."""

    def __init__(self, items):
        self.items = list(items)
        self.lengths = 0
        self.reads = []

    def __len__(self):
        self.lengths += 1
        return len(self.items)

    def __getitem__(self, index):
        self.reads.append(index)
        return self.items[index]


def test_reads_each_index_from_one_and_the_length_once():
    seq = ReadLog(on_a_line(1, 2, 3))
    quorvelle.findClose(seq)
    assert seq.lengths == 1
    assert seq.reads == [1, 1, 2, 3, 2, 1, 2, 3, 3, 1, 2, 3]
    assert_slots(seq.items[1], [None, seq.items[2], seq.items[3], None, None])


def test_mapping_keyed_from_one():
    b, d = Point(1, 1), Point(3, 2)
    quorvelle.findClose({"tag": "not a point", 1: b, 2: d})
    assert_slots(b, [None, d, None, None, None])
    assert_slots(d, [None, b, None, None, None])


def test_tuple_of_points():
    a, b, d = Point(0, 0), Point(1, 1), Point(3, 2)
    quorvelle.findClose((a, b, d))
    assert_slots(b, [None, d, None, None, None])
    assert "closest" not in vars(a)


class SetLog(Point):
    """A point that logs every list set as its closest."""

    def __setattr__(self, name, value):
        if name == "closest":
            vars(self).setdefault("assigned", []).append(value)
        super().__setattr__(name, value)


def test_object_at_several_indexes_keeps_the_list_of_its_last():
    a, b, d = SetLog(0, 0), SetLog(1, 1), SetLog(3, 2)
    quorvelle.findClose([a, b, a, b, d])
    # a stands at 0 and 2: served once, at 2, and placed as the object at 2;
    # b, at 1 and 3, is placed once for each index.
    assert len(a.assigned) == 1
    assert_slots(a, [None, b, b, d, None])
    # b is served twice, each time with a new list.
    first, last = b.assigned
    assert first is not last and b.closest is last
    assert_slots(b, [None, a, d, None, None])
    assert_slots(d, [None, b, a, b, None])


@pytest.mark.parametrize("length", [5, 6], ids=["five", "six"])
def test_first_candidates_fill_slots_in_index_order(length):
    points = on_a_line(*range(length - 1))
    quorvelle.findClose(points)
    for point in points[1:]:
        others = [p for p in points[1:] if p is not point]
        assert_slots(point, [None] + others + [None] * (4 - len(others)))


def test_falsy_occupant_is_overwritten():
    points = on_a_line(0, 1, 2)
    falsy = Falsy(5, 5)
    points.insert(2, falsy)
    p, q = points[1], points[3]
    quorvelle.findClose(points)
    # For p: falsy takes slot 1, then q overwrites it, since it tests false.
    assert_slots(p, [None, q, points[4], None, None])
    assert_slots(falsy, [None, p, q, points[4], None])


def test_point_unequal_to_itself_is_its_own_neighbour():
    a, b = Contrary(0, 0), Point(1, 1)
    quorvelle.findClose([object(), a, b])
    assert_slots(a, [None, a, b, None, None])
    assert_slots(b, [None, a, None, None, None])


class ByValue(Point):
    """A point equal to any point at the same place."""

    def __eq__(self, other):
        return (self.x, self.y) == (other.x, other.y)

    __hash__ = None


def test_equal_candidates_are_measured_but_not_placed(restore_get_distance):
    p, twin, b = ByValue(0, 0), ByValue(0, 0), ByValue(2, 0)
    quorvelle.getDistance, calls = recording_function(restore_get_distance)
    quorvelle.findClose([object(), p, twin, b])
    assert [tuple(map(id, call)) for call in calls[:3]] == [
        (id(p), id(p)), (id(p), id(twin)), (id(p), id(b))]
    assert_slots(p, [None, b, None, None, None])
    assert_slots(twin, [None, b, None, None, None])


def test_nearer_candidate_replaces_lowest_farther_slot_and_discards_it():
    # From 0: slots fill with 1, 2, 3, 4 (distances 1, 4, 9, 16), then 1.5
    # (2.25) replaces the 2 in slot 2; 2 is dropped, not moved down.
    points = on_a_line(0, 1, 2, 3, 4, 1.5)
    origin = points[1]
    quorvelle.findClose(points)
    assert_slots(origin, [None, points[2], points[6], points[4], points[5]])


def test_ties_never_replace():
    # Four points at distance 1 from the origin fill the slots; a fifth at the
    # same distance is dropped.
    origin = Point(0, 0)
    ring = [Point(1, 0), Point(0, 1), Point(-1, 0), Point(0, -1), Point(1.0, 0.0)]
    quorvelle.findClose([object(), origin] + ring)
    assert_slots(origin, [None] + ring[:4])


def test_negated_distances_invert_the_ranking(restore_get_distance):
    points = on_a_line(0, 1, 2, 3, 4, 5)
    origin = points[1]
    quorvelle.findClose(points)
    assert_slots(origin, [None] + points[2:6])
    quorvelle.getDistance = lambda p1, p2: -restore_get_distance(p1, p2)
    quorvelle.findClose(points)
    # 5 is farther than all occupants, so it now replaces slot 1.
    assert_slots(origin, [None, points[6], points[3], points[4], points[5]])


class Logged(Point):
    """A point that logs the != tests it is the left operand of."""

    log = []

    def __ne__(self, other):
        Logged.log.append((self, other))
        return self is not other

    __hash__ = Point.__hash__


class LoggedDistance(float):
    """A distance that logs the < tests it is the left operand of."""

    log = []

    def __lt__(self, other):
        LoggedDistance.log.append((float(self), float(other)))
        return float(self) < float(other)


def test_served_point_and_its_distance_are_left_operands(restore_get_distance):
    points = [object()] + [Logged(x, 0) for x in (0, 1, 2, 3, 4, 5)]
    origin = points[1]
    Logged.log.clear()
    LoggedDistance.log.clear()
    quorvelle.getDistance = lambda p1, p2: LoggedDistance(restore_get_distance(p1, p2))
    quorvelle.findClose(points)
    # The walk for the origin comes first: it is on the left of every test.
    assert [(left is origin, right) for left, right in Logged.log[:6]] == [
        (True, point) for point in points[1:]]
    # Point 5 (25 away) is compared with every occupant, nearest first.
    assert LoggedDistance.log[:4] == [(25.0, 1.0), (25.0, 4.0), (25.0, 9.0), (25.0, 16.0)]


def test_list_that_grows_during_the_walk(restore_get_distance):
    a, b, d = Point(0, 0), Point(1, 1), Point(3, 2)
    points = [a, b, d]
    added = []

    def growing(p1, p2):
        added.append(Point(1, 1))
        points.append(added[-1])
        return restore_get_distance(p1, p2)

    quorvelle.getDistance = growing
    quorvelle.findClose(points)
    assert len(added) == 4
    assert_slots(b, [None, d, None, None, None])
    assert_slots(d, [None, b, None, None, None])
    assert not any("closest" in vars(p) for p in added)


# --- what findClose measures with --------------------------------------------


def test_get_distance_is_resolved_at_every_use(restore_get_distance):
    points = on_a_line(0, 1)
    seen = []

    def first(p1, p2):
        seen.append("first")
        quorvelle.getDistance = second
        return 0.0

    def second(p1, p2):
        seen.append("second")
        quorvelle.getDistance = first
        return 0.0

    quorvelle.getDistance = first
    quorvelle.findClose(points)
    assert seen == ["first", "second"] * 2


@pytest.mark.parametrize("length", [0, 1, 2, 3])
def test_deleted_get_distance(length, restore_get_distance):
    points = [Point(k, k) for k in range(length)]
    del quorvelle.getDistance
    if length < 2:
        assert quorvelle.findClose(points) is None
        return
    with pytest.raises(NameError) as info:
        quorvelle.findClose(points)
    assert str(info.value) == "name 'getDistance' is not defined"
    assert entries(info.value) == at(18)
    assert not any("closest" in vars(p) for p in points)


@pytest.fixture
def builtin_get_distance():
    yield
    vars(builtins).pop("getDistance", None)


def test_builtins_stand_in_for_a_deleted_get_distance(restore_get_distance, builtin_get_distance):
    points = on_a_line(0, 1)
    builtins.getDistance, calls = recording_function(restore_get_distance)
    quorvelle.findClose(points)
    assert calls == []  # the module's own getDistance comes first
    del quorvelle.getDistance
    quorvelle.findClose(points)
    assert len(calls) == 4
    assert_slots(points[1], [None, points[2], None, None, None])


def test_non_callable_get_distance(restore_get_distance):
    quorvelle.getDistance = 42
    with pytest.raises(TypeError) as info:
        quorvelle.findClose(on_a_line(0, 1))
    assert str(info.value) == "'int' object is not callable"
    assert entries(info.value) == at(18)


# --- failures ----------------------------------------------------------------


class Trap(Exception):
    """The failure a case plants."""


def trap(*_):
    raise Trap("planted")


class Items:
    """A sequence of `items` whose read of index `bad` raises."""

    def __init__(self, items, bad):
        self.items = items
        self.bad = bad

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        if index == self.bad:
            trap()
        return self.items[index]


class Flat:
    """A point with no y."""

    def __init__(self):
        self.x = 0


class Slotted:
    """A point whose closest cannot be set."""

    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def typed(name, base=Point, **methods):
    return type(name, (base,), dict(methods, __hash__=Point.__hash__))


Unequal = typed("Unequal", __ne__=trap)
NoTruth = typed("NoTruth", base=object, __bool__=trap)
UnequalNoTruth = typed("UnequalNoTruth", __ne__=lambda s, o: NoTruth())
SlotNoTruth = typed("SlotNoTruth", __bool__=trap)


class Distance(float):
    """A distance whose comparison misbehaves as `lt` says."""

    lt = None

    def __lt__(self, other):
        return type(self).lt(self, other)


class XOnce(Point):
    """A point whose x can be read once."""

    def __init__(self, x, y):
        super().__init__(x, y)
        self.reads = 0

    def __getattribute__(self, name):
        if name == "x":
            self.reads += 1
            if self.reads > 1:
                trap()
        return super().__getattribute__(name)


def six_then(last, first=Point):
    """A dummy, then the served point, four occupants and `last`."""
    return [object(), Point(0, 0)] + [first(k, 0) for k in range(1, 5)] + [last]


def distances_with(lt):
    """Rebinds getDistance to one whose distances compare with `lt`."""
    kind = type("BadDistance", (Distance,), {"lt": lt})

    def arrange(points):
        quorvelle.getDistance = lambda p1, p2: kind(ORIGINAL(p1, p2))
        return points
    return arrange


def shrinking_at(pairs):
    """A getDistance that pops the list's last point when called with a
    pair of `pairs` (indexes into the original list)."""
    def arrange(points):
        chosen = {(id(points[i]), id(points[j])) for i, j in pairs}

        def shrinking(p1, p2):
            if (id(p1), id(p2)) in chosen:
                points.pop()
            return ORIGINAL(p1, p2)
        quorvelle.getDistance = shrinking
        return points
    return arrange


def deleting_itself_at(points):
    """Rebinds getDistance to one that deletes itself once it measures the
    last point."""
    last = points[-1]

    def deleting(p1, p2):
        if p2 is last:
            del quorvelle.getDistance
        return ORIGINAL(p1, p2)
    quorvelle.getDistance = deleting
    return points


# id: (points, arrange(points) -> argument, exception type, message, entries)
FAILURES = {
    "len-missing": (lambda: 5, None, TypeError, "object of type 'int' has no len()", at(9)),
    "len-raises": (lambda: typed("NoLen", base=object, __len__=trap)(), None,
                   Trap, "planted", at(9)),
    "served-read": (lambda: Items(on_a_line(0, 1), bad=1), None, Trap, "planted", at(15)),
    "candidate-read": (lambda: Items(on_a_line(0, 1), bad=2), None, Trap, "planted", at(17)),
    "shrunk-served": (lambda: on_a_line(0, 1, 2), shrinking_at([(2, 3)]),
                      IndexError, "list index out of range", at(15)),
    "shrunk-candidate": (lambda: on_a_line(0, 1, 2), shrinking_at([(1, 1)]),
                         IndexError, "list index out of range", at(17)),
    "distance-module": (lambda: [object(), Point(0, 0), Flat()], None,
                        AttributeError, "'Flat' object has no attribute 'y'",
                        at(18) + [(GET_DISTANCE, SOURCE, 5)]),
    "differs-raises": (lambda: [object(), Unequal(0, 0)], None, Trap, "planted", at(19)),
    "differs-truth": (lambda: [object(), UnequalNoTruth(0, 0), Point(1, 1)], None,
                      Trap, "planted", at(19)),
    "slot-truth": (lambda: [object(), Point(0, 0), SlotNoTruth(1, 1), Point(2, 2)], None,
                   Trap, "planted", at(23)),
    "closer-compare": (lambda: six_then(Point(5, 0)), distances_with(trap),
                       Trap, "planted", at(28)),
    "closer-truth": (lambda: six_then(Point(5, 0)), distances_with(lambda s, o: NoTruth()),
                     Trap, "planted", at(28)),
    "closer-distance": (lambda: six_then(Point(5, 0), first=XOnce), None,
                        Trap, "planted", at(28) + [(GET_DISTANCE, SOURCE, 5)]),
    "closer-name": (lambda: six_then(Point(5, 0)), deleting_itself_at,
                    NameError, "name 'getDistance' is not defined", at(28)),
}


@pytest.mark.parametrize("build, arrange, kind, message, expected",
                         list(FAILURES.values()), ids=list(FAILURES))
def test_failure_lines(build, arrange, kind, message, expected, restore_get_distance):
    points = build()
    if arrange:
        points = arrange(points)
    with pytest.raises(kind) as info:
        quorvelle.findClose(points)
    assert type(info.value) is kind
    assert str(info.value) == message
    assert entries(info.value) == expected


def test_point_without_settable_closest_fails_after_earlier_points():
    a, b = Point(0, 0), Point(1, 1)
    fixed = Slotted(2, 2)
    with pytest.raises(AttributeError) as info:
        quorvelle.findClose([object(), a, fixed, b])
    with pytest.raises(AttributeError) as direct:
        fixed.closest = []
    assert str(info.value) == str(direct.value)
    assert entries(info.value) == at(31)
    # No rollback: a keeps the list it got; b, after the failure, has none.
    assert_slots(a, [None, fixed, b, None, None])
    assert "closest" not in vars(b)


def test_shrinking_list_keeps_earlier_lists(restore_get_distance):
    points = shrinking_at([(2, 3)])(on_a_line(0, 1, 2))
    b, c, d = points[1:]
    with pytest.raises(IndexError):
        quorvelle.findClose(points)
    assert_slots(b, [None, c, d, None, None])
    assert_slots(c, [None, b, d, None, None])
    assert "closest" not in vars(d)


def test_python_get_distance_failure_sits_below_find_close(restore_get_distance):
    def failing(p1, p2):
        raise Trap("in getDistance")

    quorvelle.getDistance = failing
    with pytest.raises(Trap) as info:
        quorvelle.findClose(on_a_line(0, 1))
    frames = [(fs.name, fs.lineno if fs.filename == SOURCE else None)
              for fs in traceback.extract_tb(info.value.__traceback__)]
    assert frames[-2:] == [(FIND_CLOSE, 18), ("failing", None)]
    assert frames[0] == (test_python_get_distance_failure_sits_below_find_close.__name__, None)


class Coordinate:
    """A coordinate with no subtraction, whose finalizer runs a findClose
    that fails and is caught."""

    def __del__(self):
        try:
            quorvelle.findClose(None)
        except TypeError:
            pass


class Fragile:
    """A point whose coordinates are made afresh at every read."""

    @property
    def x(self):
        return Coordinate()

    y = x


def test_failure_in_a_finalizer_keeps_the_line_of_the_failure_in_progress():
    # getDistance fails at its line 5; releasing the coordinates it read runs
    # a findClose that fails at line 9 before getDistance adds its entry.
    with pytest.raises(TypeError) as info:
        quorvelle.findClose([None, Fragile()])
    assert str(info.value).startswith("unsupported operand type(s) for -")
    assert entries(info.value) == at(18) + [(GET_DISTANCE, SOURCE, 5)]


def test_failed_list_allocation_at_line_14():
    child = run_python("""
        import _testcapi, traceback
        import quorvelle

        class Point:
            def __init__(self, x, y):
                self.x, self.y = x, y

        points = [Point(0, 0), Point(1, 1), Point(2, 2)]

        def walk(start):
            # Only the allocation numbered start + 1 fails, counted from here.
            # The first ones a call makes are its first closest list.
            _testcapi.set_nomemory(start, start + 1)
            try:
                quorvelle.findClose(points)
            except MemoryError as exc:
                _testcapi.remove_mem_hooks()
                return [(fs.name, fs.lineno) for fs in traceback.extract_tb(exc.__traceback__)
                        if fs.filename == "quorvelle.qv"]
            finally:
                _testcapi.remove_mem_hooks()
            return "ok"

        for start in range(4):
            print(walk(start))
    """)
    outcomes = child.stdout.splitlines()
    assert "[('quorvelle.findClose', 14)]" in outcomes
    assert set(outcomes) <= {"ok", "[('quorvelle.findClose', 14)]"}
