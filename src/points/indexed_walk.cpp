// The indexed pure walk.
//
// Once a row's four slots are full, a candidate changes them only if it is
// strictly closer than the row's bound, and the bound never grows.  The
// candidates are cut into blocks of consecutive indexes, each twice as long
// as the one before, and every block gets an index over its points: a grid
// of about two points per cell when they are spread evenly enough, else a
// k-d tree.  A row asks each block, in index order, for the points closer
// than its bound at the block's start, then offers those in index order
// against the bound as it is then: the points left out could not have
// changed the slots, so the row ends as if every candidate had been
// offered.  A block that answers with more than a small share of its points
// is scanned in index order instead, so that a row the index cannot help
// costs about what the scan over every candidate costs.
//
// Rows are served in groups of neighbours (block by block, each in the
// order of its grid or tree): for a tree, the rows of a group whose bounds are alike
// walk it once together and each then tests the leaves found against its
// own bound; a grid is read by each row directly.  A block's hits are put
// in index order by rank and offered without branches on the distances.
//
// A box is left out only when the distance the walk computes for every
// point in it is at least the bound.  The walk's distance is
// fl(fl(dx)² + fl(dy)²), dx being the keys' difference rounded once (double
// keys subtract in double; int keys subtract exactly, then round).  Taking
// for dx the difference from the box's nearest edge, rounded the same way,
// or 0 inside, gives a value at most the walk's, because rounding, squaring
// and adding are monotone.  A grid's cells are read over the square of half
// side sqrt(bound) around the row, widened far beyond what rounding, in the
// distance or in placing keys in cells, can take away.
#include "indexed_walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
// Rows served together, at most: neighbours in tree order.
constexpr int kGroup = 16;
// Rows whose bounds lie within this factor of the lowest one walk a tree
// together.
constexpr double kSpread = 16.0;

// The walk's rounded difference of two keys.
inline double key_diff(double a, double b) { return a - b; }
inline double key_diff(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b); }
inline double key_diff(WideInt a, WideInt b) { return static_cast<double>(a - b); }

template <class Key>
using DiffFor = std::conditional_t<
    std::is_same_v<Key, double>, FloatDiff,
    std::conditional_t<std::is_same_v<Key, WideInt>, WideIntDiff, IntDiff>>;

