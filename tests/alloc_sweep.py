"""Allocation-failure sweeps over the module, run in a child interpreter.

test_alloc_failures.py runs main(GROUP) in a child.  For every case
of the group the child finds K, the number of allocations the call makes, by
failing every allocation from the k-th on for k = 0, 1, ... until the call
gives its normal outcome; then it fails each of the K allocations alone.
Every call made while allocations fail must end in its normal outcome or in
MemoryError, leave the points in a state the walk can produce, and leave the
module working once the hooks are gone.  On a debug interpreter the total
reference count is read around each single failure: one that leaves
references behind twice in a row is a leak.

"warm" groups call the imported module, whose cache of traceback code objects
already holds the failing lines.  "fresh" groups and the import sweep call a
new instance of the module for every attempt: a copy of its shared library,
loaded beside the others with state of its own, so that the path that builds
and caches a code object is swept too.

The child prints one JSON line of counts, or exits non-zero with the first
misbehaviour it met.
"""

import builtins
import ctypes
import functools
import gc
import json
import os
import shutil
import sys
import tempfile

import _testcapi

import quorvelle

SOURCE_FILE = "quorvelle.qv"
LINES = {
    "init quorvelle": {1, 4, 8},
    "quorvelle.getDistance": {4, 5},
    "quorvelle.findClose": {9, 14, 15, 17, 18, 19, 23, 24, 28, 29, 31},
}
# Enough floats to empty the interpreter's free list before every attempt, so
# that the floats a call makes are allocations of their own.
FREE_LIST_DRAIN = list(range(300))
NO_LIMIT = 10 ** 9


class Failure(Exception):
    """A call that misbehaved while allocations failed."""


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class SlotPoint:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


HALF = 0.5


class Offset:
    """A coordinate whose differences are one float that lives on: no float is
    released before getDistance makes its result, so that allocation is its own."""

    def __sub__(self, other):
        return HALF


