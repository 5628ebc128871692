// The point kinds of the pure walk: how a point type keeps `x`, `y` and
// `closest`, and what `!=` between two of its points does.  A type has a
// kind only when reading those attributes, testing a point's truth and
// comparing two points run no Python code.
#pragma once

#include <vector>

#include "../compat.hpp"

namespace qv::pure {

// Where a point of some type keeps one attribute.
struct Attribute {
    enum class Where : unsigned char {
        // The generic lookup, with no descriptor on the type: the instance
        // dictionary, else the plain value the class holds (class_value).
        kGeneric,
        // An object slot (a member descriptor such as __slots__ makes): the
        // object pointer at `offset`, null while the slot is unset.
        kSlot,
    };
    Where where = Where::kGeneric;
    Py_ssize_t offset = 0;
    PyObject *class_value = nullptr;  // kGeneric; owned by the PointKind
};

// What `p1 != p2` does for two points of the kind.
enum class Equality : unsigned char {
    kIdentity,   // the default comparison: true unless the same object
    kNamespace,  // types.SimpleNamespace: compares the instance dictionaries
};

struct PointKind {
    PyTypeObject *type;  // owned
    Attribute x;
    Attribute y;
    Attribute closest;
    Equality equality;
};

// The kinds of the point types met in one call.
class PointKinds {
  public:
    PointKinds() = default;
    PointKinds(const PointKinds &) = delete;
    PointKinds &operator=(const PointKinds &) = delete;
    ~PointKinds();

    // The kind of `type`, or null when its points need the general walk.
    // Valid until the next call.
    const PointKind *of(PyTypeObject *type);

    bool any_namespace() const { return any_namespace_; }

  private:
    std::vector<PointKind> kinds_;
    bool any_namespace_ = false;
};

// obj.<name> for a point whose type keeps it at `where`: 1 with a new
// reference in *out, 0 when the point has none, -1 with an exception
// pending.
int read_attribute(const Attribute &where, PyObject *obj, PyObject *name, PyObject **out);

// The instance dictionary a type keeps at a positive tp_dictoffset
// (borrowed), or null: none made yet, or none kept there (no dictionary, or
// one the interpreter manages beside the object).
inline PyObject *instance_dict(PyObject *obj) {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) return nullptr;
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
}

// Whether replacing `old`, read as a point's closest, in the point can free
// nothing: None, or the class's own value (the class keeps it).  Lists are
// checked by the caller.
bool kept_elsewhere(const Attribute &where, PyObject *old);

// For `points`, the distinct SimpleNamespace points of a call: whether
// `p1 != p2` between any two of them is provably true, found without running
// Python code, for as long as only their `closest` changes.  Each
// dictionary has str keys only, plain scalar values (exact float, int, bool,
// str or None) except under `closest`, which comes last if at all, and no two
// agree on everything but `closest`.
bool namespaces_all_differ(const std::vector<PyObject *> &points);

// Guard levels that comparing two SimpleNamespace points enters.
inline constexpr int kNamespaceCompareGuards = 3;

}  // namespace qv::pure
