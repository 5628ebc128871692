// The indexed pure walk.
//
// Once a row's four slots are full, a candidate changes them only if it is
// strictly closer than the row's bound, and the bound never grows.  The
// candidates are cut into blocks of consecutive indexes, each twice as long
// as the one before, and every block gets a k-d tree over its points.  A row
// asks each block, in index order, for the points closer than its bound at
// the block's start, then offers those in index order against the bound as
// it is then: the points left out could not have changed the slots, so the
// row ends as if every candidate had been offered.  A block that answers
// with more than a small share of its points is scanned in index order
// instead, so that a row the index cannot help costs about what the scan
// over every candidate costs.
//
// A box is left out only when the distance the walk computes for every
// point in it is at least the bound.  The walk's distance is
// fl(fl(dx)² + fl(dy)²), dx being the keys' difference rounded once (double
// keys subtract in double; int keys subtract exactly, then round).  Taking
// for dx the difference from the box's nearest edge, rounded the same way,
// or 0 inside, gives a value at most the walk's, because rounding, squaring
// and adding are monotone.
#include "indexed_walk.hpp"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <vector>

#include "coordinates.hpp"
#include "distance.hpp"
#include "walk_row.hpp"

namespace qv::pure {

namespace {

// Candidates 1 .. kPrefix - 1 are scanned in index order; the blocks then
// cover [64, 128), [128, 256), ...  A block as long as the candidates before
// it holds, for points at random, a handful of points that beat a row's
// bound at its start.
constexpr Py_ssize_t kPrefix = 64;
constexpr Py_ssize_t kGrowth = 2;
// Points per leaf of a block's tree, at most.
constexpr Py_ssize_t kLeafSize = 16;
// Subtrees at least this large are built on a thread of their own.
constexpr Py_ssize_t kParallelBuild = Py_ssize_t{1} << 16;
// Rows handed to a worker at a time.
constexpr Py_ssize_t kRowChunk = 64;

// The walk's rounded difference of two keys.
inline double key_diff(double a, double b) { return a - b; }
inline double key_diff(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b); }
inline double key_diff(WideInt a, WideInt b) { return static_cast<double>(a - b); }

template <class Key>
using DiffFor = std::conditional_t<
    std::is_same_v<Key, double>, FloatDiff,
    std::conditional_t<std::is_same_v<Key, WideInt>, WideIntDiff, IntDiff>>;

// The rounded distance from q to the nearest edge of [lo, hi], 0 inside:
// never more than the walk's difference from q to a key in [lo, hi].
template <class Key>
inline double gap(Key q, Key lo, Key hi) {
    if (q < lo) return key_diff(lo, q);
    if (hi < q) return key_diff(q, hi);
    return 0.0;
}

template <class Key>
struct Box {
    Key x0, x1, y0, y1;
};

template <class Key>
struct Item {
    Key x;
    Key y;
    std::int32_t index;
};

// The points of a block that may beat a row's bound, as sort keys (the
// index above, the place of the distance below) and distances.
class Hits {
  public:
    Hits() : keys_(kStartRoom), distances_(kStartRoom) {}

    size_t size() const { return size_; }
    Py_ssize_t index(size_t k) const { return static_cast<Py_ssize_t>(keys_[k] >> 32); }
    double distance(size_t k) const { return distances_[keys_[k] & 0xFFFFFFFFu]; }

    // Into index order.
    void sort() {
        std::uint64_t *keys = keys_.data();
        if (size_ > 24) {
            std::sort(keys, keys + size_);
            return;
        }
        for (size_t k = 1; k < size_; k++) {
            const std::uint64_t key = keys[k];
            size_t at = k;
            for (; at > 0 && key < keys[at - 1]; at--) keys[at] = keys[at - 1];
            keys[at] = key;
        }
    }

  private:
    template <class Key>
    friend class BlockIndex;

    static constexpr size_t kStartRoom = 256;

    // Room for one more leaf after `count` hits.
    void make_room(size_t count) {
        if (count + kLeafSize < keys_.size()) return;
        keys_.resize(2 * keys_.size());
        distances_.resize(keys_.size());
    }

    std::vector<std::uint64_t> keys_;
    std::vector<double> distances_;
    size_t size_ = 0;
};

// A block of candidates [begin, end).  Its tree is complete: node v has
// children 2v + 1 and 2v + 2, splits its points [lo, hi) at
// lo + (hi - lo) / 2, and the leaves are the nodes at `depth`.
struct Block {
    Py_ssize_t begin;
    Py_ssize_t end;
    size_t first_box;
    int depth;
};

int depth_for(Py_ssize_t size) {
    int depth = 0;
    while (((size - 1) >> depth) + 1 > kLeafSize) depth++;
    return depth;
}

template <class Key>
class BlockIndex {
  public:
    BlockIndex(const KeyedPoints<Key> &points, unsigned threads);

