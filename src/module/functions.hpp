// The functions the modules register, implemented by the layers below.
#pragma once

#include "../compat.hpp"

namespace qv {

// quorvelle_explain's explain(points): what findClose(points) would do now,
// as (fast, reason, class, attribute, value type, index).
PyObject *explain_entry(PyObject *self, PyObject *points);

// quorvelle_explain's last_call(): the same for the last findClose call on
// this thread to end, or None.
PyObject *last_call_entry(PyObject *self, PyObject *unused);

}  // namespace qv
