"""getDistance: argument binding, values, and how the coordinates are read."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import quorvelle
from conftest import Point, entries, run_python

BINDING_ENTRY = [("quorvelle.getDistance", "quorvelle.qv", 4)]
COMPUTATION_ENTRY = [("quorvelle.getDistance", "quorvelle.qv", 5)]

A, B, D = Point(0, 0), Point(3, 4), Point(1, 1)
# getDistance(A, B) = 25, getDistance(A, D) = 2, getDistance(D, B) = 13


class Name(str):
    """A str subclass: keys of this type bind by string equality."""


class OtherHash(str):
    """A str whose hash differs from the plain string's, so that a dictionary
    lookup of the plain name misses it and only a comparison finds it."""

    def __hash__(self):
        return hash(str(self)) + 1


def fresh(text):
    """An equal string that is not the interned one."""
    made = "".join(list(text))
    assert made is not text
    return made


def arity(given_count):
    return "getDistance() takes exactly 2 positional arguments (%d given)" % given_count


def multiple(key):
    return "getDistance() got multiple values for keyword argument '%s'" % key


def unexpected(key):
    return "getDistance() got an unexpected keyword argument '%s'" % key


NOT_STRINGS = "getDistance() keywords must be strings"


def call(args, kwargs):
    """getDistance(*args), or getDistance(*args, **kwargs) when a dict is given."""
    if kwargs is None:
        return quorvelle.getDistance(*args)
    return quorvelle.getDistance(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs, expected", [
    pytest.param((A, B), None, 25.0, id="g(a, b)"),
    pytest.param((B, A), None, 25.0, id="g(b, a)"),
    pytest.param((A, B), {}, 25.0, id="g(a, b, **{})"),
    pytest.param((A,), {"p2": B}, 25.0, id="g(a, p2=b)"),
    pytest.param((), {"p1": A, "p2": D}, 2.0, id="g(p1=a, p2=d)"),
    pytest.param((), {"p2": D, "p1": B}, 13.0, id="g(p2=d, p1=b)"),
    pytest.param((), {Name("p1"): A, Name("p2"): D}, 2.0, id="str-subclass-keys"),
    pytest.param((), {fresh("p1"): A, fresh("p2"): D}, 2.0, id="non-interned-keys"),
    pytest.param((A,), {fresh("p2"): D}, 2.0, id="g(a, non-interned p2)"),
    # The lookup finds "p2" (D); the walk over the remaining keys then binds
    # the equal key that the lookup missed, in dictionary order.
    pytest.param((A,), {"p2": D, OtherHash("p2"): B}, 25.0, id="walk-binds-equal-key-last"),
    pytest.param((A,), {OtherHash("p2"): B, "p2": D}, 2.0, id="walk-binds-plain-key-last"),
])
def test_binding(args, kwargs, expected):
    assert call(args, kwargs) == expected


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((), None, arity(0), id="g()"),
    pytest.param((A,), None, arity(1), id="g(a)"),
    pytest.param((A, B, D), None, arity(3), id="g(a, b, d)"),
    pytest.param((), {}, arity(0), id="g(**{})"),
    pytest.param((A,), {}, arity(1), id="g(a, **{})"),
    pytest.param((A, B, D), {}, arity(3), id="g(a, b, d, **{})"),
    pytest.param((A, B, D), {"p1": A, 1: 2}, arity(3), id="g(a, b, d, p1=a, **{1: 2})"),
    pytest.param((), {"p1": A}, arity(1), id="g(p1=a)"),
    pytest.param((), {"p2": B}, arity(0), id="g(p2=b)"),
    pytest.param((A,), {"z": 1}, arity(1), id="g(a, z=1)"),
    pytest.param((B,), {"p1": A}, arity(1), id="g(b, p1=a)"),
    pytest.param((), {"p1": A, "z": 1}, arity(1), id="g(p1=a, z=1)"),
    pytest.param((), {"z": 1, "p2": B}, arity(0), id="g(z=1, p2=b)"),
    pytest.param((A, B), {"p1": D}, multiple("p1"), id="g(a, b, p1=d)"),
    pytest.param((A, B), {"p2": D}, multiple("p2"), id="g(a, b, p2=d)"),
    pytest.param((A,), {"p2": B, "p1": D}, multiple("p1"), id="g(a, p2=b, p1=d)"),
    pytest.param((A, B), {"q": 1}, unexpected("q"), id="g(a, b, q=1)"),
    pytest.param((A,), {"p2": B, "q": 1}, unexpected("q"), id="g(a, p2=b, q=1)"),
    pytest.param((), {"p1": A, "p2": B, "q": 1}, unexpected("q"), id="g(p1=a, p2=b, q=1)"),
    pytest.param((A, B), {"p12": 1}, unexpected("p12"), id="longer-name"),
    pytest.param((A, B), {"P1": 1}, unexpected("P1"), id="same-length-name"),
    # Keys that are not strings reach the binding.
    pytest.param((), {1: 2}, arity(0), id="g(**{1: 2})"),
    pytest.param((A,), {1: 2}, arity(1), id="g(a, **{1: 2})"),
    pytest.param((A, B), {1: 2}, NOT_STRINGS, id="g(a, b, **{1: 2})"),
    pytest.param((A,), {"p2": B, (): 2}, NOT_STRINGS, id="g(a, p2=b, **{(): 2})"),
    pytest.param((), {"p1": A, "p2": B, 1: 2}, NOT_STRINGS, id="g(p1=a, p2=b, **{1: 2})"),
    # Equal strings of another type or object are matched by value.
    pytest.param((A, B), {Name("p1"): D}, multiple("p1"), id="str-subclass-p1-again"),
    pytest.param((A, B), {fresh("p2"): D}, multiple("p2"), id="non-interned-p2-again"),
    pytest.param((A,), {"p2": B, OtherHash("p1"): D}, multiple("p1"), id="other-hash-p1-again"),
    pytest.param((A, B), {Name("q"): 1}, unexpected("q"), id="str-subclass-unexpected"),
    # With several wrong keys the first in dictionary order decides.
    pytest.param((A, B), {"q": 1, "p1": D}, unexpected("q"), id="unexpected-before-multiple"),
    pytest.param((A, B), {"p1": D, "q": 1}, multiple("p1"), id="multiple-before-unexpected"),
    pytest.param((A, B), {"q": 1, 1: 2}, unexpected("q"), id="unexpected-before-non-str"),
    pytest.param((A, B), {1: 2, "q": 1}, NOT_STRINGS, id="non-str-before-unexpected"),
    pytest.param((), {1: 2, "p1": A, "p2": B}, NOT_STRINGS, id="non-str-before-both-names"),
])
def test_binding_error(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        call(args, kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
    assert entries(excinfo.value) == BINDING_ENTRY


def same_float(result, expected):
    """Exactly the same double: NaN matches NaN, and zeros keep their sign."""
    return type(result) is float and repr(result) == repr(expected)


def sq(d):
    return d * d


INF = float("inf")
NAN = float("nan")
HUGE = 10 ** 30


@pytest.mark.parametrize("c1, c2, expected", [
    pytest.param((0, 0), (3, 4), 25.0, id="ints"),
    pytest.param((1, 2.5), (0.5, 1), 2.5, id="int-and-float"),
    pytest.param((HUGE + 3, -HUGE), (HUGE, 4 - HUGE), 25.0, id="huge-ints-subtract-exactly"),
    pytest.param((2 ** 1100 + 1, 0), (2 ** 1100, 0), 1.0, id="ints-beyond-double-range"),
    pytest.param((Fraction(1, 3), Fraction(1, 2)), (0, 0), sq(1 / 3) + 0.25, id="Fraction"),
    pytest.param((Decimal("0.1"), 0), (Decimal("0.3"), 0), sq(-0.2), id="Decimal"),
    pytest.param((True, False), (False, True), 2.0, id="bool"),
    pytest.param((-0.0, -0.0), (0.0, 0.0), 0.0, id="negative-zero"),
    # glibc's pow(d, 2.0) gives 52.19926930331436 here: the square is d * d.
    pytest.param((7.2249061795510094, 0), (0, 0), sq(7.2249061795510094), id="square-is-d*d"),
    pytest.param((1e200, 0), (0, 0), INF, id="square-overflows-to-inf"),
    pytest.param((INF, 0), (0, 0), INF, id="inf"),
    pytest.param((INF, 0), (INF, 0), NAN, id="inf-minus-inf"),
    pytest.param((NAN, 0), (0, 0), NAN, id="nan"),
])
def test_value(c1, c2, expected):
    assert same_float(quorvelle.getDistance(Point(*c1), Point(*c2)), expected)


def test_same_point_is_zero():
    p = Point(2.5, -7)
    assert same_float(quorvelle.getDistance(p, p), 0.0)


coordinates = st.one_of(
    st.integers(min_value=-2 ** 80, max_value=2 ** 80),
    st.floats(allow_nan=False),
)


@given(st.tuples(coordinates, coordinates, coordinates, coordinates))
def test_value_is_sum_of_squared_differences(xs):
    x1, y1, x2, y2 = xs
    dx = float(x1 - x2)
    dy = float(y1 - y2)
    result = quorvelle.getDistance(Point(x1, y1), Point(x2, y2))
    assert same_float(result, dx * dx + dy * dy)


class Real(float):
    """A float subclass whose differences are of the subclass too."""

    def __sub__(self, other):
        return Real(float(self) - float(other))


def test_result_is_a_new_exact_float():
    p1, p2 = Point(Real(1.0), Real(0.0)), Point(Real(0.0), Real(2.0))
    first = quorvelle.getDistance(p1, p2)
    second = quorvelle.getDistance(p1, p2)
    assert type(first) is float and type(second) is float
    assert first == second == 5.0
    assert first is not second


# --- How the coordinates are read ------------------------------------------

class Failure(Exception):
    pass


class Tracer:
    """Logs every step of the computation; raises a given instance at one."""

    def __init__(self, fail_at=None):
        self.log = []
        self.fail_at = fail_at
        self.error = Failure(fail_at)

    def step(self, event):
        self.log.append(event)
        if event == self.fail_at:
            raise self.error


class Coordinate:
    """A number whose subtraction and conversion to float are logged."""

    def __init__(self, tracer, axis, value):
        self.tracer, self.axis, self.value = tracer, axis, value

    def __sub__(self, other):
        self.tracer.step(self.axis + " -")
        return Difference(self.tracer, self.axis, self.value - other.value)


class Difference:
    def __init__(self, tracer, axis, value):
        self.tracer, self.axis, self.value = tracer, axis, value

    def __float__(self):
        self.tracer.step("float(" + self.axis + ")")
        return float(self.value)


class TracedPoint:
    def __init__(self, tracer, name, x, y):
        self.tracer, self.name = tracer, name
        self.coords = {"x": x, "y": y}

    def read(self, axis):
        self.tracer.step(self.name + "." + axis)
        return Coordinate(self.tracer, axis, self.coords[axis])

    x = property(lambda self: self.read("x"))
    y = property(lambda self: self.read("y"))


STEPS = ["p1.x", "p2.x", "x -", "float(x)", "p1.y", "p2.y", "y -", "float(y)"]


def traced_points(fail_at=None):
    tracer = Tracer(fail_at)
    return tracer, TracedPoint(tracer, "p1", 5, 1), TracedPoint(tracer, "p2", 2, 5)


def test_steps_in_order():
    tracer, p1, p2 = traced_points()
    assert quorvelle.getDistance(p1, p2) == 25.0
    assert tracer.log == STEPS


@pytest.mark.parametrize("fail_at", STEPS)
def test_failing_step_stops_the_computation(fail_at):
    tracer, p1, p2 = traced_points(fail_at)
    with pytest.raises(Failure) as excinfo:
        quorvelle.getDistance(p1, p2)
    assert excinfo.value is tracer.error
    assert tracer.log == STEPS[:STEPS.index(fail_at) + 1]
    assert entries(excinfo.value) == COMPUTATION_ENTRY


def reference(p1, p2):
    """The computation in Python: math.fabs converts the way getDistance does."""
    return sq(math.fabs(p1.x - p2.x)) + sq(math.fabs(p1.y - p2.y))


class NoX:
    y = 0


class NoY:
    x = 0


@pytest.mark.parametrize("p1, p2, error", [
    pytest.param(NoX(), Point(0, 0), AttributeError, id="p1-without-x"),
    pytest.param(Point(0, 0), NoX(), AttributeError, id="p2-without-x"),
    pytest.param(Point(0, 0), NoY(), AttributeError, id="p2-without-y"),
    pytest.param(Point("a", 0), Point(1, 0), TypeError, id="unsubtractable-x"),
    pytest.param(Point(0, object()), Point(0, 1), TypeError, id="unsubtractable-y"),
    pytest.param(Point(Decimal(1), 0), Point(0.5, 0), TypeError, id="Decimal-minus-float"),
    pytest.param(Point({1}, 0), Point(set(), 0), TypeError, id="set-difference"),
    pytest.param(Point(0, 1j), Point(0, 0), TypeError, id="complex-difference"),
    pytest.param(Point(10 ** 400, 0), Point(0, 0), OverflowError, id="int-too-large"),
    pytest.param(Point(10 ** 308, 0), Point(-10 ** 308, 0), OverflowError,
                 id="difference-too-large"),
])
def test_computation_error(p1, p2, error):
    with pytest.raises(error) as expected:
        reference(p1, p2)
    with pytest.raises(error) as excinfo:
        quorvelle.getDistance(p1, p2)
    assert type(excinfo.value) is type(expected.value)
    assert str(excinfo.value) == str(expected.value)
    assert entries(excinfo.value) == COMPUTATION_ENTRY


def test_points_survive_a_cleared_keyword_dict():
    # A call with **kwargs may hand the caller's own dict to getDistance; the
    # points must outlive it when attribute code empties it.  The child's
    # debug allocator makes a read of a freed point crash.
    proc = run_python("""
        import quorvelle

        class Clearing:
            def __init__(self, x, y, clear_on):
                self._x, self._y, self.clear_on = x, y, clear_on
            def read(self, axis, value):
                if axis == self.clear_on:
                    kwargs.clear()
                    junk = [Clearing(0, 0, None) for _ in range(1000)]
                return value
            x = property(lambda self: self.read("x", self._x))
            y = property(lambda self: self.read("y", self._y))

        for clear_on in ("x", "y"):
            kwargs = {"p1": Clearing(3, 0, clear_on), "p2": Clearing(0, 4, None)}
            print(quorvelle.getDistance(**kwargs))
            kwargs = {"p2": Clearing(0, 4, clear_on)}
            print(quorvelle.getDistance(Clearing(3, 0, None), **kwargs))
    """, "-X", "dev")
    assert proc.stdout.split() == ["25.0"] * 4
