// The pure walk of findClose: qualification, snapshot, the walk on numbers
// (on worker threads for large inputs) and the attachment of the lists.
#include "pure_walk.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_set>

#include "../module/state.hpp"
#include "../module/traceback.hpp"
#include "../runtime/protocol.hpp"
#include "distance.hpp"

namespace qv::pure {

namespace {

constexpr int kLineNewList = 14;
constexpr int kLineAttach = 31;
constexpr int kSlotCount = 4;

// Ints whose differences are exact in 64 bits.
constexpr std::int64_t kIntLimit = std::int64_t{1} << 62;

// A point type whose attribute access, comparison and truth run no Python
// code: generic attribute get and set, `x`, `y` and `closest` defined nowhere
// on the type (so they live in the instance dictionary), the default
// comparison (so `!=` is identity) and the default truth (always true).
bool is_plain_point_type(PyTypeObject *type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (type->tp_richcompare != PyBaseObject_Type.tp_richcompare) return false;
    if (type->tp_as_number && type->tp_as_number->nb_bool) return false;
    if (type->tp_as_mapping && type->tp_as_mapping->mp_length) return false;
    if (type->tp_as_sequence && type->tp_as_sequence->sq_length) return false;
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro)) return false;
    PyObject *const names[] = {g_ids.x, g_ids.y, g_ids.closest};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return false;
        for (PyObject *name : names) {
            if (compat::type_dict_lookup(reinterpret_cast<PyTypeObject *>(base), name)) {
                return false;
            }
        }
    }
    return true;
}

// Reads one coordinate; false when it is absent or not a plain number.
bool read_coordinate(PyObject *point, PyObject *name, double *as_double, std::int64_t *as_int,
                     bool *is_int) {
    PyObject *value = nullptr;
    const int found = compat::generic_get_optional_attr(point, name, &value);
    if (found <= 0) {
        if (found < 0) PyErr_Clear();
        return false;
    }
    bool ok = true;
    if (PyFloat_CheckExact(value)) {
        *as_double = PyFloat_AS_DOUBLE(value);
        *is_int = false;
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred()) || v > kIntLimit || v < -kIntLimit) {
            PyErr_Clear();
            ok = false;
        } else {
            *as_int = v;
            *as_double = static_cast<double>(v);
            *is_int = true;
        }
    } else {
        ok = false;
    }
    Py_DECREF(value);
    return ok;
}

// The list a point holds now must go without running code when replaced:
// absent, or an exact list of None and objects that the container keeps
// alive.
class ReleaseCheck {
  public:
    ReleaseCheck(PyObject *const *items, Py_ssize_t n) : items_(items), n_(n) {}

    bool old_list_is_inert(PyObject *point) {
        PyObject *old = nullptr;
        const int found = compat::generic_get_optional_attr(point, g_ids.closest, &old);
        if (found < 0) {
            PyErr_Clear();
            return false;
        }
        if (found == 0) return true;
        bool inert = PyList_CheckExact(old);
        for (Py_ssize_t k = 0; inert && k < PyList_GET_SIZE(old); k++) {
            PyObject *item = PyList_GET_ITEM(old, k);
            inert = item == Py_None || in_container(item);
        }
        Py_DECREF(old);
        return inert;
    }

  private:
    bool in_container(PyObject *obj) {
        if (members_.empty()) members_.insert(items_, items_ + n_);
        return members_.count(obj) != 0;
    }

    PyObject *const *items_;
    Py_ssize_t n_;
    std::unordered_set<PyObject *> members_;
};

}  // namespace

bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot) {
    PyObject *const *items = PySequence_Fast_ITEMS(points);
    snapshot.objects.assign(items, items + n);
    Coordinates &c = snapshot.coords;
    c.x.assign(static_cast<size_t>(n), 0.0);
    c.y.assign(static_cast<size_t>(n), 0.0);
    c.xi.assign(static_cast<size_t>(n), 0);
    c.yi.assign(static_cast<size_t>(n), 0);
    c.x_is_int.assign(static_cast<size_t>(n), 0);
    c.y_is_int.assign(static_cast<size_t>(n), 0);

    std::vector<PyTypeObject *> plain_types;
    ReleaseCheck release_check(items, n);
    bool any_int = false;
    bool all_int = true;
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *point = items[i];
        PyTypeObject *type = Py_TYPE(point);
        if (std::find(plain_types.begin(), plain_types.end(), type) == plain_types.end()) {
            if (!is_plain_point_type(type)) return false;
            plain_types.push_back(type);
        }
        bool x_int = false;
        bool y_int = false;
        if (!read_coordinate(point, g_ids.x, &c.x[i], &c.xi[i], &x_int)) return false;
        if (!read_coordinate(point, g_ids.y, &c.y[i], &c.yi[i], &y_int)) return false;
        if (!release_check.old_list_is_inert(point)) return false;
        c.x_is_int[i] = x_int;
        c.y_is_int[i] = y_int;
        any_int = any_int || x_int || y_int;
        all_int = all_int && x_int && y_int;
    }
    c.any_int = any_int;
    c.all_int = all_int;
    return true;
}

namespace {

// The difference of one coordinate of two points, as the interpreter
// computes it: exact for two ints, else in double after converting an int.
struct FloatDiff {
    const double *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const { return v[a] - v[b]; }
};
struct IntDiff {
    const std::int64_t *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        return static_cast<double>(v[a] - v[b]);
    }
};
struct MixedDiff {
    const double *v;
    const std::int64_t *vi;
    const unsigned char *is_int;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        if (is_int[a] && is_int[b]) return static_cast<double>(vi[a] - vi[b]);
        return v[a] - v[b];
    }
};

// Serves rows [begin, end): the first four candidates that differ from the
// served point fill the slots in index order; a later candidate replaces the
// lowest slot whose occupant is strictly farther, ties never replace.
template <class DiffX, class DiffY>
void serve_rows(const Snapshot &snapshot, Slots &slots, Py_ssize_t begin, Py_ssize_t end,
                DiffX dx, DiffY dy) {
    constexpr Py_ssize_t kBlock = 256;
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    PyObject *const *objects = snapshot.objects.data();
    double block[kBlock];
    for (Py_ssize_t i = begin; i < end; i++) {
        PyObject *self = objects[i];
        std::int64_t index[kSlotCount] = {-1, -1, -1, -1};
        double dist[kSlotCount] = {0.0, 0.0, 0.0, 0.0};
        int filled = 0;
        Py_ssize_t j = 1;
        for (; j < n && filled < kSlotCount; j++) {
            if (objects[j] == self) continue;
            index[filled] = j;
            dist[filled] = squared_distance(dx(i, j), dy(i, j));
            filled++;
        }
        // Largest occupant distance that a candidate can still beat; NaN
        // occupants are never beaten, and with only NaN occupants nothing is.
        auto largest = [&dist]() {
            double bound = -std::numeric_limits<double>::infinity();
            for (double occupant : dist) {
                if (occupant > bound) bound = occupant;
            }
            return bound;
        };
        double bound = largest();
        for (; j < n; j += kBlock) {
            const Py_ssize_t count = std::min(kBlock, n - j);
            for (Py_ssize_t b = 0; b < count; b++) {
                block[b] = squared_distance(dx(i, j + b), dy(i, j + b));
            }
            for (Py_ssize_t b = 0; b < count; b++) {
                const double d = block[b];
                if (!(d < bound) || objects[j + b] == self) continue;
                int k = 0;
                while (!(d < dist[k])) k++;
                index[k] = j + b;
                dist[k] = d;
                bound = largest();
            }
        }
        std::copy(index, index + kSlotCount, slots.begin() + (i - 1) * kSlotCount);
    }
}

