// findClose without the interpreter: when a call can be shown, before the
// walk, to run no Python code and to depend only on numbers, the walk runs on
// a snapshot of the coordinates and gives the same lists as the general walk.
#pragma once

#include <cstdint>
#include <vector>

#include "../compat.hpp"
#include "coordinates.hpp"

namespace qv::pure {

// The points of a walk: object identities (for `!=`) and coordinates, for
// indexes 0 .. n-1 (index 0 is never filled in).
struct Snapshot {
    std::vector<PyObject *> objects;  // borrowed from the container
    // rep[i]: the first index >= 1 holding the object at i (0 for index 0).
    std::vector<std::int32_t> rep;
    // The list each point holds now as `closest`, or null: borrowed, the
    // point keeps it alive until its new list replaces it.
    std::vector<PyObject *> old_lists;
    Coordinates coords;
};

// For each served index i >= 1, the indexes of the points in slots 1 to 4,
// or -1 for None.  Row i - 1 belongs to index i.
using Slots = std::vector<std::int64_t>;

enum class Outcome { kNotTaken, kDone, kFailed };

// Runs the whole call of findClose when it qualifies.  kNotTaken: nothing
// happened and no exception is pending (the general walk must run);
// kDone: every point has its list; kFailed: an exception is pending and the
// failure location is recorded.
Outcome try_walk(PyObject *points, Py_ssize_t plen);

// Fills the snapshot of points[0 .. n-1], an exact list or tuple; false (with
// no exception pending) when the call does not qualify for the pure walk.
bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot);

// The walk itself on a snapshot: fills `slots` (4 per served index, -1 for
// None; rows of an object that stands at several indexes are filled at its
// first index only).  `threads` bounds the worker threads (1 = the calling
// thread only).
void walk(const Snapshot &snapshot, Slots &slots, unsigned threads);

// Worker threads the walk uses for n points.
unsigned threads_for(Py_ssize_t n);

}  // namespace qv::pure
