"""How findClose calls getDistance: which path each kind of callable takes,
that every path gives what a generic call gives, and the recursion guard.

The test-only extension qv_test_helper replaces a type's call slot or an
object's vectorcall entry with one that records the calls, which shows the
path a call took.
"""

import functools
import json
import operator
import sys
import types
import warnings

import pytest

import qv_test_helper as helper
import quorvelle
from conftest import Point, entries, run_python
from walk_reference import Labels, recording_function, reference_find_close

ORIGINAL = quorvelle.getDistance
# From 3.11 a frame cannot be filled from outside: plain functions are then
# called through the release's own vectorcall entry.
VECTORCALL_FUNCTIONS = sys.version_info >= (3, 11)


def walk_points():
    """Six points behind a dummy: both passes run, with replacements."""
    return [object(), Point(0, 0), Point(3, 0), Point(1, 1), Point(0, 2), Point(2, 2),
            Point(0.5, 0)]


class Spies:
    """Spies on call slots and vectorcall entries while the block runs."""

    def __init__(self, slots=(), vectorcalls=()):
        self.slots = list(slots)
        self.vectorcalls = list(vectorcalls)
        self.slot_calls = {}
        self.vector_calls = {}

    def __enter__(self):
        for kind, target in self.slots:
            helper.spy_call_slot(kind, target)
        for target in self.vectorcalls:
            helper.spy_vectorcall(target)
        return self

    def __exit__(self, *exc):
        for kind, target in self.slots:
            self.slot_calls[kind] = helper.unspy_call_slot(kind)
        for target in self.vectorcalls:
            self.vector_calls[id(target)] = helper.unspy_vectorcall(target)


def method_namespace():
    """A class whose method measure(self, p1, p2) logs and measures, built
    like recording_function so that the method is a plain function too."""
    namespace = {"measure_with": ORIGINAL, "calls": []}
    exec(
        "class Measurer:\n"
        "    def measure(self, p1, p2):\n"
        "        calls.append((self, p1, p2))\n"
        "        return measure_with(p1, p2)\n",
        namespace,
    )
    return namespace


class CallableMeasurer:
    def __call__(self, *args):
        return ORIGINAL(*args[-2:])


# --- the path each callable takes ----------------------------------------------


def prepared_walk(get_distance):
    """Points for a walk, their labels, and what the module source's walk
    does with them when it calls `get_distance` generically: the (p1, p2)
    pairs it measures and the lists it leaves."""
    points = walk_points()
    labels = Labels(points)
    measure, pairs = recording_function(get_distance)
    reference_find_close(points, measure)
    layout = labels.layout()
    labels.clear()
    return points, labels, pairs, layout


def run_walk(points, get_distance, labels):
    quorvelle.getDistance = get_distance
    try:
        quorvelle.findClose(points)
    finally:
        quorvelle.getDistance = ORIGINAL
    return labels.layout()


def tuple_records(pairs, first=()):
    return [(True, tuple(first) + pair, True) for pair in pairs]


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


@pytest.mark.parametrize("kind", [Point, SlottedPoint], ids=["plain", "slotted"])
def test_module_get_distance_is_entered_without_its_call_slot(kind):
    # The module recognises its own function and measures without building
    # argument tuples: plain points on a snapshot of their coordinates, other
    # points through the function's implementation, same results either way.
    points, labels, pairs, expected = prepared_walk(ORIGINAL)
    points[1:] = [kind(p.x, p.y) for p in points[1:]]
    labels = Labels(points)
    assert type(ORIGINAL) is types.BuiltinFunctionType
    with Spies(slots=[(type(ORIGINAL), ORIGINAL)]) as spies:
        layout = run_walk(points, ORIGINAL, labels)
    assert spies.slot_calls[type(ORIGINAL)] == []
    assert layout == expected


