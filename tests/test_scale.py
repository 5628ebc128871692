"""findClose on inputs large enough for its spatial index.

Plain points take the nearest-first search, which meets each point's
candidates by distance from a k-d tree (src/points/walk/levels.txt).  Its lists
must be exactly those of offering every candidate in index order, which three
other walks give:

- the general walk, taken by points whose class defines `!=` itself;
- the index-order scan, taken by the same points plus one point at the end
  whose coordinates no single kind of key holds (an int beyond 2**53 beside
  floats); it lies so far away that it never enters a full list, so the other
  points' lists stay as they were;
- the module source run as Python with the module's getDistance, for the
  smaller inputs.
"""

import collections
import hashlib
import json
import math
import os
import random
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point
from shared_results import as_json, shared
from sizes import scaled
from walk_reference import Labels, reference_find_close


class NePoint(Point):
    """Compares like a plain point, but by a method of its own."""

    def __ne__(self, other):
        return self is not other


# --- Inputs --------------------------------------------------------------------

def draw_coordinates(rnd, kind, count):
    """`count` (x, y) pairs of one kind of number."""
    if kind == "floats":
        return [(rnd.uniform(-100, 100), rnd.uniform(-100, 100)) for _ in range(count)]
    if kind == "coarse floats":
        # Few distinct values: many equal coordinates and equal distances.
        return [(rnd.randrange(-8, 8) / 4, rnd.randrange(-8, 8) / 4) for _ in range(count)]
    if kind == "small ints":
        return [(rnd.randrange(-30, 30), rnd.randrange(-30, 30)) for _ in range(count)]
    if kind == "big ints":
        # Beyond 2**53: differences are rounded, and so tie more often.
        base = 2 ** 60

        def big():
            return rnd.choice([-1, 1]) * (base + rnd.randrange(2 ** 56))

        return [(big(), big()) for _ in range(count)]
    if kind == "mixed":
        def value():
            return rnd.randrange(-50, 50) if rnd.random() < 0.5 else rnd.uniform(-50, 50)

        return [(value(), value()) for _ in range(count)]
    raise AssertionError(kind)


def arrange(rnd, coords, order):
    """Reorders or reshapes the coordinates into an adversarial input."""
    if order == "as drawn":
        return coords
    if order in ("farthest first", "nearest first"):
        # Seen from the first point, every candidate of "farthest first" is
        # closer than all before it.
        cx, cy = coords[0]
        return sorted(coords, key=lambda c: (c[0] - cx) ** 2 + (c[1] - cy) ** 2,
                      reverse=order == "farthest first")
    if order == "clustered":
        centres = coords[:3]
        return [(cx + (x - cx) * 1e-9, cy + (y - cy) * 1e-9)
                for (x, y), (cx, cy) in zip(coords, (rnd.choice(centres) for _ in coords))]
    if order == "collinear":
        return [(x, coords[0][1]) for x, _ in coords]
    if order == "all equal":
        return [coords[0]] * len(coords)
    if order == "falling line":
        # From the last point every candidate after the fill is a record of
        # the first level: that row meets them all, or past a few thousand
        # is scanned in index order.
        return [(float(len(coords) - k), 0.0) for k in range(len(coords))]
    raise AssertionError(order)


def layout(rnd, count, duplicates):
    """Which object stands at each index: a list of object numbers."""
    if duplicates == "distinct":
        return list(range(count))
    if duplicates == "one object often":
        # Object 0 fills a run at the start (its own slots fill up only
        # past the first block) and a third of the rest.
        return [0] * 70 + [0 if rnd.random() < 0.33 else k for k in range(1, count)]
    if duplicates == "pairs":
        return [rnd.randrange(count // 2) for _ in range(count)]
    raise AssertionError(duplicates)


def make_points(coords, objects_at, cls=Point):
    objects = [cls(x, y) for x, y in coords]
    return [objects[k] for k in objects_at]


def run_find_close(coords, objects_at, cls=Point):
    """findClose on new points: the points, and the lists it attached."""
    points = make_points(coords, objects_at, cls)
    quorvelle.findClose(points)
    return points, Labels(points).layout()


def reference(coords, objects_at):
    """The lists of the module source run as Python, on new points."""
    points = make_points(coords, objects_at)
    reference_find_close(points, quorvelle.getDistance)
    return Labels(points).layout()


# Farther from every point of these tests than any two of them lie apart.
FAR_AWAY = (2 ** 125, 0.5)


def without_index(points):
    """The lists of the index-order scan, for the points given."""
    points = points + [Point(*FAR_AWAY)]
    quorvelle.findClose(points)
    return Labels(points).layout()[:-1]


def few_others(objects_at):
    """Whether some point has fewer than four other objects to choose from."""
    return len(set(objects_at[1:])) < 6


KINDS = ["floats", "coarse floats", "small ints", "big ints", "mixed"]
ORDERS = ["as drawn", "farthest first", "nearest first", "clustered", "collinear", "all equal"]
DUPLICATES = ["distinct", "one object often", "pairs"]

inputs = st.tuples(
    st.integers(0, 2 ** 32),
    st.sampled_from(KINDS),
    st.sampled_from(ORDERS),
    st.sampled_from(DUPLICATES),
)


def build(case, count):
    seed, kind, order, duplicates = case
    rnd = random.Random(seed)
    objects_at = layout(rnd, count, duplicates)
    coords = arrange(rnd, draw_coordinates(rnd, kind, max(objects_at) + 1), order)
    return coords, objects_at


# --- Agreement with the other walks ----------------------------------------------

@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=inputs, count=st.integers(65, 180))
def test_matches_general_and_reference_walks(case, count):
    coords, objects_at = build(case, count)
    indexed = run_find_close(coords, objects_at)[1]
    assert run_find_close(coords, objects_at, NePoint)[1] == indexed
    assert reference(coords, objects_at) == indexed


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=inputs, count=st.integers(scaled(600), scaled(3000)))
def test_matches_walk_without_index(case, count):
    coords, objects_at = build(case, count)
    points, indexed = run_find_close(coords, objects_at)
    if not few_others(objects_at):
        assert without_index(points) == indexed
    # Calling again, with the old lists in place, gives the same lists.
    quorvelle.findClose(points)
    assert Labels(points).layout() == indexed


