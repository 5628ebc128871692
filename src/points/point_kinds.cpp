// Point kinds: what a point type's attribute lookup, truth and comparison do,
// read off the type without running any of it.
#include "point_kinds.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>

#include "../module/state.hpp"
#include "../runtime/protocol.hpp"
#include "coordinates.hpp"
#include "declines.hpp"
#include "parallel.hpp"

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

namespace {

// The attribute values a stage asks for at most from one point's store:
// x, y and closest.
constexpr int kValuesAskedFor = 3;

// Asks for the store of a dictionary (link 2) or its first values (link 3).
void ask_dict(PyObject *dict, int link) {
    if (!PyDict_CheckExact(dict)) return;
    const PyDictObject *d = reinterpret_cast<const PyDictObject *>(dict);
    if (link == 2) {
        // A split table's first values, or a combined table's header,
        // indexes and first entries.
        if (d->ma_values) {
            ask_for(d->ma_values, kValuesAskedFor * sizeof(PyObject *));
        } else {
            ask_for(d->ma_keys, 96);
        }
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    for (int k = 0; k < kValuesAskedFor && PyDict_Next(dict, &pos, &key, &value); k++) {
        ask_for_object(value);
    }
}

// About how many objects in_cache() reads, and how much longer than in the
// second pass a read of the first may take, on average, for them to count
// as in the cache.  In a core's own cache a read of a pass takes a few
// nanoseconds, in the cache the cores share about 40, from the memory 200
// and more.  Asking ahead pays only for the memory: with the points in the
// shared cache a call that did not ask took 0.88-0.90x the time of one that
// did (1,000 and 4,000 points), with them in the memory 1.02-1.16x
// (1,000-10,000 points).
constexpr size_t kCacheSamples = 32;
constexpr auto kCacheFarther = std::chrono::nanoseconds(100);
// A second pass longer than this was interrupted: it is no measure.
constexpr auto kCacheLongest = std::chrono::microseconds(2);

// One pass of in_cache() over every step-th object from index 1 on.  Each
// next index waits for the read before (a pointer's top bit, always 0 in a
// process's objects, is added to it), so that the reads are not overlapped;
// where the pass ends is kept, so that it is not left out.
std::atomic<size_t> g_heads_ended{0};

std::chrono::steady_clock::duration read_heads(PyObject *const *items, size_t n, size_t step) {
    const auto start = std::chrono::steady_clock::now();
    size_t i = 1;
    while (i < n) {
        const auto type = reinterpret_cast<std::uintptr_t>(Py_TYPE(items[i]));
        i += step + static_cast<size_t>(type >> (8 * sizeof type - 1));
    }
    g_heads_ended.store(i, std::memory_order_relaxed);
    return std::chrono::steady_clock::now() - start;
}

// Whether the objects look to be in the cache.  The heads of a few of them,
// spread over the sequence, are read twice, each read waiting for the one
// before.  Out of the cache each read of the first pass waits for the
// memory, which takes many times as long as the second pass; in it the two
// passes take about as long.  A pass that something interrupts counts as
// out of the cache.
bool in_cache(PyObject *const *items, size_t n) {
    if (n < 2) return true;
    const size_t step = std::max<size_t>(1, (n - 1) / kCacheSamples);
    const auto samples = static_cast<std::int64_t>((n - 2) / step + 1);
    const auto first = read_heads(items, n, step);
    const auto second = read_heads(items, n, step);
    return second < kCacheLongest && first - second < samples * kCacheFarther;
}

}  // namespace

bool read_ahead_wanted(PyObject *const *items, size_t n) {
    if (const char *told = std::getenv("QUORVELLE_READ_AHEAD")) {
        if (std::strcmp(told, "1") == 0) return true;
        if (std::strcmp(told, "0") == 0) return false;
    }
    return !in_cache(items, n);
}

void ReadAhead::stage(PyObject *point, int link) const {
    if (link == 0) {
        // The object's header and first fields (an instance dictionary,
        // slots, inline values), with the managed words in front of it.
        ask_for(reinterpret_cast<const char *>(point) - compat::kManagedFront,
                compat::kManagedFront + 40);
        return;
    }
    const PointKind *kind = kinds_.known(Py_TYPE(point));
    if (!kind) return;
    if (link == 1) {
        for (const Attribute *where : {&kind->x, &kind->y, &kind->closest}) {
            if (where->where != Attribute::Where::kSlot) continue;
            PyObject *value = slot_value(point, *where);
            if (value) ask_for_object(value);
        }
    }
    switch (kind->store) {
        case Store::kNone:
            return;
        case Store::kDictAt: {
            PyObject *dict = object_at(point, kind->dict_offset);
            if (!dict) return;
            if (link == 1) {
                ask_for(dict, sizeof(PyDictObject), true);
            } else {
                ask_dict(dict, link);
            }
            return;
        }
        case Store::kManaged:
            if (link == 1) {
                const compat::ManagedBlock block = compat::managed_block(point);
                if (block.start) ask_for(block.start, block.bytes);
            } else if (link == 2) {
                compat::managed_values_each(point, kValuesAskedFor, ask_for_object);
            }
            return;
    }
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

// What a value is to numpy's float64 in the same key or field of another
// point.
//
// numpy's float64 compares (its tp_richcompare, which also serves float
// beside it, a float subclass that overrides it) with another float64, a
// float, a bool or an int by converting the other to a double and
// comparing the two doubles in C: no Python code, no look at numpy's error
// state (np.seterr(all='call') with np.seterrcall never calls back on a
// comparison, NaN and infinities included, while a subtraction that
// overflows does), and a numpy bool as the result, whose truth is C too.
// Its hash is float's for the same double.  Equal then exactly when the
// doubles are, with hashes alike, as two floats are: for an int of at most
// 2^53 in magnitude too, which converts exactly.  A wider int is rounded
// (float64(2**60) == 2**60 + 1 holds, float's == says no, and the hashes
// differ) or overflows (OverflowError); a str or None takes numpy's generic
// path, which makes arrays of both and runs a ufunc (and warned in some
// releases).  Where a float64 meets those, the call steps aside.

Meets meets(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == &PyFloat_Type || type == &PyBool_Type) return Meets::kAny;
    if (type == &PyLong_Type) {
        constexpr long long kExact = 1LL << 53;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        return !overflow && v <= kExact && v >= -kExact ? Meets::kAny : Meets::kNotFloat64;
    }
    if (is_numpy_float64(type)) return Meets::kFloat64;
    return Meets::kNotFloat64;
}

// A plain scalar, or numpy's float64.
bool is_served_scalar(PyObject *value) {
    return is_plain_scalar(value) || (PyFloat_Check(value) && is_numpy_float64(Py_TYPE(value)));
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
// compare equal; false when the dictionary breaks the rules above.  Notes
// what each key holds in `meetings` when given.
bool digest(PyObject *dict, std::uint64_t *out, KeyMeetings *meetings) {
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
        if (!is_served_scalar(value)) return false;
        const Py_hash_t key_hash = PyObject_Hash(key);
        const Py_hash_t value_hash = PyObject_Hash(value);
        if (key_hash == -1 || value_hash == -1) {
            PyErr_Clear();
            return false;
        }
        if (meetings && !meetings->note(key_hash, meets(value))) return false;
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

bool KeyMeetings::note(Py_hash_t key, Meets what) {
    if (what == Meets::kAny) return true;
    std::vector<Py_hash_t> &keys = what == Meets::kFloat64 ? float64_ : others_;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    // Keys are few; a namespace of many keys is left to the general walk.
    constexpr size_t kMostKeys = 64;
    if (keys.size() == kMostKeys) return false;
    keys.push_back(key);
    return true;
}

bool KeyMeetings::clash() const {
    for (Py_hash_t key : float64_) {
        if (std::find(others_.begin(), others_.end(), key) != others_.end()) return true;
    }
    return false;
}

bool digest_namespace(PyObject *point, std::uint64_t *out, KeyMeetings *meetings) {
    PyObject *dict = instance_dict(point);
    return dict && PyDict_CheckExact(dict) && digest(dict, out, meetings);
}

bool digests_all_differ(std::vector<NamespaceDigest> &digests, PyObject *const *points) {
    std::sort(digests.begin(), digests.end(),
              [](const NamespaceDigest &a, const NamespaceDigest &b) { return a.hash < b.hash; });
    // Dictionaries of equal hash are compared in full; a long run of them
    // (most likely equal ones) is left to the general walk.
    constexpr size_t kLongestRun = 16;
    for (size_t begin = 0; begin < digests.size();) {
        size_t end = begin + 1;
        while (end < digests.size() && digests[end].hash == digests[begin].hash) end++;
        if (end - begin > kLongestRun) return false;
        // Digested again first: code may have run since the digests were
        // taken, and agree() runs none only on dictionaries that pass.
        for (size_t k = begin; end - begin > 1 && k < end; k++) {
            std::uint64_t now = 0;
            if (!digest_namespace(points[digests[k].index], &now, nullptr) ||
                now != digests[k].hash) {
                return false;
            }
        }
        for (size_t a = begin; a < end; a++) {
            for (size_t b = a + 1; b < end; b++) {
                const int same = agree(instance_dict(points[digests[a].index]),
                                       instance_dict(points[digests[b].index]));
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

bool namespaces_all_differ(const std::vector<PyObject *> &points, const PointKinds &kinds) {
    std::vector<NamespaceDigest> digests;
    digests.reserve(points.size());
    KeyMeetings meetings;
    const ReadAhead ahead(kinds, points.data(), points.size(),
                          read_ahead_wanted(points.data(), points.size()));
    for (size_t i = 0; i < points.size(); i++) {
        ahead.before(i);
        NamespaceDigest entry{0, static_cast<std::int32_t>(i)};
        if (!digest_namespace(points[i], &entry.hash, &meetings)) return false;
        digests.push_back(entry);
    }
    return !meetings.clash() && digests_all_differ(digests, points.data());
}

namespace {

// How a point's `closest` compares with another's, as far as it matters:
// None, an empty list, or a list with items (which, against another list of
// its length, compares the items through Python code).
enum class Held : unsigned char { kNone, kEmpty, kItems };

// A scalar field value whose comparison with another such value runs no
// code and agrees with identity for the same object: a plain scalar or
// numpy's float64 (as far as the values it meets allow, see meets()), not
// NaN.
bool is_plain_scalar_field(PyObject *value) {
    return is_served_scalar(value) && !(PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)));
}

// Tuples longer than this are left to the general walk.
constexpr Py_ssize_t kLongestTupleField = 64;

// The same for a field value, which may also be an exact tuple of plain
// scalars other than NaN (*tuple tells).  A tuple compares with another
// by length, then item by item (the same object first, then ==), all in C;
// with a value of another kind it is unequal, without code (float64 aside,
// see meets()); its hash is made from its items' in C, alike for equal
// tuples as theirs are.  Compared with itself it is equal, item by item.
bool is_plain_field(PyObject *value, bool *tuple) {
    if (!PyTuple_CheckExact(value)) return is_plain_scalar_field(value);
    if (PyTuple_GET_SIZE(value) > kLongestTupleField) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(value); k++) {
        PyObject *item = PyTuple_GET_ITEM(value, k);
        if (!is_plain_scalar(item) || (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
            return false;
        }
    }
    *tuple = true;
    return true;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xBF58476D1CE4E5B9ull;
}

// The field values of the distinct points, held for the comparisons.
class FieldValues {
  public:
    explicit FieldValues(size_t width) : width_(width) {}
    ~FieldValues() {
        // The lock is not held on a thread that the interpreter ends.
        if (thread_ending()) return;
        for (PyObject *value : values_) Py_XDECREF(value);
    }
    FieldValues(const FieldValues &) = delete;
    FieldValues &operator=(const FieldValues &) = delete;

    // Room for one more point's values, all null.
    size_t add_row() {
        values_.resize(values_.size() + width_, nullptr);
        return values_.size() / width_ - 1;
    }
    PyObject *&at(size_t row, size_t field) { return values_[row * width_ + field]; }

  private:
    size_t width_;
    std::vector<PyObject *> values_;
};

struct Entry {
    std::uint64_t hash;
    std::int32_t row;  // in FieldValues
    std::int32_t index;
};

// Whether rows a and b agree in fields [0, end) other than `skip`: 1, 0, or
// -1 when that cannot be told.
int rows_agree(FieldValues &values, size_t a, size_t b, size_t end, int skip) {
    for (size_t f = 0; f < end; f++) {
        if (static_cast<int>(f) == skip) continue;
        const int same = PyObject_RichCompareBool(values.at(a, f), values.at(b, f), Py_EQ);
        if (same <= 0) return same;
    }
    return 1;
}

// Sorts `entries` by hash and splits each run of one hash into the classes
// of rows that agree in fields [0, end) other than `skip` (and, when given,
// in held[]); calls visit(members) for each class of two or more, and
// returns false when that cannot be told cheaply (many classes in one run).
template <class Visit>
bool classes(std::vector<Entry> &entries, FieldValues &values, size_t end, int skip,
             const std::vector<Held> *held, Visit visit) {
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.hash < b.hash || (a.hash == b.hash && a.index < b.index);
    });
    constexpr size_t kMostClassesPerRun = 8;
    std::vector<std::vector<const Entry *>> found;
    for (size_t begin = 0; begin < entries.size();) {
        size_t stop = begin + 1;
        while (stop < entries.size() && entries[stop].hash == entries[begin].hash) stop++;
        if (stop - begin > 1) {
            found.clear();
            for (size_t e = begin; e < stop; e++) {
                const Entry &entry = entries[e];
                bool placed = false;
                for (auto &members : found) {
                    const Entry &first = *members.front();
                    if (held && (*held)[static_cast<size_t>(first.row)] != (*held)[static_cast<size_t>(entry.row)])
                        continue;
                    const int same = rows_agree(values, static_cast<size_t>(first.row),
                                                static_cast<size_t>(entry.row), end, skip);
                    if (same < 0) {
                        PyErr_Clear();
                        return false;
                    }
                    if (same) {
                        members.push_back(&entry);
                        placed = true;
                        break;
                    }
                }
                if (!placed) {
                    if (found.size() == kMostClassesPerRun) return false;
                    found.push_back({&entry});
                }
            }
            for (auto &members : found) {
                if (members.size() > 1 && !visit(members)) return false;
            }
        }
        begin = stop;
    }
    return true;
}

// The instance dictionary of a point holds no "__eq__" (for attrs' __ne__,
// which looks __eq__ up on the point).
bool no_eq_on_point(PyObject *point) {
    // Making the dictionary may start a collection (up to 3.11), and so run
    // Python code, which may end a daemon thread at exit.
    PyObject *dict = may_end_thread([&] { return PyObject_GenericGetDict(point, nullptr); });
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    bool clean = PyDict_CheckExact(dict);
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (clean && PyDict_Next(dict, &pos, &key, &value)) {
        clean = PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "__eq__") != 0;
    }
    Py_DECREF(dict);
    return clean;
}

}  // namespace

// Why the verdicts hold (the general walk asks `p1 != p2` with p1 =
// points[i] while row i is served, for every candidate j):
//
// `!=` is `not p1.__eq__(p2)`: the points are of the one class, so the
// class test passes, and the fields are compared in order until a pair
// differs.  Every field but `closest` holds a plain scalar that is not NaN,
// so each pair compares without code, equal exactly when the values are
// (for the same object too: the tuple form's identity shortcut and `==`
// agree).  Two distinct points that differ in a field before `closest`
// never reach it.  Two that reach it compare their `closest` values: None
// and lists compare without code unless both are lists of one length with
// items, which compares the items, points, through their __eq__.
//
// A point p1 holds its old value while served unless it stands at an
// earlier index too; a candidate holds a new five-slot list once served.
// So Python code can run only for two distinct points that agree before
// `closest` where one stands at several indexes or held a list with items:
// then the general walk runs.  Otherwise, at closest, p1 holds None or []
// and the candidate its old value or a new list: a new list against the
// old value of p1 is unequal (type or length), and two old values are equal
// exactly when both are None or both []; when equal, the later fields
// decide.  Hence two distinct points compare equal only when they agree in
// every field but `closest`, hold old values of one kind (None or []), and
// the candidate has not been served (j > i): the rule of equal_groups.hpp.
// With no such pair `!=` is identity.
//
// The same object at i and j compares equal, as for identity: every field
// of it equals itself (no NaN; the same list compares item by item with
// itself, each the same object).
//
// Comparisons and function calls enter the recursion guard, and the caller
// steps aside when that could fail; a trace or profile function or a
// monitoring tool would see the code run.
GeneratedVerdict compare_generated(const PointKind &kind, PyObject *const *objects,
                                   const std::int32_t *rep, size_t n,
                                   std::vector<std::int32_t> *groups) {
    const GeneratedFields &generated = *kind.generated;
    if (compat::python_code_observed()) {
        note_decline(Decline::kObserved, kind.type);
        return GeneratedVerdict::kStepAside;
    }
    if (!compat::comparison_would_pass_guards(kGeneratedCompareGuards + compat::kBuiltinCallGuards,
                                              kGeneratedCompareFrames)) {
        note_decline(Decline::kDepth);
        return GeneratedVerdict::kStepAside;
    }
    const size_t width = generated.eq.fields.size();
    const int closest_at = generated.closest_at;
    const size_t before_closest = closest_at < 0 ? width : static_cast<size_t>(closest_at);

    std::vector<std::int32_t> stands(n, 0);
    for (size_t i = 1; i < n; i++) stands[static_cast<size_t>(rep[i])]++;

    FieldValues values(width);
    // Per field: whether some point holds a float64 there, or a value that
    // a float64 must not meet.
    std::vector<unsigned char> float64_at(width, 0);
    std::vector<unsigned char> not_float64_at(width, 0);
    // Whether some field holds a tuple: comparing two enters the recursion
    // guard once more, for their items.
    bool any_tuple = false;
    std::vector<Held> held;
    std::vector<bool> several;  // per row: many indexes, or a list with items
    std::vector<Entry> prefix;
    std::vector<Entry> full;
    for (size_t i = 1; i < n; i++) {
        if (rep[i] != static_cast<std::int32_t>(i)) continue;
        PyObject *point = objects[i];
        // Where a point makes the call step aside, and why.
        auto aside = [&](Decline why, PyObject *field = nullptr, PyObject *value = nullptr) {
            note_decline(why, Py_TYPE(point), field, value ? Py_TYPE(value) : nullptr);
            note_index(static_cast<Py_ssize_t>(i));
            return GeneratedVerdict::kStepAside;
        };
        if (Py_TYPE(point) != kind.type) return aside(Decline::kMixedClasses);
        if (generated.eq.looks_up_eq_on_point && !no_eq_on_point(point)) {
            return aside(Decline::kInstanceEq);
        }
        const size_t row = values.add_row();
        std::uint64_t hash = 0;
        std::uint64_t prefix_hash = 0;
        Held kept = Held::kNone;
        for (size_t f = 0; f < width; f++) {
            PyObject *&value = values.at(row, f);
            const int found = read_attribute(generated.where[f], point, generated.eq.fields[f], &value);
            if (found <= 0) {
                if (found < 0) PyErr_Clear();
                return aside(Decline::kMissing, generated.eq.fields[f]);
            }
            if (static_cast<int>(f) == closest_at) {
                if (value == Py_None) {
                    kept = Held::kNone;
                } else if (PyList_CheckExact(value)) {
                    kept = PyList_GET_SIZE(value) == 0 ? Held::kEmpty : Held::kItems;
                } else {
                    return aside(Decline::kOldClosest, generated.eq.fields[f], value);
                }
                prefix_hash = hash;
                continue;
            }
            if (!is_plain_field(value, &any_tuple)) {
                return aside(Decline::kFieldValue, generated.eq.fields[f], value);
            }
            switch (meets(value)) {
                case Meets::kAny:
                    break;
                case Meets::kFloat64:
                    float64_at[f] = 1;
                    break;
                case Meets::kNotFloat64:
                    not_float64_at[f] = 1;
                    break;
            }
            if (float64_at[f] && not_float64_at[f]) {
                return aside(Decline::kNumpyMix, generated.eq.fields[f], value);
            }
            const Py_hash_t h = PyObject_Hash(value);
            if (h == -1) {
                PyErr_Clear();
                return aside(Decline::kFieldValue, generated.eq.fields[f], value);
            }
            hash = mix(hash, static_cast<std::uint64_t>(h));
        }
        if (closest_at < 0) prefix_hash = hash;
        held.push_back(kept);
        several.push_back(stands[i] > 1 || kept == Held::kItems);
        prefix.push_back(Entry{prefix_hash, static_cast<std::int32_t>(row), static_cast<std::int32_t>(i)});
        full.push_back(Entry{mix(hash, static_cast<std::uint64_t>(kept)), static_cast<std::int32_t>(row),
                             static_cast<std::int32_t>(i)});
    }

    if (any_tuple && !compat::comparison_would_pass_guards(
                         kGeneratedCompareGuards + 1 + compat::kBuiltinCallGuards,
                         kGeneratedCompareFrames)) {
        note_decline(Decline::kDepth);
        return GeneratedVerdict::kStepAside;
    }

    // Points that reach `closest` against each other must hold no list that
    // could meet another with items.
    if (closest_at >= 0) {
        const bool safe = classes(prefix, values, before_closest, -1, nullptr,
                                  [&](const std::vector<const Entry *> &members) {
                                      for (const Entry *e : members) {
                                          if (several[static_cast<size_t>(e->row)]) return false;
                                      }
                                      return true;
                                  });
        if (!safe) {
            note_decline(Decline::kEqualPoints, kind.type);
            return GeneratedVerdict::kStepAside;
        }
    }

    groups->assign(n, -1);
    std::int32_t next_group = 0;
    const bool grouped = classes(full, values, width, closest_at, &held,
                                 [&](const std::vector<const Entry *> &members) {
                                     // Without `closest` among the fields,
                                     // equal points stay equal all along.
                                     if (closest_at < 0) return false;
                                     for (const Entry *e : members) {
                                         (*groups)[static_cast<size_t>(e->index)] = next_group;
                                     }
                                     next_group++;
                                     return true;
                                 });
    if (!grouped) {
        note_decline(Decline::kEqualPoints, kind.type);
        return GeneratedVerdict::kStepAside;
    }
    if (next_group == 0) return GeneratedVerdict::kIdentity;
    // The members stand at one index each (checked above): their groups
    // are those of their indexes.
    return GeneratedVerdict::kEqualGroups;
}

}  // namespace qv::pure
