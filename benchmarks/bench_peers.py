"""findClose beside its peers on 1, 2 and all cores, first and repeat calls.

    python -m pip install -r benchmarks/requirements.txt
    python benchmarks/bench_peers.py [--sizes 1000,100000,1000000] [--cores 1,2,all]
                                     [--runs 5] [--pause 0.5] [--tree DIR]

Builds the module and the benchmark-only walk timer from this tree into a
temporary directory (needs cmake and a C++ compiler), then, for each number
of cores, runs a child process bound to that many cores (os.sched_setaffinity
before numpy, scipy or the module are imported, so that every library sizes
its threads from them).  The child times, on uniform random plain points:

- findClose: a first call (fresh points, no `closest` yet) and a repeat call
  on the same points; "walk alone" is the C++ walk on the coordinates of
  fresh points, without reading the points or attaching the lists;
- the references, what a user would write with numpy: the coordinates into
  an array, `scipy.spatial.cKDTree(xy).query(xy, k=5, workers=-1)` and
  `pykdtree.kdtree.KDTree(xy).query(xy, k=5)` (when installed), then
  `p.closest = [None, P[a], P[b], P[c], P[d]]` for every point.  They find the
  four nearest, which findClose does not promise: they only set a scale.

First calls get fresh points each run (made before the clock starts).
Between peers there is a pause, so that threads left spinning by one library
do not slow the next, then an untimed call on small points (libraries
loaded, threads started, cores awake).  Times are medians; ratios are peer time over
findClose's time (above 1: findClose is faster), measured in the same child.
"""

import argparse
import gc
import json
import os
import random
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


def make_points(n, seed, shuffled=False):
    """n uniform random plain points; `shuffled`: in an order apart from the
    order they were made in (their memory then lies apart too)."""
    rnd = random.Random(seed)
    points = [Point(rnd.random(), rnd.random()) for _ in range(n)]
    if shuffled:
        rnd.shuffle(points)
    return points


# --- Child: one number of cores ------------------------------------------------

def coordinates(points):
    import numpy as np

    n = len(points)
    return np.column_stack((np.fromiter([p.x for p in points], float, n),
                            np.fromiter([p.y for p in points], float, n)))


def attach(points, idx):
    for p, (_, a, b, c, d) in zip(points, idx.tolist()):
        p.closest = [None, points[a], points[b], points[c], points[d]]


def ckdtree_call(points):
    from scipy.spatial import cKDTree

    xy = coordinates(points)
    _, idx = cKDTree(xy).query(xy, k=5, workers=-1)
    attach(points, idx)


def pykdtree_call(points):
    from pykdtree.kdtree import KDTree

    xy = coordinates(points)
    _, idx = KDTree(xy).query(xy, k=5)
    attach(points, idx)


def median_first_calls(fn, make, runs):
    """The median time of fn(make()) over `runs` runs, the points made and
    collections done before the clock starts."""
    taken = []
    for _ in range(runs):
        points = make()
        gc.collect()
        start = time.perf_counter()
        fn(points)
        taken.append(time.perf_counter() - start)
        del points
    return statistics.median(taken)


def timed(fn, points):
    start = time.perf_counter()
    fn(points)
    return time.perf_counter() - start


def child(module_dir, n, runs, pause, seed):
    sys.path.insert(0, module_dir)
    import numpy  # noqa: F401  (loaded before the clock, as a user's program would)
    import quorvelle
    import _quorvelle_walk_timer as walk_timer

    peers = {"findClose": quorvelle.findClose, "cKDTree": ckdtree_call}
    try:
        import pykdtree.kdtree  # noqa: F401

        peers["pykdtree"] = pykdtree_call
    except ImportError:
        pass
    warm_up = make_points(min(n, 20_000), seed)
    result = {"threads": walk_timer.threads_for(n)}
    for name, fn in peers.items():
        # A pause between peers, then a call outside the clock: libraries
        # loaded, their threads started and the cores awake.
        time.sleep(pause)
        fn(warm_up)
        first, repeat = [], []
        for run in range(runs):
            points = make_points(n, seed + run)
            gc.collect()
            first.append(timed(fn, points))
            repeat.append(timed(fn, points))
            del points
        result[name] = {"first": statistics.median(first), "repeat": statistics.median(repeat)}
        if name == "findClose":
            # The walk alone, right after findClose's own calls, on fresh
            # points too: walked again and again, the same few thousand
            # rows teach the branch predictor their way (at 1,000 points
            # the walk then took two thirds of its time on new points).
            result["walk"] = statistics.median(
                walk_timer.time_walk(make_points(n, seed + run)) for run in range(runs))
    return result


# --- Parent --------------------------------------------------------------------

def build(out_dir, tree, targets=("quorvelle", "_quorvelle_walk_timer")):
    """Builds `targets` of the tree (the benchmark-only ones too) for this
    interpreter into out_dir/build; returns that directory."""
    build_dir = Path(out_dir) / "build"
    configure = [
        "cmake", "-S", str(tree), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
        "-DQUORVELLE_BENCH_TOOLS=ON", "-DPython_EXECUTABLE=" + sys.executable,
    ]
    if not shutil.which("make") and shutil.which("ninja"):
        configure += ["-G", "Ninja"]  # as in the sid root, which has no make
    targets = ["cmake", "--build", str(build_dir), "--target", *targets, "-j", "4"]
    for command in (configure, targets):
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit("build failed: %s\n%s%s" % (command, proc.stdout, proc.stderr))
    # The module reads its source text for traceback entries beside itself.
    shutil.copy(Path(tree) / "src" / "quorvelle.qv", build_dir)
    return str(build_dir)


