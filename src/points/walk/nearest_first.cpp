// The nearest-first search.
//
// A served row takes its first four candidates in index order as the fill,
// then meets the candidates after them by increasing (distance, index),
// ring by ring from the k-d tree, and its levels take them until all four
// are settled.  levels.txt says why this gives the slots of offering every
// candidate in index order, and what it costs.
//
// Why one file of some 700 lines: it holds one concern, a row's search, in
// the pieces that its inner loop is made of (the fill, the points near a
// leaf, the rings and their sort by rank, the offers by place, the rows
// handed to the workers).  They share the row's scratch and the keyed
// points, and live in one translation unit with internal linkage, so that
// the compiler sees every call of that loop and inlines as it does now.
#include "nearest_first.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "../threads/sizes.hpp"
#include "../threads/team.hpp"
#include "grid.hpp"
#include "index_order.hpp"
#include "kd_tree.hpp"
#include "levels.hpp"
#include "places.hpp"

namespace qv::fast {

namespace {

// The first ring of a row reaches this many times as far (in squared
// distance) as the row before needed; each next ring this many times as far
// as the one before.  A ring sorts its hits: a short reach sorts few, and a
// ring too short costs another pass down the tree.
constexpr double kFirstReach = 1.25;
constexpr double kGrowth = 2.0;
// A row that has met this many candidates is scanned in index order
// instead, at the cost of the walk without the tree (levels.txt, "Cost").
constexpr size_t kMostMet = scaled(4096);
// Rows handed to a worker at a time.
constexpr Py_ssize_t kRowChunk = scaled(256);
// Points from which double keys try the grid before the tree.  Below it the
// tree serves, about 75 ns a point slower on even points (measured at 100
// points: 20 us a call at most), and its own limits are tested there on a
// few hundred points.
constexpr Py_ssize_t kLeastForGrid = scaled(256);

// Whether candidate j counts for row i: the one place that says so.  Two
// indexes from 1 on hold the same object exactly when their first indexes
// (rep) agree; rep is read instead of the objects, at half the memory, and
// the equal groups come after it.
template <class Key>
inline bool counts(const KeyedPoints<Key> &points, Py_ssize_t i, Py_ssize_t j) {
    // (Where every object stands at one index, without reading rep[j].)
    const bool other = points.distinct ? j != i : points.rep[j] != points.rep[i];
    return other && group_counts(points.group, i, j);
}

// Whether both coordinates of point i are finite (it is in the tree).
template <class Key>
inline bool finite_at(const KeyedPoints<Key> &points, Py_ssize_t i) {
    return finite_key(points.x[i]) && finite_key(points.y[i]);
}

// At most this many points near a leaf are gathered (rows meet every one
// in each of their rings there); past it, as where a leaf of crowded points
// follows spread ones, its rows go down the tree.
constexpr size_t kMostNear = 192;

// The points near one leaf: every point closer than `reach` to a row of
// the leaf is among them, so that its rows meet their rings up to there
// without going down the tree.
template <class Key>
class NearLeaf {
  public:
    // For the rows of leaf l, up to the squared distance `reach`.
    void gather(const KdTree<Key> &tree, size_t l, double reach) {
        leaf_ = l;
        reach_ = reach;
        usable_ = tree.near_leaf(l, reach, kMostNear, items_);
    }

    size_t leaf() const { return leaf_; }
    // False when there were too many points near the leaf.
    bool usable() const { return usable_; }
    double reach() const { return reach_; }

    // The ring [low, high) around (qx, qy), high being at most reach(),
    // of the points for which take(j) holds: into `hits`, in no
    // particular order.
    template <class Take>
    void ring(Key qx, Key qy, double low, double high, Take take, Hits &hits) const {
        hits.clear();
        Hit *room = hits.room(items_.size());
        hits.took(ring_hits(items_.data(), items_.data() + items_.size(), qx, qy, low, high, take,
                            room));
    }

