// The snapshot of a call's points that the read takes for the walk: their
// identities, coordinates, old lists and kinds, read without running any
// Python code (snapshot.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"
#include "../threads/breather.hpp"
#include "coordinates.hpp"
#include "equal_groups.hpp"
#include "owned_objects.hpp"
#include "point_kinds.hpp"

namespace qv::fast {

// The points of a walk: object identities (for `!=`) and coordinates, for
// indexes 0 .. n-1 (index 0 is never filled in).
struct Snapshot {
    // The items of the sequence, each held from the moment it is read until
    // the walk ends, so that nothing that runs in between frees them.
    OwnedObjects objects;
    // rep[i]: the first index >= 1 holding the object at i (0 for index 0).
    std::vector<std::int32_t> rep;
    // What each point held as `closest` when it was read, or null: held
    // until its new list replaces it.
    OwnedObjects old_lists;
    // How many points held one.
    size_t old_list_count = 0;
    // Whether the points were out of the cache when the read began (it
    // then asked for them ahead, see ReadAhead).
    bool read_ahead = false;
    Coordinates coords;
    // The kinds of the point types read, checked again whenever Python code
    // may have run since.
    PointKinds kinds;
    // The general walk would run Python code to compare the points (that
    // the walk shows to act as identity): it must still be unobserved.
    bool watch_observers = false;
    // Points equal in all but `closest` (empty when there are none): for
    // row i, candidate j (another object) counts only when
    // equal_groups.counts(i, j).
    EqualGroups equal_groups;
};

// kInterrupted: an exception is pending (a signal handler raised, or a
// read failed).  kChanged: the sequence's length is no longer the call's.
enum class Read { kQualifies, kNotTaken, kInterrupted, kChanged };

// Reads the snapshot of points[0 .. n-1], an exact list or tuple, letting
// other threads and signal handlers run through `breather` (snapshot.cpp
// says what may run where).  With `longer`, the sequence may have grown
// past n.
Read read_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot, Breather &breather,
                   bool longer = false);

// Fills the snapshot of points[0 .. n-1], an exact list or tuple of that
// size; false (with no exception pending) when the call does not qualify
// for the fast path.  Benchmarks only: findClose's own snapshot also lets
// other threads and signal handlers run.
bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot);

}  // namespace qv::fast
