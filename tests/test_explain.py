"""quorvelle_explain: which way findClose takes, and why the fast path declines."""

import dataclasses
import decimal
import fractions
import sys
import threading
import types

import pytest

import quorvelle
import quorvelle_explain
from conftest import Point
from quorvelle_explain import Path


class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x, self.y = x, y


log = []


class PropertyPoint:
    def __init__(self, x, y):
        self._x, self.y = x, y

    @property
    def x(self):
        log.append("x")
        return self._x


class GetattrPoint(Point):
    def __getattr__(self, name):
        log.append(name)
        raise AttributeError(name)


class SetattrPoint(Point):
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)


class LenPoint(Point):
    def __len__(self):
        log.append("len")
        return 1


class EqPoint(Point):
    def __eq__(self, other):
        log.append("eq")
        return self is other

    __hash__ = object.__hash__


@dataclasses.dataclass
class Record:
    x: float
    y: float
    tags: object = None


@dataclasses.dataclass(frozen=True)
class Frozen:
    x: float
    y: float


class Tracked(Point):
    def __del__(self):
        log.append("del")


def points(kind=Point, n=6, **at):
    made = [kind(float(i), float(i % 3)) for i in range(n)]
    for i, edit in at.items():
        edit(made[int(i[1:])])
    return made


def setting(name, value):
    return lambda p: setattr(p, name, value)


def dict_key(p):
    p.__dict__[1] = 2


def no_y(p):
    del p.y


WHY = [
    # (points, reason, class, attribute, value type, index)
    pytest.param(lambda: points(), "", None, None, None, None, id="plain"),
    pytest.param(lambda: points(Slotted), "", None, None, None, None, id="slots"),
    pytest.param(lambda: [Point(1, 2)], "", None, None, None, None, id="one-point"),
    pytest.param(lambda: iter(points()), "sequence-type", "list_iterator", None, None, None,
                 id="iterator"),
    pytest.param(lambda: type("Seq", (list,), {})(points()), "sequence-type", "Seq", None, None,
                 None, id="list-subclass"),
    pytest.param(lambda: points(PropertyPoint), "descriptor", "PropertyPoint", "x", None, 1,
                 id="property"),
    pytest.param(lambda: points(GetattrPoint), "getattr", "GetattrPoint", None, None, 1,
                 id="getattr"),
    pytest.param(lambda: points(SetattrPoint), "setattr", "SetattrPoint", None, None, 1,
                 id="setattr"),
    pytest.param(lambda: points(LenPoint), "truth", "LenPoint", None, None, 1, id="len"),
    pytest.param(lambda: points(EqPoint), "class-eq", "EqPoint", None, None, 1, id="own-eq"),
    pytest.param(lambda: points(Frozen), "setattr", "Frozen", None, None, 1, id="frozen"),
    pytest.param(lambda: points(p3=dict_key), "instance-keys", "Point", None, None, 3,
                 id="instance-key"),
    pytest.param(lambda: points(p4=no_y), "missing", "Point", "y", None, 4, id="missing-y"),
    pytest.param(lambda: points(p2=setting("x", fractions.Fraction(1, 3))), "value-type",
                 "Point", "x", "Fraction", 2, id="fraction"),
    pytest.param(lambda: points(p5=setting("y", "7")), "value-type", "Point", "y", "str", 5,
                 id="str"),
    pytest.param(lambda: points(p1=setting("x", 2 ** 130)), "wide-int", "Point", "x", "int", 1,
                 id="wide-int"),
    pytest.param(lambda: points(p2=setting("closest", 5)), "old-closest", "Point", "closest",
                 "int", 2, id="old-closest"),
    pytest.param(lambda: points(p2=setting("closest", [Tracked(0, 0)])), "old-lists", None, None,
                 None, None, id="old-list-with-finalizer"),
    pytest.param(lambda: points(Record, p3=setting("tags", [1])), "field-value", "Record",
                 "tags", "list", 3, id="dataclass-list-field"),
    pytest.param(lambda: [types.SimpleNamespace(x=1, y=2) for _ in range(4)],
                 "namespace-values", None, None, None, None, id="equal-namespaces"),
]


def path_of(case):
    made, reason, cls, attribute, value_type, index = case
    return Path(reason == "", reason, cls, attribute, value_type, index)


