// One served point of the index-order scan (for coordinates that the tree
// cannot key, and for rows the tree does not help): its four slots while the
// candidates go by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "../../compat.hpp"
#include "../read/equal_groups.hpp"
#include "distance.hpp"
#include "slots.hpp"

namespace qv::fast {

// The slots of one served point.  The first four candidates that differ
// from the point fill them in index order whatever their distance; after
// that a candidate replaces the lowest slot whose occupant is strictly
// farther (ties never replace, NaN occupants are never replaced, a NaN
// candidate replaces nothing), and the occupant is dropped.
class Row {
  public:
    bool full() const { return filled_ == kSlotCount; }

    void fill(std::int64_t j, double d) {
        index_[filled_] = j;
        dist_[filled_] = d;
        if (++filled_ == kSlotCount) update_bound();
    }

    // Once full: a candidate changes the slots only if it is closer than
    // this (the largest occupant distance that can still be beaten).  It
    // never grows.
    double bound() const { return bound_; }

    // Once full: the candidate j at distance d, given d < bound().
    void replace(std::int64_t j, double d) {
        int k = 0;
        while (!(d < dist_[k])) k++;
        index_[k] = j;
        dist_[k] = d;
        update_bound();
    }

    void store(SlotIndex *out) const {
        for (int k = 0; k < kSlotCount; k++) out[k] = static_cast<SlotIndex>(index_[k]);
    }

  private:
    void update_bound() {
        bound_ = -std::numeric_limits<double>::infinity();
        for (double occupant : dist_) {
            if (occupant > bound_) bound_ = occupant;
        }
    }

    std::int64_t index_[kSlotCount] = {-1, -1, -1, -1};
    double dist_[kSlotCount] = {0.0, 0.0, 0.0, 0.0};
    int filled_ = 0;
    double bound_ = -std::numeric_limits<double>::infinity();
};

// What a row needs to know about the walk: the objects by index (index 0 is
// never a candidate) and the coordinate differences.
template <class DiffX, class DiffY>
struct RowContext {
    PyObject *const *objects;
    Py_ssize_t n;
    DiffX dx;
    DiffY dy;
    // The equal groups (equal_groups.hpp), or null.
    const std::int32_t *group = nullptr;

    // Whether candidate j counts for row i.
    bool counts(Py_ssize_t i, Py_ssize_t j) const {
        return objects[j] != objects[i] && group_counts(group, i, j);
    }

    double distance(Py_ssize_t i, Py_ssize_t j) const { return squared_distance(dx(i, j), dy(i, j)); }

    // Fills the slots of row i from candidate 1 on; returns the first
    // candidate not looked at (n when the row could not be filled).
    Py_ssize_t fill(Row &row, Py_ssize_t i) const {
        Py_ssize_t j = 1;
        for (; j < n && !row.full(); j++) {
            if (counts(i, j)) row.fill(j, distance(i, j));
        }
        return j;
    }

    // Offers the candidates [from, to) of a full row in index order.
    void scan(Row &row, Py_ssize_t i, Py_ssize_t from, Py_ssize_t to) const {
        // The distances of a block of candidates first, in a loop the
        // compiler can vectorise.
        constexpr Py_ssize_t kBlock = 256;
        double block[kBlock];
        for (Py_ssize_t j = from; j < to; j += kBlock) {
            const Py_ssize_t count = std::min(kBlock, to - j);
            for (Py_ssize_t b = 0; b < count; b++) block[b] = distance(i, j + b);
            for (Py_ssize_t b = 0; b < count; b++) {
                const double d = block[b];
                if (!(d < row.bound()) || !counts(i, j + b)) continue;
                row.replace(j + b, d);
            }
        }
    }
};

}  // namespace qv::fast