def spawn(script, cpus, *args):
    """Runs `script --json-child CPUS ARGS` (see serve_child) and returns
    what its child function returned."""
    proc = subprocess.run(
        [sys.executable, script, "--json-child", ",".join(map(str, cpus)), json.dumps(args)],
        capture_output=True, text=True, timeout=7200,
    )
    if proc.returncode != 0:
        raise SystemExit("child %s failed:\n%s" % (list(args), proc.stderr))
    return json.loads(proc.stdout)


def run_children(script, usable, cores, sizes, args_for):
    """spawn(script, ..., *args_for(n)) on the idlest `count` cores, for each
    count of `cores` and each n of `sizes`: a list of (count, n, result,
    load before)."""
    rows = []
    for count in cores:
        for n in sizes:
            cpus = idlest(usable, count)
            before = load()
            rows.append((count, n, spawn(script, cpus, *args_for(n)), before))
            print("  done: %d cores, n = %d (load %s)" % (count, n, before), file=sys.stderr)
    return rows


def serve_child(child):
    """The child side of spawn(), when the script was run that way: bound
    to the cores, prints child(*args) as JSON; True if it ran."""
    if len(sys.argv) != 4 or sys.argv[1] != "--json-child":
        return False
    os.sched_setaffinity(0, [int(v) for v in sys.argv[2].split(",")])
    print(json.dumps(child(*json.loads(sys.argv[3]))))
    return True


def idlest(usable, count, seconds=0.5):
    """The `count` usable cores that were idlest over the last moment (the
    machine may be shared); the last ones where /proc/stat is unreadable."""
    def sample():
        busy = {}
        with open("/proc/stat") as stat:
            for line in stat:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    values = [int(v) for v in fields[1:]]
                    busy[int(fields[0][3:])] = (sum(values), values[3] + values[4])
        return busy

    try:
        before = sample()
        time.sleep(seconds)
        after = sample()
    except OSError:
        return usable[-count:]

    def share(cpu):
        total = after[cpu][0] - before[cpu][0]
        return 1.0 - (after[cpu][1] - before[cpu][1]) / total if total else 1.0

    return sorted(sorted(usable, key=share)[:count])


def load():
    return " ".join("%.1f" % v for v in os.getloadavg())


def start(script, cores):
    """Prints the machine, its load and the command of `script`; returns the
    cores this process may use and the numbers of cores to run on, from
    --cores (`all`: every usable one)."""
    usable = sorted(os.sched_getaffinity(0))
    print("machine: %d cores (os.cpu_count), %d usable by this process; load average %s"
          % (os.cpu_count(), len(usable), load()))
    print("python %s; command: python benchmarks/%s %s"
          % (sys.version.split()[0], script, " ".join(sys.argv[1:])))
    return usable, [len(usable) if v == "all" else int(v) for v in cores.split(",")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--cores", default="1,2,all",
                        help="numbers of cores, 'all' for every core this process may use")
    parser.add_argument("--runs", type=int, default=5, help="runs per median (3 at n >= 1e6)")
    parser.add_argument("--pause", type=float, default=0.5, help="seconds between peers")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tree", default=str(ROOT),
                        help="source tree to build the module from (default: this one)")
    options = parser.parse_args()
    if not shutil.which("cmake"):
        raise SystemExit("cmake and a C++ compiler are needed to build the module")

    usable, cores = start("bench_peers.py", options.cores)
    sizes = [int(float(v)) for v in options.sizes.split(",")]
    with tempfile.TemporaryDirectory(prefix="qv-peers-") as tmp:
        module_dir = build(tmp, options.tree)
        rows = run_children(__file__, usable, cores, sizes, lambda n: (
            module_dir, n, options.runs if n < 1_000_000 else min(options.runs, 3),
            options.pause, options.seed))
    print_table(rows)


def print_markdown(header, table):
    """Prints a table of strings in Markdown, between blank lines."""
    widths = [max(len(h), *(len(t[k]) for t in table)) for k, h in enumerate(header)]
    print()
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for t in table:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(t, widths)) + " |")
    print()


def print_table(rows):
    header = ("cores", "n", "call", "findClose ms", "walk alone ms", "cKDTree ms",
              "pykdtree ms", "cKDTree/fC", "pykdtree/fC", "load before")

    def ms(seconds):
        return "%.4g" % (seconds * 1e3)

    table = []
    for count, n, r, before in rows:
        for call in ("first", "repeat"):
            fc = r["findClose"][call]
            ck = r["cKDTree"][call]
            pk = r.get("pykdtree", {}).get(call)
            table.append((
                str(count), "{:,}".format(n), call, ms(fc),
                ms(r["walk"]) if call == "first" else "",
                ms(ck), "-" if pk is None else ms(pk),
                "%.2fx" % (ck / fc), "-" if pk is None else "%.2fx" % (pk / fc),
                before if call == "first" else "",
            ))
    print_markdown(header, table)
    print("first: fresh points without `closest`; repeat: the same points again.  walk alone:")
    print("the C++ walk on the coordinates only.  Ratios: the peer's time over findClose's.")
    print("load average after the run: %s" % load())


if __name__ == "__main__" and not serve_child(child):
    main()
