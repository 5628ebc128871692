// The pure walk of findClose: qualification, snapshot, the walk on numbers
// (on worker threads for large inputs) and the attachment of the lists.
#include "pure_walk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "../module/state.hpp"
#include "../module/traceback.hpp"
#include "../runtime/protocol.hpp"
#include "parallel.hpp"
#include "point_kinds.hpp"

namespace qv::pure {

// findClose's entries for failures detected here.
const FunctionSite kPureWalkSite = {"quorvelle.findClose", base_name(__FILE__), 3};

namespace {

constexpr int kLineNewList = 14;
constexpr int kLineDistance = 18;
constexpr int kLineAttach = 31;

// Reads one coordinate; false when it is absent or of no kind the walk knows.
bool read_coordinate(PyObject *point, const Attribute &where, PyObject *name,
                     NumberReader &numbers, Number *out) {
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, name, &value);
    if (found <= 0) {
        if (found < 0) PyErr_Clear();
        return false;
    }
    const bool ok = numbers.read(value, out);
    Py_DECREF(value);
    return ok;
}

// Where the objects of the container stand, by identity: an open-addressing
// table over indexes 1 .. n-1 (n below 2^31).
class IdentityTable {
  public:
    // Fills rep[i] for i >= 1 with the first index holding the same object.
    IdentityTable(PyObject *const *items, Py_ssize_t n, std::int32_t *rep) : items_(items) {
        unsigned bits = 4;
        while ((Py_ssize_t{1} << bits) < 2 * n) bits++;
        shift_ = 64 - bits;
        mask_ = (size_t{1} << bits) - 1;
        table_.assign(mask_ + 1, Entry{nullptr, 0});
        rep[0] = 0;
        for (Py_ssize_t i = 1; i < n; i++) {
            Entry &entry = table_[find(items[i])];
            if (!entry.object) entry = Entry{items[i], static_cast<std::int32_t>(i)};
            rep[i] = entry.index;
        }
    }

    // Whether the container holds obj at some index.  Only reads: threads
    // may ask at once.
    bool holds(PyObject *obj) const { return obj == items_[0] || table_[find(obj)].object; }

  private:
    struct Entry {
        PyObject *object;
        std::int32_t index;
    };

    // The entry of obj, or the empty one where it would go.
    size_t find(PyObject *obj) const {
        const std::uint64_t key = reinterpret_cast<std::uintptr_t>(obj) >> 4;
        size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (table_[at].object && table_[at].object != obj) at = (at + 1) & mask_;
        return at;
    }

    PyObject *const *items_;
    std::vector<Entry> table_;
    unsigned shift_ = 0;
    size_t mask_ = 0;
};

// Reads what a point holds now as `closest`: *old receives a new reference
// to a list that replacing may free (null when there is none, or when the
// value is one that stays alive anyway); false when the point holds
// something else there, or the read failed (no exception is left pending).
bool read_old_list(PyObject *point, const Attribute &where, PyObject **old) {
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, g_ids.closest, &value);
    if (found < 0) PyErr_Clear();
    *old = nullptr;
    if (found <= 0) return found == 0;
    const bool is_list = PyList_CheckExact(value);
    const bool kept = kept_elsewhere(where, value);
    if (is_list && !kept) {
        *old = value;
    } else {
        Py_DECREF(value);
    }
    return is_list || kept;
}

}  // namespace

unsigned threads_for(Py_ssize_t n) {
    // As many for the indexed walk as for the scan over every candidate:
    // rows where the index prunes nothing cost as much as there.
    constexpr Py_ssize_t kRowsPerThread = 256;
    constexpr unsigned kMaxThreads = 64;
    if (n < 2 * kRowsPerThread) return 1;
    const Py_ssize_t by_size = n / kRowsPerThread;
    const unsigned cores = std::min(available_cores(), kMaxThreads);
    return static_cast<unsigned>(std::min<Py_ssize_t>(cores, by_size));
}


namespace {

// Fills snapshot.rep, and tells whether the old lists can go without
// running code when replaced: each holds only None and objects that the
// container keeps alive.  The lists are read on the worker threads: nothing
// else runs meanwhile.
bool take_identities(Snapshot &snapshot, unsigned threads) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    snapshot.rep.resize(static_cast<size_t>(n));
    const IdentityTable members(snapshot.objects.data(), n, snapshot.rep.data());
    std::atomic<bool> inert{true};
    run_parallel(1, n, 4096, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end && inert; i++) {
            PyObject *old = snapshot.old_lists[static_cast<size_t>(i)];
            for (Py_ssize_t k = 0; old && k < PyList_GET_SIZE(old); k++) {
                PyObject *item = PyList_GET_ITEM(old, k);
                if (item != Py_None && !members.holds(item)) inert = false;
            }
        }
    });
    return inert;
}

