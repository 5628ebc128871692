"""The phases of a first call of findClose, per point, beside their floors.

    python benchmarks/bench_phases.py [--n 1000000] [--runs 3] [--cores 4] [--tree DIR]

Builds the module and the benchmark-only phase timer from this tree into a
temporary directory (needs cmake and a C++ compiler), then runs a child
process bound to the idlest `--cores` cores.  For each point kind the fast
path serves, on fresh uniform shuffled points (no `closest` yet), it times:

- the phases of one call, the fast path's own code run phase by phase:
  the snapshot (reading x, y and closest, the identity table), the walk
  (without the interpreter lock, on the call's threads, with the gathering
  of each row's objects for the attach from 65,536 points on; the workers end
  before the attach, as in a call), the attach of the lists (the collector
  on) and the release of the snapshot;
- the call itself: quorvelle.findClose on other fresh points;
- the floors: a C loop that only reads x, y and closest of every point the
  way the snapshot does, and one that only makes each five-slot list and
  sets it with the type's setattro (both with the collector off).

It also times starting the workers of a call on as many threads as the walk
takes at this n, one empty parallel run on them and joining them.

Figures are medians in nanoseconds per point; "x floor" is the phase over
its floor.  "call / bound" is the call over the slower of the walk and the
two floors together (the interpreter-side floor).
"""

import argparse
import gc
import os
import random
import statistics
import sys
import tempfile
import time

from bench_peers import ROOT, build, idlest, load, print_markdown, serve_child, spawn


def kinds():
    """The point kinds the fast path serves, by label: bench_kinds' classes
    (it imports quorvelle, which the child finds first on its path)."""
    from bench_kinds import DataNoEq, Plain, Slotted, namespace

    return {"plain class": Plain, "__slots__": Slotted, "@dataclass(eq=False)": DataNoEq,
            "SimpleNamespace": namespace}


def make_points(make, n, seed):
    rnd = random.Random(seed)
    points = [make(rnd.random(), rnd.random()) for _ in range(n)]
    rnd.shuffle(points)
    return points


# --- Child ---------------------------------------------------------------------

def fresh(make, n, seed):
    points = make_points(make, n, seed)
    gc.collect()  # the last run's points and lists go before the clock starts
    return points


def without_collector(fn, points):
    enabled = gc.isenabled()
    gc.disable()
    try:
        return fn(points)
    finally:
        if enabled:
            gc.enable()


def child(module_dir, n, runs, seed):
    sys.path.insert(0, module_dir)
    import quorvelle
    import _quorvelle_phases as timer

    made = kinds()
    quorvelle.findClose(make_points(made["plain class"], 20_000, seed))  # cores awake
    result = {"threads": timer.threads_for(n), "kinds": {}}
    for label, make in made.items():
        figures = {k: [] for k in ("snapshot", "walk", "attach", "release", "call",
                                   "read floor", "attach floor")}
        for run in range(runs):
            points = fresh(make, n, seed + run)
            for key, value in zip(("snapshot", "walk", "attach", "release"),
                                  timer.phases(points)):
                figures[key].append(value)
            points = fresh(make, n, seed + run)
            start = time.perf_counter()
            quorvelle.findClose(points)
            figures["call"].append(time.perf_counter() - start)
            points = fresh(make, n, seed + run)
            figures["read floor"].append(without_collector(timer.read_floor, points))
            figures["attach floor"].append(without_collector(timer.attach_floor, points))
            del points
        gc.collect()
        result["kinds"][label] = {k: statistics.median(v) * 1e9 / n for k, v in figures.items()}
    threads = result["threads"]
    result["team start"] = statistics.median(timer.team_start(threads) for _ in range(runs))
    return result


# --- Parent --------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e6)
    parser.add_argument("--runs", type=int, default=3, help="runs per median (use many for small n)")
    parser.add_argument("--cores", type=int, default=4, help="cores the child is bound to")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tree", default=str(ROOT), help="source tree (default: this one)")
    options = parser.parse_args()
    n = int(options.n)

    usable = sorted(os.sched_getaffinity(0))
    print("machine: %d cores (os.cpu_count), %d usable by this process; load average %s"
          % (os.cpu_count(), len(usable), load()))
    print("python %s; command: python benchmarks/bench_phases.py %s"
          % (sys.version.split()[0], " ".join(sys.argv[1:])))
    with tempfile.TemporaryDirectory(prefix="qv-phases-") as tmp:
        module_dir = build(tmp, options.tree, targets=("quorvelle", "_quorvelle_phases"))
        cpus = idlest(usable, min(options.cores, len(usable)))
        before = load()
        result = spawn(__file__, cpus, module_dir, n, options.runs, options.seed)
    print("n = {:,}, {} cores, {} threads for the walk; load before {}".format(
        n, len(cpus), result["threads"], before))
    print_table(result["kinds"])
    print("starting the workers of a call on %d threads, one empty run, joining them: %.1f us"
          % (result["threads"], result["team start"] * 1e6))


def print_table(kinds):
    header = ("kind", "snapshot", "read floor", "x floor", "walk", "attach", "attach floor",
              "x floor", "release", "phases", "call", "call / bound")
    table = []
    for label, f in kinds.items():
        phases = f["snapshot"] + f["walk"] + f["attach"] + f["release"]
        bound = max(f["walk"], f["read floor"] + f["attach floor"])
        table.append((
            label, "%.0f" % f["snapshot"], "%.0f" % f["read floor"],
            "%.1fx" % (f["snapshot"] / f["read floor"]), "%.0f" % f["walk"],
            "%.0f" % f["attach"], "%.0f" % f["attach floor"],
            "%.1fx" % (f["attach"] / f["attach floor"]), "%.0f" % f["release"],
            "%.0f" % phases, "%.0f" % f["call"], "%.2fx" % (f["call"] / bound),
        ))
    print_markdown(header, table)
    print("ns per point, medians.  phases: their sum; call: findClose on other fresh points.")
    print("load average after the run: %s" % load())


if __name__ == "__main__" and not serve_child(child):
    main()
