"""findClose on the point kinds that used to take the general walk (numpy
float64 values in SimpleNamespace and generated-== classes, dataclass shapes
with ClassVar, InitVar and compare=False fields, an undecorated subclass,
a tuple field), beside the plain class with float coordinates, in one run.

    python benchmarks/bench_doors.py                 # n = 1,500 and 100,000
    python benchmarks/bench_doors.py --sizes 2000 --runs 7

Each figure is the median of --runs first calls on freshly made points and
of as many repeat calls on the same points; the ratios are against the plain
class in the same run (the target: within 2x, first and repeat calls).
"""

import argparse
import dataclasses
import os
import random
import statistics
import time
import types
from typing import ClassVar

import quorvelle

try:
    import numpy as np
except ImportError:
    np = None
try:
    import attrs
except ImportError:
    attrs = None


from bench_kinds import DataEq as Point, Plain  # noqa: E402

# The shapes that took the general walk, made as a user's code makes them.
Shapes = dataclasses.make_dataclass("Shapes", [
    ("unit", ClassVar[str], "m"), ("x", float), ("y", float),
    ("scale", dataclasses.InitVar[float], 1.0),
    ("tag", int, dataclasses.field(default=0, compare=False)), ("closest", list, None)])
Derived = type("Derived", (Point,), {"unit": "m", "norm": lambda self: self.x * self.x})
WithTags = dataclasses.make_dataclass("WithTags", [
    ("x", float), ("y", float), ("tags", tuple, ()), ("closest", list, None)])
AttrsPoint = attrs.define(type("AttrsPoint", (), {
    "__annotations__": {"x": float, "y": float, "closest": list}, "closest": None})) if attrs else None


def cases():
    """(name, make, coordinate type, name of the case it is measured against)."""
    ns = lambda x, y: types.SimpleNamespace(x=x, y=y)  # noqa: E731
    out = [("plain class, float", Plain, float, None),
           ("SimpleNamespace, float", ns, float, None),
           ("@dataclass, float", Point, float, None)]
    if attrs is not None:
        out.append(("attrs @define, float", AttrsPoint, float, None))
    if np is not None:
        f64 = np.float64
        out += [("SimpleNamespace, numpy.float64", ns, f64, "SimpleNamespace, float"),
                ("@dataclass, numpy.float64", Point, f64, "@dataclass, float")]
        if attrs is not None:
            out.append(("attrs @define, numpy.float64", AttrsPoint, f64, "attrs @define, float"))
    out += [("@dataclass with ClassVar, InitVar, compare=False", Shapes, float, "@dataclass, float"),
            ("undecorated subclass of a @dataclass", Derived, float, "@dataclass, float"),
            ("@dataclass with tags: tuple = ()", WithTags, float, "@dataclass, float"),
            ("@dataclass with tags=('a', 1)", lambda x, y: WithTags(x, y, ("a", 1)), float,
             "@dataclass, float")]
    return out


def timed(make, number, n, runs):
    rng = random.Random(7)
    xy = [(rng.random(), rng.random()) for _ in range(n)]
    if number is not float:
        xy = list(np.array(xy))
    first, repeat = [], []
    for _ in range(runs):
        points = [make(x, y) for x, y in xy]
        start = time.perf_counter()
        quorvelle.findClose(points)
        first.append(time.perf_counter() - start)
        start = time.perf_counter()
        quorvelle.findClose(points)
        repeat.append(time.perf_counter() - start)
    return statistics.median(first), statistics.median(repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1500,100000")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print("%d cores, load average %.1f, medians of %d"
          % (len(os.sched_getaffinity(0)), os.getloadavg()[0], args.runs))
    print("| case | n | first | / plain class | / same kind, float | repeat | / plain class"
          " | / same kind, float |")
    print("|---|---|---|---|---|---|---|---|")
    for n in [int(s) for s in args.sizes.split(",")]:
        seen = {}
        for name, make, number, against in cases():
            first, repeat = timed(make, number, n, args.runs)
            seen[name] = (first, repeat)
            base = seen["plain class, float"]
            ref = seen[against] if against else None
            print("| %s | {:,} | %.4f s | %.2f | %s | %.4f s | %.2f | %s |".format(n) % (
                name, first, first / base[0], "%.2f" % (first / ref[0]) if ref else "",
                repeat, repeat / base[1], "%.2f" % (repeat / ref[1]) if ref else ""))

if __name__ == "__main__":
    main()