  private:
    std::vector<typename KdTree<Key>::Item> items_;
    double reach_ = 0.0;
    size_t leaf_ = ~size_t{0};
    bool usable_ = false;
};

// The most hits ranked rather than compared.
constexpr size_t kMostRanked = 32;

// What a worker keeps from one row to the next.
struct Scratch {
    Hits hits;
    Hit ranked[kMostRanked];
    // The squared distance up to which the last row met candidates.
    double reached = 0.0;
};

// The coordinates of a row's point, x[i] and y[i], taken where they are at
// hand: a row in the tree or grid reads them from its item there (the same
// keys, bit for bit), next to the items its rings read, rather than from
// the coordinates by index.  On shuffled points those are a cache miss or
// two per row once they outgrow the cache, as is rep[i], which rows of
// distinct points skip: the walk of a million took 25-32 % less time.
template <class Key>
struct Query {
    Key x;
    Key y;
    bool finite;  // both are: the row's point is in the tree or grid

    static Query at(const KeyedPoints<Key> &points, Py_ssize_t i) {
        return {points.x[i], points.y[i], finite_at(points, i)};
    }
    template <class Item>
    static Query of(const Item &item) {
        return {item.x, item.y, true};
    }
};

// Fills the slots of row i with its first four candidates in index order;
// returns the first index after them.
template <class Key, class Filled>
Py_ssize_t fill(const KeyedPoints<Key> &points, Py_ssize_t i, const Query<Key> &q,
                Filled &slots) {
    Py_ssize_t next = 1;
    for (; next < points.n && !slots.full(); next++) {
        if (counts(points, i, next)) {
            slots.fill(static_cast<std::int32_t>(next),
                       key_distance(q.x, q.y, points.x[next], points.y[next]));
        }
    }
    return next;
}

// Rings are sorted by placing each hit at its rank, the number of hits
// closer than it, counted without a branch in a loop the compiler
// vectorises.  Past the hits the distances are +inf, beyond every hit's
// (which is below the ring's end).
#if defined(__GNUC__)
// Two doubles, and the masks of their comparisons (-1 where true).
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));

inline Pair pair_at(const double *at) {
    Pair pair;
    std::memcpy(&pair, at, sizeof pair);
    return pair;
}

// The number of the N distances below da.
template <size_t N>
inline std::int64_t closer(const double *d, double da) {
    static_assert(N % 2 == 0, "pairs");
    const Pair a = {da, da};
    PairMask before = {0, 0};
    for (size_t b = 0; b < N; b += 2) before += pair_at(d + b) < a;
    return -(before[0] + before[1]);
}
#else
template <size_t N>
inline std::int64_t closer(const double *d, double da) {
    std::int64_t rank = 0;
    for (size_t b = 0; b < N; b++) rank += d[b] < da;
    return rank;
}
#endif

// Places `count` hits, at most N, at their ranks on their distances alone
// in sorted[0 .. count); false when two distances are equal: they share a
// rank, and leave another unused.  The distances past the hits are set
// first, all N of them, in a few wide stores rather than in a loop whose
// length varies.  The hits stay where they were: copying them back cost
// more than ranking them (a string move, slow to start).  Both, with the
// sum of the ranks below, took 2-3 % off the walk (1,000 and 10,000 points).
template <size_t N>
bool rank_hits(const Hit *begin, size_t count, Hit *sorted) {
    static_assert(N <= kMostRanked, "room for the ranked hits");
    double d[N];
    for (size_t a = 0; a < N; a++) d[a] = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < count; a++) d[a] = begin[a].d;
    // A hit's rank is at most its place in any sorted order, and below it
    // for the later of two equal distances: the ranks add up to
    // 0 + 1 + ... + (count - 1) exactly when no two are equal.
    size_t ranks = 0;
    for (size_t a = 0; a < count; a++) {
        const std::int64_t rank = closer<N>(d, d[a]);
        sorted[rank] = begin[a];
        ranks += static_cast<size_t>(rank);
    }
    return ranks == count * (count - 1) / 2;
}

// The hits [begin, end) by (distance, index): ranked into `room` (of
// kMostRanked hits) when there are few, else, and on equal distances (on
// grids and repeated places), sorted in place by comparisons.  Returns
// where they are.  Rings of up to 16 hits are ranked as 16: ranking up to 8
// as 8 saved less than the choice, which goes either way from ring to
// ring, cost (the walk took 1.5-2 % longer).
const Hit *sort_hits(Hit *begin, Hit *end, Hit *room) {
    const size_t count = static_cast<size_t>(end - begin);
    if (count <= 1) return begin;
    if (count <= 16 && rank_hits<16>(begin, count, room)) return room;
    if (count > 16 && count <= 32 && rank_hits<32>(begin, count, room)) return room;
    std::sort(begin, end);
    return begin;
}

