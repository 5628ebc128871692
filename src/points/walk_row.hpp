// One served point of the pure walk: its four slots while the candidates go
// by in index order, and the coordinate differences it measures with.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>

#include "../compat.hpp"
#include "distance.hpp"
#include "parallel.hpp"

namespace qv::pure {

constexpr int kSlotCount = 4;

// The index of a slot's point as the walk hands it out (indexes stay below
// 2^31), or -1 for None.
using SlotIndex = std::int32_t;

// The difference of one coordinate of two points (by index), as the
// interpreter computes it: exact for two ints, else in double after
// converting an int.
struct FloatDiff {
    const double *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const { return v[a] - v[b]; }
};
struct IntDiff {
    const std::int64_t *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        return static_cast<double>(v[a] - v[b]);
    }
};
struct MixedDiff {
    const double *v;
    const std::int64_t *vi;
    const unsigned char *is_int;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        if (is_int[a] && is_int[b]) return static_cast<double>(vi[a] - vi[b]);
        return v[a] - v[b];
    }
};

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

    void offer(std::int64_t j, double d) {
        if (d < bound_) replace(j, d);
    }

    // Once full: offer(index_of(k), distance_of(k)) for k = 0 .. count-1,
    // with no branch on the distances, given that no distance here or among
    // the occupants is NaN.  A candidate is taken exactly when some occupant
    // is strictly farther (that is, when it is below the bound), by the
    // lowest such slot.  Distances are at least +0, so they compare as their
    // bit patterns do.
    template <class IndexOf, class DistanceOf>
    void offer_each(size_t count, IndexOf index_of, DistanceOf distance_of) {
        std::uint64_t bits[kSlotCount];
        std::uint64_t index[kSlotCount];
        for (int k = 0; k < kSlotCount; k++) {
            bits[k] = bits_of(dist_[k]);
            index[k] = static_cast<std::uint64_t>(index_[k]);
        }
        for (size_t c = 0; c < count; c++) {
            const std::uint64_t d = bits_of(distance_of(c));
            const std::uint64_t j = static_cast<std::uint64_t>(index_of(c));
            // All ones for the slot that takes the candidate, if any.
            std::uint64_t earlier = 0;
            for (int k = 0; k < kSlotCount; k++) {
                const std::uint64_t farther = 0 - static_cast<std::uint64_t>(d < bits[k]);
                const std::uint64_t takes = farther & ~earlier;
                earlier |= farther;
                bits[k] ^= (bits[k] ^ d) & takes;
                index[k] ^= (index[k] ^ j) & takes;
            }
        }
        for (int k = 0; k < kSlotCount; k++) {
            index_[k] = static_cast<std::int64_t>(index[k]);
            std::memcpy(&dist_[k], &bits[k], sizeof(double));
        }
        update_bound();
    }

    void store(SlotIndex *out) const {
        for (int k = 0; k < kSlotCount; k++) out[k] = static_cast<SlotIndex>(index_[k]);
    }

  private:
    static std::uint64_t bits_of(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof d);
        return bits;
    }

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

    double distance(Py_ssize_t i, Py_ssize_t j) const { return squared_distance(dx(i, j), dy(i, j)); }

    // Fills the slots of row i from candidate 1 on; returns the first
    // candidate not looked at (n when the row could not be filled).
    Py_ssize_t fill(Row &row, Py_ssize_t i) const {
        PyObject *self = objects[i];
        Py_ssize_t j = 1;
        for (; j < n && !row.full(); j++) {
            if (objects[j] != self) row.fill(j, distance(i, j));
        }
        return j;
    }

    // Offers the candidates [from, to) of a full row in index order.
    void scan(Row &row, Py_ssize_t i, Py_ssize_t from, Py_ssize_t to) const {
        // The distances of a block of candidates first, in a loop the
        // compiler can vectorise.
        constexpr Py_ssize_t kBlock = 256;
        double block[kBlock];
        PyObject *self = objects[i];
        for (Py_ssize_t j = from; j < to; j += kBlock) {
            const Py_ssize_t count = std::min(kBlock, to - j);
            for (Py_ssize_t b = 0; b < count; b++) block[b] = distance(i, j + b);
            for (Py_ssize_t b = 0; b < count; b++) {
                const double d = block[b];
                if (!(d < row.bound()) || objects[j + b] == self) continue;
                row.replace(j + b, d);
            }
        }
    }
};

}  // namespace qv::pure
