// The objects of the walk's slots, gathered in row order for the attach
// once the snapshot's array of objects outgrows the cache.
#pragma once

#include <vector>

#include "../../compat.hpp"
#include "../read/snapshot.hpp"
#include "../threads/sizes.hpp"
#include "../walk/walk.hpp"

namespace qv::fast {

// For each served index i >= 1, the objects of its slots 1 to 4 as `slots`
// places them (None for -1): what its list will hold.
using SlotObjects = std::vector<PyObject *>;

// Fills `gathered` from the walk's slots, on up to `threads` threads, for
// the served rows (those of the other indexes stay unset).  Borrowed
// pointers: the snapshot holds every object, and None lives on.  Reads the
// snapshot's array of objects only; touches no Python object.
void gather_slot_objects(const Snapshot &snapshot, const Slots &slots, unsigned threads,
                         SlotObjects &gathered);

// The walk, then the gathering of the slots' objects for the attach, from
// kGatherFrom points on: there the snapshot's array of objects (8 bytes a
// point) outgrows a core's cache, and the attach, reaching it through the
// slots' indexes, waited on a miss for nearly every slot, asked for ahead
// or not.  At 1,000,000 `__slots__` points on 2 cores the attach took
// 157-166 ms gathered against 222-268, and the gathering 18-20 ms.
// Without the memory for the gathered objects (8 bytes a slot), the attach
// goes through the indexes.
constexpr size_t kGatherFrom = scaled(65536);

// The walk, then (from kGatherFrom points on) the gathering of its slots'
// objects into `gathered`, left empty without the memory for them.
void walk_and_gather(const Snapshot &snapshot, Slots &slots, unsigned threads,
                     SlotObjects &gathered);

}  // namespace qv::fast
