// The nearest-first walk.
//
// A served row takes its first four candidates in index order as the fill,
// then meets the candidates after them by increasing (distance, index):
// the k-d tree hands them out in batches (the first kFirstBatch, then four
// times as many, and so on, each batch repeating the last), and the row's
// levels take them until all four are settled.  levels.txt says why this
// gives the slots of offering every candidate in index order, and what it
// costs.
#include "nearest_walk.hpp"

#include <limits>
#include <vector>

#include "kd_tree.hpp"
#include "levels.hpp"
#include "parallel.hpp"

namespace qv::pure {

namespace {

// Candidates in the first batch of a row: most rows settle within it.
constexpr size_t kFirstBatch = 8;
constexpr size_t kGrowth = 4;
// Rows handed to a worker at a time.
constexpr Py_ssize_t kRowChunk = 256;

// Whether candidate j counts for row i: the one place that says so.
template <class Key>
inline bool counts(const KeyedPoints<Key> &points, Py_ssize_t i, Py_ssize_t j) {
    return points.objects[j] != points.objects[i];
}

template <class Key>
void serve_row(const KeyedPoints<Key> &points, const KdTree<Key> &tree, Py_ssize_t i,
               std::vector<Hit> &hits, SlotIndex *out) {
    const Key qx = points.x[i];
    const Key qy = points.y[i];
    Levels levels;
    Py_ssize_t next = 1;
    for (; next < points.n && !levels.full(); next++) {
        if (counts(points, i, next)) {
            levels.fill(static_cast<std::int32_t>(next),
                        key_distance(qx, qy, points.x[next], points.y[next]));
        }
    }
    if (levels.full()) {
        // The candidates after the fill.
        auto take = [&](std::int32_t j) { return j >= next && counts(points, i, j); };
        // The last candidate offered.
        Hit last{-std::numeric_limits<double>::infinity(), -1};
        for (size_t k = kFirstBatch;; k *= kGrowth) {
            const double bound = levels.bound();
            // Every candidate still to come is at least as far as the last.
            if (!(last.d < bound)) break;
            tree.nearest(qx, qy, bound, k, take, hits);
            bool settled = false;
            for (const Hit &hit : hits) {
                if (!(last < hit)) continue;  // offered from an earlier batch
                if (!levels.offer(hit.index, hit.d)) {
                    settled = true;
                    break;
                }
                last = hit;
            }
            if (settled || hits.size() < k) break;
        }
    }
    levels.store(out);
}

}  // namespace

template <class Key>
void nearest_walk(const KeyedPoints<Key> &points, SlotIndex *slots, unsigned threads) {
    const KdTree<Key> tree(points.x, points.y, points.n, threads);
    // Rows in tree order: rows served one after the other lie close and
    // read the same parts of the tree.  A chunk writes its rows' slots
    // only, the same ones however often it runs.
    run_parallel(0, tree.size(), kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        std::vector<Hit> hits;
        hits.reserve(kFirstBatch * kGrowth);
        for (Py_ssize_t p = begin; p < end; p++) {
            const Py_ssize_t i = tree.index_at(p);
            if (points.rep[i] != i) continue;
            serve_row(points, tree, i, hits, slots + (i - 1) * kSlotCount);
        }
    });
}

template void nearest_walk<double>(const KeyedPoints<double> &, SlotIndex *, unsigned);
template void nearest_walk<std::int64_t>(const KeyedPoints<std::int64_t> &, SlotIndex *,
                                         unsigned);
template void nearest_walk<WideInt>(const KeyedPoints<WideInt> &, SlotIndex *, unsigned);

}  // namespace qv::pure
