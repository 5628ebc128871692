// Whether the release of the old `closest` lists runs code.
//
// Why it matters.  The general walk sets each point's new list at the end of
// its row, and so lets go of the point's old list there; whatever that frees
// is freed between two rows, and a finalizer or a weak reference callback
// run there could change the points the later rows read.  The fast path has
// computed every row before it attaches the first list: it gives the
// general walk's lists only if no release during its attachment runs code.
//
// What a release can free.  The call lets go, for each served point, of the
// old list it holds (its attribute and the snapshot's reference).  Counted
// as if every one of those lists were freed (a list someone else keeps
// frees nothing: the count is only ever too high), an item X of the lists
// loses one reference per occurrence, repeats included: c(X).  Then:
//
// - None, and the items of the sequence, are never freed: the snapshot
//   holds the sequence's items until the last list is attached.
// - An X with Py_REFCNT(X) > c(X) keeps a reference the call does not let
//   go (the slice case: the full sequence keeps the points outside the
//   slice).  Anything else X holds stays alive with it.  One exception: if
//   another object that the call frees holds X too, X may still go; but that
//   object is then examined below, and X with it, as one that is freed.
// - Any other X may be freed (the pop case: the popped point, held only by
//   old lists).  It is accepted only when freeing it provably runs no code,
//   and everything it holds is then taken as freed with it, whatever its
//   count, and must pass the same test:
//     - exact float, int, bool and str, and None, free without code;
//     - an exact list frees its items; an exact dict its str keys (exact str
//       only) and its values;
//     - a point of a kind the call already serves, whose type frees it as
//       the interpreter frees instances of classes made by a class
//       statement (or a SimpleNamespace), with no finalizer along its
//       bases and no weak reference to it now: freeing it releases exactly
//       what its type's traversal visits (its object slots and its
//       attribute values or dictionary) besides its type, which its own
//       method resolution order keeps alive.
//   Each object is looked at once (so that chains of any length, and
//   points that hold each other, end), without recursion, and at most
//   kObjectsPerPoint per point of the call (kObjectsAtLeast in any case)
//   are; beyond that the call takes the general walk.  What is freed is
//   then freed at another row than in the general walk, which nothing can
//   tell, since freeing it runs no code.
//
// Limits.  The counts are taken once the snapshot is read.  Code that runs
// after that (another thread while the lock is let go, a finalizer) may
// change what the old lists hold or who else holds it, as it may change the
// points: the lists attached are those of the snapshot's state.
#include "old_lists.hpp"

#include <algorithm>
#include <unordered_set>

