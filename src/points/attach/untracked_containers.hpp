// The containers that an attach keeps from the collector until it ends.
#pragma once

#include <vector>

#include "../../compat.hpp"
#include "../read/point_kinds.hpp"
#include "../threads/team.hpp"

namespace qv::fast {

// The containers of one attach, kept from the collector until it ends: the
// lists it makes, and the instance dictionaries that setting them makes the
// collector track.
//
// Every container the interpreter allocates counts towards the young
// generation's threshold, and a collection examines whatever is tracked in
// the generations it collects.  A million new lists, tracked as they are
// made, are examined by hundreds of young and middle collections and push
// the old generation into several full collections during one call.  So do
// a million instance dictionaries that held only numbers, which the
// interpreter leaves untracked until a container goes in (up to 3.13; from
// 3.14 every dictionary is tracked from the start; from 3.11 plain classes
// keep their attributes without one).  Untracked while the attach runs, they
// are examined by none of those collections, and once tracked at its end
// they are examined as often as any survivor must be: once on its way
// through each generation.  An untracked container is never freed by the
// collector and is a root for the objects it holds, so nothing it holds can
// be collected meanwhile; each is held here, so that none is freed before it
// is tracked again.
//
// The destructor calls into the interpreter: it runs with the interpreter
// lock held, except on a thread that the interpreter ends (a daemon thread
// at interpreter exit), which abandons what is held here instead.
class UntrackedContainers {
  public:
    explicit UntrackedContainers(size_t n) {
        lists_.reserve(n);
        dicts_.reserve(n);
    }
    ~UntrackedContainers() {
        if (thread_ending()) return;
        track(lists_);
        track(dicts_);
    }
    UntrackedContainers(const UntrackedContainers &) = delete;
    UntrackedContainers &operator=(const UntrackedContainers &) = delete;

    // Untracks a list made by the attach and holds it until the end (room
    // for it was reserved up front: this never throws).
    void add_list(PyObject *list) {
        PyObject_GC_UnTrack(list);
        Py_INCREF(list);
        lists_.push_back(list);
    }

    // Before a point's list is set: a new reference to the point's instance
    // dictionary while the collector does not track it, else null.
    static PyObject *untracked_dict(PyObject *point) {
        PyObject *dict = instance_dict(point);
        if (!dict || compat::gc_is_tracked(dict)) return nullptr;
        Py_INCREF(dict);
        return dict;
    }

    // After the set, whether it succeeded or not: takes over `before` (what
    // untracked_dict() gave), and untracks and holds it to the end when it
    // is still the point's dictionary and the set made the collector track
    // it; else lets it go, which may run code.
    void after_set(PyObject *point, PyObject *before) {
        if (!before) return;
        if (instance_dict(point) == before && compat::gc_is_tracked(before)) {
            PyObject_GC_UnTrack(before);
            dicts_.push_back(before);
        } else {
            Py_DECREF(before);
        }
    }

  private:
    static void track(std::vector<PyObject *> &held) {
        for (PyObject *container : held) {
            if (!compat::gc_is_tracked(container)) PyObject_GC_Track(container);
            Py_DECREF(container);
        }
    }

    std::vector<PyObject *> lists_;
    std::vector<PyObject *> dicts_;
};

}  // namespace qv::fast
