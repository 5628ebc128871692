"""Generates random points, runs quorvelle.findClose on them and prints a summary.

The points lie in the unit square.  The summary gives the time findClose took
and, for the first few points it serves, the neighbours it put in their
`closest` slots beside the four points that are really nearest: findClose
keeps close points, not always the four nearest.  Distances are squared, as
getDistance returns them.

With --plot FILE the points and a line from every served point to each of its
neighbours are drawn into a PNG file; that needs matplotlib (the "plot" extra).
"""

import argparse
import math
import os
import random
import sys
import time

import quorvelle

SHOWN = 3  # served points printed with their neighbours

MISSING_MATPLOTLIB = """\
demo.py: --plot needs matplotlib, which this Python cannot import.
Install it with
    python -m pip install matplotlib
or install quorvelle with its plot extra from the source tree:
    python -m pip install '.[plot]'
(scripts/demo --plot ... does that for you)."""


class Point:
    """A point as findClose wants it: x, y and room for `closest`."""

    def __init__(self, index, x, y):
        self.index = index
        self.x = x
        self.y = y

    def __repr__(self):
        return "#%d" % self.index


def count_arg(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("must be a whole number, not %r" % text) from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %d" % value)
    return value


def check_writable(path):
    """Why the plot cannot be written to `path`, or None; leaves no file behind."""
    existed = os.path.exists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as exc:
        return exc.strerror or str(exc)
    if not existed:
        os.remove(path)
    return None


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=count_arg, default=500, help="number of points (default 500)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--plot", metavar="FILE", help="also draw the points and their neighbours into a PNG file")
    return parser.parse_args(argv)


def make_points(count, seed):
    rng = random.Random(seed)
    return [Point(i, rng.random(), rng.random()) for i in range(count)]


def neighbours(point):
    """The points findClose put in the neighbour slots of `point`, in slot order."""
    return [q for q in point.closest[1:] if q is not None]


def nearest_four(point, points):
    """The four points nearest to `point` among those findClose compares it with."""
    candidates = [q for q in points[1:] if q is not point]
    candidates.sort(key=lambda q: quorvelle.getDistance(point, q))
    return candidates[:4]


def describe(point, others):
    return "   ".join("%r %.6f" % (q, quorvelle.getDistance(point, q)) for q in others) or "(none)"


def plural(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def duration(seconds):
    """A time to 3 significant digits: in ms below a second, in s from one on."""
    value, unit = float("%.3g" % (seconds * 1000)), "ms"
    if value >= 1000:
        value, unit = float("%.3g" % seconds), "s"
    # Digits after the point that keep 3 significant ones (none from 100 on).
    decimals = max(0, 2 - math.floor(math.log10(value))) if value > 0 else 0
    return "%.*f %s" % (decimals, value, unit)


def print_summary(points, seed, elapsed):
    print("%s in the unit square, seed %d" % (plural(len(points), "point"), seed))
    print("findClose on %s took %s" % (plural(len(points), "point"), duration(elapsed)))
    if len(points) < 2:
        print("fewer than 2 points: findClose serves none")
        return
    served = points[1:]
    full = sum(1 for p in served if len(neighbours(p)) == 4)
    print("served points #1 to #%d (index 0 is never read), %d with all four slots filled"
          % (len(served), full))
    shown = served[:SHOWN]
    for p in shown:
        print("point %r at (%.3f, %.3f), squared distances:" % (p, p.x, p.y))
        print("  closest, slots 1-4: %s" % describe(p, neighbours(p)))
        print("  nearest four:       %s" % describe(p, nearest_four(p, points)))
    placed = sum(len(neighbours(p)) for p in shown)
    nearest = sum(len(set(neighbours(p)) & set(nearest_four(p, points))) for p in shown)
    print("of the %s shown, %d %s among the four nearest"
          % (plural(placed, "neighbour"), nearest, "is" if nearest == 1 else "are"))


def plot(points, seed, path):
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8, 8.4), dpi=100)
    ax = fig.add_axes((0.08, 0.10, 0.88, 0.84))
    served = points[1:]
    shown = served[:SHOWN]
    segments = [[(p.x, p.y), (q.x, q.y)] for p in served for q in neighbours(p)]
    ax.add_collection(LineCollection(segments, colors="tab:blue", linewidths=0.6, alpha=0.5,
                                     label="from a point to each of its neighbours"))
    ax.scatter([p.x for p in served], [p.y for p in served], s=6, color="black", zorder=2,
               label="served points (index 1 on)")
    if shown:
        ax.add_collection(LineCollection([[(p.x, p.y), (q.x, q.y)] for p in shown for q in neighbours(p)],
                                         colors="tab:orange", linewidths=1.6, zorder=3,
                                         label="neighbours of the points printed"))
        for p in shown:
            ax.annotate(repr(p), (p.x, p.y), xytext=(4, 4), textcoords="offset points",
                        color="tab:orange", fontweight="bold", zorder=4)
    if points:
        ax.scatter([points[0].x], [points[0].y], s=60, marker="x", color="tab:red", zorder=4,
                   label="index 0: never served nor placed")
    ax.set_xlim(-0.02, 1.02)
    ax.set_ylim(-0.02, 1.02)
    ax.set_aspect("equal")
    ax.set_title("quorvelle.findClose: %s, seed %d" % (plural(len(points), "point"), seed))
    fig.legend(loc="lower center", ncol=2, fontsize="small", frameon=False)
    fig.savefig(path, format="png")


def main(argv=None):
    args = parse_args(argv)
    if args.plot:
        try:
            import matplotlib  # noqa: F401  (checked before the work starts)
        except ImportError:
            print(MISSING_MATPLOTLIB, file=sys.stderr)
            return 2
        problem = check_writable(args.plot)
        if problem:
            print("demo.py: --plot %s: cannot write there: %s" % (args.plot, problem),
                  file=sys.stderr)
            return 2
    points = make_points(args.count, args.seed)
    start = time.perf_counter()
    quorvelle.findClose(points)
    elapsed = time.perf_counter() - start
    print_summary(points, args.seed, elapsed)
    if args.plot:
        plot(points, args.seed, args.plot)
        print("plot written to %s" % args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
