"""findClose on the point and coordinate kinds people write, beside the plain
class, in one run.

Run from the repository root in an environment where quorvelle is installed
(numpy optional: without it the float64 row is left out):

    python benchmarks/bench_kinds.py                 # n = 3,000 and 100,000
    python benchmarks/bench_kinds.py --sizes 3000    # other sizes
    python benchmarks/bench_kinds.py --general       # adds the kinds that take
                                                     # the general walk (n <= 3,000)
    python benchmarks/bench_kinds.py --recipes       # numpy and pandas data

Each figure is the median of --runs first calls (default 5), each on freshly
made points (no closest yet), as a user makes it; the ratio is against the
plain class's median in the same run.  The kinds that take the general walk
are timed only with --general and at small n, once each: there the walk is
quadratic and runs Python code for every pair.  --recipes times the ways of
handing findClose data that lives in a numpy array or a pandas DataFrame,
the wrapping of the rows included.
"""

import argparse
import dataclasses
import math
import os
import random
import statistics
import sys
import time
import types
from typing import Optional

import quorvelle

try:
    import attrs
except ImportError:
    attrs = None


class Plain:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class ClassDefault:
    closest = None

    def __init__(self, x, y):
        self.x = x
        self.y = y


@dataclasses.dataclass(eq=False)
class DataNoEq:
    x: float
    y: float


@dataclasses.dataclass(eq=False)
class DataNoEqDefault:
    x: float
    y: float
    closest: list = None


@dataclasses.dataclass
class DataEq:
    x: float
    y: float
    closest: Optional[list] = None


def namespace(x, y):
    return types.SimpleNamespace(x=x, y=y)


