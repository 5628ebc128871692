// The read: the snapshot of a call's points, with the identity table and
// the digests that show `!=` between them to act as identity does.
#include "snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "../../module/state.hpp"
#include "../threads/team.hpp"
#include "declines.hpp"
#include "generated_compare.hpp"
#include "identity_table.hpp"
#include "namespaces.hpp"
#include "old_lists.hpp"
#include "read_ahead.hpp"

namespace qv::fast {

namespace {

// Whether a coordinate's value can be read where the point holds it,
// without a reference: a float or an int, whose read runs no code.
// *read tells whether the read gave a number.
bool read_in_place(PyObject *value, NumberReader &numbers, Number *out, bool *read) {
    PyTypeObject *type = Py_TYPE(value);
    if (type != &PyFloat_Type && type != &PyLong_Type && type != &PyBool_Type) return false;
    *read = numbers.read(value, out);
    return true;
}

// Reads one coordinate; false when it is absent or of no kind the walk
// knows, or when the read failed (the exception is then pending).  The
// point's reads run no code (reads_run_no_code), so a failure can only be
// the interpreter's own: it is passed on, never cleared.
//
// A float or an int in a slot, or in the dictionary the instance keeps at
// its type's dictionary offset (up to 3.10, every plain class), is read
// where it is, without a reference: nothing runs before it is read, and
// for an attribute with no descriptor on the type the dictionary's value
// is the one the lookup finds.  Taking and giving back a reference wrote
// to every value: the read of a million fresh __slots__ points took twice
// as long (135 against 65 ns a point, the whole call 0.86-0.90 of the time
// on 2 and 15 cores).  The one read here that can allocate, and so run a
// collection, is that of an int too wide for 128 bits, whose OverflowError
// is cleared; the borrowed value is not used after it, and the snapshot
// then leaves the call to the general walk.
bool read_coordinate(const PointKind &kind, PyObject *point, const Attribute &where,
                     PyObject *name, NumberReader &numbers, Number *out) {
    bool read = false;
    // Why a value read gave no number (an int: too wide).
    auto unread_value = [&](PyTypeObject *type) {
        if (!PyErr_Occurred()) {
            note_decline(type == &PyLong_Type || type == &PyBool_Type ? Decline::kWideInt
                                                                      : Decline::kValueType,
                         Py_TYPE(point), name, type);
        }
        return false;
    };
    if (where.where == Attribute::Where::kSlot) {
        PyObject *value = slot_value(point, where);
        if (!value) {
            note_decline(Decline::kMissing, Py_TYPE(point), name);
            return false;
        }
        // (Its type is taken first: the read of a wide int may allocate,
        // and a collection free the value.)
        PyTypeObject *type = Py_TYPE(value);
        if (read_in_place(value, numbers, out, &read)) return read || unread_value(type);
    } else if (kind.store == Store::kDictAt) {
        PyObject *dict = object_at(point, kind.dict_offset);
        // (Exact str keys only: the lookup compares no key by code.)
        PyObject *value = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        PyTypeObject *type = value ? Py_TYPE(value) : nullptr;
        if (value && read_in_place(value, numbers, out, &read)) return read || unread_value(type);
        if (PyErr_Occurred()) return false;
    }
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, name, &value);
    if (found == 0) note_decline(Decline::kMissing, Py_TYPE(point), name);
    if (found <= 0) return false;
    const bool ok = numbers.read(value, out);
    if (!ok) unread_value(Py_TYPE(value));
    Py_DECREF(value);
    return ok;
}

// Reads what a point holds now as `closest`: *old receives a new reference
// to a list that replacing may free (null when there is none, or when the
// value is one that stays alive anyway); false when the point holds
// something else there, or the read failed (its exception pending, as for
// read_coordinate).
bool read_old_list(PyObject *point, const Attribute &where, PyObject **old) {
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, g_ids.closest, &value);
    *old = nullptr;
    if (found <= 0) return found == 0;
    const bool is_list = PyList_CheckExact(value);
    const bool kept = kept_elsewhere(where, value);
    if (!is_list && !kept) note_decline(Decline::kOldClosest, Py_TYPE(point), g_ids.closest, Py_TYPE(value));
    if (is_list && !kept) {
        *old = value;
    } else {
        Py_DECREF(value);
    }
    return is_list || kept;
}

// The items of an old list asked for ahead, at most: those of a list that
// an earlier call attached (None, then four points).
constexpr Py_ssize_t kOldListItems = 5;