// Offers the candidates j of row i from index `next` on for which take(j)
// holds, ring by ring: those at distances [low, high), by (distance,
// index), then the next ring kGrowth times as far out (in squared
// distance).  The first ring reaches
// kFirstReach times as far as the last row needed, or else as far as the
// points around this one are spaced.  False as soon as the row has met more
// than kMostMet candidates: the tree does not help it.  With `near`, the
// rings up to near->reach() come from the points near the row's leaf, and
// none spans that distance.
template <class Key, class Index, class Take>
bool meet_taken(const Index &tree, const Query<Key> &q, Py_ssize_t p, Levels &levels,
                Scratch &scratch, std::int32_t &met, const NearLeaf<Key> *near, Take take) {
    const Key qx = q.x;
    const Key qy = q.y;
    const double near_reach = near ? near->reach() : -std::numeric_limits<double>::infinity();
    double low = -std::numeric_limits<double>::infinity();
    double reach = scratch.reached > 0.0 ? kFirstReach * scratch.reached
                   : near               ? near_reach
                                        : tree.spacing_at(p);
    Hits &hits = scratch.hits;
    for (;; reach *= kGrowth) {
        const double bound = levels.bound();
        if (!(low < bound)) return true;
        // A ring ends at near_reach rather than span it.
        if (low < near_reach && near_reach < reach) reach = near_reach;
        const double high = std::min(reach, bound);
        const size_t most = kMostMet - static_cast<size_t>(met);
        if (high <= near_reach) {
            near->ring(qx, qy, low, high, take, hits);
            if (hits.size() > most) return false;
        } else if (!tree.within(qx, qy, low, high, take, most, hits)) {
            return false;
        }
        const Hit *sorted = sort_hits(hits.begin(), hits.end(), scratch.ranked);
        for (const Hit *hit_at = sorted; hit_at != sorted + hits.size(); hit_at++) {
            const Hit &hit = *hit_at;
            met++;
            scratch.reached = hit.d;
            if (!levels.offer(hit.index, hit.d)) return true;
        }
        low = high;
    }
}

// The same for every candidate that counts for row i.
template <class Key, class Index>
bool meet_by_distance(const KeyedPoints<Key> &points, const Index &tree, Py_ssize_t i,
                      const Query<Key> &q, Py_ssize_t p, Py_ssize_t next, Levels &levels,
                      Scratch &scratch, std::int32_t &met, const NearLeaf<Key> *near) {
    if (points.distinct && !points.group) {
        // Every candidate but the row's own point counts: the test the
        // rings make on each point they read, with nothing to load.
        const std::int32_t own = static_cast<std::int32_t>(i);
        const std::int32_t first = static_cast<std::int32_t>(next);
        return meet_taken(tree, q, p, levels, scratch, met, near,
                          [own, first](std::int32_t j) { return (j >= first) & (j != own); });
    }
    return meet_taken(tree, q, p, levels, scratch, met, near, [&](std::int32_t j) {
        return (j >= next) & counts(points, i, j);
    });
}

// Offers the candidates of row i from index `next` on in index order.
template <class Key>
void scan(const KeyedPoints<Key> &points, Py_ssize_t i, const Query<Key> &q, Py_ssize_t next,
          Row &row) {
    const Key qx = q.x;
    const Key qy = q.y;
    for (Py_ssize_t j = next; j < points.n; j++) {
        const double d = key_distance(qx, qy, points.x[j], points.y[j]);
        if (d < row.bound() && counts(points, i, j)) row.replace(j, d);
    }
}

// Serves row i, of point q: its fill, then meet(levels, next, met), which
// offers the candidates from index `next` on by (distance, index) and is
// false when the row met too many, which then scans them in index order.
template <class Key, class Meet>
void serve_row_by(const KeyedPoints<Key> &points, Py_ssize_t i, const Query<Key> &q,
                  Scratch &scratch, SlotIndex *out, Meet meet) {
    Levels levels;
    const Py_ssize_t next = fill(points, i, q, levels);
    std::int32_t met = 0;
    // From a point with an infinite or NaN coordinate every distance is
    // infinite or NaN: after the fill none can take a slot.
    if (!levels.full() || !q.finite || meet(levels, next, met)) {
        levels.store(out);
    } else {
        Row row;
        fill(points, i, q, row);
        scan(points, i, q, next, row);
        row.store(out);
        scratch.reached = 0.0;
    }
    if (points.met) points.met[i] = met;
}

