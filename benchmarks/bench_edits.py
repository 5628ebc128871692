"""findClose after the sequence was edited, beside a plain repeat call.

Slotted points (``__slots__ = ("x", "y", "closest")``) at random places; every
case times one findClose on points that were served by an earlier call:

- repeat: the same sequence again (the reference of the ratios);
- pop: one point taken out of the middle first (the old lists still hold it,
  and nothing else does);
- slice: a slice of the middle half (the old lists hold points outside it,
  which the full sequence keeps alive);
- cut short: the sequence replaced by its first half (the old lists hold
  the dropped points, which hold each other);
- swapping thread: another thread swaps two points of the sequence every
  2 ms while the calls run (the mean of ten calls, or of those made in 20 s).

    python benchmarks/bench_edits.py [--points N] [--swap-points N] [--runs R]

Prints medians (a case slower than a second is run once) and each case's
ratio to the repeat call of its size, measured side by side in one run.
"""

import argparse
import os
import random
import statistics
import threading
import time

import quorvelle


class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def make_points(n, seed=1):
    rng = random.Random(seed)
    return [Slotted(rng.random(), rng.random()) for _ in range(n)]


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def median_of(runs, once):
    """Median of `runs` runs of once() (which returns a time); one run when
    the first is slower than a second."""
    times = [once()]
    while len(times) < runs and times[0] < 1.0:
        times.append(once())
    return statistics.median(times)


def repeat_case(n):
    points = make_points(n)
    quorvelle.findClose(points)
    return timed(lambda: quorvelle.findClose(points))


def pop_case(n):
    points = make_points(n)
    quorvelle.findClose(points)
    points.pop(n // 2)
    return timed(lambda: quorvelle.findClose(points))


def slice_case(n):
    points = make_points(n)
    quorvelle.findClose(points)
    part = points[n // 4: 3 * n // 4]
    return timed(lambda: quorvelle.findClose(part))


def cut_case(n):
    points = make_points(n)
    quorvelle.findClose(points)
    points = points[: n // 2]
    return timed(lambda: quorvelle.findClose(points))


def swapping_case(n, calls=10, at_most=20.0):
    """Mean time of `calls` calls (fewer once they took `at_most` seconds)
    while the thread swaps: a call the thread sends to the general walk
    counts however rare it is."""
    points = make_points(n)
    quorvelle.findClose(points)
    running = True

    def swap():
        while running:
            points[5], points[6] = points[6], points[5]
            time.sleep(0.002)

    thread = threading.Thread(target=swap)
    thread.start()
    try:
        time.sleep(0.01)
        times = []
        while len(times) < calls and sum(times) < at_most:
            times.append(timed(lambda: quorvelle.findClose(points)))
        return sum(times) / len(times)
    finally:
        running = False
        thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=3000, help="points of the edit cases")
    parser.add_argument("--swap-points", type=int, default=4200,
                        help="points of the swapping-thread case (above 4,096 the walk "
                             "lets the lock go)")
    parser.add_argument("--runs", type=int, default=5, help="runs per median (default 5)")
    args = parser.parse_args()

    print("cores available: %d, load average %.2f %.2f %.2f"
          % ((len(os.sched_getaffinity(0)),) + os.getloadavg()))
    print("| case | points | time | / repeat |")
    print("|---|---|---|---|")
    for n, cases in ((args.points, (("pop", pop_case), ("slice", slice_case), ("cut short", cut_case))),
                     (args.swap_points, (("swapping thread", swapping_case),))):
        base = median_of(args.runs, lambda: repeat_case(n))
        print("| repeat | %d | %.4f s | 1.00 |" % (n, base), flush=True)
        for name, case in cases:
            t = median_of(args.runs, lambda: case(n))
            print("| %s | %d | %.4f s | %.2f |" % (name, n, t, t / base), flush=True)


if __name__ == "__main__":
    main()