@pytest.mark.parametrize("make", [
    lambda: functools.partial(ORIGINAL),
    lambda: CallableMeasurer(),
    lambda: operator.is_,
], ids=["partial", "instance-with-call", "builtin"])
def test_other_callables_take_their_call_slot_with_a_tuple(make):
    get_distance = make()
    points, labels, pairs, expected = prepared_walk(get_distance)
    with Spies(slots=[(type(get_distance), get_distance)]) as spies:
        layout = run_walk(points, get_distance, labels)
    assert spies.slot_calls[type(get_distance)] == tuple_records(pairs)
    assert layout == expected


def test_plain_function_takes_the_direct_path():
    points, labels, pairs, expected = prepared_walk(ORIGINAL)
    get_distance, calls = recording_function(ORIGINAL)
    with Spies(slots=[(types.FunctionType, get_distance)], vectorcalls=[get_distance]) as spies:
        layout = run_walk(points, get_distance, labels)
    assert calls == pairs
    # Never through the function type's call slot; through the function's
    # vectorcall entry only where the release offers nothing else, and else
    # by evaluating a frame of its own.
    assert spies.slot_calls[types.FunctionType] == []
    vector = [(pair, True) for pair in pairs] if VECTORCALL_FUNCTIONS else []
    assert spies.vector_calls[id(get_distance)] == vector
    assert layout == expected


def test_bound_method_calls_its_function_with_the_instance_first():
    points, labels, pairs, expected = prepared_walk(ORIGINAL)
    namespace = method_namespace()
    instance = namespace["Measurer"]()
    method = instance.measure
    func = method.__func__
    with Spies(slots=[(types.MethodType, method), (types.FunctionType, func)],
               vectorcalls=[method, func]) as spies:
        layout = run_walk(points, method, labels)
    assert namespace["calls"] == [(instance,) + pair for pair in pairs]
    assert spies.slot_calls[types.MethodType] == []
    assert spies.slot_calls[types.FunctionType] == []
    assert spies.vector_calls[id(method)] == []
    vector = [((instance,) + pair, True) for pair in pairs] if VECTORCALL_FUNCTIONS else []
    assert spies.vector_calls[id(func)] == vector
    assert layout == expected


def test_bound_method_over_another_callable_passes_the_instance_in_the_tuple():
    points, labels, pairs, _ = prepared_walk(ORIGINAL)
    inner = CallableMeasurer()
    instance = Point(0, 0)
    method = types.MethodType(inner, instance)
    with Spies(slots=[(CallableMeasurer, inner)]) as spies:
        run_walk(points, method, labels)
    assert spies.slot_calls[CallableMeasurer] == tuple_records(pairs, first=[instance])


# --- every path gives what a generic call gives ---------------------------------


def function_shapes():
    """getDistance replacements of every shape, each logging its arguments."""
    log = []

    def defaults(p1, p2, scale=2.0, *, offset=-1.0):
        log.append((p1, p2, scale, offset))
        return scale * ORIGINAL(p1, p2) + offset

    def star(*args, **kwargs):
        log.append(args + tuple(kwargs))
        return ORIGINAL(*args)

    def positional_only(p1, p2, /):
        log.append((p1, p2))
        return ORIGINAL(p2, p1)

    def closure(p1, p2):
        log.append((p1, p2, len(log)))
        return ORIGINAL(p1, p2) + len(log) * 0.0

    return log, {"closure": closure, "defaults": defaults, "star": star,
                 "positional-only": positional_only, "lambda": lambda p1, p2: -ORIGINAL(p1, p2)}


@pytest.mark.parametrize("shape", ["closure", "defaults", "star", "positional-only", "lambda"])
def test_function_shapes_give_the_generic_result(shape):
    log, shapes = function_shapes()
    get_distance = shapes[shape]
    points, labels, pairs, expected = prepared_walk(get_distance)
    expected_log = list(log)
    log.clear()
    with Spies(vectorcalls=[get_distance]) as spies:
        layout = run_walk(points, get_distance, labels)
    assert layout == expected
    assert log == expected_log
    # None of these can run in a bare frame: every release calls them through
    # their own vectorcall entry.
    assert spies.vector_calls[id(get_distance)] == [(pair, True) for pair in pairs]


