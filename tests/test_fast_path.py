"""findClose on plain points gives exactly what the general walk gives.

Plain points with the module's own getDistance take the fast path, a walk on a
snapshot of the coordinates; anything else takes the general walk.  Rebinding
getDistance to a functools.partial of the module's own function keeps every
distance and forces the general walk, so each case runs both ways on the same
objects and compares slot by slot, by identity, and failures by type,
message and traceback entries.
"""

import collections
import functools
import gc
import json
import math
import os
import random
import re
import signal
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point, entries, run_python
from sizes import scaled, scaled_interval

LIMIT = 2 ** 62


class SlotBase:
    __slots__ = ("x",)


class SlottedPoint(SlotBase):
    """A point the walk must read through the interpreter (no snapshot),
    though reading it runs no Python code: its x slot is declared again
    over the base's."""

    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class PropertyPoint(Point):
    @property
    def x(self):
        return self.__dict__["_x"]

    @x.setter
    def x(self, value):
        self.__dict__["_x"] = value


class EqPoint(Point):
    """Compares by identity like Point, through Python code."""

    def __ne__(self, other):
        return self is not other


class ClassAttrPoint(Point):
    x = 0.0


class NoClosest:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class IntSub(int):
    pass


class FloatSub(float):
    pass


def outcome(points, general):
    """Runs findClose; returns the slot indexes of every point, or the failure."""
    original = quorvelle.getDistance
    if general:
        quorvelle.getDistance = functools.partial(original)
    try:
        quorvelle.findClose(points)
    except Exception as exc:  # compared below, whatever it is
        failure = (type(exc), str(exc), entries(exc))
    else:
        failure = None
    finally:
        quorvelle.getDistance = original
    slots = []
    for p in points[1:]:
        closest = getattr(p, "closest", None)
        if closest is None:
            slots.append(None)
            continue
        slots.append([None if q is None else next(k for k, r in enumerate(points) if r is q)
                      for q in closest])
    return failure, slots


def clear(points):
    for p in points:
        try:
            del p.closest
        except AttributeError:
            pass


def assert_same_both_ways(points):
    fast = outcome(points, general=False)
    clear(points)
    general = outcome(points, general=True)
    assert fast == general
    return fast


def test_plain_points_match_the_general_walk():
    coords = [(0, 0), (3, 4), (1, 1), (5, 5), (2, 2), (7, 1), (0, 9), (1, 1)]
    points = [Point(x, y) for x, y in coords]
    failure, slots = assert_same_both_ways(points)
    assert failure is None
    assert slots[0] == [None, 2, 3, 4, 7]


BOUNDARY_COORDINATES = [
    pytest.param(LIMIT, id="int-at-limit"),
    pytest.param(-LIMIT, id="negative-int-at-limit"),
    pytest.param(LIMIT + 1, id="int-past-limit"),
    pytest.param(2 ** 63, id="int-past-int64"),
    pytest.param(2 ** 53 + 1, id="int-not-a-double"),
    pytest.param(True, id="bool"),
    pytest.param(IntSub(3), id="int-subclass"),
    pytest.param(FloatSub(0.5), id="float-subclass"),
    pytest.param(math.nan, id="nan"),
    pytest.param(math.inf, id="inf"),
    pytest.param(-0.0, id="negative-zero"),
    pytest.param(5e-324, id="subnormal"),
    pytest.param(1e308, id="huge-float"),
]


@pytest.mark.parametrize("value", BOUNDARY_COORDINATES)
def test_coordinate_on_a_qualification_boundary(value):
    points = [Point(0.5, 0.25), Point(1, 2), Point(value, 0.125), Point(2 ** 53, 7),
              Point(0.1, value), Point(-3, 0.5), Point(4, 4.5), Point(value, value)]
    failure, _ = assert_same_both_ways(points)
    assert failure is None


def test_int_difference_too_large_for_a_double_fails_at_the_same_line():
    points = [Point(0, 0), Point(10 ** 400, 0), Point(0, 0)]
    failure, slots = assert_same_both_ways(points)
    kind, message, where = failure
    assert kind is OverflowError
    assert where == [("quorvelle.findClose", "quorvelle.qv", 18),
                     ("quorvelle.getDistance", "quorvelle.qv", 5)]
    assert slots == [None, None]


