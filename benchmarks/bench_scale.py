"""findClose at scale: the nearest-first search against the index-order scan
(a build without the index) and against a cKDTree reference.

    python -m pip install -r benchmarks/requirements.txt
    python benchmarks/bench_scale.py [--repeats 5] [--skip-million] [--uniform-only]

Builds two variants of the module from this tree into a temporary directory
(the usual build, and one whose walk offers every candidate to every point,
built only here and never installed), then times findClose on generated
plain points, each variant in a worker process of its own (both are named
quorvelle).  The reference builds numpy arrays from the point objects,
queries `scipy.spatial.cKDTree(...).query(k=5)` and attaches the lists in
Python; it finds the four nearest, which findClose does not promise, so it
only sets a scale.  Times are medians; every worker also reports a digest of
the lists, and the two variants must agree.
"""

import argparse
import hashlib
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


# --- Inputs ----------------------------------------------------------------------

def make_points(case, n, seed):
    rnd = random.Random(seed)
    if case == "uniform":
        return [Point(rnd.random(), rnd.random()) for _ in range(n)]
    if case == "clustered":
        centres = [(rnd.random(), rnd.random()) for _ in range(20)]
        points = []
        for _ in range(n):
            cx, cy = rnd.choice(centres)
            points.append(Point(rnd.gauss(cx, 1e-3), rnd.gauss(cy, 1e-3)))
        return points
    if case == "farthest first":
        # Sorted by falling distance from the centre: for the points near it
        # nearly every candidate is closer than all before it.
        points = [Point(rnd.random(), rnd.random()) for _ in range(n)]
        points.sort(key=lambda p: -((p.x - 0.5) ** 2 + (p.y - 0.5) ** 2))
        return points
    if case == "line":
        # Collinear in falling order: the slots filled first stay, so the
        # bound never shrinks and every candidate up to twice as far away
        # as the first ones matters.
        return [Point(float(n - i), 0.0) for i in range(n)]
    if case == "converging":
        return [Point(1.0 / (i + 1), 0.5) for i in range(n)]
    if case == "all equal":
        return [Point(1.0, 2.0) for _ in range(n)]
    if case == "one object often":
        shared = Point(0.5, 0.5)
        return [shared if rnd.random() < 0.5 else Point(rnd.random(), rnd.random())
                for _ in range(n)]
    raise SystemExit("unknown case " + case)


def digest(points):
    number = {}
    for k, p in enumerate(points):
        number.setdefault(id(p), k)
    h = hashlib.sha256()
    for p in points[1:]:
        h.update(repr([None if q is None else number[id(q)] for q in p.closest]).encode())
    return h.hexdigest()[:16]


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# --- Workers (one process per variant) ---------------------------------------------

def run_module(module_dir, case, n, seed, repeats):
    sys.path.insert(0, module_dir)
    import quorvelle

    points = make_points(case, n, seed)
    before = peak_kib()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        quorvelle.findClose(points)
        times.append(time.perf_counter() - start)
    return {"times": times, "digest": digest(points), "extra_kib": peak_kib() - before}


def run_reference(case, n, seed, repeats, workers):
    import numpy as np
    from scipy.spatial import cKDTree

    points = make_points(case, n, seed)
    before = peak_kib()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        coords = np.array([(p.x, p.y) for p in points], dtype=float)
        _, idx = cKDTree(coords).query(coords, k=5, workers=workers)
        for p, row in zip(points, idx.tolist()):
            p.closest = [None] + [points[j] for j in row[1:]]
        times.append(time.perf_counter() - start)
    return {"times": times, "extra_kib": peak_kib() - before}


def worker(args):
    kind, case, n, seed, repeats = args[0], args[1], int(args[2]), int(args[3]), int(args[4])
    if kind == "reference":
        result = run_reference(case, n, seed, repeats, int(args[5]))
    else:
        result = run_module(kind, case, n, seed, repeats)
    print(json.dumps(result))


def in_worker(*args, timeout=3600):
    proc = subprocess.run(
        [sys.executable, __file__, "--worker", *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )
    if proc.returncode != 0:
        raise SystemExit("worker %s failed:\n%s" % (args, proc.stderr))
    return json.loads(proc.stdout)


# --- Builds ----------------------------------------------------------------------

def build_variant(out_dir, quadratic):
    build_dir = Path(out_dir) / ("quadratic" if quadratic else "indexed")
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build_dir),
        "-DCMAKE_BUILD_TYPE=Release", "-DPython_EXECUTABLE=" + sys.executable,
        "-DQUORVELLE_QUADRATIC_WALK=" + ("ON" if quadratic else "OFF"),
    ]
    build = ["cmake", "--build", str(build_dir), "--target", "quorvelle", "-j", "4"]
    for command in (configure, build):
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit("build failed: %s\n%s%s" % (command, proc.stdout, proc.stderr))
    return str(build_dir)


