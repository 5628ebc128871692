// Point kinds: what a point type's attribute lookup, truth and comparison do,
// read off the type without running any of it.
#include "point_kinds.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "../../module/state.hpp"
#include "../../runtime/protocol.hpp"
#include "../threads/team.hpp"
#include "declines.hpp"

namespace qv::fast {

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

// Whether the class dictionaries along the MRO hold exact str keys only.
// Held while it looks, though nothing here runs code.
bool class_dicts_str_keys_only(PyObject *mro) {
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = PyType_Check(base) ? compat::type_dict(reinterpret_cast<PyTypeObject *>(base))
                                            : nullptr;
        ok = dict && PyDict_Check(dict) && runtime::str_keys_only(dict);
        Py_XDECREF(dict);
    }
    return ok;
}

// How the generic lookup of `name` on points of `type` goes, as far as it
// runs no code: nothing on the type, a plain class value (neither getter
// nor setter), or one object slot that no other class on the MRO shadows.
// The class dictionaries along `mro` hold exact str keys only.
bool classify_attribute(PyTypeObject *type, PyObject *mro, PyObject *name, Attribute *out) {
    // Held from the moment it is found, as every lookup after it could run
    // code but for the keys checked.
    PyObject *found = nullptr;
    int definitions = 0;
    bool ok = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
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
    Py_XDECREF(found);
    if (!ok) note_decline(Decline::kDescriptor, type, name);
    return ok;
}

// What the generic reads consult in the point itself; false for a
// dictionary at a place computed from the object's size.
bool classify_store(PyTypeObject *type, PointKind *kind) {
    const bool any_generic = kind->x.where == Attribute::Where::kGeneric ||
                             kind->y.where == Attribute::Where::kGeneric ||
                             kind->closest.where == Attribute::Where::kGeneric;
    kind->store = Store::kNone;
    if (!any_generic || type->tp_dictoffset == 0) return true;
    if (type->tp_flags & compat::kManagedDict) {
        kind->store = Store::kManaged;
        return true;
    }
    if (type->tp_dictoffset < 0) {
        note_decline(Decline::kDictPlace, type);
        return false;
    }
    kind->store = Store::kDictAt;
    kind->dict_offset = type->tp_dictoffset;
    return true;
}

void release(PointKind &kind) {
    Py_CLEAR(kind.mro);
    Py_CLEAR(kind.x.class_value);
    Py_CLEAR(kind.y.class_value);
    Py_CLEAR(kind.closest.class_value);
    if (kind.generated) {
        for (Attribute &where : kind.generated->where) Py_CLEAR(where.class_value);
        delete kind.generated;
        kind.generated = nullptr;
    }
}

