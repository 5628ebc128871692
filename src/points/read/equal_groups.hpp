// Equality groups: points of one class with a generated __eq__ that agree
// in every field but `closest`, on a call where each of them stands at one
// index and holds None (or an empty list) as `closest`.
//
// The general walk asks `p1 != p2` with p1 = points[i] while row i is
// served.  For two such points the generated __eq__ reaches `closest`,
// having found every other field equal, and the answer is decided there:
//
//   - p1 is being served, so it still holds its old value (None or []): it
//     gets its list only once its row is done, and stands at no other index.
//   - p2 = points[j] holds a new five-slot list when its row came first
//     (j < i), else its old value.
//   - a list against None, or a five-slot list against [], compares unequal
//     (no element is compared: the types or the lengths differ), so
//     `p1 != p2` is true; two old values of one kind compare equal.  The
//     groups keep None and [] apart, so within a group two old values are
//     alike.
//
// So, for distinct points i and j of one group, candidate j counts for row i
// exactly when j < i; for points in no group, or in different groups, `!=`
// is true as for identity.  The same object at i and j never counts.  What
// the walk must ask, per candidate j of row i, is counts(i, j) below, after
// its own identity test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::fast {

// counts() on the groups as the walk holds them: null when there are none.
inline bool group_counts(const std::int32_t *group, std::ptrdiff_t i, std::ptrdiff_t j) {
    return !group || group[i] < 0 || group[i] != group[j] || j < i;
}

struct EqualGroups {
    // Per index: the group of the point there, or -1 (index 0: -1).
    std::vector<std::int32_t> group;

    // Whether candidate j counts for row i, for two indexes holding
    // different objects.
    bool counts(std::int32_t i, std::int32_t j) const {
        return group_counts(group.data(), i, j);
    }
};

}  // namespace qv::fast
