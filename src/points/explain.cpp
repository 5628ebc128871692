// quorvelle_explain's functions: which way a findClose call takes, and why
// the fast path declines it.
#include <cstring>

#include "../module/functions.hpp"
#include "fast_path.hpp"
#include "read/declines.hpp"

namespace qv {

namespace {

constexpr Py_ssize_t kFields = 6;

// A noted name as a str, or None when none was noted.
PyObject *name_or_none(const char *text) {
    if (!text[0]) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

// (fast, reason, class, attribute, value type, index); a fast call's note
// is left out.
PyObject *describe(bool fast, const fast::DeclineNote &note) {
    const fast::DeclineNote none;
    const fast::DeclineNote &told = fast ? none : note;
    PyObject *result = PyTuple_New(kFields);
    if (!result) return nullptr;
    PyObject *items[kFields] = {
        PyBool_FromLong(fast),
        PyUnicode_FromString(fast::decline_key(told.why)),
        name_or_none(told.type_name),
        name_or_none(told.attribute),
        name_or_none(told.value_type),
        nullptr,
    };
    if (told.index >= 0) {
        items[5] = PyLong_FromSsize_t(told.index);
    } else {
        Py_INCREF(Py_None);
        items[5] = Py_None;
    }
    bool ok = true;
    for (Py_ssize_t k = 0; k < kFields; k++) {
        if (!items[k]) ok = false;
        PyTuple_SET_ITEM(result, k, items[k]);
    }
    if (!ok) Py_CLEAR(result);
    return result;
}

}  // namespace

PyObject *explain_entry(PyObject *, PyObject *points) {
    const Py_ssize_t plen = PyList_CheckExact(points) || PyTuple_CheckExact(points)
                                ? PySequence_Fast_GET_SIZE(points)
                                : 0;
    const fast::DeclineScope scope;
    const int taken = fast::explain(points, plen);
    if (taken < 0) return nullptr;
    return describe(taken == 1, scope.note());
}

PyObject *last_call_entry(PyObject *, PyObject *) {
    fast::DeclineNote note;
    bool fast = false;
    if (!fast::last_call(&note, &fast)) Py_RETURN_NONE;
    return describe(fast, note);
}

}  // namespace qv