// Serves row i, of point q, at position p in the tree or grid (any, for a
// row not in it).
template <class Key, class Index>
void serve_row(const KeyedPoints<Key> &points, const Index &tree, Py_ssize_t i,
               const Query<Key> &q, Py_ssize_t p, Scratch &scratch, SlotIndex *out,
               const NearLeaf<Key> *near = nullptr) {
    serve_row_by(points, i, q, scratch, out,
                 [&](Levels &levels, Py_ssize_t next, std::int32_t &met) {
                     return meet_by_distance(points, tree, i, q, p, next, levels, scratch, met,
                                             near);
                 });
}

// The rows with an infinite or NaN coordinate, which the tree or grid
// leaves out.
template <class Key, class Index>
void serve_left_out(const KeyedPoints<Key> &points, const Index &index, SlotIndex *slots,
                    unsigned threads) {
    if (index.size() == points.n - 1) return;
    run_parallel(1, points.n, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        for (Py_ssize_t i = begin; i < end; i++) {
            if (points.rep[i] != i || finite_at(points, i)) continue;
            serve_row(points, index, i, Query<Key>::at(points, i), 0, scratch,
                      slots + (i - 1) * kSlotCount);
        }
    });
}

// Rows in tree order: rows served one after the other lie close and read
// the same parts of the tree; then the rows the tree leaves out.  A chunk
// writes its rows' slots only, the same ones however often it runs.
template <class Key>
void serve_in_index_order(const KeyedPoints<Key> &points, const KdTree<Key> &tree,
                          SlotIndex *slots, unsigned threads) {
    run_parallel(0, tree.size(), kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        NearLeaf<Key> near;
        // The farthest that a row of the last leaf met candidates.
        double leaf_reached = 0.0;
        size_t leaf = tree.leaf_at(begin);
        for (Py_ssize_t p = begin; p < end; p++) {
            while (p >= tree.leaf_begin(leaf + 1)) leaf++;
            const auto &item = tree.item_at(p);
            const Py_ssize_t i = item.index;
            if (!points.distinct && points.rep[i] != i) continue;
            if (leaf != near.leaf()) {
                // The rows of a leaf need about as far as those of the one
                // before, which lies beside it.
                near.gather(tree, leaf,
                            leaf_reached > 0.0 ? kFirstReach * leaf_reached : tree.spacing_at(p));
                leaf_reached = 0.0;
            }
            serve_row(points, tree, i, Query<Key>::of(item), p, scratch,
                      slots + (i - 1) * kSlotCount, near.usable() ? &near : nullptr);
            leaf_reached = std::max(leaf_reached, scratch.reached);
        }
    });
    serve_left_out(points, tree, slots, threads);
}

// Rows in grid order, then the rows the grid leaves out.
template <class Key>
void serve_in_index_order(const KeyedPoints<Key> &points, const Grid &grid, SlotIndex *slots,
                          unsigned threads) {
    run_parallel(0, grid.size(), kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        for (Py_ssize_t p = begin; p < end; p++) {
            const auto &item = grid.item_at(p);
            const Py_ssize_t i = item.index;
            if (!points.distinct && points.rep[i] != i) continue;
            serve_row(points, grid, i, Query<Key>::of(item), p, scratch,
                      slots + (i - 1) * kSlotCount);
        }
    });
    serve_left_out(points, grid, slots, threads);
}

// Blocks of rows served one after the other when the calling thread
// attaches the lists meanwhile: about this many of them, of at least
// 2^kLeastBlockBits rows.  The lists of a block can be attached once all of
// it is served, so that the first block is walked while nothing else goes
// on.  A block spreads over the whole plane, as the indexes may, but its
// rows in tree order still lie close one after the other.
constexpr Py_ssize_t kBlocks = 16;
constexpr unsigned kLeastBlockBits = log2_of(scaled(Py_ssize_t{1} << 11));