@pytest.mark.parametrize("kind", [SlottedPoint, PropertyPoint, EqPoint, ClassAttrPoint],
                         ids=lambda k: k.__name__)
def test_points_that_take_the_general_walk(kind):
    points = [kind(float(i % 7), float(i * 3 % 11)) for i in range(12)]
    points[5] = points[2]
    failure, _ = assert_same_both_ways(points)
    assert failure is None


def test_a_point_that_cannot_take_closest_fails_after_the_earlier_points():
    points = [Point(0, 0), Point(1, 1), Point(2, 2), NoClosest(3, 3), Point(4, 4)]
    failure, slots = assert_same_both_ways(points)
    kind, message, where = failure
    assert kind is AttributeError
    assert where == [("quorvelle.findClose", "quorvelle.qv", 31)]
    assert slots[0] is not None and slots[1] is not None and slots[3] is None


def slot_indexes(points, upto):
    """The slots of points[1:upto] as indexes into points."""
    index = {id(p): k for k, p in enumerate(points)}
    return [[None if q is None else index[id(q)] for q in p.closest] for p in points[1:upto]]


@pytest.mark.parametrize("old", ["none", "kept", "let-go"])
# Rows are attached block by block, of 2,048 rows at least: the failing
# point stands in the first block, by a block's edge, in a later block, in
# the last row, and past 65,536 points, where the rows are gathered first.
@pytest.mark.parametrize("n, at", [(300, 1), (300, 150), (300, 299), (scaled(12_000), 1),
                                   (scaled(12_000), scaled(2_048) - 1),
                                   (scaled(12_000), scaled(2_048) + 1),
                                   (scaled(12_000), scaled(9_000)),
                                   (scaled(12_000), scaled(12_000) - 1),
                                   (scaled(70_000), scaled(70_000) // 2 + 1)])
def test_a_point_that_cannot_take_closest_while_the_walk_goes_on(n, at, old, read_ahead):
    """On many points the lists are attached after the walk (first calls)
    or while it serves later rows (points holding old lists): a point that
    cannot take its list ends the call at its own row, the points before it
    hold the lists of a call that succeeds and those after it keep what
    they held.  Every point then has one reference more for each list that
    holds it, and one less for each old list let go: none is left over from
    the lists that were never made.  The old lists come from a call on the
    same points (most of them hold what their new lists will), and are kept
    by the test or held by their points only."""
    rng = random.Random(at)
    coords = [(rng.random(), rng.random()) for _ in range(n)]
    whole = [Point(x, y) for x, y in coords]
    quorvelle.findClose(whole)
    points = [Point(x, y) for x, y in coords]
    if old != "none":
        quorvelle.findClose(points)
    replaced = points[at]  # its own list, which the count below leaves out, stays
    points[at] = NoClosest(*coords[at])
    kept = [getattr(p, "closest", None) for p in points] if old == "kept" else None
    later = [[id(q) for q in getattr(p, "closest", ())] for p in points[at + 1:]]
    released = collections.Counter(id(q) for p in points[1:at] for q in getattr(p, "closest", ())
                                   if q is not None and old != "kept")
    before = [sys.getrefcount(p) for p in points]
    with pytest.raises(AttributeError) as info:
        quorvelle.findClose(points)
    assert entries(info.value) == [("quorvelle.findClose", "quorvelle.qv", 31)]
    assert slot_indexes(points, at) == slot_indexes(whole, at)
    assert not hasattr(points[at], "closest")
    assert [[id(q) for q in getattr(p, "closest", ())] for p in points[at + 1:]] == later
    if kept:
        assert all(getattr(p, "closest", None) is o for p, o in zip(points[at + 1:], kept[at + 1:]))
    del info  # from 3.13 the AttributeError holds the failing point as its obj
    held = collections.Counter(id(q) for p in points[1:at] for q in p.closest if q is not None)
    assert ([sys.getrefcount(p) for p in points] ==
            [b + held[id(p)] - released[id(p)] for p, b in zip(points, before)])


def test_the_same_object_at_several_indexes():
    a, b, c = Point(0, 0), Point(1, 0), Point(0, 2)
    points = [a, b, a, c, b, a, Point(5, 5), c]
    failure, slots = assert_same_both_ways(points)
    assert failure is None
    assert slots[1] == slots[4]  # a's list is the one from its last index


def test_old_closest_lists_are_replaced_the_same_way():
    points = [Point(i, i * i % 5) for i in range(9)]
    quorvelle.findClose(points)
    stranger = Point(100, 100)
    points[3].closest = [None, stranger, 1, "x", None]
    points[4].closest = ("not", "a", "list")
    fast = outcome(points, general=False)
    points[3].closest = [None, stranger, 1, "x", None]
    points[4].closest = ("not", "a", "list")
    assert fast == outcome(points, general=True)


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "fails"])
@pytest.mark.parametrize("count", [10, scaled(5000)], ids=["calling-thread", "workers"])
@pytest.mark.parametrize("kind", [Point, lambda x, y: types.SimpleNamespace(x=x, y=y)],
                         ids=["plain", "namespace"])
def test_lists_and_dicts_are_tracked_by_the_collector_when_the_call_ends(kind, count, fails):
    """The lists, and the instance dictionaries that now hold them, are kept
    from the collector during the attach only."""
    rng = random.Random(count)
    points = [kind(rng.random(), rng.random()) for _ in range(count)]
    if fails:
        points[-2] = NoClosest(0.5, 0.5)
        with pytest.raises(AttributeError):
            quorvelle.findClose(points)
    else:
        quorvelle.findClose(points)
    holders = [p for p in points[1:] if hasattr(p, "closest")]
    assert len(holders) == (count - 3 if fails else count - 1)
    assert all(gc.is_tracked(p.closest) and gc.is_tracked(vars(p)) for p in holders)


@pytest.fixture
def young_threshold():
    """A young generation collected every 100 allocations while the test runs."""
    before = gc.get_threshold()
    gc.set_threshold(100, *before[1:])
    try:
        yield
    finally:
        gc.set_threshold(*before)


@pytest.mark.skipif(not gc.isenabled(), reason="the collector is off")
@pytest.mark.parametrize("n", [600, 5000])
def test_no_collection_before_the_call_returns_examines_its_lists(young_threshold, n):
    """Collections that the attach's allocations make due run while its lists
    are kept from the collector, the last one included: none of them, and
    none at the call's return, finds a list of this call tracked.  (From
    3.12 such a collection runs where signals are checked, or at the return.)"""
    rng = random.Random(3)
    points = [Point(rng.random(), rng.random()) for _ in range(n)]
    seen = []
    returned = [False]

    def note(phase, info):
        if phase == "start" and not returned[0]:
            seen.append(sum(1 for p in points if gc.is_tracked(getattr(p, "closest", ()))))

    gc.callbacks.append(note)
    try:
        quorvelle.findClose(points)
        returned[0] = True
    finally:
        gc.callbacks.remove(note)
    assert seen and set(seen) == {0}
    assert all(gc.is_tracked(p.closest) for p in points[1:])


class CollidesWithClosest:
    """A dictionary key that a lookup of "closest" compares, and fails on
    once armed."""

    armed = False

    def __hash__(self):
        return hash("closest")

    def __eq__(self, other):
        if self.armed:
            raise LookupError("compared")
        return False


@pytest.mark.parametrize("ending", ["returns", "fails"])
@pytest.mark.parametrize("holding", ["all", "a third"])
@pytest.mark.parametrize("n", [scaled(50_000), scaled(100_000)])
def test_old_lists_changed_by_code_that_runs_during_the_call(n, holding, ending):
    """A repeat call on unchanged points: each new list takes over what its
    old list holds.  A signal handler runs all through the call (in the
    attach too), and changes the old lists of points not yet served, or
    keeps them; or, once, takes a point's list and puts a key in its
    dictionary that fails the set of its new one, and so the call.  Every point served still
    gets the list of a call on fresh points, every other keeps what the
    handler left it, so do the lists it kept, and every point has one
    reference for each list that holds it.  Where all points hold an old
    list, the lists are attached while the walk goes on below 65,536 points
    (on three threads or more); where a third do, and from 65,536 points
    on, after it."""
    rng = random.Random(n)
    coords = [(rng.random(), rng.random()) for _ in range(n)]
    whole = [Point(x, y) for x, y in coords]
    quorvelle.findClose(whole)
    changes = [
        lambda lst: lst.__setitem__(2, stranger),
        lambda lst: lst.clear(),
        lambda lst: lst.append(stranger),
        lambda lst: True,  # kept only
        lambda lst: lst.pop(),
    ]

    def attached(i):
        # This call's lists are kept from the collector until it ends.
        lst = getattr(points[i], "closest", None)
        return lst is not None and not gc.is_tracked(lst)

    def change(signum, frame):
        """Once the attach has begun, changes the old list of the first
        point past it that holds one (they are attached in index order).
        The next signal can run the handler again inside itself, between
        any two steps: a run that finds another under way leaves the
        change to it, and a run that ended before this one began is seen
        by this one's checks."""
        busy.append(True)
        try:
            if len(busy) == 1 and len(done) < 60 and not failing and attached(1):
                change_one()
        finally:
            busy.pop()

    def change_one():
        lo, hi = 1, n
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if attached(mid) else (lo, mid)
        i = next((i for i in range(hi + 1, n) if i not in done
                  and getattr(points[i], "closest", None) is not None), None)
        if i is None:
            return
        done.append(i)
        if ending == "fails":
            # The old list goes, so that setting the new one meets the key.
            attributes = vars(points[i])
            del attributes["closest"]
            key = CollidesWithClosest()
            attributes[key] = None
            key.armed = True
            left[i] = []
            failing.append(i)
            return
        lst = points[i].closest
        changes[len(done) % len(changes)](lst)
        left[i] = [id(q) for q in lst]
        if len(done) % 2:
            kept[i] = lst

    # A signal comes every millisecond (as much less as the points are
    # fewer in a build with scaled sizes), and the handler runs where the
    # call looks for one: on a loaded machine none may come while it attaches.
    interval = scaled_interval(0.001)
    for _ in range(5):
        points = [Point(x, y) for x, y in coords]
        stranger = points[n // 2]
        base = [sys.getrefcount(p) for p in points]
        quorvelle.findClose(points)
        if holding != "all":
            for p in points[1:-1]:
                if id(p) % 3:
                    del p.closest
            del p
        # What each point's list holds, as the handler leaves it.
        left = [[id(q) for q in getattr(p, "closest", ())] for p in points]
        kept = {}  # index: list
        done, failing, busy = [], [], []
        error = None
        previous = signal.signal(signal.SIGALRM, change)
        signal.setitimer(signal.ITIMER_REAL, interval, interval)
        try:
            quorvelle.findClose(points)
        except LookupError as exc:
            error = exc
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        if failing if ending == "fails" else done:
            break
    else:
        pytest.skip("no signal came while the attach ran, in 5 calls")
    served = n
    if ending == "fails":
        assert entries(error) == [("quorvelle.findClose", "quorvelle.qv", 31)]
        del error
        served = failing[0]
        # Its key fails any lookup of "closest": it has none, as before.
        keyed = [k for k, p in enumerate(points) if any(type(key) is not str for key in vars(p))]
        assert keyed == [served]
        attributes = vars(points[served])
        assert [key for key in attributes if type(key) is str] == ["x", "y"]
        key = next(key for key in attributes if type(key) is not str)
        key.armed = False
        del attributes[key]
    else:
        assert error is None
    assert slot_indexes(points, served) == slot_indexes(whole, served)
    assert [[id(q) for q in getattr(p, "closest", ())] for p in points[served:]] == left[served:]
    assert all([id(q) for q in lst] == left[i] for i, lst in kept.items())
    assert all(points[i].closest is not lst for i, lst in kept.items() if i < served)
    lists = {id(p.closest): p.closest for p in points[1:] if hasattr(p, "closest")}
    lists.update((id(lst), lst) for lst in kept.values())
    holders = collections.Counter(id(q) for lst in lists.values() for q in lst)
    assert [sys.getrefcount(p) for p in points] == [b + holders[id(p)] for p, b in zip(points, base)]


@pytest.mark.parametrize("container", [list, tuple, type("Seq", (list,), {})],
                         ids=["list", "tuple", "list-subclass"])
def test_containers(container):
    points = container(Point(i % 4, i // 4) for i in range(10))
    failure, _ = assert_same_both_ways(points)
    assert failure is None


# A call takes one worker from 512 points on, more from 1,536 (on a machine
# with the cores for them).
@pytest.mark.parametrize("count", [scaled(700), scaled(1600)])
def test_many_points_across_worker_threads(count):
    import random

    rng = random.Random(7)
    points = [Point(rng.random(), rng.randint(0, 50)) for _ in range(count)]
    for k in range(0, count, 37):
        points[k] = points[k // 2]
    failure, slots = assert_same_both_ways(points)
    assert failure is None
    assert all(s is not None and s[0] is None for s in slots)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_workers_end_with_their_call():
    """No thread of the module outlives a call: after calls on few and on
    many points the process has the threads it had before, and a fork then
    (which from 3.12 warns about threads) finds none."""
    proc = run_python("""
        import os, random, warnings
        import quorvelle

        class P:
            def __init__(self, x, y):
                self.x = x
                self.y = y

        def threads():
            return len(os.listdir("/proc/self/task"))

        before = threads()
        rnd = random.Random(3)
        after = []
        for n in %r:
            quorvelle.findClose([P(rnd.random(), rnd.random()) for _ in range(n)])
            after.append(threads())
        warnings.simplefilter("error")
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        print(before, after)
    """ % (tuple(scaled(n) for n in (700, 1000, 5000, 40000)),))
    before = int(proc.stdout.split()[0])
    assert proc.stdout == "%d [%s]\n" % (before, ", ".join([str(before)] * 4))
    assert proc.stderr == ""


FC = "quorvelle.findClose"
# What the recursion guard says when it trips: up to 3.13 it counts levels,
# from 3.14 it measures the machine stack.
GUARD_MESSAGE = re.compile(
    r"Stack overflow \(used [0-9]+ kB\) while calling a Python object"
    if sys.version_info >= (3, 14)
    else r"maximum recursion depth exceeded while calling a Python object"
)


def dive(depth, bottom):
    """Runs bottom() below `depth` levels that count against both the Python
    recursion limit and, from 3.12 on, the interpreter's C recursion limit."""
    if depth:
        return list(map(dive, [depth - 1], [bottom]))[0]
    return bottom()


def before_or_in(outcome):
    """An attempt's outcome ("dive", None, lists, or (message, entries)),
    with every RecursionError raised before findClose ran any code of its own
    as one outcome: the dive's own, and the one raised on entering findClose
    (no entries of the module's).  Which of the two a depth at the edge meets
    is the interpreter's doing: from 3.14 its guard measures the stack, whose
    use before the call can shift by a few bytes between attempts."""
    if outcome == "dive" or (isinstance(outcome, tuple) and not outcome[1]):
        return "before the call"
    return outcome


# Ways to call the walk one or two recursion levels deeper, so that some
# depth puts the limit exactly at the walk's own guard.
OFFSETS = [
    lambda f: f,
    lambda f: (lambda: f()),
    lambda f: functools.partial(f),
    lambda f: (lambda: list(map(lambda _: f(), [0]))[0]),
]


def test_recursion_limit_reached_at_the_guard():
    # Slotted points take the general walk without running Python code, so
    # both walks meet the recursion guard at the same depths.
    def attempt(kind, depth, offset):
        points = [kind(0, 0), kind(1, 1), kind(2, 2)]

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
        return result if result is None else (str(result), entries(result))

    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000 if sys.version_info >= (3, 12) else 3000)
    seen_at_guard = []
    try:
        for offset in OFFSETS:
            low, high = 0, 20000
            while low < high:  # deepest dive in which findClose still succeeds
                mid = (low + high + 1) // 2
                if attempt(Point, mid, offset) is None:
                    low = mid
                else:
                    high = mid - 1
            depths = range(max(0, low - 3), low + 4)
            fast = [attempt(Point, d, offset) for d in depths]
            assert list(map(before_or_in, fast)) == [
                before_or_in(attempt(SlottedPoint, d, offset)) for d in depths]
            seen_at_guard += [r for r in fast if isinstance(r, tuple)]
    finally:
        sys.setrecursionlimit(old)
    if sys.version_info < (3, 14):
        assert seen_at_guard
    # From 3.14 a level of the dive is a stretch of the stack that can step
    # over the few hundred bytes where the walk's guard is the first to trip
    # (it does on a debug build); the stack-edge test below finds them there.
    for message, where in seen_at_guard:
        assert GUARD_MESSAGE.fullmatch(message), message
        # Either the interpreter's guard around the call of findClose trips
        # (no entry), or the walk's own guard around getDistance (line 18).
        assert where in ([], [("quorvelle.findClose", "quorvelle.qv", 18)])


# From 3.14 the guard measures the machine stack: a walk one byte deeper can
# fail where it passed.  The child walks both ways at every 16 bytes of stack
# around the place where the guard starts to trip, in a thread of a known
# stack size; the coarse steps toward it stay well inside the margin that
# the guard keeps before the end of the stack, so nothing there can crash.
STACK_EDGE_CHILD = """
    import json, threading, traceback
    import qv_test_helper as helper
    import quorvelle

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    class SlottedPoint:
        __slots__ = ("x", "y", "closest")

        def __init__(self, x, y):
            self.x, self.y = x, y

    def walk(points):
        try:
            quorvelle.findClose(points)
        except RecursionError as exc:
            return exc
        return None

    def at(size, points):
        try:
            exc = helper.below(size, lambda: walk(points))
        except RecursionError:
            return "before findClose"
        if exc is None:
            return None
        return [str(exc), [[fs.name, fs.lineno] for fs in traceback.extract_tb(exc.__traceback__)
                           if fs.filename == "quorvelle.qv"]]

    def sweep():
        plain = [Point(0, 0), Point(1, 1), Point(2, 2)]
        slotted = [SlottedPoint(0, 0), SlottedPoint(1, 1), SlottedPoint(2, 2)]
        edge = 0
        while at(edge, slotted) is None:
            edge += 1024
        for size in range(max(0, edge - 4096), edge + 4096, 16):
            row = [size, at(size, plain), at(size, slotted)]
            report.append(row)
            if "before findClose" in row:
                break

    report = []
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=sweep)
    thread.start()
    thread.join()
    print(json.dumps(report))
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="the guard counts levels before 3.14")
def test_stack_edge_reached_at_the_same_place_by_both_walks():
    rows = json.loads(run_python(STACK_EDGE_CHILD).stdout)
    mismatched = [row for row in rows if row[1] != row[2]]
    assert not mismatched, mismatched
    outcomes = [row[1] for row in rows]
    assert None in outcomes
    failures = [o for o in outcomes if isinstance(o, list)]
    assert [[FC, 18]] in [where for _, where in failures]
    for message, where in failures:
        assert GUARD_MESSAGE.fullmatch(message), message
        assert where in ([], [[FC, 18]])


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-8, max_value=8),
    st.integers(min_value=-LIMIT - 2, max_value=-LIMIT + 2),
    st.integers(min_value=LIMIT - 2, max_value=LIMIT + 2),
    st.integers(min_value=2 ** 53 - 2, max_value=2 ** 53 + 2),
    st.sampled_from([0.5, 1.0, -1.0, 2.0 ** 53, 1e16]),
)
kinds = st.sampled_from([Point, Point, Point, SlottedPoint, EqPoint])


@st.composite
def walks(draw):
    n = draw(st.integers(min_value=0, max_value=24))
    points = [draw(kinds)(draw(numbers), draw(numbers)) for _ in range(n)]
    for _ in range(draw(st.integers(min_value=0, max_value=3)) if n else 0):
        points[draw(st.integers(0, n - 1))] = points[draw(st.integers(0, n - 1))]
    return draw(st.sampled_from([list, tuple]))(points)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(walks())
def test_generated_walks_match_the_general_walk(points):
    clear(points)
    assert_same_both_ways(points)


# Old lists after the sequence was edited.  Replacing a point's old list can
# free what only the old lists held: the fast path, which has computed every
# row before it attaches the first list, must then give what the general
# walk gives when code runs at that release, between two of its rows.


class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class Tagged(Slotted):
    __slots__ = ("tag",)


class FinalPoint(Point):
    def __del__(self):
        run = getattr(self, "on_release", None)
        if run:
            run()


class OnRelease:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run()


class Mover:
    """Code run by a release: moves the last point next to point 5, so that
    every later row sees it there."""

    def __init__(self, points, events):
        self.points = points
        self.events = events

    def __call__(self, *args):
        self.events.append("moved")
        self.points[-1].x = self.points[5].x + 0.5


@pytest.fixture
def no_collections():
    """Releases by reference count only during the test: popped points that
    hold each other are freed by a collection, which may come at any
    allocation of either walk."""
    import gc

    gc.disable()
    yield
    gc.enable()
    gc.collect()


def served_line(kind, n=12):
    """Points on a line, the last far away, served once already."""
    points = [kind(float(i), 0.0) for i in range(n - 1)] + [kind(100.0, 0.0)]
    quorvelle.findClose(points)
    return points


def released_at_row_1(points, victim):
    """Leaves `victim` in the old list of point 1 only: the general walk
    frees it at the end of row 1."""
    for p in points:
        p.closest = None
    points[1].closest = [None, victim, None, None, None]


def popped(kind, edit=None):
    def build(kept):
        points = served_line(kind)
        events = []
        victim = points.pop(7)
        released_at_row_1(points, victim)
        if edit:
            edit(victim, Mover(points, events), kept)
        return points, events
    return build


def weakref_callback(victim, mover, kept):
    import weakref

    kept.append(weakref.ref(victim, mover))


def weakref_only(victim, mover, kept):
    import weakref

    kept.append(weakref.ref(victim))


def finalizer(victim, mover, kept):
    victim.on_release = mover


def held_finalizer(victim, mover, kept):
    victim.tag = OnRelease(mover)


def deep_finalizer(victim, mover, kept):
    victim.tag = [[OnRelease(mover)]]


def popped_point_finalizer(victim, mover, kept):
    other = FinalPoint(50.0, 0.0)
    other.on_release = mover
    victim.closest = [None, other, None, None, None]


def held_twice(victim, mover, kept):
    # Held by an old list and by the popped point: freed with the latter.
    victim.tag = OnRelease(mover)
    mover.points[1].closest[2] = victim.tag


class ReleasedKey(str):
    def __del__(self):
        self.run()


def finalizer_key(victim, mover, kept):
    key = ReleasedKey("tag")
    key.run = mover
    victim.__dict__[key] = 1.0


def long_list(victim, mover, kept):
    victim.tag = [0.5] * 5000


def chain(depth):
    def edit(victim, mover, kept):
        for _ in range(depth):
            victim.closest = [None, Point(60.0, 0.0), None, None, None]
            victim = victim.closest[1]
    return edit


def only_in_an_old_list(kept):
    points = served_line(Point)
    events = []
    released_at_row_1(points, OnRelease(Mover(points, events)))
    return points, events


def another_class_in_an_old_list(kept):
    points = served_line(Point)
    released_at_row_1(points, Slotted(3.0, 0.0))
    return points, []


def popped_everywhere(kind):
    def build(kept):
        points = served_line(kind)
        points.pop(5)
        points.pop(5)
        return points, []
    return build


def cut_short(kept):
    # The points dropped hold each other in their old lists, in chains
    # and cycles: freed together, or by a collection.
    return served_line(Point, 40)[:12], []


def served_slice(kept):
    points = served_line(Point, 16)
    kept.append(points)
    return points[4:13], []


def popped_namespace(runs_code):
    def build(kept):
        import types

        points = [types.SimpleNamespace(x=float(i), y=0.0) for i in range(11)]
        points.append(types.SimpleNamespace(x=100.0, y=0.0))
        quorvelle.findClose(points)
        events = []
        victim = points.pop(7)
        released_at_row_1(points, victim)
        if runs_code:
            victim.tag = OnRelease(Mover(points, events))
        return points, events
    return build


EDITS = [
    # Nothing freed runs code.
    pytest.param(popped_everywhere(Point), False, id="two-popped"),
    pytest.param(popped_everywhere(Slotted), False, id="two-popped-slotted"),
    pytest.param(popped(Point), False, id="popped-at-row-1"),
    pytest.param(popped(Tagged), False, id="popped-slotted-at-row-1"),
    pytest.param(popped(Point, chain(2)), False, id="popped-holding-popped"),
    pytest.param(popped(Point, chain(8)), False, id="popped-chain"),
    pytest.param(popped(Point, chain(3000)), False, id="popped-chain-past-the-budget"),
    pytest.param(cut_short, False, id="cut-short"),
    pytest.param(popped(Point, weakref_only), False, id="popped-weakref-without-callback"),
    pytest.param(served_slice, False, id="slice"),
    pytest.param(popped_namespace(False), False, id="popped-namespace"),
    pytest.param(popped(Point, long_list), False, id="popped-holding-a-long-list"),
    pytest.param(another_class_in_an_old_list, False, id="old-list-holding-another-class"),
    # A release runs code that moves a point.
    pytest.param(popped(FinalPoint, finalizer), True, id="popped-finalizer"),
    pytest.param(popped(Point, weakref_callback), True, id="popped-weakref-callback"),
    pytest.param(popped(Point, held_finalizer), True, id="popped-holding-finalizer"),
    pytest.param(popped(Tagged, held_finalizer), True, id="popped-slot-holding-finalizer"),
    pytest.param(popped(Point, deep_finalizer), True, id="popped-lists-holding-finalizer"),
    pytest.param(popped(Point, popped_point_finalizer), True,
                 id="popped-holding-popped-finalizer"),
    pytest.param(popped(Point, held_twice), True, id="finalizer-held-by-old-list-and-popped"),
    pytest.param(popped(Point, finalizer_key), True, id="popped-dict-key-with-finalizer"),
    pytest.param(popped_namespace(True), True, id="popped-namespace-holding-finalizer"),
    pytest.param(only_in_an_old_list, True, id="old-list-holding-finalizer"),
]


@pytest.mark.parametrize("build, runs_code", EDITS)
def test_edited_sequences_match_the_general_walk(build, runs_code, no_collections):
    kept = []
    points, events = build(kept)
    fast = outcome(points, general=False), list(events)
    kept = []
    points, events = build(kept)
    general = outcome(points, general=True), list(events)
    assert fast == general
    assert general[1] == (["moved"] if runs_code else [])


def put_in_old_lists(points, popped, mover, what):
    """Something for an old list: a popped point, or a new object held there
    only, whose release runs code or not."""
    if what == "popped":
        return popped[-1] if popped else None
    if what == "stranger":
        return Point(3.5, 1.0)
    if what == "finalizer":
        return OnRelease(mover)
    if what == "final-point":
        point = FinalPoint(4.5, 0.0)
        point.on_release = mover
        return point
    return [put_in_old_lists(points, popped, mover, what[1:])]


edit_ops = st.one_of(
    st.tuples(st.just("pop"), st.integers(0, 30)),
    st.tuples(st.just("put"), st.integers(0, 30), st.integers(0, 3),
              st.sampled_from(["popped", "stranger", "finalizer", "final-point",
                               "[popped", "[stranger", "[finalizer"])),
)


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.integers(min_value=8, max_value=16), st.lists(edit_ops, max_size=8))
def test_generated_edits_match_the_general_walk(no_collections, n, ops):
    def build():
        points = served_line(Point, n)
        events = []
        mover = Mover(points, events)
        popped = []
        for op in ops:
            if op[0] == "pop":
                if len(points) > 7:
                    popped.append(points.pop(1 + op[1] % (len(points) - 2)))
                continue
            _, i, k, what = op
            target = points[1 + i % (len(points) - 1)]
            target.closest[1 + k] = put_in_old_lists(points, popped, mover, what)
        return points, events

    points, events = build()
    fast = outcome(points, general=False), list(events)
    points, events = build()
    assert fast == (outcome(points, general=True), list(events))
