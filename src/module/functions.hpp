// The functions the modules register (init.cpp, explain_init.cpp): their
// entries and traceback sites, implemented in src/points/ (get_distance.cpp,
// find_close.cpp, explain.cpp).
#pragma once

#include "../compat.hpp"
#include "traceback.hpp"

namespace qv {

extern const FunctionSite kGetDistanceSite;
extern const FunctionSite kFindCloseSite;

// getDistance(p1, p2): positional tuple plus keyword dictionary.
PyObject *get_distance_entry(PyObject *self, PyObject *args, PyObject *kwds);

// The computation behind getDistance for bound arguments, adding
// getDistance's traceback entry on failure.
PyObject *get_distance_impl(PyObject *p1, PyObject *p2);

// findClose(points): one positional object.
PyObject *find_close_entry(PyObject *self, PyObject *points);

// quorvelle_explain's explain(points): what findClose(points) would do now,
// as (fast, reason, class, attribute, value type, index).
PyObject *explain_entry(PyObject *self, PyObject *points);

// quorvelle_explain's last_call(): the same for the last findClose call on
// this thread to end, or None.
PyObject *last_call_entry(PyObject *self, PyObject *unused);

}  // namespace qv
