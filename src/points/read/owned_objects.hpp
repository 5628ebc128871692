// The references that the snapshot holds for the life of a call's attempt,
// let go of in index order.
#pragma once

#include <vector>

#include "../../compat.hpp"
#include "../threads/team.hpp"
#include "point_kinds.hpp"

namespace qv::fast {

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

}  // namespace qv::fast