class Sequence:
    """A sequence type of its own: item access through its item slot."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class Measure:
    """A callable object that measures like getDistance."""

    def __init__(self, get_distance):
        self.get_distance = get_distance

    def __call__(self, p1, p2):
        return self.get_distance(p1, p2)

    def method(self, p1, p2):
        return self.get_distance(p1, p2)


def attempt(func, args, kwargs, start, stop):
    """func(*args, **kwargs) with allocations start (0-based) to stop failing.

    Returns (raised, result or exception).  The frame of this function exists
    before the hooks go on, and nothing between the hooks allocates.
    """
    sys._getframe()
    spare = [i + 0.5 for i in FREE_LIST_DRAIN]
    _testcapi.set_nomemory(start, stop)
    try:
        result = func(*args, **kwargs)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        del spare
        return True, exc
    _testcapi.remove_mem_hooks()
    del spare
    return False, result


def _bare_exception_on_no_memory():
    """Whether PyErr_Format() that cannot allocate its message still sets the
    exception it was asked for, without arguments, as releases before 3.11.x
    do: then an error may lose its message, through no fault of the module."""
    for k in range(100):
        raised, exc = attempt(int, ("not a number",), {}, k, k + 1)
        if not raised:
            return False
        if type(exc) is ValueError and not exc.args:
            return True
    return False


def entries(exc):
    """The module's own traceback entries, as (name, line).

    Read off the traceback itself.  traceback.extract_tb() looks up the
    source line of every entry, and linecache then holds the lines of this
    file and checks at each later look-up whether the file changed on disk.
    An edit of this file while a sweep ran (an editor, a checkout, another
    session in the same tree) was then read again inside whichever run
    looked next, and the references its new lines hold were counted as that
    run's.  When that run was the second of a failure that had first
    reached a line, the sweep reported a leak that was none: one line added
    there gave "allocation 1 failing: 1 references leaked", once.  No run
    reads a file any more, nor prints, and nothing else runs beside it (gc
    only where run() collects, no other thread: the calls swept are too
    short for workers or hand-overs), so that a run's count is what the
    call left, the same on every run of the same failure.
    """
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_FILE:
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def describe(raised, value):
    if not raised:
        return "returned %r" % (value,)
    return "raised %s(%r) with entries %s" % (type(value).__name__, str(value), entries(value))


class Outcome:
    """What a call gives: its result, or its exception, message and entries."""

    def __init__(self, raised, value):
        self.raised = raised
        self.type = type(value) if raised else None
        self.message = str(value) if raised else None
        self.entries = entries(value) if raised else None
        self.value = None if raised else value

    def same(self, raised, value):
        if raised != self.raised:
            return False
        if not raised:
            return self.value == value
        return (type(value) is self.type and str(value) == self.message
                and entries(value) == self.entries)

    def allowed(self, raised, value):
        """Whether a call under failing allocations may end this way."""
        if self.same(raised, value):
            return True
        if not raised:
            return False
        for name, line in entries(value):
            if line not in LINES.get(name, ()):
                return False
        if isinstance(value, MemoryError):
            return True
        return (BARE_EXCEPTION_ON_NO_MEMORY and type(value) is self.type
                and not value.args)


# --- The calls swept --------------------------------------------------------
#
# A case is (name, prepare), where prepare(module) returns (func, args,
# kwargs, check): check(raised, value) says what is wrong with the state the
# call left, or None.  prepare runs before each attempt.

def _no_check(raised, value):
    return None


def distance_case(name, arguments):
    """getDistance(*args, **kwargs), (args, kwargs) = arguments(a, b, c)."""
    def prepare(module):
        args, kwargs = arguments(Point(1000, 2.5), Point(3, 4), Point(-7, 10 ** 30))
        return module.getDistance, args, kwargs, _no_check
    return name, prepare


DISTANCE_CASES = [
    distance_case("positional", lambda a, b, c: ((a, b), {})),
    distance_case("keywords", lambda a, b, c: ((), {"p1": a, "p2": b})),
    distance_case("keywords reversed", lambda a, b, c: ((), {"p2": b, "p1": a})),
    distance_case("mixed", lambda a, b, c: ((a,), {"p2": b})),
    distance_case("big coordinates", lambda a, b, c: ((a, c), {})),
    distance_case("float coordinates",
                  lambda a, b, c: ((Point(0.5, 1.25), Point(-2.0, 3.5)), {})),
    distance_case("result allocated",
                  lambda a, b, c: ((Point(Offset(), Offset()), Point(Offset(), Offset())), {})),
    distance_case("too few", lambda a, b, c: ((a,), {})),
    distance_case("too many", lambda a, b, c: ((a, b, c), {})),
    distance_case("no p1", lambda a, b, c: ((), {"p2": b})),
    distance_case("multiple values", lambda a, b, c: ((a, b), {"p1": c})),
    distance_case("unexpected keyword", lambda a, b, c: ((a, b), {"q": 1})),
    distance_case("non-string keyword", lambda a, b, c: ((a, b), {1: 2})),
    distance_case("missing x", lambda a, b, c: ((a, object()), {})),
    distance_case("no subtraction", lambda a, b, c: ((Point("s", 1), b), {})),
    distance_case("not real", lambda a, b, c: ((Point(1j, 0), b), {})),
    distance_case("too large", lambda a, b, c: ((Point(10 ** 400, 0), b), {})),
]


def _coordinates(count):
    return [((i * 37) % 11 * 1000, (i * 53) % 7) for i in range(count)]


def index_lists(points):
    """The `closest` lists of the points as indexes into `points`, by position."""
    if not isinstance(points, list):
        return None
    index = {id(p): i for i, p in enumerate(points)}
    lists = []
    for p in points:
        closest = getattr(p, "closest", None)
        lists.append(None if closest is None
                     else [None if q is None else index[id(q)] for q in closest])
    return lists


def walk_case(name, make_points=None, wrap=list, rebind=None, count=8):
    """findClose over fresh points; rebind(module, original) puts a stand-in
    for getDistance in place before the call, and it is undone after."""
    make_points = make_points or (lambda: [Point(x, y) for x, y in _coordinates(count)])
    expected = {}

    def prepare(module):
        original = module.getDistance

        def restore():
            module.getDistance = original
            vars(builtins).pop("getDistance", None)

        if "lists" not in expected:
            if rebind:
                rebind(module, original)
            points = make_points()
            try:
                module.findClose(wrap(points))
            except Exception:
                pass
            restore()
            expected["lists"] = index_lists(points)
        if rebind:
            rebind(module, original)
        points = make_points()

        def check(raised, value):
            restore()
            untracked = [i for i, p in enumerate(points if isinstance(points, list) else ())
                         if type(getattr(p, "closest", None)) is list
                         and not gc.is_tracked(p.closest)]
            if untracked:
                return "the lists of points %s are not tracked by the collector" % untracked
            got = index_lists(points)
            want = expected["lists"]
            if got is None:
                return None
            if not raised:
                return None if got == want else "lists %s, not %s" % (got, want)
            served = [i for i, lists in enumerate(got) if lists is not None]
            if served != list(range(1, len(served) + 1)):
                return "points %s have lists: not the points served first" % served
            for i in served:
                if got[i] != want[i]:
                    return "point %d has %s, not %s" % (i, got[i], want[i])
            return None

        return module.findClose, (wrap(points),), {}, check
    return name, prepare


def _rebind_to(make):
    def rebind(module, original):
        module.getDistance = make(original)
    return rebind


# What measure_directly calls.
_MEASURE = {}


def measure_directly(p1, p2):
    """Positional parameters only, no defaults, no free variables: evaluated
    in a frame of its own where the release allows it."""
    return _MEASURE["get_distance"](p1, p2)


def _direct(module, original):
    _MEASURE["get_distance"] = original
    module.getDistance = measure_directly


def _closure(get_distance):
    def measure(p1, p2):
        return get_distance(p1, p2)
    return measure


def _with_defaults(get_distance):
    def measure(p1, p2, scale=1.0):
        return get_distance(p1, p2) * scale
    return measure


def _no_closest_points():
    return [SlotPoint(x, y) for x, y in _coordinates(4)]


def _missing_y_points():
    points = [Point(x, y) for x, y in _coordinates(6)]
    del points[3].y
    return points


def _rebound_raises(module, original):
    def measure(p1, p2):
        raise ValueError("no distance")
    module.getDistance = measure


def _deleted(module, original):
    del module.getDistance


def _builtin(module, original):
    builtins.getDistance = original
    del module.getDistance


WALK_CASES = [
    walk_case("list"),
    walk_case("tuple", wrap=tuple),
    walk_case("sequence type", wrap=Sequence),
    walk_case("mapping", wrap=lambda points: dict(enumerate(points))),
    walk_case("plain function", rebind=_direct),
    walk_case("closure", rebind=_rebind_to(_closure)),
    walk_case("function with defaults", rebind=_rebind_to(_with_defaults)),
    walk_case("bound method", rebind=_rebind_to(lambda gd: Measure(gd).method)),
    walk_case("partial", rebind=_rebind_to(functools.partial)),
    walk_case("callable object", rebind=_rebind_to(Measure)),
    walk_case("builtins getDistance", rebind=_builtin),
    walk_case("getDistance deleted", rebind=_deleted, count=3),
    walk_case("getDistance raises", rebind=_rebound_raises, count=3),
    walk_case("no len", make_points=lambda: 42, wrap=lambda points: points),
    walk_case("no closest attribute", make_points=_no_closest_points),
    walk_case("missing y", make_points=_missing_y_points),
]


# --- Fresh instances of the module ------------------------------------------

class Instances:
    """New instances of the module, each from its own copy of the library."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvelle-copies-")
        self.count = 0

    def init_entry(self):
        self.count += 1
        path = os.path.join(self.folder, "quorvelle_%d.so" % self.count)
        shutil.copyfile(quorvelle.__file__, path)
        library = ctypes.PyDLL(path)
        os.unlink(path)
        init = library.PyInit_quorvelle
        init.restype = ctypes.py_object
        return init

    def module(self):
        saved = sys.modules.pop("quorvelle")
        try:
            module = self.init_entry()()
        finally:
            sys.modules["quorvelle"] = saved
        return module

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def module_works(module):
    a, b = Point(0, 0), Point(3, 4)
    if module.getDistance(a, b) != 25.0:
        return "getDistance gives a wrong distance"
    points = [Point(0, 0), a, b, Point(3, 5)]
    module.findClose(points)
    if index_lists(points)[1:] != [[None, 2, 3, None, None], [None, 1, 3, None, None],
                                   [None, 1, 2, None, None]]:
        return "findClose gives wrong lists"
    return None


