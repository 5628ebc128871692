// A k-d tree over the candidates of the nearest-first walk, answering: the
// first k candidates by (distance, index) from a place, among those closer
// than a bound.  Distances are the walk's own, bit for bit; a box is left
// out only when that distance is provably at least what would let one of
// its points in (levels.txt, "The pruning bound").
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../compat.hpp"
#include "coordinates.hpp"
#include "distance.hpp"

namespace qv::pure {

// The walk's rounded difference of two keys: doubles subtract in double,
// ints exactly and are then rounded (as FloatDiff, IntDiff, MixedDiff on
// ints exact in double, and WideIntDiff do).
inline double key_diff(double a, double b) { return a - b; }
inline double key_diff(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b); }
inline double key_diff(WideInt a, WideInt b) { return static_cast<double>(a - b); }

// The walk's distance between two places.
template <class Key>
inline double key_distance(Key ax, Key ay, Key bx, Key by) {
    return squared_distance(key_diff(ax, bx), key_diff(ay, by));
}

// One candidate met by a query, ordered by (distance, index).
struct Hit {
    double d;
    std::int32_t index;
    bool operator<(const Hit &other) const {
        return d < other.d || (d == other.d && index < other.index);
    }
};

template <class Key>
class KdTree {
  public:
    // Over the points of indexes 1 .. n-1, whose keys must be finite.
    // Built on up to `threads` threads; throws std::bad_alloc.
    KdTree(const Key *x, const Key *y, Py_ssize_t n, unsigned threads);

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    // The index of the point at tree position p: neighbouring positions
    // lie close.
    std::int32_t index_at(Py_ssize_t p) const { return items_[static_cast<size_t>(p)].index; }

    // Into `hits`, sorted: the first k points by (distance, index) from
    // (qx, qy) among those at a distance below `bound` for which take(j)
    // holds; fewer when there are no more.
    template <class Take>
    void nearest(Key qx, Key qy, double bound, size_t k, Take take, std::vector<Hit> &hits) const;

  private:
    struct Item {
        Key x;
        Key y;
        std::int32_t index;
    };
    struct Box {
        Key x0, x1, y0, y1;
    };

    // Never more than the walk's distance from (qx, qy) to any place in
    // the box (0 inside it).
    static double lower_bound(const Box &box, Key qx, Key qy) {
        return squared_distance(gap(qx, box.x0, box.x1), gap(qy, box.y0, box.y1));
    }
    // The rounded distance from q to the nearer end of [lo, hi], 0 inside:
    // of the two differences at most one is positive, the one that counts.
    static double gap(Key q, Key lo, Key hi) {
        return std::max(std::max(key_diff(lo, q), key_diff(q, hi)), 0.0);
    }

    void build(size_t v, int level, Py_ssize_t lo, Py_ssize_t hi, int stop);

    std::vector<Item> items_;
    // Node v has children 2v + 1 and 2v + 2 and splits its positions
    // [lo, hi) at lo + (hi - lo) / 2; the leaves are the nodes at depth_.
    std::vector<Box> boxes_;
    int depth_ = 0;
};

template <class Key>
template <class Take>
void KdTree<Key>::nearest(Key qx, Key qy, double bound, size_t k, Take take,
                          std::vector<Hit> &hits) const {
    hits.clear();
    if (items_.empty() || k == 0) return;
    struct Pending {
        std::uint32_t v;
        std::int32_t level;
        std::int32_t lo;
        std::int32_t hi;
        double low;  // lower_bound of the node's box
    };
    // Depth first, nearer child first: at most one pending node per level.
    Pending stack[2 * 64];
    int top = 0;
    // hits is a heap with the last of the k in front once it holds k.
    auto full = [&]() { return hits.size() == k; };
    auto wanted = [&](double low) {
        // A tie with the last hit may still come first by index.
        return low < bound && !(full() && hits.front().d < low);
    };
    const double root = lower_bound(boxes_[0], qx, qy);
    if (wanted(root)) stack[top++] = Pending{0, 0, 0, static_cast<std::int32_t>(items_.size()), root};
    while (top > 0) {
        const Pending node = stack[--top];
        if (!wanted(node.low)) continue;
        if (node.level == depth_) {
            for (std::int32_t p = node.lo; p < node.hi; p++) {
                const Item &item = items_[static_cast<size_t>(p)];
                const Hit hit{key_distance(qx, qy, item.x, item.y), item.index};
                if (!(hit.d < bound)) continue;
                if (full() && !(hit < hits.front())) continue;
                if (!take(item.index)) continue;
                if (full()) {
                    std::pop_heap(hits.begin(), hits.end());
                    hits.back() = hit;
                } else {
                    hits.push_back(hit);
                }
                std::push_heap(hits.begin(), hits.end());
            }
            continue;
        }
        const std::int32_t mid = node.lo + (node.hi - node.lo) / 2;
        const std::uint32_t left = 2 * node.v + 1;
        const double left_low = lower_bound(boxes_[left], qx, qy);
        const double right_low = lower_bound(boxes_[left + 1], qx, qy);
        const Pending l{left, node.level + 1, node.lo, mid, left_low};
        const Pending r{left + 1, node.level + 1, mid, node.hi, right_low};
        const bool left_first = !(right_low < left_low);
        const Pending &first = left_first ? l : r;
        const Pending &second = left_first ? r : l;
        if (wanted(second.low)) stack[top++] = second;
        if (wanted(first.low)) stack[top++] = first;
    }
    std::sort_heap(hits.begin(), hits.end());
}

extern template class KdTree<double>;
extern template class KdTree<std::int64_t>;
extern template class KdTree<WideInt>;

}  // namespace qv::pure
