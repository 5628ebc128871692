// Benchmark-only module: times the fast path of findClose on its snapshot,
// without the snapshot and without attaching the lists.
#include <chrono>
#include <vector>

#include "bench_module.hpp"
#include "points/read/snapshot.hpp"
#include "points/walk/served_rows.hpp"
#include "points/walk/walk.hpp"

namespace {

enum class Taken { kYes, kNo, kFailed };

// Parses (points, threads=0[, in_blocks=0]) and takes the snapshot of the
// points: kNo when they do not qualify, kFailed with an exception pending.
Taken take(PyObject *args, qv::fast::Snapshot &snapshot, unsigned &threads,
           int *in_blocks = nullptr) {
    PyObject *points = nullptr;
    int blocks = 0;
    if (!PyArg_ParseTuple(args, "O|Ip", &points, &threads, &blocks)) return Taken::kFailed;
    if (in_blocks) *in_blocks = blocks;
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        PyErr_SetString(PyExc_TypeError, "points must be a list or a tuple");
        return Taken::kFailed;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(points);
    if (n < 2 || !qv::fast::take_snapshot(points, n, snapshot)) return Taken::kNo;
    return Taken::kYes;
}

// time_walk(points, threads=0, in_blocks=False) -> seconds of one walk, or
// None when the points do not qualify.  threads=0 uses the module's own
// choice; in_blocks walks block by block of indexes, as a call does while
// it attaches lists meanwhile.
PyObject *time_walk(PyObject *, PyObject *args) {
    qv::fast::Snapshot snapshot;
    unsigned threads = 0;
    int in_blocks = 0;
    const Taken taken = take(args, snapshot, threads, &in_blocks);
    if (taken == Taken::kFailed) return nullptr;
    if (taken == Taken::kNo) Py_RETURN_NONE;
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    if (threads == 0) threads = qv::fast::threads_for(n);
    qv::fast::Slots slots(static_cast<size_t>(n - 1) * 4, -1);
    qv::fast::ServedRows served;
    const auto start = std::chrono::steady_clock::now();
    qv::fast::walk(snapshot, slots, threads, in_blocks ? &served : nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return PyFloat_FromDouble(took.count());
}

// met_counts(points, threads=0) -> (seconds, counts): the nearest-first search
// with the number of candidates each served row met after its fill
// (counts[i - 1] for row i; 0 for rows not served), or None when the points
// do not take it.
PyObject *met_counts(PyObject *, PyObject *args) {
    qv::fast::Snapshot snapshot;
    unsigned threads = 0;
    const Taken taken = take(args, snapshot, threads);
    if (taken == Taken::kFailed) return nullptr;
    if (taken == Taken::kNo) Py_RETURN_NONE;
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    if (threads == 0) threads = qv::fast::threads_for(n);
    std::vector<std::int32_t> met(static_cast<size_t>(n), 0);
    qv::fast::Slots slots(static_cast<size_t>(n - 1) * 4, -1);
    const auto start = std::chrono::steady_clock::now();
    if (!qv::fast::walk_counting(snapshot, slots, threads, met.data())) Py_RETURN_NONE;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    PyObject *counts = PyList_New(n - 1);
    if (!counts) return nullptr;
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *count = PyLong_FromLong(met[static_cast<size_t>(i)]);
        if (!count) {
            Py_DECREF(counts);
            return nullptr;
        }
        PyList_SET_ITEM(counts, i - 1, count);
    }
    return Py_BuildValue("(dN)", took.count(), counts);
}

// time_snapshot(points) -> seconds to read the snapshot of the points, or
// None when they do not qualify.
PyObject *time_snapshot(PyObject *, PyObject *points) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        PyErr_SetString(PyExc_TypeError, "points must be a list or a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(points);
    qv::fast::Snapshot snapshot;
    const auto start = std::chrono::steady_clock::now();
    const bool taken = n >= 2 && qv::fast::take_snapshot(points, n, snapshot);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!taken) Py_RETURN_NONE;
    return PyFloat_FromDouble(took.count());
}

PyMethodDef methods[] = {
    {"time_walk", time_walk, METH_VARARGS, "Seconds of one walk of the fast path on the points."},
    {"met_counts", met_counts, METH_VARARGS,
     "The nearest-first search's time and candidates met per row."},
    {"time_snapshot", time_snapshot, METH_O, "Seconds to read the snapshot of the points."},
    {"threads_for", qv::bench::threads_for, METH_O, "Worker threads the walk uses for n points."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

QV_MODINIT_FUNC PyInit__quorvelle_walk_timer(void) {
    return qv::bench::create_module("_quorvelle_walk_timer", methods);
}