def test_far_point_makes_a_faithful_oracle():
    # The oracle itself: on a small input the far point changes no list.
    rnd = random.Random(5)
    coords = [(rnd.random(), rnd.random()) for _ in range(80)]
    assert without_index(make_points(coords, range(80))) == reference(coords, range(80))


ADVERSARIAL = [
    pytest.param("floats", "as drawn", "distinct", 4000, id="uniform"),
    pytest.param("floats", "farthest first", "distinct", 3000, id="every-candidate-closer"),
    pytest.param("floats", "nearest first", "distinct", 3000, id="sorted-by-distance"),
    pytest.param("floats", "clustered", "distinct", 3000, id="clustered"),
    pytest.param("small ints", "collinear", "distinct", 3000, id="collinear-ints"),
    pytest.param("coarse floats", "as drawn", "distinct", 3000, id="many-equal-coordinates"),
    pytest.param("floats", "all equal", "distinct", 2000, id="all-points-equal"),
    pytest.param("big ints", "as drawn", "distinct", 3000, id="ints-beyond-2**53"),
    pytest.param("mixed", "clustered", "pairs", 3000, id="mixed-kinds-duplicated"),
    pytest.param("floats", "as drawn", "one object often", 3000, id="one-object-often"),
    pytest.param("floats", "falling line", "distinct", 6000, id="row-scanned-in-index-order"),
    pytest.param("floats", "falling line", "one object often", 9000, id="rows-scanned-with-repeats"),
]


@pytest.mark.parametrize("kind, order, duplicates, count", ADVERSARIAL)
def test_adversarial_inputs(kind, order, duplicates, count):
    coords, objects_at = build((count, kind, order, duplicates), scaled(count))
    points, indexed = run_find_close(coords, objects_at)
    assert without_index(points) == indexed


# From 4,096 points on, with three or more threads, where most points hold
# an old `closest`, the calling thread attaches the lists of the rows served
# so far while the walk serves the rest, block by block of indexes: rows of a
# repeated object point back to an earlier block, and rows out of the tree
# (NaN, inf) are served within their block.  First calls walk, then attach,
# as do all calls on two cores or fewer.
OVERLAPPED = [
    pytest.param("floats", "as drawn", "distinct", id="uniform"),
    pytest.param("floats", "as drawn", "pairs", id="pairs-across-blocks"),
    pytest.param("floats", "as drawn", "one object often", id="one-object-often"),
    pytest.param("small ints", "clustered", "pairs", id="clustered-ints"),
    pytest.param("coarse floats", "nearest first", "distinct", id="sorted-by-distance"),
]


@pytest.mark.parametrize("repeat", [False, True], ids=["first", "repeat"])
@pytest.mark.parametrize("kind, order, duplicates", OVERLAPPED)
def test_lists_attached_while_the_walk_goes_on(kind, order, duplicates, repeat):
    coords, objects_at = build((13_001, kind, order, duplicates), scaled(13_001))
    points, indexed = run_find_close(coords, objects_at)
    if repeat:
        quorvelle.findClose(points)
        indexed = Labels(points).layout()
    assert without_index(points) == indexed


def test_rows_out_of_the_tree_attached_while_the_walk_goes_on():
    rnd = random.Random(3)
    specials = [math.nan, math.inf, -math.inf]
    count = scaled(9_000)
    coords = [(rnd.choice(specials) if rnd.random() < 0.05 else rnd.random(), rnd.random())
              for _ in range(count)]
    points, indexed = run_find_close(coords, range(count))
    quorvelle.findClose(points)
    assert Labels(points).layout() == indexed
    assert without_index(points) == indexed


# The lists of the index-order scan for the inputs below, as the SHA-256
# of their JSON text, by point count and duplicates: at 270,000 points that
# oracle takes a minute of two cores, where the call it checks takes a
# second.  The inputs come from random.Random(duplicates) alone, the same on
# every interpreter (checked on 3.8 and 3.11).  Computed by without_index();
# with QUORVELLE_RECOMPUTE_ORACLES=1 the test computes it again (once per
# test run, shared_results.py) and compares the lists themselves.
INDEX_ORDER_DIGESTS = {
    (270_000, "distinct"): "b5f1dfc6d54ab3421e6535f23e8f037b6fd7cc8486882c78f84fc85a09fe6cbd",
    (270_000, "pairs"): "3e44858e156014780483fc600fb5490e9497dfd665e8716867ee86c6dbfd125d",
    (16_875, "distinct"): "ef3d6afb296eebb98a2c4767413370ebf249b0b20c46f45727d1c3a3839aa301",
    (16_875, "pairs"): "d2901c8bf3d02770801848636688e91b2821d3754f3ff63e664fab0d26b91675",
}


