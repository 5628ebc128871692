// Whether a call of findClose qualifies for the fast path, before its
// read, and whether what the read qualified it on still holds after Python
// code may have run.
#pragma once

#include "../../compat.hpp"
#include "snapshot.hpp"

namespace qv::fast {

// Whether the module's getDistance is its own function (qualify.cpp).
bool own_get_distance();

// Whether a call on `points` may take the fast path, as far as can be told
// before reading them, in two parts: the sequence is an exact list or tuple;
// getDistance is the module's own, at a depth at which every call of it
// would pass the recursion guard.  Each notes its reason when it says no
// (declines.hpp).  Run no code.
bool sequence_qualifies(PyObject *points);
bool get_distance_qualifies();

// Whether what the walk was qualified on still holds (qualify.cpp).
bool still_valid(PyObject *points, const Snapshot &snapshot);

}  // namespace qv::fast
