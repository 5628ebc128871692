// What letting go of the points' old `closest` lists can free, and whether
// freeing it runs code.  The fast path replaces every old list after the
// walk, where the general walk replaces each at the end of its row: it may
// only do so when no release runs code (see old_lists.cpp).
#pragma once

#include <vector>

#include "../../compat.hpp"
#include "point_kinds.hpp"

namespace qv::fast {

// The objects a call holds from its snapshot until its last list is
// attached: the items of the sequence.
class Members {
  public:
    virtual bool holds(PyObject *obj) const = 0;

  protected:
    ~Members() = default;
};

// Learns, once per process, how the interpreter frees instances of classes
// made by a class statement, from a class made for the purpose (which may
// run a collection, as any allocation may).  False, with the exception
// pending, when that class could not be made (no memory).
bool learn_class_release();

// Whether replacing the old lists of a call frees nothing whose release
// runs code.  `outsiders` holds the items of the old lists (of every list
// held for some index) that are neither None nor members, one entry per
// occurrence; it is reordered.  `points`: the length of the sequence, which
// bounds the work.  Runs no code and changes no reference count.
bool old_lists_release_inertly(std::vector<PyObject *> &outsiders, const Members &members,
                               const PointKinds &kinds, size_t points);

// A list's header, with the collector's part in front of it that letting
// go of the list also writes.
inline void ask_for_list(PyObject *list) {
    __builtin_prefetch(reinterpret_cast<char *>(list) - 2 * sizeof(void *), 1);
    ask_for_object(list);
}

// The array of items of a list whose header was asked for before.
inline void ask_for_items(PyObject *list) {
    __builtin_prefetch(reinterpret_cast<PyListObject *>(list)->ob_item);
}

}  // namespace qv::fast
