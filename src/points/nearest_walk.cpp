// The nearest-first walk.
//
// A served row takes its first four candidates in index order as the fill,
// then meets the candidates after them by increasing (distance, index),
// ring by ring from the k-d tree, and its levels take them until all four
// are settled.  levels.txt says why this gives the slots of offering every
// candidate in index order, and what it costs.
#include "nearest_walk.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kd_tree.hpp"
#include "levels.hpp"
#include "parallel.hpp"
#include "walk_row.hpp"

namespace qv::pure {

namespace {

// The first ring of a row reaches this many times as far (in squared
// distance) as the row before needed; each next ring this many times as far
// as the one before.  A ring sorts its hits: a short reach sorts few, and a
// ring too short costs another pass down the tree.
constexpr double kFirstReach = 1.25;
constexpr double kGrowth = 2.0;
// A row that has met this many candidates is scanned in index order
// instead, at the cost of the walk without the tree (levels.txt, "Cost").
constexpr size_t kMostMet = 4096;
// Rows handed to a worker at a time.
constexpr Py_ssize_t kRowChunk = 256;

// Whether candidate j counts for row i: the one place that says so.
template <class Key>
inline bool counts(const KeyedPoints<Key> &points, Py_ssize_t i, Py_ssize_t j) {
    return points.objects[j] != points.objects[i] && group_counts(points.group, i, j);
}

// What a worker keeps from one row to the next.
struct Scratch {
    Hits hits;
    // The squared distance up to which the last row met candidates.
    double reached = 0.0;
};

// Fills the slots of row i with its first four candidates in index order;
// returns the first index after them.
template <class Key, class Filled>
Py_ssize_t fill(const KeyedPoints<Key> &points, Py_ssize_t i, Filled &slots) {
    Py_ssize_t next = 1;
    for (; next < points.n && !slots.full(); next++) {
        if (counts(points, i, next)) {
            slots.fill(static_cast<std::int32_t>(next),
                       key_distance(points.x[i], points.y[i], points.x[next], points.y[next]));
        }
    }
    return next;
}

// Offers the candidates of row i from index `next` on, ring by ring: those
// at distances [low, high), by (distance, index), then the next ring
// kGrowth times as far out (in squared distance).  The first ring reaches
// kFirstReach times as far as the last row needed, or else as far as the
// points around this one are spaced.  False as soon as the row has met more
// than kMostMet candidates: the tree does not help it.
template <class Key>
bool meet_by_distance(const KeyedPoints<Key> &points, const KdTree<Key> &tree, Py_ssize_t i,
                      Py_ssize_t p, Py_ssize_t next, Levels &levels, Scratch &scratch,
                      std::int32_t &met) {
    const Key qx = points.x[i];
    const Key qy = points.y[i];
    auto take = [&](std::int32_t j) { return (j >= next) & counts(points, i, j); };
    double low = -std::numeric_limits<double>::infinity();
    double reach = scratch.reached > 0.0 ? kFirstReach * scratch.reached : tree.spacing_at(p);
    Hits &hits = scratch.hits;
    for (;; reach *= kGrowth) {
        const double bound = levels.bound();
        if (!(low < bound)) return true;
        const double high = std::min(reach, bound);
        hits.clear();
        if (!tree.within(qx, qy, low, high, take, kMostMet - static_cast<size_t>(met), hits)) {
            return false;
        }
        std::sort(hits.begin(), hits.end());
        for (const Hit &hit : hits) {
            met++;
            scratch.reached = hit.d;
            if (!levels.offer(hit.index, hit.d)) return true;
        }
        low = high;
    }
}

// Offers the candidates of row i from index `next` on in index order.
template <class Key>
void scan(const KeyedPoints<Key> &points, Py_ssize_t i, Py_ssize_t next, Row &row) {
    const Key qx = points.x[i];
    const Key qy = points.y[i];
    for (Py_ssize_t j = next; j < points.n; j++) {
        const double d = key_distance(qx, qy, points.x[j], points.y[j]);
        if (d < row.bound() && counts(points, i, j)) row.replace(j, d);
    }
}

// Serves row i, at tree position p (any, for a row not in the tree).
template <class Key>
void serve_row(const KeyedPoints<Key> &points, const KdTree<Key> &tree, Py_ssize_t i,
               Py_ssize_t p, Scratch &scratch, SlotIndex *out) {
    Levels levels;
    const Py_ssize_t next = fill(points, i, levels);
    std::int32_t met = 0;
    // From a point with an infinite or NaN coordinate every distance is
    // infinite or NaN: after the fill none can take a slot.
    const bool finite = finite_key(points.x[i]) && finite_key(points.y[i]);
    if (!levels.full() || !finite ||
        meet_by_distance(points, tree, i, p, next, levels, scratch, met)) {
        levels.store(out);
    } else {
        Row row;
        fill(points, i, row);
        scan(points, i, next, row);
        row.store(out);
        scratch.reached = 0.0;
    }
    if (points.met) points.met[i] = met;
}

}  // namespace

template <class Key>
void nearest_walk(const KeyedPoints<Key> &points, SlotIndex *slots, unsigned threads) {
    const KdTree<Key> tree(points.x, points.y, points.n, threads);
    // Rows in tree order: rows served one after the other lie close and
    // read the same parts of the tree.  A chunk writes its rows' slots
    // only, the same ones however often it runs.
    run_parallel(0, tree.size(), kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        for (Py_ssize_t p = begin; p < end; p++) {
            const Py_ssize_t i = tree.index_at(p);
            if (points.rep[i] != i) continue;
            serve_row(points, tree, i, p, scratch, slots + (i - 1) * kSlotCount);
        }
    });
    // The rows the tree leaves out.
    if (tree.size() == points.n - 1) return;
    run_parallel(1, points.n, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        for (Py_ssize_t i = begin; i < end; i++) {
            const bool finite = finite_key(points.x[i]) && finite_key(points.y[i]);
            if (points.rep[i] != i || finite) continue;
            serve_row(points, tree, i, 0, scratch, slots + (i - 1) * kSlotCount);
        }
    });
}

template void nearest_walk<double>(const KeyedPoints<double> &, SlotIndex *, unsigned);
template void nearest_walk<std::int64_t>(const KeyedPoints<std::int64_t> &, SlotIndex *,
                                         unsigned);
template void nearest_walk<WideInt>(const KeyedPoints<WideInt> &, SlotIndex *, unsigned);

}  // namespace qv::pure
