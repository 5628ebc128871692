"""What the cyclic collector adds to a first call of findClose, in one run.

    python benchmarks/bench_collector.py [--sizes 100000,1000000] [--runs 5]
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
gc.callbacks (the collection after the call is not counted).
"""

import argparse
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_peers import ROOT, build, idlest, load, print_markdown


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def make_points(n, seed):
    rnd = random.Random(seed)
    points = [Point(rnd.random(), rnd.random()) for _ in range(n)]
    rnd.shuffle(points)
    return points


# --- Child: one build, one size ------------------------------------------------

def child(module_dir, n, runs, seed):
    sys.path.insert(0, module_dir)
    import quorvelle

    quorvelle.findClose(make_points(20_000, seed))  # threads started, cores awake
    started = [0, 0, 0]
    counting = [False]

    def count(phase, info):
        if phase == "start" and counting[0]:
            started[info["generation"]] += 1

    result = {"on": {"times": [], "calls": []}, "off": {"times": [], "calls": []}}
    gc.callbacks.append(count)
    try:
        for run in range(runs):
            for mode in ("on", "off") if run % 2 == 0 else ("off", "on"):
                points = make_points(n, seed + run)
                gc.collect()
                started[:] = [0, 0, 0]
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
                result[mode]["collections"] = list(started)
                del points
    finally:
        gc.callbacks.remove(count)
    for mode in ("on", "off"):
        result[mode]["median"] = statistics.median(result[mode]["times"])
        result[mode]["call"] = statistics.median(result[mode]["calls"])
    return result


# --- Parent --------------------------------------------------------------------

def run_child(cpus, module_dir, n, runs, seed):
    proc = subprocess.run(
        [sys.executable, __file__, "--child", ",".join(map(str, cpus)), module_dir, str(n),
         str(runs), str(seed)],
        capture_output=True, text=True, timeout=3600,
    )
    if proc.returncode != 0:
        raise SystemExit("child (n = %d) failed:\n%s" % (n, proc.stderr))
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--runs", type=int, default=5, help="runs per mode (3 at n >= 1e6)")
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
                runs = options.runs if n < 1_000_000 else min(options.runs, 3)
                cpus = idlest(usable, min(options.cores, len(usable)))
                before = load()
                rows.append((label, n, run_child(cpus, module_dir, n, runs, options.seed),
                             len(cpus), before))
                print("  done: %s, n = %d (load %s)" % (label, n, before), file=sys.stderr)
    print_table(rows)


def print_table(rows):
    header = ("build", "n", "cores", "on s", "off s", "on/off", "call on s", "call off s",
              "collections on (gen 0/1/2)", "off", "load before")
    table = []
    for label, n, r, cores, before in rows:
        on, off = r["on"], r["off"]
        table.append((
            label, "{:,}".format(n), str(cores), "%.3f" % on["median"], "%.3f" % off["median"],
            "%.2fx" % (on["median"] / off["median"]), "%.3f" % on["call"], "%.3f" % off["call"],
            "/".join(map(str, on["collections"])), "/".join(map(str, off["collections"])),
            before,
        ))
    print_markdown(header, table)
    print("on/off: first call plus one gc.collect(), collector on over off during the call.")
    print("call: the call alone.  collections: started by the call (last run).")
    print("load average after the run: %s" % load())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        os.sched_setaffinity(0, [int(v) for v in sys.argv[2].split(",")])
        print(json.dumps(child(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
                               int(sys.argv[6]))))
    else:
        main()