def digest_of(lists):
    return hashlib.sha256(json.dumps(as_json(lists)).encode()).hexdigest()


# From 262,144 points on, the grid is built on the call's threads: bands of
# cells count and place their own points, reading all of them in index
# order, and rows and columns take their bounds apart.  From 65,536 on, with
# three threads or more, the identity table is filled in parts.  Points out
# of the grid (NaN, inf) and objects at several indexes cross every band.
# The builds touch no Python object: the leak run runs this once.
@pytest.mark.refleak_once
@pytest.mark.parametrize("duplicates", ["distinct", "pairs"])
def test_grid_and_identities_built_on_threads(duplicates):
    rnd = random.Random(duplicates)
    count = scaled(270_000)
    specials = [math.nan, math.inf, -math.inf]
    objects_at = layout(rnd, count, duplicates)
    coords = [(rnd.choice(specials) if rnd.random() < 0.01 else rnd.random(), rnd.random())
              for _ in range(max(objects_at) + 1)]
    points, indexed = run_find_close(coords, objects_at)
    known = INDEX_ORDER_DIGESTS.get((count, duplicates))
    if known is None or os.environ.get("QUORVELLE_RECOMPUTE_ORACLES") == "1":
        expected = shared("walk-in-index-order", (coords, objects_at),
                          lambda: without_index(points))
        assert as_json(indexed) == expected
        if known is not None:
            assert digest_of(expected) == known
    else:
        assert digest_of(indexed) == known, (
            "not the index-order scan: QUORVELLE_RECOMPUTE_ORACLES=1 shows where")


# From 65,536 points on, the walk's threads gather the objects of each row's
# list before the attach, which takes them in row order; the index of an
# object met before takes the row of its first index.
@pytest.mark.parametrize("below", [1, 0], ids=["65535", "65536"])
def test_lists_gathered_for_the_attach(below):
    count = scaled(65_536) - below
    rnd = random.Random(65_536 - below)
    objects_at = layout(rnd, count, "one object often")
    coords = [(rnd.random(), rnd.random()) for _ in range(max(objects_at) + 1)]
    points = make_points(coords, objects_at)
    distinct = list({id(p): p for p in points}.values())
    before = [sys.getrefcount(p) for p in distinct]
    quorvelle.findClose(points)
    # One reference more for each list that holds the point.
    served = {id(p): p for p in points[1:]}
    holders = collections.Counter(id(q) for p in served.values() for q in p.closest
                                  if q is not None)
    del served
    assert ([sys.getrefcount(p) for p in distinct] ==
            [b + holders[id(p)] for p, b in zip(distinct, before)])
    assert without_index(points) == Labels(points).layout()


# --- Orders real data comes in ----------------------------------------------------

def morton_key(x, y):
    """The place of (x, y), both in [0, 1), on the Z-order curve."""
    xi, yi, key = int(x * 1024), int(y * 1024), 0
    for bit in range(10):
        key |= ((xi >> bit) & 1) << (2 * bit) | ((yi >> bit) & 1) << (2 * bit + 1)
    return key


def ordered_places(rnd, order, count):
    """`count` places in one of the orders of real data."""
    places = [(rnd.random(), rnd.random()) for _ in range(count)]
    if order == "sorted by x":
        return sorted(places)
    if order == "sorted by y":
        return sorted(places, key=lambda p: (p[1], p[0]))
    if order == "z-order curve":
        return sorted(places, key=lambda p: morton_key(*p))
    if order == "random-walk track":
        x = y = 0.0
        track = []
        for _ in range(count):
            x += rnd.gauss(0, 1e-3)
            y += rnd.gauss(0, 1e-3)
            track.append((x, y))
        return track
    if order == "cluster by cluster":
        per = count // 40
        clustered = []
        for _ in range(40):
            cx, cy = rnd.random(), rnd.random()
            clustered += [(rnd.gauss(cx, 1e-3), rnd.gauss(cy, 1e-3)) for _ in range(per)]
        return clustered + places[len(clustered):]
    if order == "integer grid, sorted":
        # Many points at each lattice site: ties at every distance.
        return sorted((rnd.randrange(20), rnd.randrange(20)) for _ in range(count))
    if order == "line, falling":
        # Seen from the last point every candidate after the fill is a
        # record of the first level: the walk meets them all.
        return [(float(count - k), 0.0) for k in range(count)]
    if order == "converging":
        return [(1.0 / (k + 1), 0.5) for k in range(count)]
    raise AssertionError(order)


REAL_ORDERS = ["sorted by x", "sorted by y", "z-order curve", "random-walk track",
               "cluster by cluster", "integer grid, sorted", "line, falling", "converging"]


