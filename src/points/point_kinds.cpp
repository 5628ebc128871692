// Point kinds: what a point type's attribute lookup, truth and comparison do,
// read off the type without running any of it.
#include "point_kinds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "../module/state.hpp"

namespace qv::pure {

namespace {

// Truth that runs no code and is always true: no bool, length or mapping
// length slot.
bool always_true(PyTypeObject *type) {
    if (type->tp_as_number && type->tp_as_number->nb_bool) return false;
    if (type->tp_as_mapping && type->tp_as_mapping->mp_length) return false;
    if (type->tp_as_sequence && type->tp_as_sequence->sq_length) return false;
    return true;
}

// types.SimpleNamespace: the type of sys.implementation, checked to be the
// interpreter's own.
bool is_namespace_type(PyTypeObject *type) {
    PyObject *implementation = PySys_GetObject("implementation");
    return implementation && Py_TYPE(implementation) == type &&
           !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(type->tp_name, "types.SimpleNamespace") == 0 && type->tp_dictoffset > 0;
}

// How the generic lookup of `name` on points of `type` goes, as far as it
// runs no code: nothing on the type, a plain class value (neither getter
// nor setter), or one object slot that no other class on the MRO shadows.
bool classify_attribute(PyTypeObject *type, PyObject *name, Attribute *out) {
    // Both held: a lookup in a class dictionary can run a non-str key's
    // __eq__, which may change the bases or the class values.
    PyObject *mro = type->tp_mro;
    PyObject *found = nullptr;
    int definitions = 0;
    bool ok = false;
    if (!mro || !PyTuple_CheckExact(mro)) return false;
    Py_INCREF(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) goto done;
        PyObject *value = compat::type_dict_lookup(reinterpret_cast<PyTypeObject *>(base), name);
        if (!value) continue;
        if (!found) {
            found = value;
            Py_INCREF(found);
        }
        definitions++;
    }
    if (!found) {
        out->where = Attribute::Where::kGeneric;
        ok = true;
    } else if (Py_TYPE(found) == &PyMemberDescr_Type) {
        const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(found)->d_member;
        // An object slot read and written as is, declared once: no audited
        // read, no conversion, no relative offset, and a descriptor that
        // refuses objects of other types.
        ok = definitions == 1 && member->type == compat::kMemberObjectEx &&
             (member->flags & ~compat::kMemberReadOnly) == 0 &&
             PyType_IsSubtype(type, PyDescr_TYPE(found));
        if (ok) {
            out->where = Attribute::Where::kSlot;
            out->offset = member->offset;
        }
    } else {
        PyTypeObject *value_type = Py_TYPE(found);
        ok = !value_type->tp_descr_get && !value_type->tp_descr_set;
        if (ok) {
            out->where = Attribute::Where::kGeneric;
            out->class_value = found;
            found = nullptr;  // the kind holds it now
        }
    }
done:
    Py_XDECREF(found);
    Py_DECREF(mro);
    return ok;
}

void release(PointKind &kind) {
    Py_CLEAR(kind.x.class_value);
    Py_CLEAR(kind.y.class_value);
    Py_CLEAR(kind.closest.class_value);
}

// Fills *kind for points of `type` (its type field aside); false when
// they need the general walk.
bool classify(PyTypeObject *type, PointKind *kind) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (!always_true(type)) return false;
    if (type->tp_richcompare == PyBaseObject_Type.tp_richcompare) {
        kind->equality = Equality::kIdentity;
    } else if (is_namespace_type(type)) {
        kind->equality = Equality::kNamespace;
    } else {
        return false;
    }
    return classify_attribute(type, g_ids.x, &kind->x) &&
           classify_attribute(type, g_ids.y, &kind->y) &&
           classify_attribute(type, g_ids.closest, &kind->closest);
}

}  // namespace

PointKinds::~PointKinds() {
    for (PointKind &kind : kinds_) {
        release(kind);
        Py_DECREF(reinterpret_cast<PyObject *>(kind.type));
    }
}

const PointKind *PointKinds::of(PyTypeObject *type) {
    for (const PointKind &kind : kinds_) {
        if (kind.type == type) return &kind;
    }
    // Room first: nothing is owned yet if it throws.
    kinds_.reserve(kinds_.size() + 1);
    PointKind kind{};
    if (!classify(type, &kind)) {
        release(kind);
        return nullptr;
    }
    Py_INCREF(reinterpret_cast<PyObject *>(type));
    kind.type = type;
    any_namespace_ = any_namespace_ || kind.equality == Equality::kNamespace;
    kinds_.push_back(kind);
    return &kinds_.back();
}

