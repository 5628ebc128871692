"""findClose on inputs large enough for its spatial index.

Plain points with finite coordinates, more than a few dozen of them, take the
indexed walk.  Its lists must be exactly those of offering every candidate in
index order, which three other walks give:

- the general walk, taken by points whose class defines `!=` itself;
- the walk without the index, taken by the same points plus one point with a
  NaN coordinate at the end (its distances are NaN, so it never enters a
  full list: the other points' lists stay as they were);
- the module source run as Python with the module's getDistance, for the
  smaller inputs.
"""

import math
import random
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorvelle
from conftest import Point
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


def without_index(points):
    """The lists of the walk without the index, for the points given."""
    points = points + [Point(math.nan, 0.0)]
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
@given(case=inputs, count=st.integers(600, 3000))
def test_matches_walk_without_index(case, count):
    coords, objects_at = build(case, count)
    points, indexed = run_find_close(coords, objects_at)
    if not few_others(objects_at):
        assert without_index(points) == indexed
    # Calling again, with the old lists in place, gives the same lists.
    quorvelle.findClose(points)
    assert Labels(points).layout() == indexed


def test_nan_point_makes_a_faithful_oracle():
    # The oracle itself: on a small input the NaN point changes no list.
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
]


@pytest.mark.parametrize("kind, order, duplicates, count", ADVERSARIAL)
def test_adversarial_inputs(kind, order, duplicates, count):
    coords, objects_at = build((count, kind, order, duplicates), count)
    points, indexed = run_find_close(coords, objects_at)
    assert without_index(points) == indexed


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


# --- Grids and trees walked for several rows at once -----------------------------

def spread_cases(rnd, case, count):
    """Inputs whose blocks are laid out in grids (points spread evenly), or
    that mix spread and crowded points, or rows of very different bounds
    next to one another."""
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
    "vertical line", "diagonal",
    "spread ints", "spread ints beyond 2**53", "dense clusters in a sparse field",
    "spread with far outliers", "half spread, half crowded",
]


@pytest.mark.parametrize("case", SPREAD_CASES)
@pytest.mark.parametrize("duplicates", ["distinct", "pairs"])
def test_spread_and_mixed_layouts(case, duplicates):
    rnd = random.Random(case)
    count = 3000
    objects_at = layout(rnd, count, duplicates)
    coords = spread_cases(rnd, case, max(objects_at) + 1)
    points, indexed = run_find_close(coords, objects_at)
    assert without_index(points) == indexed


@pytest.mark.parametrize("case", ["lattice", "dense clusters in a sparse field", "spread ints"])
def test_spread_layouts_match_reference(case):
    rnd = random.Random(case)
    coords = spread_cases(rnd, case, 700)
    assert run_find_close(coords, range(700))[1] == reference(coords, range(700))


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
