// A k-d tree over the candidates of the nearest-first search, answering: the
// candidates within a ring of distances [low, high) from a place.
// Distances are the walk's own, bit for bit; a box is left out only when
// that distance is provably at least `high` for every point in it
// (levels.txt, "Keys and the pruning bound").
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../../compat.hpp"
#include "../read/coordinates.hpp"
#include "distance.hpp"

namespace qv::fast {

inline bool finite_key(double v) { return std::isfinite(v); }
inline bool finite_key(std::int64_t) { return true; }
inline bool finite_key(WideInt) { return true; }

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

// The hits of one ring, in a store kept from one ring to the next.
class Hits {
  public:
    size_t size() const { return count_; }
    Hit *begin() { return store_.data(); }
    Hit *end() { return store_.data() + count_; }
    void clear() { count_ = 0; }
    // Room for `more` hits after the last one (throws std::bad_alloc);
    // took(end) then keeps those written before `end`.
    Hit *room(size_t more) {
        if (count_ + more > store_.size()) store_.resize(std::max(2 * store_.size(), count_ + more));
        return store_.data() + count_;
    }
    void took(const Hit *end) { count_ = static_cast<size_t>(end - store_.data()); }

  private:
    std::vector<Hit> store_;
    size_t count_ = 0;
};

// Writes to `out` the hits among the points [begin, end) at distances
// [low, high) from (qx, qy) for which take(j) holds; returns the end of
// what it wrote.  Every point is written, and kept when it is a hit: no
// branch on each one's distance, which goes either way.  `out` has room for
// end - begin hits.
template <class Item, class Key, class Take>
inline Hit *ring_hits(const Item *begin, const Item *end, Key qx, Key qy, double low,
                      double high, Take take, Hit *out) {
    for (const Item *item = begin; item != end; item++) {
        const double d = key_distance(qx, qy, item->x, item->y);
        out->d = d;
        out->index = item->index;
        out += (d < high) & (d >= low) & take(item->index);
    }
    return out;
}

// max(v, 0.0), without a branch.  Compilers tend to branch on the comparison
// with a constant 0 (GCC does, to skip the squaring after it), and as a
// query passes box after box that branch goes either way.  An opaque 0 makes
// it a maximum of two registers.
inline double at_least_zero(double v) {
    double zero = 0.0;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm("" : "+x"(zero));
#endif
    return std::max(v, zero);
}

template <class Key>
class KdTree {
  public:
    // Over the points of indexes 1 .. n-1 whose keys are finite.  Built on
    // up to `threads` threads; throws std::bad_alloc.
    KdTree(const Key *x, const Key *y, Py_ssize_t n, unsigned threads);

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    // The index of the point at tree position p: neighbouring positions
    // lie close.
    std::int32_t index_at(Py_ssize_t p) const { return items_[static_cast<size_t>(p)].index; }

    // Puts in `hits`, in no particular order, the points at distances d
    // from (qx, qy) with low <= d < high for which take(j) holds; false as
    // soon as there are more than `most`.
    template <class Take>
    bool within(Key qx, Key qy, double low, double high, Take take, size_t most,
                Hits &hits) const;

    // A squared length on the scale of the spacing of the points around
    // tree position p: the squared diagonal of the smallest box holding p
    // and other points that is not a point itself; +inf when all points
    // coincide.
    double spacing_at(Py_ssize_t p) const;

    // A point of the tree.
    struct Item {
        Key x;
        Key y;
        std::int32_t index;
    };
    // The item at tree position p: its coordinates and index.
    const Item &item_at(Py_ssize_t p) const { return items_[static_cast<size_t>(p)]; }

    // The leaves, in tree order: leaf l holds the positions
    // [leaf_begin(l), leaf_begin(l + 1)).
    Py_ssize_t leaf_begin(size_t l) const { return leaf_start_[l]; }
    // The leaf holding tree position p.
    size_t leaf_at(Py_ssize_t p) const;

    // Puts in `near`, in no particular order, every point whose distance
    // from some place in the box of leaf l may be below `high`: all those
    // below `high` from any point of the leaf.  False as soon as there are
    // more than `most`.
    bool near_leaf(size_t l, double high, size_t most, std::vector<Item> &near) const;

  private:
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
        return at_least_zero(std::max(key_diff(lo, q), key_diff(q, hi)));
    }
    // Never more than the walk's distance between any place in box a and
    // any place in box b (0 where they overlap).
    static double lower_bound(const Box &a, const Box &b) {
        return squared_distance(at_least_zero(std::max(key_diff(b.x0, a.x1), key_diff(a.x0, b.x1))),
                                at_least_zero(std::max(key_diff(b.y0, a.y1), key_diff(a.y0, b.y1))));
    }

    // Goes down the tree into the nodes whose box reaches(box) holds,
    // calling visit(begin, end) with the positions of each leaf reached;
    // false as soon as a visit is.
    template <class Reaches, class Visit>
    bool descend(Reaches reaches, Visit visit) const;

    void build(size_t v, int level, Py_ssize_t lo, Py_ssize_t hi, int stop);
    void place_leaves(size_t v, int level, Py_ssize_t lo, Py_ssize_t hi);

    std::vector<Item> items_;
    // Node v has children 2v + 1 and 2v + 2 and splits its positions
    // [lo, hi) at lo + (hi - lo) / 2; the leaves are the nodes at depth_.
    std::vector<Box> boxes_;
    int depth_ = 0;
    // Leaf v holds the positions [leaf_start_[v - first_leaf_], the next).
    size_t first_leaf_ = 0;
    std::vector<std::int32_t> leaf_start_;
};

template <class Key>
template <class Reaches, class Visit>
bool KdTree<Key>::descend(Reaches reaches, Visit visit) const {
    if (items_.empty()) return true;
    // Depth first: at most one pending node per level.
    std::uint32_t stack[2 * 64];
    int top = 0;
    if (reaches(boxes_[0])) stack[top++] = 0;
    while (top > 0) {
        const std::uint32_t v = stack[--top];
        if (v >= first_leaf_) {
            const size_t leaf = v - first_leaf_;
            if (!visit(leaf_start_[leaf], leaf_start_[leaf + 1])) return false;
            continue;
        }
        const std::uint32_t left = 2 * v + 1;
        if (reaches(boxes_[left + 1])) stack[top++] = left + 1;
        if (reaches(boxes_[left])) stack[top++] = left;
    }
    return true;
}

template <class Key>
template <class Take>
bool KdTree<Key>::within(Key qx, Key qy, double low, double high, Take take, size_t most,
                         Hits &hits) const {
    hits.clear();
    return descend([&](const Box &box) { return lower_bound(box, qx, qy) < high; },
                   [&](std::int32_t begin, std::int32_t end) {
                       Hit *room = hits.room(static_cast<size_t>(end - begin));
                       hits.took(ring_hits(items_.data() + begin, items_.data() + end, qx, qy,
                                           low, high, take, room));
                       return hits.size() <= most;
                   });
}

extern template class KdTree<double>;
extern template class KdTree<std::int64_t>;
extern template class KdTree<WideInt>;

}  // namespace qv::fast
