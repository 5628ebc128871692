"""What the general walk costs a user: one findClose call on the same places
with a plain point class (the fast path) and with points that the fast path
declines (a property for x, Decimal coordinates), in one run.

    python benchmarks/bench_general.py                # n = 2,000
    python benchmarks/bench_general.py --sizes 500,2000 --runs 3

Each figure is the median of --runs first calls on freshly made points; the
ratio is against the plain class in the same run.  The general walk's time
grows with the square of n.
"""

import argparse
import os
import random
import statistics
import time
from decimal import Decimal

import quorvelle


class Plain:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class WithProperty:
    def __init__(self, x, y):
        self._x = x
        self.y = y

    @property
    def x(self):
        return self._x


CASES = [
    ("plain class", lambda x, y: Plain(x, y)),
    ("a property for x", lambda x, y: WithProperty(x, y)),
    ("Decimal coordinates", lambda x, y: Plain(Decimal(x), Decimal(y))),
]


def first_call(make, places):
    points = [make(x, y) for x, y in places]
    start = time.perf_counter()
    quorvelle.findClose(points)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="2000", help="comma-separated point counts")
    parser.add_argument("--runs", type=int, default=1, help="calls per case (the median)")
    args = parser.parse_args()
    print("%d cores, load average %.1f, medians of %d"
          % (len(os.sched_getaffinity(0)), os.getloadavg()[0], args.runs))
    print("| case | n | first call | / plain class |")
    print("|---|---|---|---|")
    for n in (int(size) for size in args.sizes.split(",")):
        rng = random.Random(n)
        places = [(rng.random(), rng.random()) for _ in range(n)]
        plain = None
        for name, make in CASES:
            took = statistics.median(first_call(make, places) for _ in range(args.runs))
            plain = plain or took
            print("| %s | %s | %.4f s | %.0f |" % (name, format(n, ","), took, took / plain),
                  flush=True)


if __name__ == "__main__":
    main()