// Whether `!=` between the SimpleNamespace points is provably true for
// every two distinct ones, so that it acts as identity does.
bool namespaces_differ(const Snapshot &snapshot) {
    // Comparing two of them enters the recursion guard at most this deep.
    if (!compat::recursion_guard_would_pass(kNamespaceCompareGuards)) return false;
    std::vector<PyObject *> namespaces;
    const size_t n = snapshot.objects.size();
    for (size_t i = 1; i < n; i++) {
        PyObject *point = snapshot.objects[i];
        if (snapshot.rep[i] == static_cast<std::int32_t>(i) &&
            Py_TYPE(point)->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
            namespaces.push_back(point);
        }
    }
    return namespaces_all_differ(namespaces);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// How long the call holds the interpreter lock, or runs without checking
// for signals, at a stretch: the interpreter's own switch interval.
constexpr auto kSlice = std::chrono::milliseconds(5);
// How long the lock is let go of, at least, for a waiting thread to take it.
constexpr auto kHandOver = std::chrono::microseconds(100);

// Lets other threads and signal handlers run now and then while the
// snapshot is read and the lists are attached.  tick() is called once per
// point and returns false when a signal handler raised (the exception is
// then pending).
//
// Letting the lock go and taking it straight back would hand it to nobody:
// a thread waiting for it sees a switch happen and waits on, and the lock
// comes back here first.  A short sleep leaves the waiter the time to wake
// and take it; the sleeps cost about 2 % of the time between them.
class Breather {
  public:
    bool tick() {
        if (++count_ % kPointsPerLook != 0) return true;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kSlice) return true;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(kHandOver);
        Py_END_ALLOW_THREADS
        last_ = Clock::now();
        return PyErr_CheckSignals() == 0;
    }

  private:
    static constexpr unsigned kPointsPerLook = 1024;
    unsigned count_ = 0;
    Clock::time_point last_ = Clock::now();
};

// Takes the interpreter lock back every few milliseconds while the walk
// runs without it, for the signal handlers.
class LockPoller final : public Poller {
  public:
    explicit LockPoller(PyThreadState *saved) : saved_(saved) {}

    bool poll() override {
        if (Clock::now() - last_ < kSlice) return true;
        PyEval_RestoreThread(saved_);
        const int status = PyErr_CheckSignals();
        saved_ = PyEval_SaveThread();
        last_ = Clock::now();
        return status == 0;
    }

    PyThreadState *saved() const { return saved_; }

  private:
    PyThreadState *saved_;
    Clock::time_point last_ = Clock::now();
};

enum class Read { kQualifies, kNotTaken, kInterrupted };

// Reads the snapshot of points[0 .. n-1].  Every item is held first, in a
// stretch that runs no Python code; the reads after it may run code (a
// collection, a key's __eq__, another thread while the lock is let go),
// which can change the sequence but free nothing the snapshot holds.
Read read_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot, Breather &breather) {
    // Indexes are kept in 32 bits.
    if (n > std::numeric_limits<std::int32_t>::max()) return Read::kNotTaken;
    if (PySequence_Fast_GET_SIZE(points) != n) return Read::kNotTaken;
    snapshot.objects.assign(PySequence_Fast_ITEMS(points), n);
    Coordinates &c = snapshot.coords;
    c.x.start(static_cast<size_t>(n));
    c.y.start(static_cast<size_t>(n));
    snapshot.old_lists.assign_empty(n);

    PointKinds kinds;
    NumberReader numbers;
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *point = snapshot.objects[static_cast<size_t>(i)];
        const PointKind *kind = kinds.of(Py_TYPE(point));
        if (!kind) return Read::kNotTaken;
        Number x;
        Number y;
        if (!read_coordinate(point, kind->x, g_ids.x, numbers, &x)) return Read::kNotTaken;
        if (!read_coordinate(point, kind->y, g_ids.y, numbers, &y)) return Read::kNotTaken;
        PyObject *old = nullptr;
        const bool old_ok = read_old_list(point, kind->closest, &old);
        snapshot.old_lists.put(static_cast<size_t>(i), old);
        if (!old_ok) return Read::kNotTaken;
        c.x.set(static_cast<size_t>(i), x);
        c.y.set(static_cast<size_t>(i), y);
        if (!breather.tick()) return Read::kInterrupted;
    }
    if (!c.finish()) return Read::kNotTaken;
    if (!take_identities(snapshot, threads_for(n))) return Read::kNotTaken;
    if (kinds.any_namespace() && !namespaces_differ(snapshot)) return Read::kNotTaken;
    return Read::kQualifies;
}

}  // namespace

bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot) {
    Breather breather;
    const Read read = read_snapshot(points, n, snapshot, breather);
    if (read == Read::kInterrupted) PyErr_Clear();
    return read == Read::kQualifies;
}

