// The module's two functions, as registered in the module dictionary.
#pragma once

#include "../compat.hpp"
#include "../module/traceback.hpp"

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

}  // namespace qv