def coordinates(n, seed, kind):
    rnd = random.Random(seed)
    xs = [rnd.random() for _ in range(n)]
    ys = [rnd.random() for _ in range(n)]
    if kind == "float":
        return list(zip(xs, ys))
    if kind == "float, every tenth repeated":
        places = list(zip(xs, ys))
        return [places[rnd.randrange(i)] if i % 10 == 9 else places[i] for i in range(n)]
    if kind == "float64":
        import numpy as np

        # What iterating an array gives.
        return list(zip(np.array(xs), np.array(ys)))
    if kind == "bool":
        return [(x < 0.5, y < 0.5) for x, y in zip(xs, ys)]
    if kind == "int grid":
        # Small ints, many points at equal distances.
        side = math.isqrt(n)
        grid = [(i % side, i // side) for i in range(n)]
        rnd.shuffle(grid)
        return grid
    if kind == "int >= 2**62":
        return [(2 ** 62 + int(x * 2 ** 64), 2 ** 62 + int(y * 2 ** 64)) for x, y in zip(xs, ys)]
    raise ValueError(kind)


# (label, point maker, coordinate kind, served by the fast path)
CASES = [
    ("plain class", Plain, "float", True),
    ("@dataclass(eq=False)", DataNoEq, "float", True),
    ("@dataclass(eq=False), closest: list = None", DataNoEqDefault, "float", True),
    ("__slots__ = ('x', 'y', 'closest')", Slotted, "float", True),
    ("class attribute closest = None", ClassDefault, "float", True),
    ("types.SimpleNamespace", namespace, "float", True),
    ("plain class, numpy.float64", Plain, "float64", True),
    ("plain class, bool", Plain, "bool", True),
    ("plain class, int >= 2**62", Plain, "int >= 2**62", True),
    ("plain class, int grid", Plain, "int grid", True),
    ("types.SimpleNamespace, int grid", namespace, "int grid", True),
    ("@dataclass (eq=True), closest: Optional[list] = None", DataEq, "float", True),
    ("@dataclass (eq=True), every tenth point at an earlier place", DataEq,
     "float, every tenth repeated", False),
]
if sys.version_info >= (3, 10):
    @dataclasses.dataclass(eq=False, slots=True)
    class DataSlots:
        x: float
        y: float
        closest: list = None

    @dataclasses.dataclass(slots=True)
    class DataSlotsEq:
        x: float
        y: float
        closest: Optional[list] = None

    CASES.insert(5, ("@dataclass(eq=False, slots=True)", DataSlots, "float", True))
    CASES.append(("@dataclass(slots=True) (eq=True), closest: Optional[list] = None", DataSlotsEq,
                  "float", True))
if attrs is not None:
    @attrs.define
    class AttrsDefine:
        x: float
        y: float
        closest: Optional[list] = None

    CASES.append(("attrs @define, closest: Optional[list] = None", AttrsDefine, "float", True))


def first_call(make, kind, n, seed):
    points = [make(x, y) for x, y in coordinates(n, seed, kind)]
    start = time.perf_counter()
    quorvelle.findClose(points)
    return time.perf_counter() - start


class Row:
    """A slotted point for rows of an array: its index, then the place."""

    __slots__ = ("i", "x", "y", "closest")

    def __init__(self, i, x, y):
        self.i = i
        self.x = x
        self.y = y


def neighbour_indexes(points):
    """Per served point, the row indexes of its neighbours (-1 for none)."""
    return [[q.i if q is not None else -1 for q in p.closest[1:]] for p in points[1:]]


def rows_of_numpy(a):
    return [Row(i, x, y) for i, (x, y) in enumerate(a.tolist())]


def rows_of_numpy_scalars(a):
    # Iterating the array itself gives numpy.float64 values: served, slower to read.
    return [Row(i, row[0], row[1]) for i, row in enumerate(a)]


def rows_of_frame(frame):
    return [Row(i, x, y) for i, (x, y) in enumerate(zip(frame["x"].tolist(),
                                                         frame["y"].tolist()))]


def timed_recipe(wrap, data):
    """(wrapping, findClose, reading the neighbours back) in seconds."""
    start = time.perf_counter()
    points = wrap(data)
    wrapped = time.perf_counter()
    quorvelle.findClose(points)
    served = time.perf_counter()
    neighbour_indexes(points)
    return wrapped - start, served - wrapped, time.perf_counter() - served


def recipes(sizes, runs):
    """Wrapping, findClose and reading the neighbours back, end to end."""
    try:
        import numpy as np
    except ImportError:
        print("numpy not installed: no recipes")
        return
    try:
        import pandas as pd
    except ImportError:
        pd = None
        print("pandas not installed: the DataFrame recipe is left out")
    print("| recipe | n | wrap | findClose | read back | / plain class findClose |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        a = np.random.default_rng(1).random((n, 2))
        alone = statistics.median(first_call(Plain, "float", n, seed) for seed in range(runs))
        cases = [("numpy array, a.tolist() rows in a slotted class", rows_of_numpy, a),
                 ("numpy array, iterated rows (numpy.float64)", rows_of_numpy_scalars, a)]
        if pd is not None:
            cases.append(("pandas DataFrame, column .tolist() in a slotted class", rows_of_frame,
                          pd.DataFrame(a, columns=["x", "y"])))
        for label, wrap, data in cases:
            parts = [timed_recipe(wrap, data) for _ in range(runs)]
            wrap_t, call_t, read_t = (statistics.median(p[k] for p in parts) for k in range(3))
            print("| %s | %s | %.4f s | %.4f s | %.4f s | %.2f |" % (
                label, format(n, ","), wrap_t, call_t, read_t, call_t / alone), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[3000, 100000])
    parser.add_argument("--runs", type=int, default=5, help="fresh calls per median (default 5)")
    parser.add_argument("--general", action="store_true",
                        help="also time the kinds that take the general walk, at n <= 3,000")
    parser.add_argument("--recipes", action="store_true",
                        help="time the recipes for numpy arrays and pandas DataFrames instead")
    args = parser.parse_args()
    if args.recipes:
        print("CPython %s, cores available: %d, load average %.1f" % (
            sys.version.split()[0], len(os.sched_getaffinity(0)), os.getloadavg()[0]))
        recipes(args.sizes, args.runs)
        return
    try:
        import numpy  # noqa: F401
    except ImportError:
        cases = [c for c in CASES if c[2] != "float64"]
        print("numpy not installed: the float64 row is left out")
    else:
        cases = CASES

    print("CPython %s, cores available: %d, load average %.1f" % (
        sys.version.split()[0], len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("| points | n | first call (median) | / plain class |")
    print("|---|---|---|---|")
    for n in args.sizes:
        plain = None
        for label, make, kind, served in cases:
            if not served and (not args.general or n > 3000):
                continue
            runs = args.runs if served else 1
            t = statistics.median(first_call(make, kind, n, seed) for seed in range(runs))
            if plain is None:
                plain = t
            print("| %s | %s | %.4f s | %.2f |" % (label, format(n, ","), t, t / plain),
                  flush=True)


if __name__ == "__main__":
    main()
