// Benchmark-only module: times the pure walk of findClose on its snapshot,
// without the snapshot and without attaching the lists.
#include <chrono>

#include "bench_module.hpp"

namespace {

// time_walk(points, threads=0) -> seconds of one walk, or None when the
// points do not qualify.  threads=0 uses the module's own choice.
PyObject *time_walk(PyObject *, PyObject *args) {
    PyObject *points = nullptr;
    unsigned threads = 0;
    if (!PyArg_ParseTuple(args, "O|I", &points, &threads)) return nullptr;
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        PyErr_SetString(PyExc_TypeError, "points must be a list or a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(points);
    qv::pure::Snapshot snapshot;
    if (n < 2 || !qv::pure::take_snapshot(points, n, snapshot)) Py_RETURN_NONE;
    if (threads == 0) threads = qv::pure::threads_for(n);
    qv::pure::Slots slots(static_cast<size_t>(n - 1) * 4, -1);
    const auto start = std::chrono::steady_clock::now();
    qv::pure::walk(snapshot, slots, threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return PyFloat_FromDouble(took.count());
}

// time_snapshot(points) -> seconds to read the snapshot of the points, or
// None when they do not qualify.
PyObject *time_snapshot(PyObject *, PyObject *points) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        PyErr_SetString(PyExc_TypeError, "points must be a list or a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(points);
    qv::pure::Snapshot snapshot;
    const auto start = std::chrono::steady_clock::now();
    const bool taken = n >= 2 && qv::pure::take_snapshot(points, n, snapshot);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!taken) Py_RETURN_NONE;
    return PyFloat_FromDouble(took.count());
}

PyMethodDef methods[] = {
    {"time_walk", time_walk, METH_VARARGS, "Seconds of one pure walk on the points."},
    {"time_snapshot", time_snapshot, METH_O, "Seconds to read the snapshot of the points."},
    {"threads_for", qv::bench::threads_for, METH_O, "Worker threads the walk uses for n points."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_quorvelle_walk_timer", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

QV_MODINIT_FUNC PyInit__quorvelle_walk_timer(void) {
    return qv::bench::create_module(&module_def);
}
