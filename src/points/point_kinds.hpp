// The point kinds of the pure walk: how a point type keeps `x`, `y` and
// `closest`, and what `!=` between two of its points does.  A type has a
// kind only when reading those attributes, testing a point's truth and
// comparing two points run no Python code.
//
// No code: the generic lookup of a name compares it with the keys of the
// class dictionaries along the MRO and of the point's own dictionary that
// share its hash.  Exact str keys compare without code; a key of any other
// type (a str subclass too) runs its __eq__, which can do anything and whose
// exceptions the interpreter's own lookups swallow in places.  So a type has
// a kind only while its class dictionaries hold exact str keys, and a point
// is read only while its own dictionary does (reads_run_no_code).  A kind
// holds for as long as its type's version tag stays as it was when the kind
// was made; a type that gets no tag is classified anew at every check
// (without scanning its class dictionaries again while its MRO is the one
// scanned: setting an attribute on a class stores the name as an exact str,
// so only the MRO can bring keys of other types).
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

// What the generic lookup of a kGeneric attribute consults in the point
// itself.
enum class Store : unsigned char {
    kNone,     // nothing: no kGeneric attribute, or no instance dictionary
    kDictAt,   // the dictionary at dict_offset (none while null)
    kManaged,  // the interpreter's managed dictionary or inline values
};

struct PointKind {
    PyTypeObject *type;  // owned
    Attribute x;
    Attribute y;
    Attribute closest;
    Equality equality;
    Store store;
    Py_ssize_t dict_offset;  // kDictAt
    unsigned int version;    // the type's version tag, 0 if it had none
    PyObject *mro;           // owned: the MRO whose class dictionaries were scanned
};

// The kinds of the point types met in one call.
class PointKinds {
  public:
    PointKinds() = default;
    PointKinds(const PointKinds &) = delete;
    PointKinds &operator=(const PointKinds &) = delete;
    ~PointKinds();

    // The kind of `type`, or null when its points need the general walk
    // (also when the type has changed since its kind was made).  Valid
    // until the next call.
    const PointKind *of(PyTypeObject *type);

    // Whether every kind met still holds for its type.
    bool unchanged() const;

    bool any_namespace() const { return any_namespace_; }

  private:
    std::vector<PointKind> kinds_;
    bool any_namespace_ = false;
};

// Whether reading the kind's attributes from `point` runs no code: its own
// dictionary, if the reads consult one, holds exact str keys only.  Makes
// no dictionary.
bool reads_run_no_code(const PointKind &kind, PyObject *point);

// obj.<name> for a point whose type keeps it at `where`: 1 with a new
// reference in *out, 0 when the point has none, -1 with an exception
// pending.
int read_attribute(const Attribute &where, PyObject *obj, PyObject *name, PyObject **out);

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
