// The fast path of findClose: when a call can be shown, before the walk, to
// run no Python code and to depend only on numbers, the walk runs on a
// snapshot of the coordinates and gives the same lists as the general walk.
// Its stages, in the order a call's data takes them, have a folder each:
// read/, walk/, attach/, and threads/ beneath them all (README.md).
#pragma once

#include "../compat.hpp"
#include "../module/traceback.hpp"

namespace qv::fast {

// findClose's entries for the failures that the outline detects
// (fast_path.cpp).
extern const FunctionSite kFastPathSite;

enum class Outcome { kNotTaken, kDone, kFailed };

// Runs the whole call of findClose when it qualifies.  kNotTaken: nothing
// happened and no exception is pending (the general walk must run);
// kDone: every point has its list; kFailed: an exception is pending and the
// failure location is recorded, with the entry to add (failure_site()).
Outcome try_fast_path(PyObject *points, Py_ssize_t plen);

// What try_fast_path would do with points (of length plen, or any length
// when they are no list or tuple) if called now, as far as its read tells,
// with the reason noted (read/declines.hpp) when it would decline: 1 the
// fast path, 0 the general walk, -1 with an exception pending (a signal
// handler raised during the read, or memory ran out).  Reads the points as
// the fast path does; changes nothing.
int explain(PyObject *points, Py_ssize_t plen);

// The entry that the fast path's latest failure adds.
inline const FunctionSite &failure_site() {
    return g_failure.site ? *g_failure.site : kFastPathSite;
}

}  // namespace qv::fast