@pytest.mark.parametrize("make, reason, cls, attribute, value_type, index", WHY)
def test_explain_names_the_reason_and_the_call_takes_that_way(make, reason, cls, attribute,
                                                              value_type, index):
    made = make()
    expected = Path(reason == "", reason, cls, attribute, value_type, index)
    del log[:]
    told = quorvelle_explain.explain(made)
    assert told == expected
    assert log == []  # no code of the points ran
    assert str(told) == told.message
    assert told.message.startswith("fast path" if told.fast else "general walk: ")
    if isinstance(made, list):
        assert not any("closest" in vars(p) for p in made if hasattr(p, "__dict__")
                       and reason != "old-closest" and reason != "old-lists")
    try:
        quorvelle.findClose(made)
    except AttributeError:
        assert reason in ("missing", "setattr")  # frozen: FrozenInstanceError
    except TypeError:
        assert reason in ("sequence-type", "value-type")
    assert quorvelle_explain.last_call() == told


def test_messages_name_what_was_met_and_the_fix():
    made = [Point(decimal.Decimal(i), 0) for i in range(3)]
    assert str(quorvelle_explain.explain(made)) == (
        "general walk: Point.x of the point at index 1 is a decimal.Decimal; the fast path "
        "reads float, int and bool coordinates (and numpy.float64) only. Convert the "
        "coordinates to float.")


@pytest.fixture
def rebound_get_distance():
    own = quorvelle.getDistance
    quorvelle.getDistance = lambda a, b: own(a, b)
    yield
    quorvelle.getDistance = own


def test_numpy_float64_beside_an_infinity():
    # numpy leaks references of its own on a debug interpreter (and makes
    # hypothesis's tests leak once imported): not in the leak runs.
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("numpy is not imported into the leak run")
    numpy = pytest.importorskip("numpy")
    made = points(p2=setting("x", numpy.float64(1.5)), p3=setting("x", float("inf")))
    told = quorvelle_explain.explain(made)
    assert (told.fast, told.reason) == (False, "numpy-mix")
    quorvelle.findClose(made)
    assert quorvelle_explain.last_call() == told


def test_get_distance_rebound(rebound_get_distance):
    made = points()
    told = quorvelle_explain.explain(made)
    assert (told.fast, told.reason) == (False, "get-distance")
    quorvelle.findClose(made)
    assert quorvelle_explain.last_call() == told


def test_a_tracer_sends_generated_comparisons_to_the_general_walk():
    made = points(Record)
    assert quorvelle_explain.explain(made).fast
    sys.settrace(lambda *args: None)
    try:
        told = quorvelle_explain.explain(made)
        quorvelle.findClose(made)
        last = quorvelle_explain.last_call()
    finally:
        sys.settrace(None)
    assert (told.reason, told.point_class) == ("trace", "Record")
    assert last == told


def test_close_to_the_recursion_limit_both_tell_the_same():
    made = points()
    core = quorvelle_explain._core

    def both():
        told = core.explain(made)
        try:
            quorvelle.findClose(made)
        except RecursionError:
            pass
        return told, core.last_call()

    def at_depth(depth):
        return both() if depth == 0 else at_depth(depth - 1)

    limit = sys.getrecursionlimit()
    seen = []
    for depth in range(limit):
        try:
            seen.append(at_depth(depth))
        except RecursionError:
            break
    assert seen[0][0][0]
    for told, last in seen:
        assert told == last


def test_last_call_belongs_to_its_thread():
    seen = []
    thread = threading.Thread(target=lambda: seen.append(quorvelle_explain.last_call()))
    thread.start()
    thread.join()
    assert seen == [None]
    made = points(p2=setting("x", fractions.Fraction(2)))
    quorvelle.findClose(made)
    thread = threading.Thread(target=lambda: (quorvelle.findClose(points()),
                                              seen.append(quorvelle_explain.last_call())))
    thread.start()
    thread.join()
    assert seen[-1].fast
    assert quorvelle_explain.last_call().reason == "value-type"


def test_a_call_that_raises_before_the_walk_is_recorded():
    with pytest.raises(TypeError):
        quorvelle.findClose(5)
    told = quorvelle_explain.last_call()
    assert (told.fast, told.reason, told.point_class) == (False, "sequence-type", "int")


def test_the_module_namespace_is_unchanged():
    assert sorted(n for n in vars(quorvelle) if not n.startswith("__")) == [
        "findClose", "getDistance"]


def test_every_reason_has_its_words_and_its_row_in_the_reference():
    import pathlib
    import re

    keys = set(quorvelle_explain._TEXTS)
    reference = pathlib.Path(__file__).resolve().parents[1] / "docs" / "reference.md"
    if not reference.is_file():
        pytest.skip("the docs are not beside these tests")
    rows = set(re.findall(r"^\| `([a-z-]+)` \|", reference.read_text(), re.M))
    assert rows - {"reason"} == keys
    for key in keys:
        assert "no reason was recorded" not in str(Path(False, key))
