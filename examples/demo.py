"""Generates random points, runs quorvelle.findClose on them and prints a summary."""

import argparse
import random
import time

import quorvelle


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __repr__(self):
        return "(%.3f, %.3f)" % (self.x, self.y)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=500, help="number of points (default 500)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    points = [Point(rng.random(), rng.random()) for _ in range(args.count)]
    start = time.perf_counter()
    quorvelle.findClose(points)
    elapsed = time.perf_counter() - start
    print("findClose on %d points took %.3f s" % (len(points), elapsed))
    for p in points[1:4]:
        print("point %r: closest %r" % (p, p.closest[1:]))


if __name__ == "__main__":
    main()