// The rounded distance from [q0, q1] to the nearest edge of [lo, hi], 0
// where they overlap: never more than the walk's difference from a key in
// [q0, q1] to a key in [lo, hi].  (Of the two differences at most one is
// positive, and it is the one that counts.)
template <class Key>
inline double gap(Key q0, Key q1, Key lo, Key hi) {
    return std::max(std::max(key_diff(lo, q1), key_diff(q0, hi)), 0.0);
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

// Whether a box may hold a point closer than `bound` to some place in
// `area` (a point, or the span of the places of several rows).
template <class Key>
inline bool may_hold(const Box<Key> &box, const Box<Key> &area, double bound) {
    return squared_distance(gap(area.x0, area.x1, box.x0, box.x1),
                            gap(area.y0, area.y1, box.y0, box.y1)) < bound;
}

// Leaves of a block's tree, found for several rows at once: their boxes
// side by side (so that a row tests them all in one loop the compiler can
// vectorise) and their positions [lo, hi).
template <class Key>
struct Leaves {
    std::vector<Key> x0, x1, y0, y1;
    std::vector<std::int32_t> lo, hi;
    // The leaves a row takes, by place in the above.
    std::vector<std::uint32_t> taken;

    size_t size() const { return lo.size(); }
    void clear() {
        x0.clear();
        x1.clear();
        y0.clear();
        y1.clear();
        lo.clear();
        hi.clear();
    }
    void add(const Box<Key> &box, std::int32_t first, std::int32_t last) {
        x0.push_back(box.x0);
        x1.push_back(box.x1);
        y0.push_back(box.y0);
        y1.push_back(box.y1);
        lo.push_back(first);
        hi.push_back(last);
    }
};

// The points of a block that may beat a row's bound at the block's start:
// their indexes and distances, in the order found.
class Hits {
  public:
    Hits()
        : index_(kStartRoom), distance_(kStartRoom), sorted_index_(kStartRoom),
          sorted_distance_(kStartRoom), keys_(kStartRoom) {}

    size_t size() const { return size_; }

    // Offers the hits to a full row in index order, skipping the row's own
    // object.
    void offer(Row &row, PyObject *const *objects, PyObject *self) {
        for (size_t k = 0; k < size_; k++) {
            // Only a point at distance 0 can be the served object; at an
            // infinite distance it is never taken.
            if (distance_[k] == 0.0 && objects[index_[k]] == self) {
                distance_[k] = std::numeric_limits<double>::infinity();
            }
        }
        if (size_ <= 8) {
            sort_by_rank<8>();
        } else if (size_ <= 16) {
            sort_by_rank<16>();
        } else if (size_ <= 32) {
            sort_by_rank<32>();
        } else {
            sort_by_keys();
        }
        const std::int32_t *indexes = sorted_index_.data();
        const double *distances = sorted_distance_.data();
        row.offer_each(
            size_, [indexes](size_t k) { return std::int64_t{indexes[k]}; },
            [distances](size_t k) { return distances[k]; });
    }

  private:
    template <class Key>
    friend class BlockIndex;

    // At least twice the hits sort_by_rank takes.
    static constexpr size_t kStartRoom = 256;

    // Room for `more` points after `count` hits.
    void make_room(size_t count, size_t more) {
        if (count + more < index_.size()) return;
        const size_t room = 2 * (count + more);
        index_.resize(room);
        distance_.resize(room);
        sorted_index_.resize(room);
        sorted_distance_.resize(room);
        keys_.resize(room);
    }

    // Into sorted_index_ and sorted_distance_, in index order, for at most
    // N hits: each hit goes to its rank, the number of hits before it.
    // Every index is distinct, and the loops neither branch on the indexes
    // nor depend on one another: the compiler vectorises them.
    template <size_t N>
    void sort_by_rank() {
        std::int32_t *indexes = index_.data();
        // Places past the hits rank after every hit (room allows writing
        // all N of them, and moving them past the hits).
        for (size_t k = 0; k < N; k++) {
            indexes[size_ + k] = std::numeric_limits<std::int32_t>::max();
        }
        std::int32_t rank[N];
        for (size_t k = 0; k < N; k++) {
            std::int32_t before = 0;
            for (size_t j = 0; j < N; j++) before += indexes[j] < indexes[k];
            rank[k] = before;
        }
        for (size_t k = 0; k < N; k++) {
            sorted_index_[static_cast<size_t>(rank[k])] = indexes[k];
            sorted_distance_[static_cast<size_t>(rank[k])] = distance_[k];
        }
    }

    // The same for any number of hits.
    void sort_by_keys() {
        // The index above, the place below.
        std::uint64_t *keys = keys_.data();
        for (size_t k = 0; k < size_; k++) {
            keys[k] = (static_cast<std::uint64_t>(index_[k]) << 32) | k;
        }
        std::sort(keys, keys + size_);
        for (size_t k = 0; k < size_; k++) {
            sorted_index_[k] = static_cast<std::int32_t>(keys[k] >> 32);
            sorted_distance_[k] = distance_[keys[k] & 0xFFFFFFFFu];
        }
    }

    std::vector<std::int32_t> index_;
    std::vector<double> distance_;
    std::vector<std::int32_t> sorted_index_;
    std::vector<double> sorted_distance_;
    std::vector<std::uint64_t> keys_;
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
    // Points spread evenly enough get a grid instead of the tree: `columns`
    // by `rows` cells over their bounding box, from (x0, y0) to (x_end,
    // y_end), numbered row by row; the points of cell c, in index order,
    // are at the positions [starts[c], starts[c + 1]), starts being the
    // block's share of the starts from `first_start` on.
    bool grid = false;
    size_t first_start = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    double x_scale = 0.0;  // columns per unit, 0 when all x are equal
    double y_scale = 0.0;
    double x_end = 0.0;
    double y_end = 0.0;
};

// Cells of a block's grid: about this many points per cell.
constexpr Py_ssize_t kPointsPerCell = 2;
// A grid is kept when the points that share a cell with a point number on
// average at most this many: points spread evenly (about 3 for points at
// random), not clustered.
constexpr double kGridCrowding = 6.0;

size_t cells_for(Py_ssize_t size) {
    return static_cast<size_t>(std::max<Py_ssize_t>(1, size / kPointsPerCell));
}

// The column (or row) of a coordinate, clamped to [0, count): monotone in v.
inline std::int32_t cell_of(double v, double origin, double scale, std::int32_t count) {
    const double at = (v - origin) * scale;
    if (!(at > 0.0)) return 0;
    if (at >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::int32_t>(at);
}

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
    // blocks in the order of their trees or grids, so that neighbouring
    // positions lie close.
    Py_ssize_t at(Py_ssize_t p) const { return p < kPrefix ? p : index_[p]; }

    // Puts in `hits` the points of `block` closer to q than `bound`, in no
    // particular order; false (with `hits` incomplete) as soon as there are
    // more than `limit`.
    bool query(const Block &block, Key qx, Key qy, double bound, size_t limit,
               Hits &hits) const {
        if (block.grid) return query_grid(block, qx, qy, bound, limit, hits);
        const Box<Key> at{qx, qx, qy, qy};
        size_t count = 0;
        hits.size_ = 0;
        return descend(block, at, bound, [&](const Box<Key> &, std::int32_t lo, std::int32_t hi) {
            count = take(lo, hi, qx, qy, bound, count, hits);
            hits.size_ = count;
            return count <= limit;
        });
    }

    // Puts in `leaves` the leaves of `block` that may hold a point closer
    // than `bound` to some place in `area`; false as soon as there are more
    // than `limit`.
    bool leaves_near(const Block &block, const Box<Key> &area, double bound, size_t limit,
                     Leaves<Key> &leaves) const {
        leaves.clear();
        return descend(block, area, bound,
                       [&](const Box<Key> &box, std::int32_t lo, std::int32_t hi) {
                           leaves.add(box, lo, hi);
                           return leaves.size() <= limit;
                       });
    }

    // As query, over leaves that leaves_near gave for an area holding q and
    // a bound at least `bound`.
    bool query_leaves(Leaves<Key> &leaves, Key qx, Key qy, double bound, size_t limit,
                      Hits &hits) const {
        const size_t count = leaves.size();
        leaves.taken.resize(count);
        std::uint32_t *taken = leaves.taken.data();
        const Key *x0 = leaves.x0.data();
        const Key *x1 = leaves.x1.data();
        const Key *y0 = leaves.y0.data();
        const Key *y1 = leaves.y1.data();
        size_t takes = 0;
        for (size_t k = 0; k < count; k++) {
            taken[takes] = static_cast<std::uint32_t>(k);
            takes += squared_distance(gap(qx, qx, x0[k], x1[k]), gap(qy, qy, y0[k], y1[k])) < bound;
        }
        size_t found = 0;
        for (size_t t = 0; t < takes; t++) {
            const std::uint32_t k = taken[t];
            found = take(leaves.lo[k], leaves.hi[k], qx, qy, bound, found, hits);
            if (found > limit) {
                hits.size_ = found;
                return false;
            }
        }
        hits.size_ = found;
        return true;
    }

  private:
    // query on a block laid out in a grid: the cells that the square around
    // q of half side sqrt(bound), widened by a margin far beyond every
    // rounding, touches.  A point the walk puts closer than `bound` to q
    // lies in that square.
    bool query_grid(const Block &block, Key qx, Key qy, double bound, size_t limit,
                    Hits &hits) const {
        hits.size_ = 0;
        if (!(bound < std::numeric_limits<double>::infinity())) return false;
        constexpr double kSlack = 1.0 / (1 << 30);
        const double reach = std::sqrt(bound) * (1.0 + kSlack) + 1e-300;
        const double x = static_cast<double>(qx);
        const double y = static_cast<double>(qy);
        const double x_reach =
            reach + (std::fabs(x) + std::fabs(block.x0) + std::fabs(block.x_end)) * kSlack;
        const double y_reach =
            reach + (std::fabs(y) + std::fabs(block.y0) + std::fabs(block.y_end)) * kSlack;
        const std::int32_t cx0 = cell_of(x - x_reach, block.x0, block.x_scale, block.columns);
        const std::int32_t cx1 = cell_of(x + x_reach, block.x0, block.x_scale, block.columns);
        const std::int32_t cy0 = cell_of(y - y_reach, block.y0, block.y_scale, block.rows);
        const std::int32_t cy1 = cell_of(y + y_reach, block.y0, block.y_scale, block.rows);
        const std::int32_t *starts = &starts_[block.first_start];
        // Too many points to look at: the caller scans the block.
        size_t looked = 0;
        for (std::int32_t cy = cy0; cy <= cy1; cy++) {
            const std::int32_t row = cy * block.columns;
            looked += static_cast<size_t>(starts[row + cx1 + 1] - starts[row + cx0]);
        }
        if (looked > 4 * limit) return false;
        size_t count = 0;
        for (std::int32_t cy = cy0; cy <= cy1; cy++) {
            const std::int32_t row = cy * block.columns;
            count = take(starts[row + cx0], starts[row + cx1 + 1], qx, qy, bound, count, hits);
            if (count > limit) {
                hits.size_ = count;
                return false;
            }
        }
        hits.size_ = count;
        return true;
    }

    // Calls leaf(box, lo, hi) for every leaf of `block` whose box may hold a
    // point closer than `bound` to some place in `area`, while it returns
    // true; false when it stopped.
    template <class LeafWork>
    bool descend(const Block &block, const Box<Key> &area, double bound, LeafWork leaf) const {
        const Box<Key> *boxes = &boxes_[block.first_box];
        struct Pending {
            std::uint32_t v;
            std::int32_t level;
            std::int32_t lo;
            std::int32_t hi;
        };
        // Depth-first, so at most one pending sibling per level.
        Pending stack[2 * 64];
        int top = 0;
        if (may_hold(boxes[0], area, bound)) {
            stack[top++] = Pending{0, 0, static_cast<std::int32_t>(block.begin),
                                   static_cast<std::int32_t>(block.end)};
        }
        while (top > 0) {
            const Pending node = stack[--top];
            if (node.level == block.depth) {
                if (!leaf(boxes[node.v], node.lo, node.hi)) return false;
                continue;
            }
            const std::int32_t mid = node.lo + (node.hi - node.lo) / 2;
            const std::uint32_t left = 2 * node.v + 1;
            if (may_hold(boxes[left + 1], area, bound)) {
                stack[top++] = Pending{left + 1, node.level + 1, mid, node.hi};
            }
            if (may_hold(boxes[left], area, bound)) {
                stack[top++] = Pending{left, node.level + 1, node.lo, mid};
            }
        }
        return true;
    }

    // Adds to the `count` hits the points at positions [lo, hi) closer to q
    // than `bound`; returns the new count.
    size_t take(std::int32_t lo, std::int32_t hi, Key qx, Key qy, double bound, size_t count,
                Hits &hits) const {
        hits.make_room(count, static_cast<size_t>(hi - lo));
        std::int32_t *indexes = hits.index_.data();
        double *distances = hits.distance_.data();
        const Key *xs = x_.data();
        const Key *ys = y_.data();
        const std::int32_t *ids = index_.data();
        // Every point is written, and kept only if it is close.
        for (std::int32_t p = lo; p < hi; p++) {
            const double d = squared_distance(key_diff(qx, xs[p]), key_diff(qy, ys[p]));
            indexes[count] = ids[p];
            distances[count] = d;
            count += d < bound;
        }
        return count;
    }

    void build_block(const KeyedPoints<Key> &points, Block &block);
    bool build_grid(const KeyedPoints<Key> &points, Block &block);
    void build_node(Item<Key> *items, Py_ssize_t lo, Py_ssize_t hi, Box<Key> *boxes, size_t v,
                    int level, int depth);

    // Keys and indexes of the candidates, in tree order within each block.
    std::vector<Key> x_;
    std::vector<Key> y_;
    std::vector<std::int32_t> index_;
    std::vector<Box<Key>> boxes_;
    std::vector<std::int32_t> starts_;
    std::vector<Block> blocks_;
};

template <class Key>
BlockIndex<Key>::BlockIndex(const KeyedPoints<Key> &points, unsigned threads) {
    const Py_ssize_t n = points.n;
    size_t box_count = 0;
    size_t start_count = 0;
    for (Py_ssize_t begin = kPrefix; begin < n; begin *= kGrowth) {
        const Py_ssize_t end = std::min(n, kGrowth * begin);
        const int depth = depth_for(end - begin);
        Block block{begin, end, box_count, depth};
        block.first_start = start_count;
        blocks_.push_back(block);
        box_count += (size_t{2} << depth) - 1;
        start_count += cells_for(end - begin) + 1;
    }
    starts_.resize(start_count);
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
void BlockIndex<Key>::build_block(const KeyedPoints<Key> &points, Block &block) {
    if (build_grid(points, block)) return;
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

// Lays the block's points out in a grid when they are spread evenly
// enough; false (nothing written) when they are not.
template <class Key>
bool BlockIndex<Key>::build_grid(const KeyedPoints<Key> &points, Block &block) {
    const Py_ssize_t size = block.end - block.begin;
    double x0 = static_cast<double>(points.x[block.begin]);
    double y0 = static_cast<double>(points.y[block.begin]);
    double x1 = x0;
    double y1 = y0;
    for (Py_ssize_t j = block.begin + 1; j < block.end; j++) {
        const double x = static_cast<double>(points.x[j]);
        const double y = static_cast<double>(points.y[j]);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    const double width = x1 - x0;
    const double height = y1 - y0;
    if (!(width > 0.0 || height > 0.0) || !std::isfinite(width) || !std::isfinite(height)) {
        return false;
    }
    // Cells about square, as many as cells_for gives at most.
    const double cells = static_cast<double>(cells_for(size));
    double columns = cells;
    if (!(height > 0.0)) {
        columns = cells;
    } else if (!(width > 0.0)) {
        columns = 1.0;
    } else {
        columns = std::sqrt(cells * width / height);
    }
    columns = std::min(cells, std::max(1.0, std::floor(columns)));
    const double rows = std::max(1.0, std::floor(cells / columns));
    block.columns = static_cast<std::int32_t>(columns);
    block.rows = static_cast<std::int32_t>(rows);
    block.x0 = x0;
    block.y0 = y0;
    block.x_end = x1;
    block.y_end = y1;
    block.x_scale = width > 0.0 ? columns / width : 0.0;
    block.y_scale = height > 0.0 ? rows / height : 0.0;
    if (!std::isfinite(block.x_scale) || !std::isfinite(block.y_scale)) return false;

    const size_t cell_count = static_cast<size_t>(block.columns) * static_cast<size_t>(block.rows);
    std::vector<std::int32_t> cell(static_cast<size_t>(size));
    std::int32_t *starts = &starts_[block.first_start];
    std::fill(starts, starts + cell_count + 1, 0);
    for (Py_ssize_t j = block.begin; j < block.end; j++) {
        const std::int32_t cx = cell_of(static_cast<double>(points.x[j]), block.x0, block.x_scale,
                                        block.columns);
        const std::int32_t cy = cell_of(static_cast<double>(points.y[j]), block.y0, block.y_scale,
                                        block.rows);
        const std::int32_t c = cy * block.columns + cx;
        cell[static_cast<size_t>(j - block.begin)] = c;
        starts[c + 1]++;
    }
    double crowding = 0.0;
    for (size_t c = 1; c <= cell_count; c++) {
        crowding += static_cast<double>(starts[c]) * static_cast<double>(starts[c]);
    }
    if (crowding > kGridCrowding * static_cast<double>(size)) return false;
    starts[0] = static_cast<std::int32_t>(block.begin);
    for (size_t c = 1; c <= cell_count; c++) starts[c] += starts[c - 1];
    // Within a cell, in index order.
    std::vector<std::int32_t> fill(starts, starts + cell_count);
    for (Py_ssize_t j = block.begin; j < block.end; j++) {
        const size_t p = static_cast<size_t>(fill[cell[static_cast<size_t>(j - block.begin)]]++);
        x_[p] = points.x[j];
        y_[p] = points.y[j];
        index_[p] = static_cast<std::int32_t>(j);
    }
    block.grid = true;
    return true;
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

// The candidates [from, to) offered to row i in index order; kept out of
// line, where the compiler vectorises the distances as in the walk without
// the index.
template <class Context>
__attribute__((noinline)) void scan(const Context &context, Row &row, Py_ssize_t i,
                                    Py_ssize_t from, Py_ssize_t to) {
    context.scan(row, i, from, to);
}

// What a worker keeps between groups of rows.
template <class Key>
struct Scratch {
    Hits hits;
    Leaves<Key> leaves;
};

// Serves the rows rows[0 .. count-1] (points near each other), block by
// block.  Each block's tree is walked once for the rows whose bounds are
// alike, with the span of their places and the largest of their bounds;
// each row then takes from the leaves found those that may beat its own
// bound.  A row whose bound stands apart asks the tree alone.
template <class Key>
void serve_group(const KeyedPoints<Key> &points, const BlockIndex<Key> &index,
                 const RowContext<DiffFor<Key>, DiffFor<Key>> &context, const Py_ssize_t *rows,
                 int count, Scratch<Key> &scratch, SlotIndex *slots) {
    Row row[kGroup];
    // The first candidate each row has not looked at.
    Py_ssize_t next[kGroup];
    const Py_ssize_t prefix_end = std::min(points.n, kPrefix);
    for (int r = 0; r < count; r++) {
        next[r] = context.fill(row[r], rows[r]);
        if (row[r].full() && next[r] < prefix_end) {
            scan(context, row[r], rows[r], next[r], prefix_end);
            next[r] = prefix_end;
        }
    }
    for (const Block &block : index.blocks()) {
        // The rows that ask this block's tree, and the lowest of their bounds.
        int asking[kGroup];
        int asks = 0;
        double lowest = std::numeric_limits<double>::infinity();
        for (int r = 0; r < count; r++) {
            if (!row[r].full() || block.end <= next[r]) continue;
            if (block.begin < next[r]) {
                // The slots filled up inside this block.
                scan(context, row[r], rows[r], next[r], block.end);
                continue;
            }
            // Nothing beats a bound of 0.
            if (!(row[r].bound() > 0.0)) continue;
            asking[asks++] = r;
            lowest = std::min(lowest, row[r].bound());
        }
        if (asks == 0) continue;
        // Those within kSpread of the lowest bound walk the tree together.
        bool together[kGroup] = {};
        int sharing = 0;
        Box<Key> area{};
        double highest = 0.0;
        for (int k = 0; k < asks; k++) {
            const int r = asking[k];
            if (!(row[r].bound() <= kSpread * lowest)) continue;
            const Key qx = points.x[rows[r]];
            const Key qy = points.y[rows[r]];
            if (sharing++ == 0) {
                area = Box<Key>{qx, qx, qy, qy};
            } else {
                area.x0 = std::min(area.x0, qx);
                area.x1 = std::max(area.x1, qx);
                area.y0 = std::min(area.y0, qy);
                area.y1 = std::max(area.y1, qy);
            }
            highest = std::max(highest, row[r].bound());
            together[k] = true;
        }
        const size_t limit = hit_limit(block);
        const bool shared = !block.grid && sharing > 1 && index.leaves_near(block, area, highest, limit,
                                                              scratch.leaves);
        for (int k = 0; k < asks; k++) {
            const int r = asking[k];
            const Py_ssize_t i = rows[r];
            const bool complete =
                shared && together[k]
                    ? index.query_leaves(scratch.leaves, points.x[i], points.y[i], row[r].bound(),
                                         limit, scratch.hits)
                    : index.query(block, points.x[i], points.y[i], row[r].bound(), limit,
                                  scratch.hits);
            if (complete) {
                scratch.hits.offer(row[r], points.objects, points.objects[i]);
            } else {
                scan(context, row[r], i, block.begin, block.end);
            }
        }
    }
    for (int r = 0; r < count; r++) row[r].store(slots + (rows[r] - 1) * kSlotCount);
}

}  // namespace

template <class Key>
void indexed_walk(const KeyedPoints<Key> &points, SlotIndex *slots, unsigned threads) {
    const BlockIndex<Key> index(points, threads);
    const RowContext<DiffFor<Key>, DiffFor<Key>> context{
        points.objects, points.n, DiffFor<Key>{points.x}, DiffFor<Key>{points.y}};
    // Rows in tree order: rows served one after the other lie close, and
    // read the same parts of the trees.
    run_parallel(1, points.n, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch<Key> scratch;
        Py_ssize_t rows[kGroup];
        int count = 0;
        for (Py_ssize_t p = begin; p < end; p++) {
            const Py_ssize_t i = index.at(p);
            if (points.rep[i] != i) continue;
            rows[count++] = i;
            if (count == kGroup) {
                serve_group(points, index, context, rows, count, scratch, slots);
                count = 0;
            }
        }
        if (count > 0) serve_group(points, index, context, rows, count, scratch, slots);
    });
}

template void indexed_walk<double>(const KeyedPoints<double> &, SlotIndex *, unsigned);
template void indexed_walk<std::int64_t>(const KeyedPoints<std::int64_t> &, SlotIndex *,
                                         unsigned);
template void indexed_walk<WideInt>(const KeyedPoints<WideInt> &, SlotIndex *, unsigned);

}  // namespace qv::pure