def binding_failures():
    """Replacements that cannot take two positional arguments: nested ones,
    whose qualified names differ from their names, and top-level ones, as
    simple as functions get."""
    top_level = {}
    exec("def one(p1):\n    return 0.0\n"
         "def three(p1, p2, p3):\n    return 0.0\n", top_level)

    def one(p1):
        return 0.0

    def three(p1, p2, p3):
        return 0.0

    def keyword_only(p1, p2, *, scale):
        return 0.0

    class Holder:
        def method(self, p1):
            return 0.0

    return {"one-parameter": one, "three-parameters": three, "keyword-only": keyword_only,
            "method-one-parameter": Holder().method, "top-level-one": top_level["one"],
            "top-level-three": top_level["three"]}


@pytest.mark.parametrize("name", list(binding_failures()))
def test_binding_failure_reads_as_a_generic_call(name):
    get_distance = binding_failures()[name]
    a, b = Point(0, 0), Point(1, 1)
    with pytest.raises(TypeError) as generic:
        get_distance(b, b)
    quorvelle.getDistance = get_distance
    try:
        with pytest.raises(TypeError) as info:
            quorvelle.findClose([a, b])
    finally:
        quorvelle.getDistance = ORIGINAL
    assert str(info.value) == str(generic.value)
    assert entries(info.value) == [("quorvelle.findClose", "quorvelle.qv", 18)]


def test_coroutine_function_is_named_as_by_a_generic_call():
    async def measure(p1, p2):
        return 0.0

    point = Point(0, 0)
    with warnings.catch_warnings(record=True) as generic:
        warnings.simplefilter("always")
        measure(point, point)
    quorvelle.getDistance = measure
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            quorvelle.findClose([None, point])
    finally:
        quorvelle.getDistance = ORIGINAL
    assert [str(w.message) for w in caught] == [str(w.message) for w in generic]
    assert "test_coroutine_function_is_named_as_by_a_generic_call.<locals>.measure" in str(
        generic[0].message)


def test_call_slot_returning_null_without_exception():
    quorvelle.getDistance = helper.SilentNull()
    try:
        with pytest.raises(SystemError) as info:
            quorvelle.findClose([None, Point(0, 0)])
    finally:
        quorvelle.getDistance = ORIGINAL
    assert str(info.value) == "NULL result without error in PyObject_Call"
    assert entries(info.value) == [("quorvelle.findClose", "quorvelle.qv", 18)]


# --- recursion --------------------------------------------------------------------