// The blocks' size, 2^bits rows, for `rows` rows.
unsigned block_bits(Py_ssize_t rows) {
    unsigned bits = kLeastBlockBits;
    while ((Py_ssize_t{1} << bits) * kBlocks < rows) bits++;
    return bits;
}

// Block by block in index order, each block's rows in tree order (its rows
// the tree leaves out at its end), telling `served` as chunks end.
template <class Key, class Index>
void serve_in_blocks(const KeyedPoints<Key> &points, const Index &tree, SlotIndex *slots,
                     unsigned threads, ServedRows &served) {
    const Py_ssize_t rows = points.n - 1;
    const unsigned bits = block_bits(rows);
    const size_t blocks = static_cast<size_t>(((rows - 1) >> bits) + 1);
    auto block_of = [bits](Py_ssize_t i) { return static_cast<size_t>((i - 1) >> bits); };
    // Positions: a tree position p >= 0, or -i for row i out of the tree.
    std::vector<Py_ssize_t> ends(blocks, 0);
    const bool all_in_tree = tree.size() == rows;
    for (Py_ssize_t p = 0; p < tree.size(); p++) ends[block_of(tree.index_at(p))]++;
    if (!all_in_tree) {
        for (Py_ssize_t i = 1; i < points.n; i++) {
            if (!finite_at(points, i)) ends[block_of(i)]++;
        }
    }
    std::vector<Py_ssize_t> at(blocks, 0);
    for (size_t b = 1; b < blocks; b++) at[b] = at[b - 1] + ends[b - 1];
    for (size_t b = 0; b < blocks; b++) ends[b] += at[b];
    std::vector<std::int32_t> order(static_cast<size_t>(ends.back()));
    for (Py_ssize_t p = 0; p < tree.size(); p++) {
        order[static_cast<size_t>(at[block_of(tree.index_at(p))]++)] = static_cast<std::int32_t>(p);
    }
    if (!all_in_tree) {
        for (Py_ssize_t i = 1; i < points.n; i++) {
            if (!finite_at(points, i)) {
                order[static_cast<size_t>(at[block_of(i)]++)] = static_cast<std::int32_t>(-i);
            }
        }
    }
    served.plan(points.n, bits, std::move(ends), kRowChunk);
    const Py_ssize_t positions = static_cast<Py_ssize_t>(order.size());
    run_parallel(0, positions, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        Scratch scratch;
        for (Py_ssize_t q = begin; q < end; q++) {
            const std::int32_t at_q = order[static_cast<size_t>(q)];
            if (at_q >= 0) {
                const auto &item = tree.item_at(at_q);
                const Py_ssize_t i = item.index;
                if (!points.distinct && points.rep[i] != i) continue;
                serve_row(points, tree, i, Query<Key>::of(item), at_q, scratch,
                          slots + (i - 1) * kSlotCount);
            } else {
                const Py_ssize_t i = -at_q;
                if (points.rep[i] != i) continue;
                serve_row(points, tree, i, Query<Key>::at(points, i), 0, scratch,
                          slots + (i - 1) * kSlotCount);
            }
        }
        served.chunk_done(begin);
    });
}

// --- Repeated places ----------------------------------------------------------
// Where points share places, the tree or grid holds one item per place
// (places.hpp), whose index is the place's number: a ring's hits are places,
// and a row meets the points of the places at one distance by index, merged
// across places, until one passes every level (levels.txt, "Repeated
// places").

// The points of a place that may count for a row, [at, end), by index.
struct Members {
    const std::int32_t *at;
    const std::int32_t *end;
};

// Those of place `place` for row i, from index `next` on.  The points before
// `next` and, of the row's own equal group, those from i on never count:
// they are left out by search, however many there are.
template <class Key>
Members members_for(const KeyedPoints<Key> &points, const Places<Key> &places,
                    std::int32_t place, Py_ssize_t i, Py_ssize_t next) {
    const std::int32_t *begin = places.begin(place);
    const std::int32_t *end = places.end(place);
    if (*begin < next) begin = std::lower_bound(begin, end, static_cast<std::int32_t>(next));
    const std::int32_t group = places.group(place);
    if (group >= 0 && points.group[i] == group) {
        end = std::lower_bound(begin, end, static_cast<std::int32_t>(i));
    }
    return {begin, end};
}

