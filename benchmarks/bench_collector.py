"""What the cyclic collector adds to a first call of findClose, in one run.

    python benchmarks/bench_collector.py [--sizes 100000,1000000] [--runs 5] [--large-runs 3]
                                         [--cores 4] [--baseline TREE] [--tree DIR]

Builds the module from this tree (and, with --baseline, from another source
tree, such as an older commit: `git archive REV | tar -x -C DIR`) into
temporary directories (needs cmake and a C++ compiler), then, for each build
and size, runs a child process bound to the idlest `--cores` cores.  The child
times first calls on fresh uniform plain points, each together with one
gc.collect() after it, so that work a call leaves to the collector still
counts as the call's:

- on: the collector as the program has it;
- off: gc.disable() just before the call, gc.enable() just after it (the
  collection after the call runs either way).

On and off alternate run by run, each on points made before the clock starts
(and a gc.collect() before it, so that every run starts from the same
generations).  Times are medians; "on/off" is the ratio of the medians.  The
collections are those the call itself started, per generation, counted with
gc.callbacks (the collection after the call is not counted), with the time
spent in them.
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import bench_peers
from bench_peers import ROOT, build, idlest, load, print_markdown, serve_child, spawn


def make_points(n, seed):
    return bench_peers.make_points(n, seed, shuffled=True)


# --- Child: one build, one size ------------------------------------------------

def child(module_dir, n, runs, seed):
    sys.path.insert(0, module_dir)
    import quorvelle

    quorvelle.findClose(make_points(20_000, seed))  # threads started, cores awake
    started = [0, 0, 0]
    counting = [False]
    # Seconds spent in the collections the call started, and when the
    # running one started.
    spent = [0.0, 0.0]

    def count(phase, info):
        if not counting[0]:
            return
        if phase == "start":
            started[info["generation"]] += 1
            spent[1] = time.perf_counter()
        else:
            spent[0] += time.perf_counter() - spent[1]

    result = {mode: {"times": [], "calls": [], "in collections": []} for mode in ("on", "off")}
    gc.callbacks.append(count)
    try:
        for run in range(runs):
            for mode in ("on", "off") if run % 2 == 0 else ("off", "on"):
                points = make_points(n, seed + run)
                gc.collect()
                started[:] = [0, 0, 0]
                spent[0] = 0.0
                enabled = gc.isenabled()
                counting[0] = True
                start = time.perf_counter()
                if mode == "off":
                    gc.disable()
                quorvelle.findClose(points)
                if mode == "off" and enabled:
                    gc.enable()
                # Nothing allocated before this line may start a collection
                # that counts as the call's.
                counting[0] = False
                call = time.perf_counter() - start
                gc.collect()
                result[mode]["times"].append(time.perf_counter() - start)
                result[mode]["calls"].append(call)
                result[mode]["in collections"].append(spent[0])
                result[mode]["collections"] = list(started)
                del points
    finally:
        gc.callbacks.remove(count)
    for mode in ("on", "off"):
        result[mode]["median"] = statistics.median(result[mode]["times"])
        result[mode]["call"] = statistics.median(result[mode]["calls"])
        result[mode]["collecting"] = statistics.median(result[mode]["in collections"])
    return result


# --- Parent --------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--runs", type=int, default=5, help="runs per mode below n = 1e6")
    parser.add_argument("--large-runs", type=int, default=3, help="runs per mode from n = 1e6")
    parser.add_argument("--cores", type=int, default=4, help="cores the child is bound to")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tree", default=str(ROOT), help="source tree (default: this one)")
    parser.add_argument("--baseline", help="another source tree, measured in the same run")
    options = parser.parse_args()

    usable = sorted(os.sched_getaffinity(0))
    print("machine: %d cores (os.cpu_count), %d usable by this process; load average %s"
          % (os.cpu_count(), len(usable), load()))
    print("python %s; gc thresholds %s; command: python benchmarks/bench_collector.py %s"
          % (sys.version.split()[0], gc.get_threshold(), " ".join(sys.argv[1:])))
    trees = [("this tree", options.tree)]
    if options.baseline:
        trees.insert(0, ("baseline", options.baseline))
    sizes = [int(float(v)) for v in options.sizes.split(",")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="qv-collector-") as tmp:
        builds = [(label, build(Path(tmp) / str(k), tree, targets=("quorvelle",)))
                  for k, (label, tree) in enumerate(trees)]
        for n in sizes:
            for label, module_dir in builds:
                runs = options.runs if n < 1_000_000 else options.large_runs
                cpus = idlest(usable, min(options.cores, len(usable)))
                before = load()
                rows.append((label, n, spawn(__file__, cpus, module_dir, n, runs, options.seed),
                             len(cpus), before))
                print("  done: %s, n = %d (load %s)" % (label, n, before), file=sys.stderr)
    print_table(rows)


def print_table(rows):
    header = ("build", "n", "cores", "on s", "off s", "on/off", "call on s", "call off s",
              "collections on (gen 0/1/2)", "in them s", "off", "load before")
    table = []
    for label, n, r, cores, before in rows:
        on, off = r["on"], r["off"]
        table.append((
            label, "{:,}".format(n), str(cores), "%.3f" % on["median"], "%.3f" % off["median"],
            "%.2fx" % (on["median"] / off["median"]), "%.3f" % on["call"], "%.3f" % off["call"],
            "/".join(map(str, on["collections"])), "%.3f" % on["collecting"],
            "/".join(map(str, off["collections"])),
            before,
        ))
    print_markdown(header, table)
    print("on/off: first call plus one gc.collect(), collector on over off during the call.")
    print("call: the call alone.  collections: started by the call (last run); in them:")
    print("the seconds they took (median).")
    print("load average after the run: %s" % load())


if __name__ == "__main__" and not serve_child(child):
    main()
