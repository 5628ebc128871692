"""findClose on a sequence that another thread keeps editing, while a signal
handler that lets the interpreter lock go runs every 2 ms, beside quiet
repeat calls on the same points, in one run.

    python benchmarks/bench_busy.py                  # 20,000 points, 20 calls
    python benchmarks/bench_busy.py --n 100000 --calls 10

The thread replaces a random item of the sequence, then sleeps(0), in a
loop; the handler is `lambda signum, frame: time.sleep(0)`.  Printed: the
median and the slowest of the quiet repeat calls, the same of the busy ones,
and the slowest busy call over the median quiet one (the target: within
10x), with the cores this process may use and the load average.
"""

import argparse
import os
import random
import signal
import statistics
import threading
import time

import quorvelle


class Point:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x, self.y = x, y


def timed(points, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        quorvelle.findClose(points)
        times.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()
    rng = random.Random(1)
    points = [Point(rng.random(), rng.random()) for _ in range(args.n)]
    quorvelle.findClose(points)
    quiet = timed(points, args.calls)

    stop = threading.Event()

    def edit():
        r = random.Random(2)
        while not stop.is_set():
            points[r.randrange(1, args.n)] = Point(r.random(), r.random())
            time.sleep(0)

    thread = threading.Thread(target=edit, daemon=True)
    thread.start()
    signal.signal(signal.SIGALRM, lambda signum, frame: time.sleep(0))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        busy = timed(points, args.calls)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set()
        thread.join()

    print("%d points, %d calls each; %d cores, load average %.1f"
          % (args.n, args.calls, len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("| calls | median | slowest |")
    print("|---|---|---|")
    for name, times in (("quiet repeat", quiet), ("busy repeat", busy)):
        print("| %s | %.4f s | %.4f s |" % (name, statistics.median(times), max(times)))
    print("slowest busy / median quiet: %.1fx (target: 10x)"
          % (max(busy) / statistics.median(quiet)))


if __name__ == "__main__":
    main()
