// findClose without the interpreter: when a call can be shown, before the
// walk, to run no Python code and to depend only on numbers, the walk runs on
// a snapshot of the coordinates and gives the same lists as the general walk.
#pragma once

#include "../compat.hpp"

namespace qv::pure {

enum class Outcome { kNotTaken, kDone, kFailed };

// Runs the whole call of findClose when it qualifies.  kNotTaken: nothing
// happened and no exception is pending (the general walk must run);
// kDone: every point has its list; kFailed: an exception is pending and the
// failure location is recorded.
Outcome try_walk(PyObject *points, Py_ssize_t plen);

}  // namespace qv::pure