int read_attribute(const Attribute &where, PyObject *obj, PyObject *name, PyObject **out) {
    if (where.where == Attribute::Where::kSlot) {
        PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + where.offset);
        Py_XINCREF(value);
        *out = value;
        return value ? 1 : 0;
    }
    return compat::generic_get_optional_attr(obj, name, out);
}

bool kept_elsewhere(const Attribute &where, PyObject *old) {
    return old == Py_None || (where.where == Attribute::Where::kGeneric && old == where.class_value);
}

namespace {

// A value whose comparison with another such value runs no code.
bool is_plain_scalar(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyUnicode_Type || value == Py_None;
}

bool is_closest(PyObject *key) {
    return key == g_ids.closest ||
           (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(g_ids.closest) &&
            PyUnicode_Compare(key, g_ids.closest) == 0);
}

// splitmix64's finaliser: every bit of v moves about half the bits of the
// result.
std::uint64_t scramble(std::uint64_t v) {
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    return v ^ (v >> 31);
}

// A hash of the dictionary without `closest`, alike for dictionaries that
// compare equal; false when the dictionary breaks the rules above.
bool digest(PyObject *dict, std::uint64_t *out) {
    std::uint64_t sum = 0;
    bool after_closest = false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    // Nothing here runs code or frees anything: the entries stay put.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || after_closest) return false;
        if (is_closest(key)) {
            after_closest = true;
            continue;
        }
        if (!is_plain_scalar(value)) return false;
        const Py_hash_t key_hash = PyObject_Hash(key);
        const Py_hash_t value_hash = PyObject_Hash(value);
        if (key_hash == -1 || value_hash == -1) {
            PyErr_Clear();
            return false;
        }
        // Each entry scrambled as a whole: summing parts that depend on the
        // key and on the value apart lets small ints on a grid, whose hashes
        // are the ints, cancel out into long runs of equal sums.
        sum += scramble(scramble(static_cast<std::uint64_t>(key_hash)) ^
                        static_cast<std::uint64_t>(value_hash));
    }
    *out = sum;
    return true;
}

// Whether two digested dictionaries agree on everything but `closest`:
// 1, 0, or -1 when that cannot be told.
int agree(PyObject *a, PyObject *b) {
    Py_ssize_t count_a = PyDict_GET_SIZE(a) - (PyDict_GetItemWithError(a, g_ids.closest) ? 1 : 0);
    Py_ssize_t count_b = PyDict_GET_SIZE(b) - (PyDict_GetItemWithError(b, g_ids.closest) ? 1 : 0);
    if (PyErr_Occurred()) return -1;
    if (count_a != count_b) return 0;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(a, &pos, &key, &value)) {
        if (is_closest(key)) continue;
        PyObject *other = PyDict_GetItemWithError(b, key);
        if (!other) return PyErr_Occurred() ? -1 : 0;
        const int same = PyObject_RichCompareBool(value, other, Py_EQ);
        if (same <= 0) return same;
    }
    return 1;
}

}  // namespace

bool namespaces_all_differ(const std::vector<PyObject *> &points) {
    struct Entry {
        std::uint64_t hash;
        PyObject *dict;
    };
    std::vector<Entry> entries;
    entries.reserve(points.size());
    for (PyObject *point : points) {
        PyObject *dict = instance_dict(point);
        if (!dict || !PyDict_CheckExact(dict)) return false;
        Entry entry{0, dict};
        if (!digest(dict, &entry.hash)) return false;
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.hash < b.hash; });
    // Dictionaries of equal hash are compared in full; a long run of them
    // (most likely equal ones) is left to the general walk.
    constexpr size_t kLongestRun = 16;
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin + 1;
        while (end < entries.size() && entries[end].hash == entries[begin].hash) end++;
        if (end - begin > kLongestRun) return false;
        for (size_t a = begin; a < end; a++) {
            for (size_t b = a + 1; b < end; b++) {
                const int same = agree(entries[a].dict, entries[b].dict);
                if (same != 0) {
                    if (same < 0) PyErr_Clear();
                    return false;
                }
            }
        }
        begin = end;
    }
    return true;
}

}  // namespace qv::pure