// Fills snapshot.rep, and tells whether the old lists can go without
// running code when replaced (old_lists.cpp).  The lists are read on the
// worker threads, which gather the items the sequence does not hold;
// nothing else runs meanwhile.
bool take_identities(Snapshot &snapshot, unsigned threads, const PointKinds &kinds) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    snapshot.rep.resize(static_cast<size_t>(n));
    const IdentityTable members(snapshot.objects.data(), n, snapshot.rep.data(), threads);
    constexpr Py_ssize_t kChunk = scaled(4096);
    // More items than this (old lists far longer than five slots) leave the
    // call to the general walk.
    const size_t most = 8 * static_cast<size_t>(n) + 1024;
    std::vector<std::vector<PyObject *>> found(static_cast<size_t>(n / kChunk + 1));
    std::atomic<size_t> total{0};
    std::atomic<bool> within{true};
    run_parallel(1, n, kChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        std::vector<PyObject *> &mine = found[static_cast<size_t>(begin / kChunk)];
        // Each old list is a chain of misses: the list, the array of its
        // items, then the table's entry for each item.  Asked for in
        // stages, each on a later list.
        const OwnedObjects &lists = snapshot.old_lists;
        auto ahead = [&](Py_ssize_t i, Py_ssize_t by) -> PyObject * {
            return i + by < end ? lists[static_cast<size_t>(i + by)] : nullptr;
        };
        for (Py_ssize_t i = begin; i < end && within; i++) {
            if (PyObject *list = ahead(i, 12)) ask_for_object(list);
            if (PyObject *list = ahead(i, 8)) ask_for_items(list);
            if (PyObject *list = ahead(i, 4)) {
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list) && k < kOldListItems; k++) {
                    members.ask_for(PyList_GET_ITEM(list, k));
                }
            }
            PyObject *old = snapshot.old_lists[static_cast<size_t>(i)];
            if (!old) continue;
            const size_t before = mine.size();
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(old); k++) {
                PyObject *item = PyList_GET_ITEM(old, k);
                if (item != Py_None && !members.holds(item)) mine.push_back(item);
            }
            if (mine.size() != before && total.fetch_add(mine.size() - before) >= most) {
                within = false;
            }
        }
    });
    if (!within) {
        note_decline(Decline::kOldLists);
        return false;
    }
    std::vector<PyObject *> outsiders;
    outsiders.reserve(total);
    for (const std::vector<PyObject *> &some : found) {
        outsiders.insert(outsiders.end(), some.begin(), some.end());
    }
    if (old_lists_release_inertly(outsiders, members, kinds, static_cast<size_t>(n))) return true;
    note_decline(Decline::kOldLists);
    return false;
}

// The digests of the SimpleNamespace points (namespaces_all_differ),
// taken in the read loop while each point's dictionary is in the cache: a
// second pass over a million dictionaries would wait for each of them, its
// table and its values again.
struct ReadDigests {
    std::vector<NamespaceDigest> digests;
    bool all_taken = true;  // no dictionary broke the rules
    KeyMeetings meetings;

    void take(PyObject *point, Py_ssize_t i) {
        NamespaceDigest digest{0, static_cast<std::int32_t>(i)};
        if (digest_namespace(point, &digest.hash, &meetings)) {
            digests.push_back(digest);
        } else {
            all_taken = false;
        }
    }
};

// Whether `!=` between the SimpleNamespace points is provably true for
// every two distinct ones, so that it acts as identity does.  Among points
// whose comparison is the default one and SimpleNamespace points only, the
// digests read are those of the points namespaces_all_differ() takes (the
// distinct ones with a comparison of their own), at the time each was read;
// else the points are digested again here.
bool namespaces_differ(const Snapshot &snapshot, ReadDigests &read) {
    // Comparing two of them enters the recursion guard at most this deep.
    if (!compat::comparison_would_pass_guards(kNamespaceCompareGuards, 0)) {
        note_decline(Decline::kDepth);
        return false;
    }
    if (!snapshot.kinds.first_generated()) {
        if (!read.all_taken || read.meetings.clash()) return false;
        std::vector<NamespaceDigest> &digests = read.digests;
        digests.erase(std::remove_if(digests.begin(), digests.end(),
                                     [&](const NamespaceDigest &d) {
                                         return snapshot.rep[static_cast<size_t>(d.index)] != d.index;
                                     }),
                      digests.end());
        return digests_all_differ(digests, snapshot.objects.data());
    }
    std::vector<PyObject *> namespaces;
    const size_t n = snapshot.objects.size();
    constexpr size_t kAhead = 16;
    for (size_t i = 1; i < n; i++) {
        if (i + kAhead < n) __builtin_prefetch(snapshot.objects[i + kAhead]);
        PyObject *point = snapshot.objects[i];
        if (snapshot.rep[i] == static_cast<std::int32_t>(i) &&
            Py_TYPE(point)->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
            namespaces.push_back(point);
        }
    }
    return namespaces_all_differ(namespaces, snapshot.kinds);
}

// The walk asks snapshot.equal_groups for each candidate of a row (after
// its identity test): points equal in all but `closest` take it too.
constexpr bool kWalkAsksEqualGroups = true;