@pytest.mark.parametrize("order", REAL_ORDERS)
def test_orders_of_real_data_match_the_general_walk(order):
    coords = ordered_places(random.Random(order), order, 300)
    assert run_find_close(coords, range(300))[1] == run_find_close(coords, range(300), NePoint)[1]


# --- The four levels (levels.txt) ---------------------------------------------------

def served_last(fill, later):
    """Points 1-4 at `fill`, then `later`, then the served point q at the
    origin (point 0 is never read); q's list by index, and the reference's."""
    coords = [(0.0, 0.0)] + fill + later + [(0.0, 0.0)]
    points = make_points(coords, range(len(coords)))
    quorvelle.findClose(points)
    names = Labels(points)
    return [names.name(p) for p in points[-1].closest], reference(coords, range(len(coords)))


LEVEL_CASES = [
    # Each later candidate at a distance equal to a fill distance stays
    # out of that level; a tie among later ones goes to the lower index.
    pytest.param([(1, 0), (0, 1), (-1, 0), (0, -1)], [(1, 0), (0.5, 0), (0, 0.5), (-0.5, 0)],
                 [None, 6, 7, 8, 4], id="equal-distances-at-the-fill"),
    # d == s_2 exactly: not a record of level 2, taken by level 3.
    pytest.param([(1, 0), (2, 0), (3, 0), (4, 0)], [(0, 2), (0, 0.5)],
                 [None, 6, 2, 5, 4], id="a-record-exactly-at-s_k"),
    # A NaN fill distance: level 2 takes nothing, whatever comes later.
    pytest.param([(1, 0), (math.nan, 0), (3, 0), (4, 0)], [(0.1, 0), (0.2, 0), (0.3, 0)],
                 [None, 5, 2, 6, 7], id="nan-at-the-fill"),
    # An infinite fill distance: any finite candidate beats it.
    pytest.param([(1, 0), (math.inf, 0), (3, 0), (4, 0)], [(2, 0), (5, 0)],
                 [None, 1, 5, 3, 4], id="infinite-distance-at-the-fill"),
    # Distances that overflow to inf from finite coordinates: never taken.
    pytest.param([(1e200, 0), (2e200, 0), (1, 0), (2, 0)], [(1.5e200, 0), (0.5, 0)],
                 [None, 6, 2, 3, 4], id="distances-overflowing-to-inf"),
    # Later candidates by falling index as they get closer: each is a
    # record of level 1, none reaches level 2.
    pytest.param([(10, 0), (20, 0), (30, 0), (40, 0)], [(4, 0), (3, 0), (2, 0), (1, 0)],
                 [None, 8, 2, 3, 4], id="records-by-falling-index"),
]


@pytest.mark.parametrize("fill, later, expected", LEVEL_CASES)
def test_levels(fill, later, expected):
    closest, ref = served_last(fill, later)
    assert closest == expected
    assert ref[-1][1] == expected


@pytest.mark.parametrize("others", [1, 2, 3, 4])
def test_fewer_than_five_candidates(others):
    # The served objects repeat so that the input is large, but each point
    # has only `others` other objects to choose from.
    rnd = random.Random(others)
    objects = [Point(rnd.random(), rnd.random()) for _ in range(others + 1)]
    points = [rnd.choice(objects) for _ in range(scaled(2000))]
    coords = [(p.x, p.y) for p in objects]
    at = [objects.index(p) for p in points]
    assert run_find_close(coords, at)[1] == run_find_close(coords, at, NePoint)[1]


@pytest.mark.parametrize("case", [
    pytest.param("nan and inf coordinates", id="nan-and-inf"),
    pytest.param("inf only", id="inf"),
    pytest.param("huge floats", id="distances-overflow"),
])
def test_non_finite_coordinates_at_scale(case):
    # Points with an infinite or NaN coordinate stay out of the tree: they
    # only fill, and are only filled.  The general walk is the oracle.
    rnd = random.Random(case)
    specials = {"nan and inf coordinates": [math.nan, math.inf, -math.inf],
                "inf only": [math.inf, -math.inf], "huge floats": [1e308, -1e308, 1e200]}[case]

    def coordinate():
        return rnd.choice(specials) if rnd.random() < 0.1 else rnd.uniform(-1, 1)

    count = scaled(700)
    coords = [(coordinate(), coordinate()) for _ in range(count)]
    assert (run_find_close(coords, range(count))[1]
            == run_find_close(coords, range(count), NePoint)[1])


# --- Edges of the coordinate kinds ----------------------------------------------

def next_up(x):
    """The double after a positive x (math.nextafter needs 3.9)."""
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", x))[0] + 1))[0]


def squares_one_step_apart():
    """Two neighbouring doubles whose rounded squares are neighbours too."""
    x = math.sqrt(2.5)
    while True:
        nxt = next_up(x)
        if x * x < nxt * nxt == next_up(x * x):
            return x, nxt
        x = nxt


def test_candidate_one_step_inside_the_bound():
    # The served point q at 0 holds, after the fill, a slot at distance D'
    # just above the distance D of a candidate c: the block holding c must
    # not be pruned, though its nearest edge lies only D away from q.
    near, far = squares_one_step_apart()
    xs = [0.0, -0.1, -0.2, -0.3, -far]          # fill: the bound is D'
    xs += [-10.0 - k for k in range(5, 64)]     # scanned before the blocks
    xs += [near] + [10.0 + k for k in range(65, 128)]
    xs += [50.0 + k for k in range(128, 200)] + [0.0]
    coords = [(x, 0.0) for x in xs]
    points, indexed = run_find_close(coords, range(len(xs)))
    q, c = points[-1], points[64]
    assert q.closest[4] is c
    assert indexed == reference(coords, range(len(xs)))


