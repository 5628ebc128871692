// The gathering of the slots' objects for the attach.
#include "gathered.hpp"

#include <new>

#include "../threads/team.hpp"

namespace qv::fast {

// Turns the slot indexes that the walk leaves into object pointers, a row of kSlotCount entries
// per index from 1 on, so `slots` must be filled first.
void gather_slot_objects(const Snapshot &snapshot, const Slots &slots, unsigned threads,
                         SlotObjects &gathered) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    gathered.resize(slots.size());
    PyObject *const *objects = snapshot.objects.data();
    run_parallel(1, n, scaled(4096), threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; i++) {
            if (snapshot.rep[static_cast<size_t>(i)] != i) continue;
            // Index 0 has no row: index 3, for example, starts at 2 * kSlotCount.
            const size_t at = static_cast<size_t>(i - 1) * kSlotCount;
            for (size_t k = 0; k < static_cast<size_t>(kSlotCount); k++) {
                const SlotIndex j = slots[at + k];
                gathered[at + k] = j < 0 ? Py_None : objects[j];
            }
        }
    });
}

void walk_and_gather(const Snapshot &snapshot, Slots &slots, unsigned threads,
                     SlotObjects &gathered) {
    walk(snapshot, slots, threads);
    if (snapshot.objects.size() < kGatherFrom) return;
    try {
        // Reserving here confines the allocation failure to this step: the resize in
        // gather_slot_objects() then needs no new memory, while a bad_alloc from the walk above
        // still reaches the caller.
        gathered.reserve(slots.size());
    } catch (const std::bad_alloc &) {
        return;
    }
    gather_slot_objects(snapshot, slots, threads, gathered);
}

}  // namespace qv::fast