    const std::vector<Block> &blocks() const { return blocks_; }

    // The candidate at position p (1 <= p < n): the positions run over the
    // blocks in tree order, so that neighbouring positions lie close.
    Py_ssize_t at(Py_ssize_t p) const { return p < kPrefix ? p : index_[p]; }

    // Puts in `hits` the points of `block` closer to q than `bound`, in no
    // particular order; false (with `hits` incomplete) as soon as there are
    // more than `limit`.
    bool query(const Block &block, Key qx, Key qy, double bound, size_t limit,
               Hits &hits) const {
        const Box<Key> *boxes = &boxes_[block.first_box];
        const Key *xs = x_.data();
        const Key *ys = y_.data();
        const std::int32_t *ids = index_.data();
        auto near = [&](size_t v) {
            const Box<Key> &box = boxes[v];
            return squared_distance(gap(qx, box.x0, box.x1), gap(qy, box.y0, box.y1)) < bound;
        };
        struct Pending {
            std::uint32_t v;
            std::int32_t level;
            std::int32_t lo;
            std::int32_t hi;
        };
        // Depth-first, so at most one pending sibling per level.
        Pending stack[2 * 64];
        int top = 0;
        size_t count = 0;
        if (near(0)) {
            stack[top++] = Pending{0, 0, static_cast<std::int32_t>(block.begin),
                                   static_cast<std::int32_t>(block.end)};
        }
        while (top > 0) {
            const Pending node = stack[--top];
            if (node.level == block.depth) {
                hits.make_room(count);
                std::uint64_t *keys = hits.keys_.data();
                double *distances = hits.distances_.data();
                // Every point is written, and kept only if it is close.
                for (std::int32_t p = node.lo; p < node.hi; p++) {
                    const double d = squared_distance(key_diff(qx, xs[p]), key_diff(qy, ys[p]));
                    keys[count] = (static_cast<std::uint64_t>(ids[p]) << 32) | count;
                    distances[count] = d;
                    count += d < bound;
                }
                if (count > limit) {
                    hits.size_ = count;
                    return false;
                }
                continue;
            }
            const std::int32_t mid = node.lo + (node.hi - node.lo) / 2;
            const std::uint32_t left = 2 * node.v + 1;
            if (near(left + 1)) stack[top++] = Pending{left + 1, node.level + 1, mid, node.hi};
            if (near(left)) stack[top++] = Pending{left, node.level + 1, node.lo, mid};
        }
        hits.size_ = count;
        return true;
    }

  private:
    void build_block(const KeyedPoints<Key> &points, const Block &block);
    void build_node(Item<Key> *items, Py_ssize_t lo, Py_ssize_t hi, Box<Key> *boxes, size_t v,
                    int level, int depth);