// Whether the walk gives what `!=` between the points with generated
// comparisons gives: it acts as identity does, or as identity within the
// equal groups the snapshot then holds.
bool generated_differ(Snapshot &snapshot, const PointKind &kind) {
    snapshot.watch_observers = true;
    switch (compare_generated(kind, snapshot.objects.data(), snapshot.rep.data(),
                              snapshot.objects.size(), &snapshot.equal_groups.group)) {
        case GeneratedVerdict::kIdentity:
            snapshot.equal_groups.group.clear();
            return true;
        case GeneratedVerdict::kEqualGroups:
            return kWalkAsksEqualGroups;
        case GeneratedVerdict::kStepAside:
            break;
    }
    return false;
}

// A read that gave nothing: not taken, or failed with its exception.
Read unread() { return PyErr_Occurred() ? Read::kInterrupted : Read::kNotTaken; }

}  // namespace

// Reads the snapshot of points[0 .. n-1].  Every item is held first, in a
// stretch that runs no Python code.  The reads after it run none either: a
// point is read only while its type's kind holds (point_kinds.hpp) and its
// own dictionary holds exact str keys only, so that no key's __eq__ runs
// here; where one would, the call is left to the general walk, which reads
// the attributes in its own order and many more times, and so is the only
// one to run it.  Code runs only where the lock is let go (other threads,
// signal handlers), which can change the sequence and the types but free
// nothing the snapshot holds; the kinds are checked again at every point
// and after the snapshot.
//
// The sequence holds the n items the call counted, or, with `longer`, at
// least n, of which the first n are read: the general walk, which counted
// them before the sequence grew, reads those only.
Read read_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot, Breather &breather,
                   bool longer) {
    // Indexes are kept in 32 bits.
    if (n > std::numeric_limits<std::int32_t>::max()) {
        note_decline(Decline::kSize);
        return Read::kNotTaken;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(points);
    if (size != n && !(longer && size > n)) return Read::kChanged;
    // (Holding the items reads their heads: the look comes first.)
    snapshot.read_ahead = read_ahead_wanted(PySequence_Fast_ITEMS(points), static_cast<size_t>(n));
    snapshot.objects.assign(PySequence_Fast_ITEMS(points), n);
    Coordinates &c = snapshot.coords;
    c.x.start(static_cast<size_t>(n));
    c.y.start(static_cast<size_t>(n));
    snapshot.old_lists.assign_empty(n);

    PointKinds &kinds = snapshot.kinds;
    NumberReader numbers;
    ReadDigests digests;
    const ReadAhead ahead(kinds, snapshot.objects.data(), static_cast<size_t>(n),
                          snapshot.read_ahead);
    for (Py_ssize_t i = 1; i < n; i++) {
        ahead.before(static_cast<size_t>(i));
        PyObject *point = snapshot.objects[static_cast<size_t>(i)];
        const PointKind *kind = kinds.of(Py_TYPE(point));
        if (!kind || !reads_run_no_code(*kind, point)) {
            if (kind) note_decline(Decline::kInstanceKeys, Py_TYPE(point));
            note_index(i);
            return Read::kNotTaken;
        }
        Number x;
        Number y;
        bool read = read_coordinate(*kind, point, kind->x, g_ids.x, numbers, &x) &&
                    read_coordinate(*kind, point, kind->y, g_ids.y, numbers, &y);
        PyObject *old = nullptr;
        if (read) {
            read = read_old_list(point, kind->closest, &old);
            snapshot.old_lists.put(static_cast<size_t>(i), old);
            if (old) snapshot.old_list_count++;
        }
        if (!read) {
            note_index(i);
            return unread();
        }
        c.x.set(static_cast<size_t>(i), x);
        c.y.set(static_cast<size_t>(i), y);
        if (kind->equality == Equality::kNamespace) digests.take(point, i);
        if (!breather.tick()) return Read::kInterrupted;
    }
    if (!c.finish()) {
        note_decline(Decline::kNumpyMix);
        return Read::kNotTaken;
    }
    if (!take_identities(snapshot, threads_for(n), kinds)) return Read::kNotTaken;
    if (kinds.any_namespace() && !namespaces_differ(snapshot, digests)) {
        if (compat::comparison_would_pass_guards(kNamespaceCompareGuards, 0)) {
            note_decline(Decline::kNamespaceValues);
        }
        return Read::kNotTaken;
    }
    if (kinds.first_generated() && !generated_differ(snapshot, *kinds.first_generated())) {
        return Read::kNotTaken;
    }
    return Read::kQualifies;
}

bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot) {
    Breather breather;
    const Read read = read_snapshot(points, n, snapshot, breather);
    if (read == Read::kInterrupted) PyErr_Clear();
    return read == Read::kQualifies;
}

}  // namespace qv::fast