// What a worker keeps from one row to the next, on places.
struct PlaceScratch : Scratch {
    std::vector<Members> runs;
};

// Offers row i the candidates at the places hits [first, last), all at one
// distance, by index, until one passes every level: so does every later one
// at that distance.  False when the row is settled.
template <class Key>
bool offer_places(const KeyedPoints<Key> &points, const Places<Key> &places, Py_ssize_t i,
                  Py_ssize_t next, const Hit *first, const Hit *last, Levels &levels,
                  PlaceScratch &scratch, std::int32_t &met) {
    const double d = first->d;
    std::vector<Members> &runs = scratch.runs;
    runs.clear();
    for (const Hit *hit = first; hit != last; hit++) {
        const Members members = members_for(points, places, hit->index, i, next);
        if (members.at != members.end) runs.push_back(members);
    }
    while (!runs.empty()) {
        size_t least = 0;
        for (size_t r = 1; r < runs.size(); r++) {
            if (*runs[r].at < *runs[least].at) least = r;
        }
        const std::int32_t j = *runs[least].at++;
        if (runs[least].at == runs[least].end) {
            runs[least] = runs.back();
            runs.pop_back();
        }
        if (!counts(points, i, j)) continue;
        // (Settled by the last record: not met.)
        if (!(d < levels.bound())) return false;
        met++;
        const Levels::Offered offered = levels.take(j, d);
        if (offered == Levels::Offered::kSettled) return false;
        if (offered == Levels::Offered::kPassed) return true;
    }
    return true;
}

// meet_taken() on places: the candidates of row i from index `next` on, ring
// by ring, each ring's places by (distance, place) and the candidates at one
// distance by index.  False as soon as the row has read more than kMostMet
// places.
template <class Key, class Index>
bool meet_places(const KeyedPoints<Key> &points, const Places<Key> &places, const Index &index,
                 Py_ssize_t i, const Query<Key> &q, Py_ssize_t p, Py_ssize_t next,
                 Levels &levels, PlaceScratch &scratch, std::int32_t &met) {
    double low = -std::numeric_limits<double>::infinity();
    const double first_reach =
        scratch.reached > 0.0 ? kFirstReach * scratch.reached : index.spacing_at(p);
    // Where other points share the row's place, a first ring of distance 0
    // alone, which they often settle: up to the least positive double, as
    // no distance lies between 0 and it.
    const std::int32_t own = index.index_at(p);
    bool zero_ring = places.end(own) - places.begin(own) > 1;
    double reach = zero_ring ? std::numeric_limits<double>::denorm_min() : first_reach;
    size_t read = 0;
    Hits &hits = scratch.hits;
    for (;; reach = zero_ring ? first_reach : reach * kGrowth, zero_ring = false) {
        const double bound = levels.bound();
        if (!(low < bound)) return true;
        const double high = std::min(reach, bound);
        if (!index.within(q.x, q.y, low, high, [](std::int32_t) { return true; },
                          kMostMet - read, hits)) {
            return false;
        }
        read += hits.size();
        const Hit *sorted = sort_hits(hits.begin(), hits.end(), scratch.ranked);
        const Hit *const end = sorted + hits.size();
        for (const Hit *run = sorted; run != end;) {
            const Hit *last = run + 1;
            while (last != end && last->d == run->d) last++;
            scratch.reached = run->d;
            if (!offer_places(points, places, i, next, run, last, levels, scratch, met)) {
                return true;
            }
            run = last;
        }
        low = high;
    }
}

