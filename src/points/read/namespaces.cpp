// The digests of SimpleNamespace points, and the check that no two of them
// agree on everything but `closest`.
#include "namespaces.hpp"

#include <algorithm>
#include <cstdint>

#include "../../module/state.hpp"
#include "read_ahead.hpp"

namespace qv::fast {

namespace {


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


}  // namespace qv::fast