def test_box_whose_nearest_edge_is_one_step_inside_the_bound():
    # 128 candidates on a line, the tree's leaves holding 8 each in order of
    # x.  The served point q at 0 (the last index) has its four fill
    # candidates at distance D' = fl(far * far); the candidate c at near,
    # one rounding step closer (D), is the first point of its leaf, whose
    # box then lies exactly D away from q: the box must not be left out.
    near, far = squares_one_step_apart()
    xs = [0.0] + [far] * 4 + [near] + [100.0 + k for k in range(115)]
    xs += [-100.0 - k for k in range(7)] + [0.0]
    assert sorted(xs[1:]).index(near) == 8       # c starts the second leaf
    coords = [(x, 0.0) for x in xs]
    points, indexed = run_find_close(coords, range(len(xs)))
    assert points[-1].closest[1] is points[5]
    assert indexed == reference(coords, range(len(xs)))


def test_candidate_one_step_inside_the_reach_of_a_leaf():
    # 128 candidates on a line; the first leaf holds the 8 smallest x: seven
    # points at -far and the served point q at 0, its first row.  It
    # gathers the points near it up to its squared diagonal, D' = fl(far *
    # far), which is also q's bound (its fill lies at far).  The candidate c
    # at near, in the next leaf, lies D, one rounding step less, from the
    # leaf's edge and from q: it must be gathered, and it is q's only
    # candidate closer than the fill.
    near, far = squares_one_step_apart()
    xs = [1000.0] + [far] * 4 + [0.0] + [-far] * 7 + [near]
    xs += [100.0 + k for k in range(len(xs), 129)]
    assert sorted(xs[1:]).index(0.0) == 7         # q closes the first leaf
    coords = [(x, 0.0) for x in xs]
    points, indexed = run_find_close(coords, range(len(xs)))
    assert points[5].closest[1] is points[13]
    assert indexed == reference(coords, range(len(xs)))


@pytest.mark.parametrize("limit", [
    pytest.param(2 ** 62 - 1, id="largest-exact-int"),
    pytest.param(2 ** 62, id="first-int-left-to-the-general-walk"),
    pytest.param(2 ** 53 + 1, id="int-just-beyond-double"),
])
def test_int_extremes(limit):
    rnd = random.Random(limit)
    values = [limit, -limit, limit - 1, -limit + 1, 0, 1, -1]
    coords = [(rnd.choice(values), rnd.choice(values)) for _ in range(150)]
    assert run_find_close(coords, range(150))[1] == reference(coords, range(150))


@pytest.mark.parametrize("span", [
    pytest.param(2 ** 53, id="keyed-as-doubles"),
    pytest.param(2 ** 53 + 1, id="first-span-keyed-as-64-bit-ints"),
    pytest.param(2 ** 63 - 1, id="widest-span-of-64-bit-keys"),
    pytest.param(2 ** 63, id="first-span-left-to-their-own-keys"),
])
@pytest.mark.parametrize("base", [2 ** 62, -(2 ** 63), 2 ** 125 - 2 ** 64],
                         ids=["from-2**62", "from--2**63", "near-2**125"])
