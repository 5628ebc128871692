// Benchmark-only module: times the phases of findClose's fast path one by
// one on a first call, and the floors that the C API sets for them: a loop
// that only reads what the snapshot reads, and one that only makes and sets
// the lists.  Never installed.
//
// The phases are the fast path's own code: its stages (src/points/read,
// walk, attach), called one by one.
#include <chrono>
#include <memory>

#include "bench_module.hpp"
#include "module/state.hpp"
#include "points/attach/attach.hpp"
#include "points/attach/gathered.hpp"
#include "points/read/point_kinds.hpp"
#include "points/read/snapshot.hpp"
#include "points/threads/breather.hpp"
#include "points/threads/team.hpp"
#include "points/walk/walk.hpp"

namespace {

using qv::g_ids;
using qv::fast::Slots;
using qv::fast::Snapshot;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The items of an exact list or tuple of at least two points, or null with
// an exception set.
PyObject *const *points_of(PyObject *points, Py_ssize_t *n) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        PyErr_SetString(PyExc_TypeError, "points must be a list or a tuple");
        return nullptr;
    }
    *n = PySequence_Fast_GET_SIZE(points);
    if (*n < 2) {
        PyErr_SetString(PyExc_ValueError, "at least two points are needed");
        return nullptr;
    }
    return PySequence_Fast_ITEMS(points);
}

// The snapshot of the points and the walk's slots, untimed; false with an
// exception set when the points do not take the fast path.
bool snapshot_and_walk(PyObject *points, Py_ssize_t n, Snapshot &snapshot, Slots &slots) {
    if (!qv::fast::take_snapshot(points, n, snapshot)) {
        PyErr_SetString(PyExc_ValueError, "the points do not take the fast path");
        return false;
    }
    slots.assign(static_cast<size_t>(n - 1) * qv::fast::kSlotCount, -1);
    qv::fast::walk(snapshot, slots, qv::fast::threads_for(n));
    return true;
}

// phases(points) -> (snapshot, walk, attach, release) in seconds, for one
// call on points that have no `closest` yet: the snapshot (reads, identity
// table, old lists), the walk without the interpreter lock (with the
// gathering of the slots' objects for the attach), the attach of
// the lists, and letting the snapshot go.  The workers are shared by the
// phases, as in a call.
PyObject *phases(PyObject *, PyObject *points) {
    Py_ssize_t n = 0;
    if (!points_of(points, &n)) return nullptr;
    try {
        const qv::fast::CallScope workers;
        auto snapshot = std::make_unique<Snapshot>();
        Slots slots(static_cast<size_t>(n - 1) * qv::fast::kSlotCount, -1);
        const Clock::time_point start = Clock::now();
        if (!qv::fast::take_snapshot(points, n, *snapshot)) {
            PyErr_SetString(PyExc_ValueError, "the points do not take the fast path");
            return nullptr;
        }
        const Clock::time_point read = Clock::now();
        qv::fast::SlotObjects gathered;
        Py_BEGIN_ALLOW_THREADS
        qv::fast::walk_and_gather(*snapshot, slots, qv::fast::threads_for(n), gathered);
        Py_END_ALLOW_THREADS
        const Clock::time_point walked = Clock::now();
        // As a call does: the workers end during the attach.
        qv::fast::finish_workers();
        snapshot->coords = qv::fast::Coordinates();
        qv::fast::Breather breather;
        const qv::fast::Attached outcome = qv::fast::attach(*snapshot, slots, gathered, breather);
        const Clock::time_point attached = Clock::now();
        snapshot.reset();
        const Clock::time_point released = Clock::now();
        if (outcome != qv::fast::Attached::kDone) return nullptr;
        return Py_BuildValue("(dddd)", seconds(start, read), seconds(read, walked),
                             seconds(walked, attached), seconds(attached, released));
    } catch (const std::exception &) {
        return PyErr_NoMemory();
    }
}