namespace {

// Hands every served point its list, in index order.  Making a list can
// start a collection and setting an attribute can run a key's __eq__: the
// snapshot holds every object a list takes, and each old list is let go
// only once its point holds the new one.
Outcome attach(Snapshot &snapshot, const Slots &slots, Breather &breather) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    // The objects a list takes are spread through memory: ask for those of
    // a later row while this one is made.
    constexpr Py_ssize_t kAhead = 8;
    auto prefetch = [&](Py_ssize_t i) {
        const std::int64_t row = snapshot.rep[static_cast<size_t>(i)];
        __builtin_prefetch(snapshot.objects[static_cast<size_t>(i)]);
        for (int k = 0; k < kSlotCount; k++) {
            const std::int64_t j = slots[static_cast<size_t>((row - 1) * kSlotCount + k)];
            if (j >= 0) __builtin_prefetch(snapshot.objects[static_cast<size_t>(j)]);
        }
    };
    for (Py_ssize_t i = 1; i < n; i++) {
        if (i + kAhead < n) prefetch(i + kAhead);
        PyObject *list = PyList_New(kSlotCount + 1);
        if (!list) {
            record_failure(kLineNewList, __LINE__);
            return Outcome::kFailed;
        }
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list, 0, Py_None);
        // Rows of one object are alike: only the first was served.
        const std::int64_t row = snapshot.rep[static_cast<size_t>(i)];
        for (int k = 0; k < kSlotCount; k++) {
            const std::int64_t j = slots[static_cast<size_t>((row - 1) * kSlotCount + k)];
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
        snapshot.old_lists.release(static_cast<size_t>(i));
        if (!breather.tick()) {
            record_failure(kLineAttach, __LINE__);
            return Outcome::kFailed;
        }
    }
    return Outcome::kDone;
}

// Whether the module's getDistance is its own function.  The lookup can run
// a colliding key's __eq__; only the identity of what it finds is used.
bool own_get_distance() {
    return PyDict_GetItem(g_state.module_dict, g_ids.getDistance) == g_state.get_distance;
}

// Whether what the walk was qualified on still holds after Python code may
// have run: the module's own getDistance under its name, and the sequence
// holding exactly the objects of the snapshot.
bool still_valid(PyObject *points, const Snapshot &snapshot) {
    if (!own_get_distance()) return false;
    const size_t n = snapshot.objects.size();
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(points)) != n) return false;
    PyObject *const *items = PySequence_Fast_ITEMS(points);
    return std::equal(items, items + n, snapshot.objects.data());
}

// Walks without the interpreter lock when the walk is long enough to make
// other threads wait, taking it back every few milliseconds for signal
// handlers.  False when a handler raised (its exception is pending).
constexpr Py_ssize_t kReleaseFrom = 4096;

bool walk_unlocked(const Snapshot &snapshot, Slots &slots, unsigned threads) {
    LockPoller poller(PyEval_SaveThread());
    bool interrupted = false;
    bool out_of_memory = false;
    {
        const PollScope scope(&poller);
        try {
            walk(snapshot, slots, threads);
        } catch (const Interrupted &) {
            interrupted = true;
        } catch (const std::exception &) {
            out_of_memory = true;
        }
    }
    PyEval_RestoreThread(poller.saved());
    if (out_of_memory) throw std::bad_alloc();
    return !interrupted;
}

Outcome run_pure_walk(PyObject *points, Py_ssize_t plen) {
    const TeamScope workers;
    Breather breather;
    Snapshot snapshot;
    switch (read_snapshot(points, plen, snapshot, breather)) {
        case Read::kQualifies:
            break;
        case Read::kNotTaken:
            return Outcome::kNotTaken;
        case Read::kInterrupted:
            record_failure(kLineDistance, __LINE__);
            return Outcome::kFailed;
    }
    if (!still_valid(points, snapshot)) return Outcome::kNotTaken;
    Slots slots(static_cast<size_t>(plen - 1) * kSlotCount, -1);
    const unsigned threads = threads_for(plen);
    if (plen < kReleaseFrom) {
        walk(snapshot, slots, threads);
    } else {
        if (!walk_unlocked(snapshot, slots, threads)) {
            record_failure(kLineDistance, __LINE__);
            return Outcome::kFailed;
        }
        // Other threads ran meanwhile.
        if (!still_valid(points, snapshot)) return Outcome::kNotTaken;
    }
    // The lists need the objects and the slots only.
    snapshot.coords = Coordinates();
    return attach(snapshot, slots, breather);
}

}  // namespace

Outcome try_walk(PyObject *points, Py_ssize_t plen) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) return Outcome::kNotTaken;
    if (!own_get_distance()) return Outcome::kNotTaken;
    // Every call of getDistance would pass the recursion guard at this depth.
    if (!runtime::direct_call_would_pass_guard()) return Outcome::kNotTaken;
    try {
        return run_pure_walk(points, plen);
    } catch (const std::exception &) {
        // Out of memory for the snapshot or the walk: the general walk
        // would need hours where this needs memory it cannot have.
        PyErr_NoMemory();
        record_failure(kLineNewList, __LINE__);
        return Outcome::kFailed;
    }
}

}  // namespace qv::pure