namespace qv::fast {

namespace {

// How instances of classes made by a class statement are freed and
// traversed (set once, for the life of the process).
destructor g_class_dealloc = nullptr;
traverseproc g_class_traverse = nullptr;

// Objects the test looks at, at most, per point of the call and in all:
// beyond, the general walk (whose work grows with the square of the points)
// costs little beside the freeing it would have to look into.
constexpr size_t kObjectsPerPoint = 64;
constexpr size_t kObjectsAtLeast = 4096;
// References an examined point may hold (its traversal stops beyond).
constexpr int kMaxReferents = 32;

bool frees_without_code(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    return obj == Py_None || type == &PyFloat_Type || type == &PyLong_Type ||
           type == &PyBool_Type || type == &PyUnicode_Type;
}

// What a traversal visits, up to kMaxReferents.
struct Referents {
    PyObject *items[kMaxReferents];
    int count = 0;
    bool overflow = false;
};

int collect(PyObject *obj, void *arg) {
    Referents *referents = static_cast<Referents *>(arg);
    if (referents->count == kMaxReferents) {
        referents->overflow = true;
        return 1;
    }
    referents->items[referents->count++] = obj;
    return 0;
}

// Whether freeing a point of `type` releases what its traversal visits and
// runs no code: a SimpleNamespace, or a class whose bases up to object are
// all classes of class statements, none with a finalizer.
bool freed_plainly(PyTypeObject *type, const PointKind &kind) {
    if (type->tp_finalize || type->tp_del || !type->tp_traverse) return false;
    // The kind has checked it is the interpreter's own (a static type).
    if (kind.equality == Equality::kNamespace) return true;
    if (!g_class_dealloc || type->tp_traverse != g_class_traverse) return false;
    for (PyTypeObject *base = type; base != &PyBaseObject_Type; base = base->tp_base) {
        if (!base || !(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
        if (base->tp_dealloc != g_class_dealloc || base->tp_finalize || base->tp_del) return false;
        // A base that adds slots or a dictionary is traversed along with it.
        const bool adds = Py_SIZE(reinterpret_cast<PyObject *>(base)) != 0 || base->tp_dictoffset != 0;
        if (base->tp_traverse != g_class_traverse && adds) return false;
    }
    return true;
}

// The objects the call may free, found from the old lists' items outward:
// each is looked at once, however many hold it and however long the chains
// between them (a sequence cut short frees a web of points that hold each
// other), and each must free without code.
class FreedSet {
  public:
    FreedSet(const Members &members, const PointKinds &kinds, size_t budget)
        : members_(members), kinds_(kinds), budget_(budget) {}

    // Takes obj, and whatever it holds, as freed; false when something of
    // it frees with code (or the budget ran out).
    bool add(PyObject *obj) {
        if (!push(obj)) return false;
        while (!pending_.empty()) {
            PyObject *next = pending_.back();
            pending_.pop_back();
            if (!seen_.insert(next).second) continue;
            if (!hand_on(next)) return false;
        }
        return true;
    }

  private:
    // Queues obj unless it frees without code anyway or is not freed.
    bool push(PyObject *obj) {
        if (frees_without_code(obj) || members_.holds(obj)) return true;
        if (budget_ == 0) return false;
        budget_--;
        pending_.push_back(obj);
        return true;
    }

    // Queues what freeing obj releases; false when freeing it may run code.
    bool hand_on(PyObject *obj) {
        if (PyList_CheckExact(obj)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(obj); k++) {
                if (!push(PyList_GET_ITEM(obj, k))) return false;
            }
            return true;
        }
        if (PyDict_CheckExact(obj)) {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr;
            PyObject *value = nullptr;
            while (PyDict_Next(obj, &pos, &key, &value)) {
                if (!PyUnicode_CheckExact(key) || !push(value)) return false;
            }
            return true;
        }
        PyTypeObject *type = Py_TYPE(obj);
        const PointKind *kind = kinds_.known(type);
        if (!kind || !freed_plainly(type, *kind)) return false;
        if (PyType_SUPPORTS_WEAKREFS(type) && *PyObject_GET_WEAKREFS_LISTPTR(obj)) return false;
        Referents referents;
        if (type->tp_traverse(obj, collect, &referents) != 0 || referents.overflow) return false;
        for (int k = 0; k < referents.count; k++) {
            PyObject *held = referents.items[k];
            if (held != reinterpret_cast<PyObject *>(type) && !push(held)) return false;
        }
        return true;
    }

    const Members &members_;
    const PointKinds &kinds_;
    size_t budget_;
    std::vector<PyObject *> pending_;
    std::unordered_set<PyObject *> seen_;
};

}  // namespace

bool learn_class_release() {
    if (g_class_dealloc) return true;
    PyObject *probe = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){}",
                                            "release_probe",
                                            reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (!probe) return false;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(probe);
    g_class_dealloc = type->tp_dealloc;
    g_class_traverse = type->tp_traverse;
    Py_DECREF(probe);
    return true;
}

bool old_lists_release_inertly(std::vector<PyObject *> &outsiders, const Members &members,
                               const PointKinds &kinds, size_t points) {
    std::sort(outsiders.begin(), outsiders.end());
    FreedSet freed(members, kinds, kObjectsPerPoint * points + kObjectsAtLeast);
    for (size_t begin = 0; begin < outsiders.size();) {
        size_t end = begin + 1;
        while (end < outsiders.size() && outsiders[end] == outsiders[begin]) end++;
        PyObject *obj = outsiders[begin];
        const Py_ssize_t released = static_cast<Py_ssize_t>(end - begin);
        if (Py_REFCNT(obj) <= released && !freed.add(obj)) return false;
        begin = end;
    }
    return true;
}

}  // namespace qv::fast
