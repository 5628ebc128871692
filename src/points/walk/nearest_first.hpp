// The nearest-first search: each served point meets its candidates by
// increasing (distance, index) from a k-d tree and stops once its four
// levels are settled, which gives the slots of offering every candidate in
// index order (levels.txt).
#pragma once

#include <cstdint>

#include "../../compat.hpp"
#include "../read/coordinates.hpp"
#include "../read/equal_groups.hpp"
#include "served_rows.hpp"
#include "slots.hpp"

namespace qv::fast {

// What the nearest-first search serves: n points by index (index 0 is never a
// candidate), with keys that give every coordinate difference exactly as
// the walk computes it: doubles (subtracted in double) or ints whose
// differences do not overflow 64 or 128 bits (subtracted exactly, then
// rounded).  Keys must be finite.
template <class Key>
struct KeyedPoints {
    const Key *x;
    const Key *y;
    PyObject *const *objects;
    // rep[i]: the first index >= 1 holding the object at i.  Rows are
    // served only where rep[i] == i.
    const std::int32_t *rep;
    Py_ssize_t n;  // below 2^31
    // Benchmarks only, when not null: met[i] receives the number of
    // candidates row i met after its fill.
    std::int32_t *met = nullptr;
    // The equal groups of points with generated comparisons (equal_groups.hpp),
    // or null when `!=` acts as identity.
    const std::int32_t *group = nullptr;
    // Whether rep[i] == i for every i >= 1 (no object stands at two
    // indexes); the walk finds it out itself.
    bool distinct = false;
};

// Fills the four slot indexes (-1 for None) of every served row i >= 1 at
// slots[4 * (i - 1)].  With `served`, rows are served block by block in
// index order, and `served` tells the calling thread (in its polls) which
// are done; without, in the order that reads the tree best.  Throws
// std::bad_alloc when memory runs out.
template <class Key>
void nearest_first(const KeyedPoints<Key> &points, SlotIndex *slots, unsigned threads,
                  ServedRows *served = nullptr);

extern template void nearest_first<double>(const KeyedPoints<double> &, SlotIndex *, unsigned,
                                          ServedRows *);
extern template void nearest_first<std::int64_t>(const KeyedPoints<std::int64_t> &, SlotIndex *,
                                                unsigned, ServedRows *);
extern template void nearest_first<WideInt>(const KeyedPoints<WideInt> &, SlotIndex *, unsigned,
                                           ServedRows *);

}  // namespace qv::fast
