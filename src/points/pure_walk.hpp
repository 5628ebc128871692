// findClose without the interpreter: when a call can be shown, before the
// walk, to run no Python code and to depend only on numbers, the walk runs on
// a snapshot of the coordinates and gives the same lists as the general walk.
#pragma once

#include <cstdint>
#include <vector>

#include "../compat.hpp"
#include "../module/traceback.hpp"
#include "coordinates.hpp"
#include "equal_groups.hpp"
#include "parallel.hpp"
#include "point_kinds.hpp"
#include "served_rows.hpp"
#include "slots.hpp"

namespace qv::pure {

// References held for the life of a walk, released when it ends (always
// with the interpreter lock held).
class OwnedObjects {
  public:
    OwnedObjects() = default;
    ~OwnedObjects() { clear(); }
    OwnedObjects(const OwnedObjects &) = delete;
    OwnedObjects &operator=(const OwnedObjects &) = delete;

    // Holds a new reference to each of items[0 .. n-1].  Runs no Python code.
    void assign(PyObject *const *items, Py_ssize_t n) {
        clear();
        objects_.assign(items, items + n);
        const size_t count = objects_.size();
        for (size_t i = 0; i < count; i++) {
            if (i + kAhead < count) ask_for_object(objects_[i + kAhead]);
            Py_INCREF(objects_[i]);
        }
    }
    // n empty places.
    void assign_empty(Py_ssize_t n) {
        clear();
        objects_.assign(static_cast<size_t>(n), nullptr);
    }
    // Holds a new reference to `obj`, at a new place at the end.
    void hold(PyObject *obj) {
        objects_.push_back(obj);
        Py_INCREF(obj);
    }
    // Takes over the reference `obj` (or null) at an empty place.
    void put(size_t i, PyObject *obj) { objects_[i] = obj; }
    // Releases the reference at place i (which may run Python code).
    void release(size_t i) { Py_CLEAR(objects_[i]); }
    // Releases them all, in index order; abandons them on a thread that
    // the interpreter ends, which does not hold the lock.
    void clear() {
        std::vector<PyObject *> held;
        held.swap(objects_);
        if (thread_ending()) return;
        const size_t count = held.size();
        for (size_t i = 0; i < count; i++) {
            if (i + kAhead < count && held[i + kAhead]) ask_for_object(held[i + kAhead]);
            Py_XDECREF(held[i]);
        }
    }

    size_t size() const { return objects_.size(); }
    PyObject *operator[](size_t i) const { return objects_[i]; }
    PyObject *const *data() const { return objects_.data(); }

  private:
    // The objects lie apart: each reference count changed is a cache miss
    // of its own, asked for this many places ahead.
    static constexpr size_t kAhead = 16;

    std::vector<PyObject *> objects_;
};

// The points of a walk: object identities (for `!=`) and coordinates, for
// indexes 0 .. n-1 (index 0 is never filled in).
struct Snapshot {
    // The items of the sequence, each held from the moment it is read until
    // the walk ends, so that nothing that runs in between frees them.
    OwnedObjects objects;
    // rep[i]: the first index >= 1 holding the object at i (0 for index 0).
    std::vector<std::int32_t> rep;
    // What each point held as `closest` when it was read, or null: held
    // until its new list replaces it.
    OwnedObjects old_lists;
    // How many points held one.
    size_t old_list_count = 0;
    // Whether the points were out of the cache when the read began (it
    // then asked for them ahead, see ReadAhead).
    bool read_ahead = false;
    Coordinates coords;
    // The kinds of the point types read, checked again whenever Python code
    // may have run since.
    PointKinds kinds;
    // The general walk would run Python code to compare the points (that
    // the walk shows to act as identity): it must still be unobserved.
    bool watch_observers = false;
    // Points equal in all but `closest` (empty when there are none): for
    // row i, candidate j (another object) counts only when
    // equal_groups.counts(i, j).
    EqualGroups equal_groups;
};

// For each served index i >= 1, the indexes of the points in slots 1 to 4,
// or -1 for None.  Row i - 1 belongs to index i.
using Slots = std::vector<SlotIndex>;

// The traceback entries of findClose for failures of the pure walk.
extern const FunctionSite kPureWalkSite;

enum class Outcome { kNotTaken, kDone, kFailed };

// Runs the whole call of findClose when it qualifies.  kNotTaken: nothing
// happened and no exception is pending (the general walk must run);
// kDone: every point has its list; kFailed: an exception is pending and the
// failure location is recorded (for an entry of kPureWalkSite).
Outcome try_walk(PyObject *points, Py_ssize_t plen);

// Fills the snapshot of points[0 .. n-1], an exact list or tuple of that
// size; false (with no exception pending) when the call does not qualify
// for the pure walk.  Benchmarks only: findClose's own snapshot also lets
// other threads and signal handlers run.
bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot);

// The walk itself on a snapshot: fills `slots` (4 per served index, -1 for
// None; rows of an object that stands at several indexes are filled at its
// first index only).  `threads` bounds the worker threads (1 = the calling
// thread only).  With `served`, the rows are served so that the calling
// thread can attach the lists of those done, in index order, meanwhile
// (served_rows.hpp): served->through() tells how far.
void walk(const Snapshot &snapshot, Slots &slots, unsigned threads, ServedRows *served = nullptr);

// Benchmarks only: walk() without `served`, writing to met[i] the candidates
// each row i of the nearest-first walk met after its fill; false (met
// untouched) where the walk in index order served the call.
bool walk_counting(const Snapshot &snapshot, Slots &slots, unsigned threads, std::int32_t *met);

// For each served index i >= 1, the objects of its slots 1 to 4 as `slots`
// places them (None for -1): what its list will hold.
using SlotObjects = std::vector<PyObject *>;

// Fills `gathered` from the walk's slots, on up to `threads` threads, for
// the served rows (those of the other indexes stay unset).  Borrowed
// pointers: the snapshot holds every object, and None lives on.  Reads the
// snapshot's array of objects only; touches no Python object.
void gather_slot_objects(const Snapshot &snapshot, const Slots &slots, unsigned threads,
                         SlotObjects &gathered);

// What try_walk would do with points (of length plen, or any length when
// they are no list or tuple) if called now, as far as its read tells, with
// the reason noted (declines.hpp) when it would decline: 1 the fast path,
// 0 the general walk, -1 with an exception pending (a signal handler
// raised during the read, or memory ran out).  Reads the points as the
// fast path does; changes nothing.
int explain(PyObject *points, Py_ssize_t plen);

// Worker threads the walk uses for n points.
unsigned threads_for(Py_ssize_t n);

}  // namespace qv::pure