// Every served row, place by place in the order of the tree or grid (the
// points of a place by index), then the rows left out; with `served`, block
// by block in index order, each block's rows in that order.
template <class Key, class Index>
void serve_by_places(const KeyedPoints<Key> &points, const Places<Key> &places,
                     const Index &index, SlotIndex *slots, unsigned threads,
                     ServedRows *served) {
    std::vector<std::int32_t> position(static_cast<size_t>(places.count()) + 1, 0);
    std::vector<std::int32_t> rows;
    rows.reserve(static_cast<size_t>(points.n - 1));
    for (Py_ssize_t p = 0; p < index.size(); p++) {
        const std::int32_t place = index.index_at(p);
        position[static_cast<size_t>(place)] = static_cast<std::int32_t>(p);
        for (const std::int32_t *at = places.begin(place); at != places.end(place); at++) {
            if (points.rep[*at] == *at) rows.push_back(*at);
        }
    }
    for (Py_ssize_t i = 1; i < points.n; i++) {
        if (places.place_of(i) == 0 && points.rep[i] == i) rows.push_back(static_cast<std::int32_t>(i));
    }
    if (served) {
        // A counting sort by block keeps each block's rows in that order.
        const unsigned bits = block_bits(points.n - 1);
        const size_t blocks = static_cast<size_t>(((points.n - 2) >> bits) + 1);
        auto block_of = [bits](std::int32_t i) { return static_cast<size_t>((i - 1) >> bits); };
        std::vector<Py_ssize_t> ends(blocks, 0);
        for (const std::int32_t i : rows) ends[block_of(i)]++;
        std::vector<Py_ssize_t> at(blocks, 0);
        for (size_t b = 1; b < blocks; b++) at[b] = at[b - 1] + ends[b - 1];
        for (size_t b = 0; b < blocks; b++) ends[b] += at[b];
        std::vector<std::int32_t> by_block(rows.size());
        for (const std::int32_t i : rows) by_block[static_cast<size_t>(at[block_of(i)]++)] = i;
        rows.swap(by_block);
        served->plan(points.n, bits, std::move(ends), kRowChunk);
    }
    const Py_ssize_t count = static_cast<Py_ssize_t>(rows.size());
    run_parallel(0, count, kRowChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        PlaceScratch scratch;
        for (Py_ssize_t r = begin; r < end; r++) {
            const std::int32_t i = rows[static_cast<size_t>(r)];
            const std::int32_t place = places.place_of(i);
            const Py_ssize_t p = position[static_cast<size_t>(place)];
            const Query<Key> q =
                place ? Query<Key>::of(index.item_at(p)) : Query<Key>::at(points, i);
            serve_row_by(points, i, q, scratch, slots + (i - 1) * kSlotCount,
                         [&](Levels &levels, Py_ssize_t next, std::int32_t &met) {
                             return meet_places(points, places, index, i, q, p, next, levels,
                                                scratch, met);
                         });
        }
        if (served) served->chunk_done(begin);
    });
}

// Calls then(index) with the grid over the n - 1 items of keys x, y (from 1)
// where it serves, else with a k-d tree over them.
template <class Key, class Then>
void with_index(const Key *x, const Key *y, Py_ssize_t n, unsigned threads, Then then) {
    if constexpr (std::is_same_v<Key, double>) {
        if (n >= kLeastForGrid) {
            const Grid grid(x, y, n, threads);
            if (grid.usable()) {
                then(grid);
                return;
            }
        }
    }
    const KdTree<Key> tree(x, y, n, threads);
    then(tree);
}

}  // namespace

template <class Key>
void nearest_first(const KeyedPoints<Key> &given, SlotIndex *slots, unsigned threads,
                  ServedRows *served) {
    KeyedPoints<Key> points = given;
    points.distinct = true;
    for (Py_ssize_t i = 1; i < points.n; i++) points.distinct &= points.rep[i] == i;
    if (Places<Key>::shared_enough(points.x, points.y, points.group, points.n)) {
        const Places<Key> places(points.x, points.y, points.group, points.n);
        with_index(places.x(), places.y(), places.count() + 1, threads, [&](const auto &index) {
            serve_by_places(points, places, index, slots, threads, served);
        });
        return;
    }
    with_index(points.x, points.y, points.n, threads, [&](const auto &index) {
        if (served) {
            serve_in_blocks(points, index, slots, threads, *served);
        } else {
            serve_in_index_order(points, index, slots, threads);
        }
    });
}

template void nearest_first<double>(const KeyedPoints<double> &, SlotIndex *, unsigned,
                                   ServedRows *);
template void nearest_first<std::int64_t>(const KeyedPoints<std::int64_t> &, SlotIndex *,
                                         unsigned, ServedRows *);
template void nearest_first<WideInt>(const KeyedPoints<WideInt> &, SlotIndex *, unsigned,
                                    ServedRows *);

}  // namespace qv::fast
