// The walk: the four slots of every served point, from the snapshot's
// numbers alone, touching no Python object (walk.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"
#include "../read/snapshot.hpp"
#include "served_rows.hpp"
#include "slots.hpp"

namespace qv::fast {

// For each served index i >= 1, the indexes of the points in slots 1 to 4,
// or -1 for None.  Row i - 1 belongs to index i.
using Slots = std::vector<SlotIndex>;

// The walk itself on a snapshot: fills `slots` (4 per served index, -1 for
// None; rows of an object that stands at several indexes are filled at its
// first index only).  `threads` bounds the worker threads (1 = the calling
// thread only).  With `served`, the rows are served so that the calling
// thread can attach the lists of those done, in index order, meanwhile
// (served_rows.hpp): served->through() tells how far.
void walk(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served = nullptr);

// Benchmarks only: walk() without `served`, writing to met[i] the candidates
// each row i of the nearest-first search met after its fill; false (met
// untouched) where the index-order scan served the call.
bool walk_counting(const Snapshot &snapshot, Slots &slots, unsigned threads, std::int32_t *met);

}  // namespace qv::fast
