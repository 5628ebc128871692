// What the benchmark-only modules share.
#pragma once

#include "compat.hpp"
#include "module/state.hpp"
#include "points/threads/team.hpp"

namespace qv::bench {

// The module `name` with `methods` (the one module of its library), once
// the names the fast path reads are interned.
inline PyObject *create_module(const char *name, PyMethodDef *methods) {
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, name, nullptr, -1, methods,
                              nullptr, nullptr, nullptr, nullptr};
    g_ids.x = PyUnicode_InternFromString("x");
    g_ids.y = PyUnicode_InternFromString("y");
    g_ids.closest = PyUnicode_InternFromString("closest");
    if (!g_ids.x || !g_ids.y || !g_ids.closest) return nullptr;
    return PyModule_Create(&def);
}

// threads_for(n): the worker threads the walk uses for n points.
inline PyObject *threads_for(PyObject *, PyObject *arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLong(fast::threads_for(n));
}

}  // namespace qv::bench