# --- Main ------------------------------------------------------------------------

def threads_used(n):
    # The module's rule: a thread per 1024 rows at least, up to the cores
    # this process may run on (at most 64).
    cores = len(os.sched_getaffinity(0))
    return 1 if n < 2048 else min(cores, 64, n // 1024)


def median(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per variant")
    parser.add_argument("--skip-million", action="store_true", help="leave out n = 1,000,000")
    parser.add_argument("--uniform-only", action="store_true",
                        help="only the uniform inputs (no worst cases)")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    if not shutil.which("cmake"):
        raise SystemExit("cmake and a C++ compiler are needed to build the two variants")

    print("machine: %d cores (os.cpu_count), %d usable by this process, load average %s"
          % (os.cpu_count(), len(os.sched_getaffinity(0)),
             " ".join("%.1f" % v for v in os.getloadavg())))
    print("python %s; medians of %d calls (3 at n = 1,000,000)" % (sys.version.split()[0],
                                                                   options.repeats))
    with tempfile.TemporaryDirectory(prefix="qv-bench-") as tmp:
        indexed = build_variant(tmp, quadratic=False)
        quadratic = build_variant(tmp, quadratic=True)

        rows = []
        cases = [("uniform", 100_000, True)]
        if not options.uniform_only:
            cases += [(case, 20_000, True) for case in (
                "uniform", "clustered", "farthest first", "line", "converging", "all equal",
                "one object often")]
        if not options.skip_million:
            # The worst cases of the walk with the index, at full size.
            cases += [(case, 1_000_000, False) for case in (
                "uniform", "farthest first", "line", "converging")]
        for case, n, with_quadratic in cases:
            repeats = options.repeats if n < 1_000_000 else 3
            fast = in_worker(indexed, case, n, options.seed, repeats)
            row = {"case": case, "n": n, "indexed": median(fast["times"]),
                   "indexed_kib": fast["extra_kib"], "threads": threads_used(n)}
            if with_quadratic:
                slow = in_worker(quadratic, case, n, options.seed, repeats)
                if slow["digest"] != fast["digest"]:
                    raise SystemExit("the variants disagree on %s, n = %d" % (case, n))
                row["quadratic"] = median(slow["times"])
            if case == "uniform":
                for workers in (1, -1):
                    ref = in_worker("reference", case, n, options.seed, repeats, workers)
                    row["ref%d" % workers] = median(ref["times"])
                    if workers == 1:
                        row["ref_kib"] = ref["extra_kib"]
            rows.append(row)
            print_row(row)
    print_table(rows)


def fmt(seconds):
    return "-" if seconds is None else "%.3f" % seconds


def ratio(a, b):
    return "-" if a is None or b is None else "%.1fx" % (a / b)


def print_row(row):
    print("  done: %s n=%d" % (row["case"], row["n"]), file=sys.stderr)


def print_table(rows):
    header = ("case", "n", "thr", "indexed s", "quadratic s", "quad/idx",
              "ref s", "ref/idx", "ref all-cores s", "refall/idx", "peak B/pt idx", "ref")
    table = []
    for r in rows:
        table.append((
            r["case"], "{:,}".format(r["n"]), str(r["threads"]), fmt(r["indexed"]),
            fmt(r.get("quadratic")), ratio(r.get("quadratic"), r["indexed"]),
            fmt(r.get("ref1")), ratio(r.get("ref1"), r["indexed"]),
            fmt(r.get("ref-1")), ratio(r.get("ref-1"), r["indexed"]),
            "%.0f" % (1024 * r["indexed_kib"] / r["n"]),
            "-" if "ref_kib" not in r else "%.0f" % (1024 * r["ref_kib"] / r["n"]),
        ))
    widths = [max(len(h), *(len(t[k]) for t in table)) for k, h in enumerate(header)]
    print()
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    for t in table:
        print("  ".join(c.rjust(w) for c, w in zip(t, widths)))
    print()
    print("quad/idx: the index-order scan over the nearest-first search (same build flags).")
    print("ref: numpy arrays from the points + cKDTree(...).query(k=5) + lists attached in")
    print("Python (workers=1 as cKDTree's default; 'all cores' with workers=-1).")
    print("peak B/pt: growth of the worker's peak resident memory over the timed calls, per")
    print("point (the lists handed to the points included).")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2:])
    else:
        main()
