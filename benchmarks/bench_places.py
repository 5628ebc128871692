"""findClose on points that share places, beside its peers and beside as many
distinct places.

    python -m pip install -r benchmarks/requirements.txt
    python benchmarks/bench_places.py [--sizes 100000,1000000] [--cores 1,2,all]
                                      [--places n,n/10,n/100,n/1000,4,72]
                                      [--kinds floats,small-ints,ints-2**63]
                                      [--runs 3] [--tree DIR] [--peers]
                                      [--few-up-to 100000]

Builds the module and the benchmark-only walk timer from this tree (or
--tree) as benchmarks/bench_peers.py does, then, for each number of cores, a
child process bound to that many cores times first calls on fresh plain
points.  Each case draws `places` places and puts each point at one of them,
drawn at random (so a place's points lie at random indexes):

- floats: places in the unit square, rounded to 6 digits;
- small-ints: ints in [0, 10**6);
- ints-2**63: 2**63 plus ints in [0, 10**6) (beyond 64-bit keys).

"vs distinct" is the time over that of n points at n distinct places of the
same kind, measured in the same child.  With --peers, the better of
cKDTree(workers=-1) and pykdtree (when installed) on the same coordinates
as floats, whole job (arrays, query, lists); ratio above 1: findClose is
faster.  "met" is the number of candidates a row of the nearest-first search
met after its fill (median / max over the rows).
"""

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import bench_peers

ROOT = Path(__file__).resolve().parent.parent
KINDS = ["floats", "small-ints", "ints-2**63"]


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def place_count(told, n):
    """'n', 'n/10' or a number, for n points."""
    if told.startswith("n"):
        return n // int(told[2:]) if "/" in told else n
    return int(told)


def draw_places(kind, count, rnd):
    if kind == "floats":
        return [(round(rnd.random(), 6), round(rnd.random(), 6)) for _ in range(count)]
    base = 0 if kind == "small-ints" else 2 ** 63
    return [(base + rnd.randrange(10 ** 6), base + rnd.randrange(10 ** 6)) for _ in range(count)]


def coordinates(kind, n, places, seed=1):
    rnd = random.Random(seed)
    sites = draw_places(kind, places, rnd)
    if places == n:
        return sites
    return [sites[rnd.randrange(places)] for _ in range(n)]


def fresh(coords):
    return [Point(x, y) for x, y in coords]


def median_time(fn, coords, runs):
    return bench_peers.median_first_calls(fn, lambda: fresh(coords), runs)


def float_points(points):
    # The peers take float arrays: ints near 2**63 lose their low digits.
    return [Point(float(p.x), float(p.y)) for p in points]


# --- Child: one number of cores ------------------------------------------------

def child(module_dir, n, runs, kinds, specs, peers_too):
    sys.path.insert(0, module_dir)
    import numpy  # noqa: F401  (loaded before the clock, as a user's program would)
    import quorvelle
    import _quorvelle_walk_timer as walk_timer

    peers = {}
    if peers_too:
        peers["cKDTree"] = bench_peers.ckdtree_call
        try:
            import pykdtree.kdtree  # noqa: F401

            peers["pykdtree"] = bench_peers.pykdtree_call
        except ImportError:
            pass
    warm_up = fresh(coordinates("floats", 20_000, 20_000))
    quorvelle.findClose(warm_up)
    for fn in peers.values():
        fn(float_points(warm_up))
    result = []
    for kind in kinds:
        distinct = None
        for spec in ["n"] + [s for s in specs if s != "n"]:
            places = place_count(spec, n)
            coords = coordinates(kind, n, places)
            time.sleep(0.2)
            fc = median_time(quorvelle.findClose, coords, runs)
            if distinct is None:
                distinct = fc
            row = {"kind": kind, "places": places, "findClose": fc, "vs": fc / distinct}
            float_coords = [(float(x), float(y)) for x, y in coords]
            for name, fn in peers.items():
                time.sleep(0.2)
                row[name] = median_time(fn, float_coords, runs)
            met = walk_timer.met_counts(fresh(coords))
            row["met"] = [int(statistics.median(met[1])), max(met[1])] if met else None
            if spec in specs:
                result.append(row)
    return result


# --- Parent --------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--cores", default="1,2,all")
    parser.add_argument("--places", default="n,n/10,n/100,n/1000,4,72")
    parser.add_argument("--few-up-to", type=int, default=100_000,
                        help="largest n at which fixed numbers of places (4, 72) run")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--peers", action="store_true")
    parser.add_argument("--tree", default=str(ROOT))
    options = parser.parse_args()
    usable, cores = bench_peers.start("bench_places.py", options.cores)
    sizes = [int(float(v)) for v in options.sizes.split(",")]
    specs = options.places.split(",")
    kinds = options.kinds.split(",")
    header = ("cores", "n", "kind", "places", "findClose s", "vs distinct", "cKDTree s",
              "pykdtree s", "best peer / fC", "met median / max", "load before")
    table = []
    with tempfile.TemporaryDirectory(prefix="qv-places-") as tmp:
        module_dir = bench_peers.build(tmp, options.tree)
        rows = bench_peers.run_children(__file__, usable, cores, sizes, lambda n: (
            module_dir, n, options.runs, kinds,
            [s for s in specs if s.startswith("n") or n <= options.few_up_to], options.peers))
    for count, n, result, before in rows:
        for k, r in enumerate(result):
            best = min([r[p] for p in ("cKDTree", "pykdtree") if p in r] or [0.0])
            table.append((
                str(count), "{:,}".format(n), r["kind"], "{:,}".format(r["places"]),
                "%.3f" % r["findClose"], "%.2fx" % r["vs"],
                "%.3f" % r["cKDTree"] if "cKDTree" in r else "-",
                "%.3f" % r["pykdtree"] if "pykdtree" in r else "-",
                "%.2fx" % (best / r["findClose"]) if best else "-",
                "%d / %d" % tuple(r["met"]) if r["met"] else "-",
                before if k == 0 else ""))
    bench_peers.print_markdown(header, table)
    print("First calls on fresh plain points, medians.  vs distinct: over n distinct places")
    print("of the same kind.  best peer / fC: the better peer's time over findClose's.")
    print("met: candidates a row met after its fill.")
    print("load average after the run: %s" % bench_peers.load())


if __name__ == "__main__" and not bench_peers.serve_child(child):
    main()