RECURSION_CHILD = """
    import functools, json, re, sys
    import qv_test_helper as helper
    import quorvelle

    GUARD = " while calling a Python object"
    # Up to 3.13 the guard counts levels; from 3.14 it measures the machine
    # stack and names how much of it is used.
    STACK_MEASURED = sys.version_info >= (3, 14)
    PREFIX = re.compile("Stack overflow [(]used [0-9]+ kB[)]" if STACK_MEASURED
                        else "maximum recursion depth exceeded")
    C_LIMIT = sys.version_info >= (3, 12)
    # One level of the recursion below takes a kilobyte of the stack or more
    # (more on a debug build): the shifts cover three at 128 bytes a step.
    STACK_SHIFT = 128
    SHIFTS = range(24) if STACK_MEASURED else range(8)

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    points = [Point(0, 0), Point(1, 1)]
    depth = [0]

    def recursing(p1, p2):
        depth[0] += 1
        quorvelle.findClose(points)
        return 0.0

    class Holder:
        def method(self, p1, p2):
            return recursing(p1, p2)

        def __call__(self, p1, p2):
            return recursing(p1, p2)

    KINDS = {"function": recursing, "bound-method": Holder().method,
             "partial": functools.partial(recursing), "instance-with-call": Holder()}

    def trial(kind, shift):
        # shift moves the point where the recursion trips through every
        # check made on one level: guard levels where the guard counts them,
        # bytes of the stack where it measures the stack.
        quorvelle.getDistance = KINDS[kind]
        depth[0] = 0
        try:
            helper.nested(shift, lambda: helper.below(
                shift * STACK_SHIFT, lambda: quorvelle.findClose(points)))
        except Exception as exc:
            last = exc.__traceback__
            while last.tb_next:
                last = last.tb_next
            message = str(exc)
            return {"type": type(exc).__name__, "prefix": bool(PREFIX.match(message)),
                    "guard": message.endswith(GUARD),
                    "innermost": [last.tb_frame.f_code.co_name, last.tb_lineno],
                    "depth": depth[0]}
        finally:
            quorvelle.getDistance = ORIGINAL
        return {"type": None, "depth": depth[0]}

    ORIGINAL = quorvelle.getDistance
    default_limit = sys.getrecursionlimit()
    if C_LIMIT:
        # The guard counts against the C recursion limit here: keep the
        # Python limit out of its way.
        sys.setrecursionlimit(100000)
    def trials(kind, shifts):
        return [trial(kind, shift) for shift in shifts]

    # Every trial starts at the same depth of the Python stack.
    report = {}
    for kind in KINDS:
        report[kind] = trials(kind, SHIFTS)
    report["repeat"] = trials("function", [0])[0]

    # Which limit bounds the depth: the Python one up to 3.11, the C one after.
    sys.setrecursionlimit(2 * sys.getrecursionlimit())
    report["raised-limit"] = trials("function", [0])[0]
    sys.setrecursionlimit(default_limit)

    # Still usable: an ordinary walk and an ordinary recursion.
    quorvelle.getDistance = ORIGINAL
    quorvelle.findClose(points)
    countdown = lambda n: 0 if n == 0 else 1 + countdown(n - 1)
    half = default_limit // 2
    report["usable"] = [points[1].closest == [None] * 5, countdown(half) == half]
    print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def recursion_report():
    return json.loads(run_python(RECURSION_CHILD).stdout)


@pytest.mark.parametrize("kind", ["function", "bound-method", "partial", "instance-with-call"])
def test_recursion_ends_in_recursion_error(recursion_report, kind):
    trials = recursion_report[kind]
    assert all(t["type"] == "RecursionError" and t["prefix"] for t in trials), trials
    # At least one shift trips this module's guard: the error comes from the
    # call in findClose itself, before any frame of the callee, with its text.
    at_call = [t for t in trials if t["innermost"] == ["quorvelle.findClose", 18]]
    assert any(t["guard"] for t in at_call), trials


def test_recursion_tripping_in_frame_evaluation_has_no_guard_text(recursion_report):
    # The interpreter's own check on entering the callee's frame has no text.
    at_call = [t for t in recursion_report["function"]
               if t["innermost"] == ["quorvelle.findClose", 18]]
    assert any(not t["guard"] for t in at_call), recursion_report["function"]


def test_recursion_guard_is_balanced_and_bounded_by_the_right_limit(recursion_report):
    first = recursion_report["function"][0]
    repeat = recursion_report["repeat"]
    raised = recursion_report["raised-limit"]
    assert repeat["type"] == raised["type"] == "RecursionError"
    if sys.version_info >= (3, 14):
        # The guard counts nothing that could be left unbalanced; the stack
        # bounds the depth, and how much of it one level takes can change by
        # a little as the interpreter specializes the code that recurses.
        assert abs(repeat["depth"] - first["depth"]) <= 1
        assert abs(raised["depth"] - first["depth"]) <= 1
    elif sys.version_info >= (3, 12):
        # Bounded by the C recursion limit, not by the one raised.
        assert repeat == first
        assert raised["depth"] == first["depth"]
    else:
        assert repeat == first
        assert raised["depth"] > first["depth"]
    assert recursion_report["usable"] == [True, True]
