"""The time findClose's fast path takes to read its snapshot of the points,
this tree beside another revision, measured side by side in one run.

    python benchmarks/bench_snapshot.py --against e95b1f1
    python benchmarks/bench_snapshot.py --against main --n 300000 --rounds 5

The snapshot is read by the benchmark-only walk timer (benchmarks/
walk_timer.cpp, which this script copies into the other revision's sources
as well), built from each tree into a temporary directory with the running
interpreter (needs cmake and a compiler), and both are loaded into this
process.  The points are shuffled in the list, so that reading them jumps
through memory as it does for points made at different times.  Each round
reads the same points once with each build, in alternating order; the
figures are the best and the median of the rounds.  On a loaded machine the
hand-overs of the interpreter lock every few milliseconds (a waiting thread
may take a while to get a core back) spread the figures: the best ones say
more about the reads.
"""

import argparse
import dataclasses
import importlib.util
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

class Plain:
    def __init__(self, x, y):
        self.x, self.y = x, y


class Slotted:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x, y):
        self.x, self.y = x, y


@dataclasses.dataclass(eq=False)
class Data:
    x: float
    y: float


KINDS = {"plain class": Plain, "__slots__": Slotted, "@dataclass(eq=False)": Data}


def build(source, into):
    subprocess.run(
        ["cmake", "-S", str(source), "-B", str(into), "-DCMAKE_BUILD_TYPE=Release",
         "-DQUORVELLE_BENCH_TOOLS=ON", "-DPython_EXECUTABLE=" + sys.executable],
        check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(into), "--target", "_quorvelle_walk_timer"],
                   check=True, capture_output=True)
    return into


def checkout(revision, into):
    """The sources of `revision`, with this tree's walk timer."""
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision],
                             check=True, capture_output=True).stdout
    into.mkdir()
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive, check=True)
    shutil.copy(ROOT / "benchmarks" / "walk_timer.cpp", into / "benchmarks" / "walk_timer.cpp")
    return into


def load(build_dir):
    """The walk timer built into build_dir, as a module of its own (each
    build's is a library of its own, so both can be loaded side by side)."""
    path = next(build_dir.glob("_quorvelle_walk_timer*.so"))
    spec = importlib.util.spec_from_file_location("_quorvelle_walk_timer", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.pop("_quorvelle_walk_timer", None)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", required=True, help="git revision to compare with")
    parser.add_argument("--n", type=int, default=1_000_000, help="points (default 1,000,000)")
    parser.add_argument("--rounds", type=int, default=9, help="snapshots with each build")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qv-bench-snapshot-"))
    try:
        timers = {
            args.against: load(build(checkout(args.against, work / "src"), work / "other")),
            "this tree": load(build(ROOT, work / "this")),
        }
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rng = random.Random(1)
    results = {}
    for kind, make in KINDS.items():
        points = [make(rng.random(), rng.random()) for _ in range(args.n)]
        rng.shuffle(points)
        times = {name: [] for name in timers}
        for round_ in range(args.rounds):
            order = list(timers) if round_ % 2 == 0 else list(timers)[::-1]
            for name in order:
                times[name].append(timers[name].time_snapshot(points))
        results[kind] = times
        del points

    print("snapshot of %d shuffled points, CPython %s, %d cores, load %.1f, %d rounds each"
          % (args.n, sys.version.split()[0], os.cpu_count(), os.getloadavg()[0], args.rounds))
    print("%-22s %19s %19s %15s" % ("", args.against, "this tree", "ratio"))
    print("%-22s %9s %9s %9s %9s %7s %7s" % ("points", "best", "median", "best", "median",
                                             "best", "median"))
    for kind, times in results.items():
        old, new = times[args.against], times["this tree"]
        if None in old or None in new:
            print("%-22s not taken" % kind)
            continue
        print("%-22s %6.1f ms %6.1f ms %6.1f ms %6.1f ms %7.3f %7.3f" % (
            kind, min(old) * 1e3, statistics.median(old) * 1e3, min(new) * 1e3,
            statistics.median(new) * 1e3, min(new) / min(old),
            statistics.median(new) / statistics.median(old)))


if __name__ == "__main__":
    main()
