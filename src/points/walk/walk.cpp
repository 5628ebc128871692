// The walk, on a snapshot's numbers: the nearest-first search for
// coordinates that one kind of key holds, else the index-order scan, which
// offers every candidate to every row in index order.
#include <algorithm>
#include <vector>

#include "../threads/sizes.hpp"
#include "../threads/team.hpp"
#include "index_order.hpp"
#include "nearest_first.hpp"
#include "walk.hpp"

namespace qv::fast {

namespace {

// The snapshot's equal groups as the walk asks them, or null.
const std::int32_t *groups_of(const Snapshot &snapshot) {
    const std::vector<std::int32_t> &group = snapshot.equal_groups.group;
    return group.empty() ? nullptr : group.data();
}

// Every served row offered every candidate in index order.
template <class DiffX, class DiffY>
void quadratic_walk(const Snapshot &snapshot, Slots &slots, unsigned threads, DiffX dx, DiffY dy) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    const RowContext<DiffX, DiffY> context{snapshot.objects.data(), n, dx, dy,
                                           groups_of(snapshot)};
    run_parallel(1, n, 32, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; i++) {
            if (snapshot.rep[static_cast<size_t>(i)] != i) continue;
            Row row;
            context.scan(row, i, context.fill(row, i), n);
            row.store(&slots[static_cast<size_t>((i - 1) * kSlotCount)]);
        }
    });
}

// Calls then(diff) with the difference of one axis, as its kinds need.
template <class Then>
void with_diff(const Axis &axis, Then then) {
    if (!axis.any_int) {
        then(FloatDiff{axis.value.data()});
    } else if (axis.any_wide) {
        then(MixedDiff<WideInt>{axis.value.data(), axis.wide.data(), axis.is_int.data()});
    } else if (axis.all_int) {
        then(IntDiff{axis.integer.data()});
    } else {
        then(MixedDiff<std::int64_t>{axis.value.data(), axis.integer.data(), axis.is_int.data()});
    }
}

void quadratic(const Snapshot &snapshot, Slots &slots, unsigned threads) {
    const Coordinates &c = snapshot.coords;
    with_diff(c.x, [&](auto dx) {
        with_diff(c.y, [&](auto dy) { quadratic_walk(snapshot, slots, threads, dx, dy); });
    });
}

template <class Key>
void nearest(const Snapshot &snapshot, const Key *x, const Key *y, Slots &slots,
             unsigned threads, ServedRows *served, std::int32_t *met) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    KeyedPoints<Key> keyed{x, y, snapshot.objects.data(), snapshot.rep.data(), n, met};
    keyed.group = groups_of(snapshot);
    nearest_first(keyed, slots.data(), threads, served);
}

// The ints of one axis from index 1 on (index 0 is never read): their
// least, and whether they span at most `span`.
bool spans_at_most(const std::vector<WideInt> &ints, WideInt span, WideInt &least) {
    least = 0;
    if (ints.size() < 2) return true;
    least = ints[1];
    WideInt most = ints[1];
    for (size_t i = 2; i < ints.size(); i++) {
        least = std::min(least, ints[i]);
        most = std::max(most, ints[i]);
    }
    return most - least <= span;
}

// Those ints less their least, as keys of type Key (which holds them exactly).
template <class Key>
std::vector<Key> from_least(const std::vector<WideInt> &ints, WideInt least) {
    std::vector<Key> keys(ints.size(), Key{});
    for (size_t i = 1; i < ints.size(); i++) keys[i] = static_cast<Key>(ints[i] - least);
    return keys;
}

// Ints beyond 2^62 (in 128 bits): each axis from its least int, where both
// span so little.  The differences of two keys are the same integers as
// those of the ints, rounded once as before (levels.txt, "Keys and the
// pruning bound"): keys up to 2^53 subtract exactly as doubles, and take
// the grid; keys up to 2^63 - 1 subtract without overflow in 64 bits.
// Either walks about twice as fast as 128-bit keys (a 128-bit difference
// is rounded by a library call, and the tree's items are twice as large),
// and the keys and the index take less memory than 128-bit items.
void nearest_on_wide(const Snapshot &snapshot, const std::vector<WideInt> &x,
                     const std::vector<WideInt> &y, Slots &slots, unsigned threads,
                     ServedRows *served, std::int32_t *met) {
    WideInt x0 = 0;
    WideInt y0 = 0;
    constexpr WideInt kExact = WideInt{1} << 53;
    constexpr WideInt kIn64 = (WideInt{1} << 63) - 1;
    if (spans_at_most(x, kExact, x0) && spans_at_most(y, kExact, y0)) {
        const std::vector<double> kx = from_least<double>(x, x0);
        const std::vector<double> ky = from_least<double>(y, y0);
        nearest(snapshot, kx.data(), ky.data(), slots, threads, served, met);
    } else if (spans_at_most(x, kIn64, x0) && spans_at_most(y, kIn64, y0)) {
        const std::vector<std::int64_t> kx = from_least<std::int64_t>(x, x0);
        const std::vector<std::int64_t> ky = from_least<std::int64_t>(y, y0);
        nearest(snapshot, kx.data(), ky.data(), slots, threads, served, met);
    } else {
        nearest(snapshot, x.data(), y.data(), slots, threads, served, met);
    }
}

bool walk_on(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served,
             std::int32_t *met) {
#ifndef QUORVELLE_QUADRATIC_WALK
    const Coordinates &c = snapshot.coords;
    if (c.ints_exact_in_double()) {
        nearest(snapshot, c.x.value.data(), c.y.value.data(), slots, threads, served, met);
        return true;
    }
    if (c.all_int() && c.any_wide()) {
        nearest_on_wide(snapshot, c.x.wide, c.y.wide, slots, threads, served, met);
        return true;
    }
    if (c.all_int()) {
        nearest(snapshot, c.x.integer.data(), c.y.integer.data(), slots, threads, served, met);
        return true;
    }
#endif
    // Its rows are told served all at once, when it ends.
    quadratic(snapshot, slots, threads);
    return false;
}

}  // namespace

void walk(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served) {
    walk_on(snapshot, slots, threads, served, nullptr);
    if (served) served->all_done();
}

bool walk_counting(const Snapshot &snapshot, Slots &slots, unsigned threads,
                   std::int32_t *met) {
    return walk_on(snapshot, slots, threads, nullptr, met);
}

}  // namespace qv::fast