# --- Sweeps ---------------------------------------------------------------

def sweep(name, prepare, module_for_attempt, fresh, check_refs):
    """Sweeps one case; returns K, the number of allocations swept.

    With `fresh`, only a call that fails without failing allocations is swept:
    only failures build code objects.  Then returns None for the others.
    """
    func, args, kwargs, check = prepare(module_for_attempt())
    raised, value = attempt(func, args, kwargs, NO_LIMIT, 0)
    check(raised, value)
    normal = Outcome(raised, value)
    normally = describe(raised, value)
    del func, args, kwargs, check, raised, value
    if fresh and not normal.raised:
        return None

    def one(start, stop):
        module = module_for_attempt()
        func, args, kwargs, check = prepare(module)
        raised, value = attempt(func, args, kwargs, start, stop)
        where = "%s, allocations %d to %s failing" % (name, start, stop or "the end")
        if not normal.allowed(raised, value):
            raise Failure("%s: %s; normally it %s" % (where, describe(raised, value), normally))
        problem = check(raised, value) or module_works(module)
        if problem:
            raise Failure("%s: %s" % (where, problem))
        same = normal.same(raised, value)
        del value
        gc.collect(0)
        return same

    def run(start, stop):
        """one(start, stop), and the references it left behind, from one call
        site so that every attempt runs at the same depth."""
        if not check_refs:
            return one(start, stop), 0
        gc.collect()
        before = sys.gettotalrefcount()
        same = one(start, stop)
        gc.collect()
        return same, sys.gettotalrefcount() - before

    k = 0
    while not run(k, 0)[0]:
        k += 1
        if k > 100000:
            raise Failure("%s: no end to the allocations" % name)
    count = k
    run(NO_LIMIT, 0)
    baseline = run(NO_LIMIT, 0)[1]
    for k in range(count):
        # A failure that first reaches a line caches a code object for it:
        # a leak is what a second run of the same failure leaves again.
        if run(k, k + 1)[1] != baseline:
            leaked = run(k, k + 1)[1] - baseline
            if leaked:
                raise Failure("%s, allocation %d failing: %d references leaked"
                              % (name, k, leaked))
    return count