// read_floor(points) -> seconds of a loop over points[1:] that only reads
// x, y and closest the way the snapshot does (the point kind, then each
// attribute by the kind's rule, the double of an exact float) and keeps
// nothing.
PyObject *read_floor(PyObject *, PyObject *points) {
    Py_ssize_t n = 0;
    PyObject *const *items = points_of(points, &n);
    if (!items) return nullptr;
    qv::fast::PointKinds kinds;
    PyTypeObject *last_type = nullptr;
    const qv::fast::PointKind *kind = nullptr;
    double sum = 0.0;
    const Clock::time_point start = Clock::now();
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *point = items[i];
        if (Py_TYPE(point) != last_type) {
            last_type = Py_TYPE(point);
            kind = kinds.of(last_type);
            if (!kind) {
                PyErr_SetString(PyExc_TypeError, "a point of a kind the fast path does not take");
                return nullptr;
            }
        }
        PyObject *x = nullptr;
        PyObject *y = nullptr;
        PyObject *closest = nullptr;
        if (qv::fast::read_attribute(kind->x, point, g_ids.x, &x) <= 0 ||
            qv::fast::read_attribute(kind->y, point, g_ids.y, &y) <= 0 ||
            !PyFloat_CheckExact(x) || !PyFloat_CheckExact(y) ||
            qv::fast::read_attribute(kind->closest, point, g_ids.closest, &closest) < 0) {
            Py_XDECREF(x);
            Py_XDECREF(y);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "coordinates must be floats");
            return nullptr;
        }
        sum += PyFloat_AS_DOUBLE(x) + PyFloat_AS_DOUBLE(y);
        Py_DECREF(x);
        Py_DECREF(y);
        Py_XDECREF(closest);
    }
    const double took = seconds(start, Clock::now());
    // Keeps the sum from being optimised away.
    if (sum < 0.0) return PyFloat_FromDouble(sum);
    return PyFloat_FromDouble(took);
}

// attach_floor(points) -> seconds of a loop over points[1:], in index order,
// that only makes each five-slot list of the slots the walk found (found
// first, untimed) and sets it as `closest` with the type's setattro, asking
// for the objects of a later row ahead as the attach does.
PyObject *attach_floor(PyObject *, PyObject *points) {
    Py_ssize_t n = 0;
    if (!points_of(points, &n)) return nullptr;
    try {
        Snapshot snapshot;
        Slots slots;
        if (!snapshot_and_walk(points, n, snapshot, slots)) return nullptr;
        constexpr Py_ssize_t kAhead = 8;
        const Clock::time_point start = Clock::now();
        for (Py_ssize_t i = 1; i < n; i++) {
            if (i + kAhead < n) {
                const Py_ssize_t ahead = i + kAhead;
                __builtin_prefetch(snapshot.objects[static_cast<size_t>(ahead)]);
                for (int k = 0; k < qv::fast::kSlotCount; k++) {
                    const std::int64_t j =
                        slots[static_cast<size_t>((ahead - 1) * qv::fast::kSlotCount + k)];
                    if (j >= 0) __builtin_prefetch(snapshot.objects[static_cast<size_t>(j)]);
                }
            }
            PyObject *list = PyList_New(qv::fast::kSlotCount + 1);
            if (!list) return nullptr;
            Py_INCREF(Py_None);
            PyList_SET_ITEM(list, 0, Py_None);
            for (int k = 0; k < qv::fast::kSlotCount; k++) {
                const std::int64_t j = slots[static_cast<size_t>((i - 1) * qv::fast::kSlotCount + k)];
                PyObject *item = j < 0 ? Py_None : snapshot.objects[static_cast<size_t>(j)];
                Py_INCREF(item);
                PyList_SET_ITEM(list, k + 1, item);
            }
            PyObject *point = snapshot.objects[static_cast<size_t>(i)];
            const int status = Py_TYPE(point)->tp_setattro(point, g_ids.closest, list);
            Py_DECREF(list);
            if (status < 0) return nullptr;
        }
        return PyFloat_FromDouble(seconds(start, Clock::now()));
    } catch (const std::exception &) {
        return PyErr_NoMemory();
    }
}

// team_start(threads) -> seconds to start the workers of a call that walks
// on `threads` threads, run one parallel run of empty chunks on them (as the
// call's first run does) and join them when the call ends.
PyObject *team_start(PyObject *, PyObject *arg) {
    const unsigned long threads = PyLong_AsUnsignedLong(arg);
    if (PyErr_Occurred()) return nullptr;
    try {
        std::atomic<unsigned long> served{0};
        const Clock::time_point start = Clock::now();
        {
            const qv::fast::CallScope workers;
            qv::fast::run_parallel(0, static_cast<Py_ssize_t>(threads), 1,
                                   static_cast<unsigned>(threads),
                                   [&](Py_ssize_t, Py_ssize_t) { served++; });
        }
        return PyFloat_FromDouble(seconds(start, Clock::now()));
    } catch (const std::exception &) {
        return PyErr_NoMemory();
    }
}

PyMethodDef methods[] = {
    {"phases", phases, METH_O, "Seconds of the snapshot, walk, attach and release of a call."},
    {"read_floor", read_floor, METH_O, "Seconds of a loop that only reads x, y and closest."},
    {"attach_floor", attach_floor, METH_O, "Seconds of a loop that only makes and sets lists."},
    {"team_start", team_start, METH_O, "Seconds to start, use and join a call's workers."},
    {"threads_for", qv::bench::threads_for, METH_O, "Worker threads the walk uses for n points."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

QV_MODINIT_FUNC PyInit__quorvelle_phases(void) {
    return qv::bench::create_module("_quorvelle_phases", methods);
}
