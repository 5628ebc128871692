"""How findClose shares the interpreter during long calls.

Prints, for a long call on the fast path (plain points) and on the general
walk (getDistance rebound to a functools.partial of the module's own, which
runs no bytecode):

- the longest pause of a ticker thread that wakes every millisecond while
  the call runs (how long other threads wait at a time);
- the time from a SIGINT, sent 0.3 s into the call, until the call has
  ended with KeyboardInterrupt.

Each measurement runs in a child interpreter of its own.

    python benchmarks/bench_responsiveness.py [--points N] [--general-points N]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent(
    r"""
    import functools, json, random, sys, threading, time
    import quorvelle

    mode, n = sys.argv[1], int(sys.argv[2])

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    rng = random.Random(1)
    points = [Point(rng.random(), rng.random()) for _ in range(n)]
    if mode.startswith("general"):
        quorvelle.getDistance = functools.partial(quorvelle.getDistance)

    result = {}
    if mode.endswith("ticker"):
        gaps = []
        running = True

        def tick():
            last = time.perf_counter()
            while running:
                time.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        start = time.perf_counter()
        quorvelle.findClose(points)
        result["call"] = time.perf_counter() - start
        running = False
        ticker.join()
        result["longest pause"] = max(gaps)
    else:
        # The parent sends SIGINT 0.3 s after this line: a thread of this
        # process could not, while the call holds the interpreter lock.
        print("start", flush=True)
        start = time.monotonic()
        try:
            quorvelle.findClose(points)
            result["interrupted"] = False
        except KeyboardInterrupt:
            result["interrupted"] = True
        result["end"] = time.monotonic()
        result["call"] = result["end"] - start
    print(json.dumps(result), flush=True)
    """
)


def measure(mode, n):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(n)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    sent = None
    if mode.endswith("sigint"):
        if proc.stdout.readline().strip() == "start":
            time.sleep(0.3)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=3600)
    if proc.returncode != 0:
        sys.exit(out + err)
    result = json.loads(out.splitlines()[-1])
    if sent is not None:
        result["signal to end"] = result["end"] - sent
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--general-points", type=int, default=10_000)
    args = parser.parse_args()
    print("cores usable: %d, load: %s" % (len(os.sched_getaffinity(0)),
                                        " ".join("%.2f" % v for v in os.getloadavg())))
    for path, n in (("fast", args.points), ("general", args.general_points)):
        ticker = measure(path + "-ticker", n) if path == "fast" else None
        sigint = measure(path + "-sigint", n)
        if ticker:
            print("%-8s n=%-9d call %.2f s, longest pause of another thread %.3f s"
                  % (path, n, ticker["call"], ticker["longest pause"]))
        print("%-8s n=%-9d SIGINT 0.3 s into the call: %s, ended %.3f s after the signal"
              % (path, n, "KeyboardInterrupt" if sigint["interrupted"] else "not interrupted",
                 sigint["signal to end"]))


if __name__ == "__main__":
    main()