// For a class with generated comparisons: the fields and where its points
// keep each, as for x, y and closest.
bool classify_generated(PyTypeObject *type, PyObject *mro, PointKind *kind) {
    kind->generated = new (std::nothrow) GeneratedFields();
    if (!kind->generated) return false;
    GeneratedFields &generated = *kind->generated;
    if (!recognise_generated_eq(type, &generated.eq)) return false;
    // Room first: the classification below owns class values as it goes.
    try {
        generated.where.reserve(generated.eq.fields.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = 0; i < generated.eq.fields.size(); i++) {
        PyObject *name = generated.eq.fields[i];
        generated.where.push_back(Attribute{});
        if (!classify_attribute(type, mro, name, &generated.where.back())) return false;
        if (PyUnicode_Compare(name, g_ids.closest) == 0) generated.closest_at = static_cast<int>(i);
    }
    return true;
}

// How `!=` between points of `type` goes; false when it is of no kind known.
bool classify_equality(PyTypeObject *type, PyObject *mro, PointKind *kind) {
    if (type->tp_richcompare == PyBaseObject_Type.tp_richcompare) {
        kind->equality = Equality::kIdentity;
    } else if (is_namespace_type(type)) {
        kind->equality = Equality::kNamespace;
    } else if (classify_generated(type, mro, kind)) {
        kind->equality = Equality::kGenerated;
    } else {
        // (A field that is a descriptor noted itself.)
        if (!kind->generated || kind->generated->where.empty()) note_decline(Decline::kEquality, type);
        return false;
    }
    return true;
}

// Fills *kind for points of `type` (its type field aside); false when
// they need the general walk.  Runs no code: the class dictionaries are
// looked into only once they are known to hold exact str keys, scanned
// here unless `scanned` is the type's MRO (whose dictionaries were).
bool classify(PyTypeObject *type, PointKind *kind, PyObject *scanned = nullptr) {
    Decline why = Decline::kNone;
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        why = Decline::kGetattr;
    } else if (type->tp_setattro != PyObject_GenericSetAttr) {
        why = Decline::kSetattr;
    } else if (!always_true(type)) {
        why = Decline::kTruth;
    } else if (!type->tp_mro || !PyTuple_CheckExact(type->tp_mro)) {
        why = Decline::kMro;
    }
    if (why != Decline::kNone) {
        note_decline(why, type);
        return false;
    }
    PyObject *mro = type->tp_mro;
    Py_INCREF(mro);
    kind->mro = mro;  // released with the kind
    if (mro != scanned && !class_dicts_str_keys_only(mro)) {
        note_decline(Decline::kClassKeys, type);
        return false;
    }
    const bool ok = classify_equality(type, mro, kind) &&
                    classify_attribute(type, mro, g_ids.x, &kind->x) &&
                    classify_attribute(type, mro, g_ids.y, &kind->y) &&
                    classify_attribute(type, mro, g_ids.closest, &kind->closest) &&
                    classify_store(type, kind);
    if (ok) kind->version = compat::assign_version_tag(type, g_ids.x);
    return ok;
}

bool same_attribute(const Attribute &a, const Attribute &b) {
    return a.where == b.where && a.offset == b.offset && a.class_value == b.class_value;
}

// Whether `kind` still describes its type: by the version tag, else by
// classifying the type again.
bool holds(const PointKind &kind) {
    if (kind.version != 0) return compat::version_tag(kind.type) == kind.version;
    PointKind now{};
    const bool same = classify(kind.type, &now, kind.mro) && same_attribute(now.x, kind.x) &&
                      same_attribute(now.y, kind.y) && same_attribute(now.closest, kind.closest) &&
                      now.equality == kind.equality && now.store == kind.store &&
                      now.dict_offset == kind.dict_offset;
    release(now);
    return same;
}

}  // namespace

PointKinds::~PointKinds() {
    // The lock is not held on a thread that the interpreter ends.
    if (thread_ending()) return;
    for (PointKind &kind : kinds_) {
        release(kind);
        Py_DECREF(reinterpret_cast<PyObject *>(kind.type));
    }
}

const PointKind *PointKinds::of(PyTypeObject *type) {
    for (const PointKind &kind : kinds_) {
        if (kind.type != type) continue;
        if (holds(kind)) return &kind;
        note_decline(Decline::kClassChanged, type);
        return nullptr;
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
    if (kind.equality == Equality::kGenerated && first_generated_ < 0) {
        first_generated_ = static_cast<int>(kinds_.size());
    }
    kinds_.push_back(kind);
    return &kinds_.back();
}

bool PointKinds::unchanged() const {
    return std::all_of(kinds_.begin(), kinds_.end(), holds);
}

bool reads_run_no_code(const PointKind &kind, PyObject *point) {
    PyObject *dict = nullptr;
    switch (kind.store) {
        case Store::kNone:
            return true;
        case Store::kDictAt:
            dict = object_at(point, kind.dict_offset);
            break;
        case Store::kManaged:
            dict = compat::managed_dict_to_check(point);
            break;
    }
    return !dict || (PyDict_Check(dict) && runtime::str_keys_only(dict));
}

int read_attribute(const Attribute &where, PyObject *obj, PyObject *name, PyObject **out) {
    if (where.where == Attribute::Where::kSlot) {
        PyObject *value = slot_value(obj, where);
        Py_XINCREF(value);
        *out = value;
        return value ? 1 : 0;
    }
    return compat::generic_get_optional_attr(obj, name, out);
}

bool kept_elsewhere(const Attribute &where, PyObject *old) {
    return old == Py_None || (where.where == Attribute::Where::kGeneric && old == where.class_value);
}

}  // namespace qv::fast