    // Keys and indexes of the candidates, in tree order within each block.
    std::vector<Key> x_;
    std::vector<Key> y_;
    std::vector<std::int32_t> index_;
    std::vector<Box<Key>> boxes_;
    std::vector<Block> blocks_;
};

template <class Key>
BlockIndex<Key>::BlockIndex(const KeyedPoints<Key> &points, unsigned threads) {
    const Py_ssize_t n = points.n;
    size_t box_count = 0;
    for (Py_ssize_t begin = kPrefix; begin < n; begin *= kGrowth) {
        const Py_ssize_t end = std::min(n, kGrowth * begin);
        const int depth = depth_for(end - begin);
        blocks_.push_back(Block{begin, end, box_count, depth});
        box_count += (size_t{2} << depth) - 1;
    }
    x_.resize(static_cast<size_t>(n));
    y_.resize(x_.size());
    index_.resize(x_.size());
    boxes_.resize(box_count);
    // Largest blocks first, so that they do not start last.
    const Py_ssize_t count = static_cast<Py_ssize_t>(blocks_.size());
    run_parallel(0, count, 1, threads, [&](Py_ssize_t first, Py_ssize_t last) {
        for (Py_ssize_t b = first; b < last; b++) build_block(points, blocks_[count - 1 - b]);
    });
}

template <class Key>
void BlockIndex<Key>::build_block(const KeyedPoints<Key> &points, const Block &block) {
    std::vector<Item<Key>> items;
    items.reserve(static_cast<size_t>(block.end - block.begin));
    for (Py_ssize_t j = block.begin; j < block.end; j++) {
        items.push_back(Item<Key>{points.x[j], points.y[j], static_cast<std::int32_t>(j)});
    }
    build_node(items.data(), 0, block.end - block.begin, &boxes_[block.first_box], 0, 0,
               block.depth);
    for (size_t k = 0; k < items.size(); k++) {
        const size_t p = static_cast<size_t>(block.begin) + k;
        x_[p] = items[k].x;
        y_[p] = items[k].y;
        index_[p] = items[k].index;
    }
}

template <class Key>
void BlockIndex<Key>::build_node(Item<Key> *items, Py_ssize_t lo, Py_ssize_t hi, Box<Key> *boxes,
                                 size_t v, int level, int depth) {
    Box<Key> box{items[lo].x, items[lo].x, items[lo].y, items[lo].y};
    for (Py_ssize_t k = lo + 1; k < hi; k++) {
        box.x0 = std::min(box.x0, items[k].x);
        box.x1 = std::max(box.x1, items[k].x);
        box.y0 = std::min(box.y0, items[k].y);
        box.y1 = std::max(box.y1, items[k].y);
    }
    boxes[v] = box;
    if (level == depth) return;

    // Split across the longer side.
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    if (key_diff(box.x1, box.x0) >= key_diff(box.y1, box.y0)) {
        std::nth_element(items + lo, items + mid, items + hi,
                         [](const Item<Key> &a, const Item<Key> &b) { return a.x < b.x; });
    } else {
        std::nth_element(items + lo, items + mid, items + hi,
                         [](const Item<Key> &a, const Item<Key> &b) { return a.y < b.y; });
    }
    auto left = [=]() { build_node(items, lo, mid, boxes, 2 * v + 1, level + 1, depth); };
    if (hi - lo >= kParallelBuild) {
        std::thread thread;
        try {
            thread = std::thread(left);
        } catch (const std::exception &) {
            // No thread to spare: build both halves here.
        }
        build_node(items, mid, hi, boxes, 2 * v + 2, level + 1, depth);
        if (thread.joinable()) {
            thread.join();
        } else {
            left();
        }
    } else {
        left();
        build_node(items, mid, hi, boxes, 2 * v + 2, level + 1, depth);
    }
}

// Hits beyond which a block is scanned instead: sorting them would cost
// about as much.
size_t hit_limit(const Block &block) {
    return 32 + static_cast<size_t>(block.end - block.begin) / 32;
}

template <class Key>
void serve_row(const KeyedPoints<Key> &points, const BlockIndex<Key> &index,
               const RowContext<DiffFor<Key>, DiffFor<Key>> &context, Py_ssize_t i,
               Hits &hits, std::int64_t *out) {
    Row row;
    Py_ssize_t j = context.fill(row, i);
    if (row.full()) {
        const Py_ssize_t prefix_end = std::min(points.n, kPrefix);
        if (j < prefix_end) context.scan(row, i, j, prefix_end);
        PyObject *self = points.objects[i];
        for (const Block &block : index.blocks()) {
            if (block.end <= j) continue;
            if (block.begin < j) {
                // The slots filled up inside this block.
                context.scan(row, i, j, block.end);
                continue;
            }
            if (!index.query(block, points.x[i], points.y[i], row.bound(), hit_limit(block),
                             hits)) {
                context.scan(row, i, block.begin, block.end);
                continue;
            }
            hits.sort();
            for (size_t k = 0; k < hits.size(); k++) {
                const Py_ssize_t candidate = hits.index(k);
                const double d = hits.distance(k);
                // Only a point at distance 0 can be the served object.
                if (d == 0.0 && points.objects[candidate] == self) continue;
                row.offer(candidate, d);
            }
        }
    }
    row.store(out);
}

}  // namespace

template <class Key>
void indexed_walk(const KeyedPoints<Key> &points, std::int64_t *slots, unsigned threads) {
    const BlockIndex<Key> index(points, threads);
    const RowContext<DiffFor<Key>, DiffFor<Key>> context{
        points.objects, points.n, DiffFor<Key>{points.x}, DiffFor<Key>{points.y}};
    // Rows in tree order: rows served one after the other read the same
    // parts of the trees.
    run_parallel(1, points.n, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Hits hits;
        for (Py_ssize_t p = begin; p < end; p++) {
            const Py_ssize_t i = index.at(p);
            if (points.rep[i] != i) continue;
            serve_row(points, index, context, i, hits, slots + (i - 1) * kSlotCount);
        }
    });
}

template void indexed_walk<double>(const KeyedPoints<double> &, std::int64_t *, unsigned);
template void indexed_walk<std::int64_t>(const KeyedPoints<std::int64_t> &, std::int64_t *,
                                         unsigned);
template void indexed_walk<WideInt>(const KeyedPoints<WideInt> &, std::int64_t *, unsigned);

}  // namespace qv::pure
