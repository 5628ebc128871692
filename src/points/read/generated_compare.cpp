// The comparison of points with a generated __eq__: their fields, read
// once, grouped by hash and compared in C.
#include "generated_compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../threads/team.hpp"
#include "declines.hpp"
#include "scalars.hpp"

namespace qv::fast {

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

}  // namespace qv::fast
