"""findClose side by side: the module's own getDistance (the fast path), the
general walk, the same walk in pure Python, and what a user would write with
numpy and scipy (different semantics: reference only).

Run from the repository root in an environment where quorvelle is installed
and benchmarks/requirements.txt is satisfied:

    python benchmarks/bench_findclose.py            # n = 1,000 and 3,000
    python benchmarks/bench_findclose.py --full     # adds n = 10,000 and 100,000

Prints medians of several runs and the ratios the module is held to.  The walk
alone is timed by a benchmark-only module built from the same sources into a
temporary directory (needs cmake and a compiler).
"""

import argparse
import functools
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import quorvelle

ROOT = Path(__file__).resolve().parents[1]


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def make_points(n, seed=1):
    rng = random.Random(seed)
    return [Point(rng.random(), rng.random()) for _ in range(n)]


def python_walk_namespace():
    """The module source text run as Python, with a Python getDistance."""
    source = (Path(quorvelle.__file__).parent / "quorvelle.qv").read_text()
    namespace = {}
    exec(compile(source, "quorvelle.qv", "exec"), namespace)

    def getDistance(p1, p2):
        return (p1.x - p2.x) ** 2 + (p1.y - p2.y) ** 2

    namespace["getDistance"] = getDistance
    return namespace


def median_time(fn, points, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn(points)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def own(points):
    quorvelle.findClose(points)


def general(points):
    original = quorvelle.getDistance
    quorvelle.getDistance = functools.partial(original)
    try:
        quorvelle.findClose(points)
    finally:
        quorvelle.getDistance = original


def kdtree(points):
    import numpy as np
    from scipy.spatial import cKDTree

    xy = np.array([(p.x, p.y) for p in points], dtype=float)
    _, idx = cKDTree(xy).query(xy, k=5)
    for p, row in zip(points, idx.tolist()):
        p.closest = [None] + [points[j] for j in row[1:]]


def build_walk_timer():
    """Builds the benchmark-only walk timer; returns the module or None."""
    build = Path(tempfile.mkdtemp(prefix="qv-bench-"))
    try:
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DQUORVELLE_BENCH_TOOLS=ON", "-DPython_EXECUTABLE=" + sys.executable],
            check=True, capture_output=True,
        )
        subprocess.run(["cmake", "--build", str(build), "--target", "_quorvelle_walk_timer"],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        print("walk timer not built (%s): the walk-alone column is left out" % exc, file=sys.stderr)
        return None
    sys.path.insert(0, str(build))
    import _quorvelle_walk_timer

    return _quorvelle_walk_timer


def peak_rss_kib(n):
    """Peak resident memory that findClose adds over n points, in a fresh
    interpreter: the peak is reset just before the call (Linux clear_refs)."""
    code = (
        "import random, quorvelle\n"
        "class P:\n"
        "    def __init__(s, x, y): s.x, s.y = x, y\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key): return int(line.split()[1])\n"
        "r = random.Random(1)\n"
        "pts = [P(r.random(), r.random()) for _ in range(%d)]\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = status('VmRSS:')\n"
        "quorvelle.findClose(pts)\n"
        "print(status('VmHWM:') - before)\n" % n
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="add n = 10,000 and 100,000")
    parser.add_argument("--runs", type=int, default=5, help="runs per median (default 5)")
    args = parser.parse_args()

    timer = build_walk_timer()
    namespace = python_walk_namespace()
    python_walk = namespace["findClose"]
    sizes = [1000, 3000] + ([10000] if args.full else [])

    print("cores available: %d" % len(os.sched_getaffinity(0)))
    if timer:
        print("walk threads: " + ", ".join(
            "n=%d: %d" % (n, timer.threads_for(n)) for n in sizes + [100000]))
    header = ("n", "(a) own", "(b) general", "(c) python", "(d) kdtree", "walk alone",
              "b/a", "c/a", "a/walk", "d/a")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for n in sizes:
        points = make_points(n)
        slow_runs = 1 if n >= 10000 else max(1, args.runs // 2)
        a = median_time(own, points, args.runs)
        b = median_time(general, points, slow_runs)
        c = median_time(python_walk, points, slow_runs)
        d = median_time(kdtree, points, args.runs)
        w = statistics.median(timer.time_walk(points) for _ in range(args.runs)) if timer else None
        row = [str(n), "%.4f s" % a, "%.3f s" % b, "%.3f s" % c, "%.4f s" % d,
               "%.4f s" % w if w else "-", "%.0f" % (b / a), "%.0f" % (c / a),
               "%.2f" % (a / w) if w else "-", "%.2f" % (d / a)]
        print("| " + " | ".join(row) + " |", flush=True)
    if args.full:
        n = 100000
        points = make_points(n)
        a = median_time(own, points, 3)
        d = median_time(kdtree, points, 3)
        w = statistics.median(timer.time_walk(points) for _ in range(3)) if timer else None
        row = [str(n), "%.3f s" % a, "-", "-", "%.4f s" % d, "%.3f s" % w if w else "-",
               "-", "-", "%.2f" % (a / w) if w else "-", "%.2f" % (d / a)]
        print("| " + " | ".join(row) + " |")
    sizes_mem = [10000, 100000] if args.full else [10000, 30000]
    rss = [peak_rss_kib(n) for n in sizes_mem]
    print("peak memory added by findClose: " + ", ".join(
        "n=%d: %d KiB (%.0f B/point)" % (n, kib, kib * 1024.0 / n) for n, kib in zip(sizes_mem, rss)))


if __name__ == "__main__":
    main()
