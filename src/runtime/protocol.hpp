// The object operations findClose performs for every pair of points, with the
// shortcuts taken for common types.  Each gives the result of the generic
// interpreter operation it stands for, returns a new reference (or a status)
// and leaves the interpreter's exception pending on failure.
#pragma once

#include "../compat.hpp"

namespace qv::runtime {

// The module global `name`, else the builtin of that name, else NameError.
PyObject *resolve_global(PyObject *name);

// callable(a, b).  Takes over the reference to `callable` and releases it.
PyObject *call2(PyObject *callable, PyObject *a, PyObject *b);

// impl(a, b) for a builtin function reached without its call slot: inside
// the same recursion guards as a call through the slot would enter.
PyObject *call_direct(PyObject *(*impl)(PyObject *, PyObject *), PyObject *a, PyObject *b);

// Whether call_direct() would pass its recursion guards at the current depth.
bool direct_call_would_pass_guard();

// container[index] for a machine-size integer index.
PyObject *get_item_int(PyObject *container, Py_ssize_t index);

// list[index]: direct for an index within the list, generic otherwise.
PyObject *list_get(PyObject *list, Py_ssize_t index);

// list[index] = value: 1 after a direct store, 0 after the generic item set,
// -1 on failure.
int list_set(PyObject *list, Py_ssize_t index, PyObject *value);

// obj.name = value, through the type's attribute-set slot when it has one.
int set_attribute(PyObject *obj, PyObject *name, PyObject *value);

// Whether every key of `dict` is an exact str: looking a str up in it then
// compares no key through code (a key of any other type, a str subclass
// too, compares through its __eq__).
inline bool str_keys_only(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Truth of obj: 1, 0, or -1 with an exception pending.
inline int is_true(PyObject *obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

}  // namespace qv::runtime
