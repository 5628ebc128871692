// The walk on a snapshot: the nearest-first walk for coordinates that one
// kind of key holds, else every candidate offered to every row in index
// order.
#include "nearest_walk.hpp"
#include "parallel.hpp"
#include "pure_walk.hpp"
#include "sizes.hpp"
#include "walk_row.hpp"

namespace qv::pure {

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
             unsigned threads, ServedRows *served) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    KeyedPoints<Key> keyed{x, y, snapshot.objects.data(), snapshot.rep.data(), n};
    keyed.group = groups_of(snapshot);
    nearest_walk(keyed, slots.data(), threads, served);
}

}  // namespace

// The nearest-first walk takes coordinates whose differences all come out
// of one kind of key: doubles (floats, and ints that a double holds
// exactly, which subtract alike either way; infinities and NaN too) or
// ints, in 64 bits or, once one is wider, in 128.  That leaves floats
// beside ints beyond 2^53 to the walk in index order.
namespace {

void walk_on(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served) {
#ifndef QUORVELLE_QUADRATIC_WALK
    const Coordinates &c = snapshot.coords;
    if (c.ints_exact_in_double()) {
        nearest(snapshot, c.x.value.data(), c.y.value.data(), slots, threads, served);
        return;
    }
    if (c.all_int() && c.any_wide()) {
        nearest(snapshot, c.x.wide.data(), c.y.wide.data(), slots, threads, served);
        return;
    }
    if (c.all_int()) {
        nearest(snapshot, c.x.integer.data(), c.y.integer.data(), slots, threads, served);
        return;
    }
#endif
    // Its rows are told served all at once, when it ends.
    quadratic(snapshot, slots, threads);
}

}  // namespace

void gather_slot_objects(const Snapshot &snapshot, const Slots &slots, unsigned threads,
                         SlotObjects &gathered) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    gathered.resize(slots.size());
    PyObject *const *objects = snapshot.objects.data();
    run_parallel(1, n, scaled(4096), threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; i++) {
            if (snapshot.rep[static_cast<size_t>(i)] != i) continue;
            const size_t at = static_cast<size_t>(i - 1) * kSlotCount;
            for (size_t k = 0; k < static_cast<size_t>(kSlotCount); k++) {
                const SlotIndex j = slots[at + k];
                gathered[at + k] = j < 0 ? Py_None : objects[j];
            }
        }
    });
}

void walk(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served) {
    walk_on(snapshot, slots, threads, served);
    if (served) served->all_done();
}

}  // namespace qv::pure