def sweep_import(instances):
    """Fails the allocations of PyInit_quorvelle, each time in a new instance."""
    saved = sys.modules.pop("quorvelle")

    def one(start, stop):
        init = instances.init_entry()
        raised, value = attempt(init, (), {}, start, stop)
        where = "import, allocations %d to %s failing" % (start, stop or "the end")
        if raised:
            if not isinstance(value, MemoryError):
                raise Failure("%s: %s" % (where, describe(raised, value)))
            if "quorvelle" in sys.modules:
                raise Failure("%s: a half-built module stays in sys.modules" % where)
            del value
            module = init()
        else:
            module = value
        problem = complete(module) or module_works(module)
        if problem:
            raise Failure("%s: %s" % (where, problem))
        sys.modules.pop("quorvelle")
        return not raised

    try:
        k = 0
        while not one(k, 0):
            k += 1
        count = k
        for k in range(count):
            one(k, k + 1)
    finally:
        sys.modules["quorvelle"] = saved
    return count


def complete(module):
    if sys.modules.get("quorvelle") is not module:
        return "the module is not in sys.modules"
    names = sorted(vars(module))
    want = ["__builtins__", "__doc__", "__loader__", "__name__", "__package__", "__spec__",
            "__test__", "findClose", "getDistance"]
    if not set(want) - {"__loader__", "__spec__"} <= set(names):
        return "the module holds %s" % names
    if module.__test__ != {}:
        return "__test__ is %r" % (module.__test__,)
    return None


def main(group):
    gc.disable()
    # Collections between attempts then scan only what the attempts made.
    gc.collect()
    gc.freeze()
    instances = Instances()
    check_refs = hasattr(sys, "gettotalrefcount")
    counts = {}
    try:
        if group == "import":
            counts["PyInit_quorvelle"] = sweep_import(instances)
        else:
            function, mode = group.split("-")
            cases = DISTANCE_CASES if function == "getDistance" else WALK_CASES
            if mode == "warm":
                module_for_attempt = lambda: quorvelle  # noqa: E731
            else:
                module_for_attempt = instances.module
            for name, prepare in cases:
                count = sweep(name, prepare, module_for_attempt, fresh=mode == "fresh",
                              check_refs=check_refs and mode == "warm")
                if count is not None:
                    counts[name] = count
    except Failure as failure:
        sys.exit(str(failure))
    finally:
        instances.close()
    print(json.dumps({"counts": counts, "instances": instances.count,
                      "refs_checked": check_refs}))


BARE_EXCEPTION_ON_NO_MEMORY = _bare_exception_on_no_memory()

if __name__ == "__main__":
    main(sys.argv[1])