def test_ints_keyed_from_their_least(base, span):
    # Ints beyond 2**62 that span at most 2**53 on each axis are keyed from
    # the least of their axis as doubles, at most 2**63 - 1 as 64-bit ints:
    # their differences are the same integers.  Both ends of the span on each
    # axis (from index 1: index 0 is never read); 300 points, so that double
    # keys take the grid.
    rnd = random.Random(span)
    values = [0, span, span - 1, 1, span // 2, span // 2 + 1]

    def value():
        return base + (rnd.choice(values) if rnd.random() < 0.5 else rnd.randrange(span))

    coords = [(base - 2 ** 64, base), (base, base + span), (base + span, base)]
    coords += [(value(), value()) for _ in range(297)]
    assert run_find_close(coords, range(300))[1] == reference(coords, range(300))


def test_one_object_everywhere():
    point = Point(1.0, 2.0)
    points = [point] * 200
    quorvelle.findClose(points)
    assert point.closest == [None] * 5


def test_one_other_object_everywhere_else():
    a, b = Point(0, 0), Point(3, 4)
    points = [a] + [b] * 150 + [a] * 3
    quorvelle.findClose(points)
    assert a.closest == [None, b, b, b, b]
    assert b.closest == [None, a, a, a, None]


# --- Spread, crowded and mixed layouts ---------------------------------------------
# (First written for an index of grids over blocks of candidates; they stay
# hard cases for any spatial index: exact ties, boxes with rounded edges,
# rows of very different reach next to one another.)

def spread_cases(rnd, case, count):
    """Inputs with points spread evenly, or that mix spread and crowded
    points, or rows of very different reach next to one another."""
    if case == "lattice":
        # Every site of a lattice once: exact ties everywhere, candidates
        # exactly on the edge of a row's square and on cell borders.
        side = int(math.isqrt(count)) + 1
        sites = [(i * 0.5, j * 0.5) for i in range(side) for j in range(side)]
        rnd.shuffle(sites)
        return sites[:count]
    if case == "far from the origin":
        # Coordinates whose differences and cell places are rounded.
        return [(1e6 + rnd.random(), -3e7 + rnd.random()) for _ in range(count)]
    if case == "huge, finely spaced":
        return [(2.0 ** 52 + rnd.randrange(4 * count), 2.0 ** 52 + rnd.randrange(4 * count))
                for _ in range(count)]
    if case == "huge ints, finely spaced":
        # Beyond 2**53 the ints round when the grid places them: only their
        # exact differences count.
        return [(2 ** 61 + rnd.randrange(2000 * count), -(2 ** 61) + rnd.randrange(2000 * count))
                for _ in range(count)]
    if case == "tiny, finely spaced":
        # Squared differences below the least normal double: distances round
        # to a few subnormal steps, and tie everywhere.
        return [(rnd.randrange(4 * count) * 2.0 ** -530, rnd.randrange(4 * count) * 2.0 ** -530)
                for _ in range(count)]
    if case == "vertical line":
        return [(0.25, rnd.uniform(-1, 1)) for _ in range(count)]
    if case == "diagonal":
        return [(t, 2 * t) for t in (rnd.uniform(-1, 1) for _ in range(count))]
    if case == "spread ints":
        return [(rnd.randrange(-10 ** 6, 10 ** 6), rnd.randrange(-10 ** 6, 10 ** 6))
                for _ in range(count)]
    if case == "spread ints beyond 2**53":
        top = 2 ** 62 - 1
        return [(rnd.randint(-top, top), rnd.randint(-top, top)) for _ in range(count)]
    if case == "dense clusters in a sparse field":
        # Rows side by side whose bounds differ by many orders of magnitude.
        centres = [(rnd.random(), rnd.random()) for _ in range(5)]

        def point():
            if rnd.random() < 0.3:
                return rnd.random(), rnd.random()
            cx, cy = rnd.choice(centres)
            return cx + rnd.gauss(0, 1e-6), cy + rnd.gauss(0, 1e-6)

        return [point() for _ in range(count)]
    if case == "spread with far outliers":
        coords = [(rnd.random(), rnd.random()) for _ in range(count)]
        for k in rnd.sample(range(count), 5):
            coords[k] = (rnd.choice([-1e9, 1e9]), rnd.choice([-1e9, 1e9]))
        return coords
    if case == "half spread, half crowded":
        # Earlier blocks spread, later ones crowded into a corner.
        half = count // 2
        return ([(rnd.random(), rnd.random()) for _ in range(half)]
                + [(rnd.random() * 1e-4, rnd.random() * 1e-4) for _ in range(count - half)])
    raise AssertionError(case)


SPREAD_CASES = [
    "lattice", "far from the origin", "huge, finely spaced", "huge ints, finely spaced",
    "tiny, finely spaced", "vertical line", "diagonal",
    "spread ints", "spread ints beyond 2**53", "dense clusters in a sparse field",
    "spread with far outliers", "half spread, half crowded",
]


@pytest.mark.parametrize("case", SPREAD_CASES + REAL_ORDERS)
@pytest.mark.parametrize("duplicates", ["distinct", "pairs"])
def test_spread_and_mixed_layouts_and_orders_of_real_data(case, duplicates):
    rnd = random.Random(case)
    count = 3000
    objects_at = layout(rnd, count, duplicates)
    make = ordered_places if case in REAL_ORDERS else spread_cases
    coords = make(rnd, case, max(objects_at) + 1)
    points, indexed = run_find_close(coords, objects_at)
    assert without_index(points) == indexed


@pytest.mark.parametrize("case", ["lattice", "dense clusters in a sparse field", "spread ints"])
def test_spread_layouts_match_reference(case):
    rnd = random.Random(case)
    count = scaled(700)
    coords = spread_cases(rnd, case, count)
    assert run_find_close(coords, range(count))[1] == reference(coords, range(count))


def test_candidate_on_the_edge_of_a_grid_square():
    # Points spread evenly (the blocks get grids), and a served point whose
    # bound, after the scan before the blocks, is exactly the distance of a
    # candidate along an axis: that candidate ties and must not replace,
    # while one a rounding step nearer must.
    near, far = squares_one_step_apart()
    rnd = random.Random(3)
    coords = [(0.0, 0.0), (-far, 0.0), (0.0, -far), (far, 0.0), (0.0, far)]
    coords += [(rnd.uniform(5, 100), rnd.uniform(5, 100)) for _ in range(5, 64)]
    while len(coords) < 2000:
        x, y = rnd.uniform(-100, 100), rnd.uniform(-100, 100)
        if x * x + y * y > 9:
            coords.append((x, y))
    coords[300] = (far, 1e-300)
    coords[301] = (0.0, near)
    coords[302] = (-near, 0.0)
    coords.append((0.0, 0.0))
    points, indexed = run_find_close(coords, range(len(coords)))
    assert points[-1].closest == [None, points[301], points[302], points[3], points[4]]
    assert without_index(points) == indexed


# The bounds touch no Python object: the leak run runs this once.
@pytest.mark.refleak_once
@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("place", [-99.75, 0.0, 99.75], ids=["first", "middle", "last"])
@pytest.mark.parametrize("gap", [0, 1, 2, 3, 4, 6, 7])
def test_grid_bounds_taken_several_at_a_time(axis, place, gap):
    # 400 candidates on a line from -100 to 100: the grid has one column
    # (row) per unit.  None lies within `gap` units of the served point q
    # (the last) but the fill, at the line's ends: q's rings take in about
    # gap + 1 columns on each side, in runs of every length the bounds count
    # at once, up to the first or last column where q lies by an end.
    rnd = random.Random(gap)
    line = [(0.0, 0.0), (-100.0, 0.0), (100.0, 0.0), (-99.5, 0.0), (99.5, 0.0)]
    while len(line) < 401:
        t = rnd.uniform(-100.0, 100.0)
        if abs(t - place) >= gap:
            line.append((t, 0.0))
    line.append((place, 0.0))
    coords = line if axis == "x" else [(y, x) for x, y in line]
    points, indexed = run_find_close(coords, range(len(coords)))
    assert without_index(points) == indexed


@pytest.mark.parametrize("offset", [0.0, 2.0 ** 30])
def test_candidate_on_a_cell_border(offset):
    # A block of 64 points on a line, x from 0 to 32: its grid has one cell
    # per unit, and the candidate c at x = 4 starts a cell.  The served
    # point q at x = 2.5 has bound fl(b * b), b the double after 1.5, a
    # rounding step above c's distance 2.25: the cells must reach c's.
    b = next_up(1.5)
    q = (offset + 2.5, 0.0)
    coords = [(0.0, 0.0)] + [(offset + 2.5, y) for y in (b, -b, b, -b)]
    coords += [(offset + 1000.0 + k, 1000.0) for k in range(5, 64)]
    rnd = random.Random(7)
    block = [(offset + 0.0, 0.0), (offset + 32.0, 0.0), (offset + 4.0, 0.0)]
    block += [(offset + rnd.uniform(5, 32), 0.0) for _ in range(61)]
    coords += block + [q]
    points, indexed = run_find_close(coords, range(len(coords)))
    assert points[-1].closest[1] is points[66]
    assert indexed == reference(coords, range(len(coords)))


@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("side", [-1, 1], ids=["before", "after"])
def test_candidate_one_step_inside_the_bound_of_a_column_or_row(axis, side):
    # 1,024 candidates on a line from -256 to 256: the grid has one column
    # (row) per unit, and the served point q at 0 sits alone in its own.
    # Its fill lies at +-far, D' = fl(far * far) away; the candidate c at
    # side * near, D one rounding step less, is the nearest coordinate of
    # every column on its side but q's, and the next column over is empty:
    # that column's bound is exactly D, and the grid must read on to c.
    near, far = squares_one_step_apart()
    rnd = random.Random(side)
    line = [(0.5, 0.0), (-far, 0.0), (-far, 0.0), (far, 0.0), (far, 0.0), (-256.0, 0.0),
            (256.0, 0.0)]
    while len(line) < 1024:
        t = rnd.uniform(-256.0, 256.0)
        if abs(t) > 3:
            line.append((t, 0.0))
    c = 500
    line[c] = (side * near, 0.0)
    line.append((0.0, 0.0))
    coords = line if axis == "x" else [(y, x) for x, y in line]
    points, indexed = run_find_close(coords, range(len(coords)))
    assert points[-1].closest == [None, points[c], points[2], points[3], points[4]]
    assert without_index(points) == indexed


# --- Repeated places (levels.txt, "Repeated places") ------------------------------
# Where points share places enough, the index holds places, each with its
# points by index, and a row meets at most four candidates at one distance.

def place_sites(rnd, kind, count):
    """`count` distinct places of one kind of number."""
    if kind == "floats":
        return [(round(rnd.uniform(-1, 1), 2), round(rnd.uniform(-1, 1), 2)) for _ in range(count)]
    if kind == "bools":
        return [(False, False), (False, True), (True, False), (True, True)][:count]
    if kind == "float64":
        numpy = pytest.importorskip("numpy")
        return [(numpy.float64(x), numpy.float64(y)) for x, y in place_sites(rnd, "floats", count)]
    base, spread = {"small ints": (0, 40), "ints beyond 2**53": (2 ** 60, 2 ** 56),
                    "ints near 2**63": (2 ** 63, 40), "ints near 2**125": (2 ** 125, 2 ** 70)}[kind]
    return [(base + rnd.randrange(spread), base - rnd.randrange(spread)) for _ in range(count)]


def at_places(rnd, sites, count):
    """`count` points, each at one of the sites drawn at random."""
    return [rnd.choice(sites) for _ in range(count)]


PLACE_KINDS = ["floats", "small ints", "ints beyond 2**53", "ints near 2**63",
               "ints near 2**125", "bools", "float64"]


@pytest.mark.parametrize("duplicates", ["distinct", "pairs"])
@pytest.mark.parametrize("places", [4, 30, scaled(1000)],
                         ids=["4-places", "30-places", "about-two-per-place"])
@pytest.mark.parametrize("kind", PLACE_KINDS)
def test_repeated_places(kind, places, duplicates):
    # Many points per place, then about two: the walk goes by places or not
    # (which changes its cost only).  With "pairs", objects stand at several
    # indexes, and so at one place several times.
    # numpy.float64 subtracts as float: its lists are those of the floats.
    rnd = random.Random(kind + str(places))
    objects_at = layout(rnd, scaled(2000), duplicates)
    coords = at_places(rnd, place_sites(rnd, kind, places), max(objects_at) + 1)
    indexed = run_find_close(coords, objects_at)[1]
    plain = [(float(x), float(y)) for x, y in coords] if kind == "float64" else coords
    assert without_index(make_points(plain, objects_at)) == indexed


@pytest.mark.parametrize("size", [1, 2, 3])
def test_ties_across_places_at_one_distance(size):
    # Places on the circles of a lattice around each of a few centres: eight
    # (or four) places at each distance, their points interleaved by index.
    rnd = random.Random(size)
    sites = [(cx + dx, cy + dy) for cx, cy in [(0, 0), (20, 3)]
             for dx in range(-size, size + 1) for dy in range(-size, size + 1)]
    coords = at_places(rnd, sites, 2000)
    points, indexed = run_find_close(coords, range(2000))
    assert without_index(points) == indexed


@pytest.mark.parametrize("own", [1, 2, 3, 4])
def test_a_row_whose_fill_holds_its_own_place(own):
    # `own` of the fill candidates 1-4 stand at the place P that most later
    # points share: the rows at P hold fill distances of 0, which no
    # candidate at P beats, and meet the others past them.
    rnd = random.Random(own)
    elsewhere = [(rnd.random(), rnd.random()) for _ in range(30)]
    fill = [(0.5, 0.5)] * own + [rnd.choice(elsewhere) for _ in range(4 - own)]
    later = [(0.5, 0.5) if rnd.random() < 0.7 else rnd.choice(elsewhere) for _ in range(900)]
    coords = [(0.0, 0.0)] + fill + later
    points, indexed = run_find_close(coords, range(len(coords)))
    assert without_index(points) == indexed


def test_places_at_distance_zero():
    # Three places at distance 0 from one another: 0.0 beside -0.0, and a
    # place whose difference squares to 0.  Their points interleave by index,
    # and the zero ring must merge them.
    rnd = random.Random(0)
    zeros = [(0.0, 0.0), (-0.0, 0.0), (1e-200, 0.0)]
    others = [(rnd.uniform(-1, 1), rnd.uniform(-1, 1)) for _ in range(20)]
    coords = [rnd.choice(zeros) if rnd.random() < 0.5 else rnd.choice(others)
              for _ in range(1500)]
    points, indexed = run_find_close(coords, range(1500))
    assert without_index(points) == indexed


def test_repeated_places_with_a_row_scanned():
    # Two places hold most points (the walk goes by places), and a falling
    # line of 4,200 places of one point each: from its last point every
    # place it reads holds a record of the first level, and past 4,096
    # places read the row is scanned in index order.
    rnd = random.Random(1)
    count = scaled(4200)
    line = [(10.0 + count - k, 0.0) for k in range(count)]
    crowd = [(rnd.choice([-5.0, -6.0]), 0.0) for _ in range(scaled(2000))]
    coords = crowd[:scaled(1000)] + line + crowd[scaled(1000):]
    coords.append((10.0, 0.0))
    points, indexed = run_find_close(coords, range(len(coords)))
    assert without_index(points) == indexed


LEVELS_AT_PLACES = [
    # The place at 2 (after a record of level 1 at 1, index 5): its points
    # take levels 2, 3, 4.
    pytest.param([(1, 0)] + [(2, 0)] * 60, id="after-a-nearer-record"),
    # Its first points come before that record's index: the first is a
    # record of level 1 again (settling nothing), the next ones take levels
    # 2, 3 and 4.
    pytest.param([(2, 0)] * 30 + [(1, 0)] + [(2, 0)] * 30, id="records-at-a-settled-level"),
    # Two places at one distance, their points interleaved.
    pytest.param([(2, 0), (-2, 0)] * 40, id="two-places-at-one-distance"),
    # Fewer than four at the place: the row goes on to the next one.
    pytest.param([(2, 0)] * 2 + [(3, 0)] * 60, id="running-out"),
]


@pytest.mark.parametrize("later", LEVELS_AT_PLACES)
def test_levels_at_repeated_places(later):
    # served_last's layout, the fill at 10, with many points at a place.
    closest, ref = served_last([(10.0, 0.0)] * 4, [(float(x), float(y)) for x, y in later])
    assert closest == ref[-1][1]


@pytest.mark.parametrize("case", ["nan", "inf", "both"])
def test_non_finite_places(case):
    # Many points at a few infinite or NaN places, beside few finite places:
    # they are in no place; the general walk is the oracle.
    rnd = random.Random(case)
    specials = {"nan": [(math.nan, 0.0), (math.nan, math.nan)],
                "inf": [(math.inf, 0.0), (-math.inf, math.inf)],
                "both": [(math.nan, math.inf), (math.inf, 1.0)]}[case]
    sites = specials + [(rnd.random(), rnd.random()) for _ in range(5)]
    coords = at_places(rnd, sites, 300)
    assert run_find_close(coords, range(300))[1] == run_find_close(coords, range(300), NePoint)[1]