template <class DiffX, class DiffY>
void serve_parallel(const Snapshot &snapshot, Slots &slots, unsigned threads, DiffX dx, DiffY dy) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    constexpr Py_ssize_t kChunk = 32;
    std::atomic<Py_ssize_t> next{1};
    auto work = [&]() {
        for (;;) {
            const Py_ssize_t begin = next.fetch_add(kChunk);
            if (begin >= n) return;
            serve_rows(snapshot, slots, begin, std::min(n, begin + kChunk), dx, dy);
        }
    };
    std::vector<std::thread> workers;
    try {
        for (unsigned t = 1; t < threads; t++) workers.emplace_back(work);
    } catch (const std::exception &) {
        // Fewer workers: the calling thread serves what they would have.
    }
    work();
    for (std::thread &worker : workers) worker.join();
}

template <class DiffX>
void serve_with_y(const Snapshot &snapshot, Slots &slots, unsigned threads, DiffX dx) {
    const Coordinates &c = snapshot.coords;
    if (!c.any_int) {
        serve_parallel(snapshot, slots, threads, dx, FloatDiff{c.y.data()});
    } else if (c.all_int) {
        serve_parallel(snapshot, slots, threads, dx, IntDiff{c.yi.data()});
    } else {
        serve_parallel(snapshot, slots, threads, dx,
                       MixedDiff{c.y.data(), c.yi.data(), c.y_is_int.data()});
    }
}

// Hands every served point its list, in index order.
Outcome attach(const Snapshot &snapshot, const Slots &slots) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *list = PyList_New(kSlotCount + 1);
        if (!list) {
            record_failure(kLineNewList, __LINE__);
            return Outcome::kFailed;
        }
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list, 0, Py_None);
        for (int k = 0; k < kSlotCount; k++) {
            const std::int64_t j = slots[static_cast<size_t>((i - 1) * kSlotCount + k)];
            PyObject *item = j < 0 ? Py_None : snapshot.objects[static_cast<size_t>(j)];
            Py_INCREF(item);
            PyList_SET_ITEM(list, k + 1, item);
        }
        const int status = runtime::set_attribute(snapshot.objects[static_cast<size_t>(i)],
                                                  g_ids.closest, list);
        Py_DECREF(list);
        if (status < 0) {
            record_failure(kLineAttach, __LINE__);
            return Outcome::kFailed;
        }
    }
    return Outcome::kDone;
}

unsigned available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

}  // namespace

unsigned threads_for(Py_ssize_t n) {
    constexpr Py_ssize_t kRowsPerThread = 256;
    constexpr unsigned kMaxThreads = 64;
    if (n < 2 * kRowsPerThread) return 1;
    const Py_ssize_t by_size = n / kRowsPerThread;
    const unsigned cores = std::min(available_cores(), kMaxThreads);
    return static_cast<unsigned>(std::min<Py_ssize_t>(cores, by_size));
}

void walk(const Snapshot &snapshot, Slots &slots, unsigned threads) {
    const Coordinates &c = snapshot.coords;
    if (!c.any_int) {
        serve_with_y(snapshot, slots, threads, FloatDiff{c.x.data()});
    } else if (c.all_int) {
        serve_with_y(snapshot, slots, threads, IntDiff{c.xi.data()});
    } else {
        serve_with_y(snapshot, slots, threads,
                     MixedDiff{c.x.data(), c.xi.data(), c.x_is_int.data()});
    }
}

Outcome try_walk(PyObject *points, Py_ssize_t plen) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) return Outcome::kNotTaken;
    if (PyDict_GetItem(g_state.module_dict, g_ids.getDistance) != g_state.get_distance) {
        return Outcome::kNotTaken;
    }
    // Every call of getDistance would pass the recursion guard at this depth.
    if (!runtime::direct_call_would_pass_guard()) return Outcome::kNotTaken;
    try {
        Snapshot snapshot;
        if (!take_snapshot(points, plen, snapshot)) return Outcome::kNotTaken;
        Slots slots(static_cast<size_t>(plen - 1) * kSlotCount, -1);
        walk(snapshot, slots, threads_for(plen));
        return attach(snapshot, slots);
    } catch (const std::bad_alloc &) {
        // Without room for the snapshot the general walk decides.
        return Outcome::kNotTaken;
    }
}

}  // namespace qv::pure
