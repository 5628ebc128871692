// What `!=` between points with a generated __eq__ comes to, told without
// running Python code.
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"
#include "point_kinds.hpp"

namespace qv::fast {

// What `p1 != p2` comes to, at every row of the general walk, for the
// distinct points of a call that are all of one class with a generated
// __eq__ (kind.equality == kGenerated).
enum class GeneratedVerdict : unsigned char {
    // True for every two distinct points: `!=` acts as identity does.
    kIdentity,
    // As identity, except within groups of points equal in every field but
    // `closest` (see equal_groups.hpp): `groups` is filled.
    kEqualGroups,
    // Python code would run, or something else than identity and the
    // groups decides: the general walk must run.
    kStepAside,
};

// The verdict for objects[1 .. n-1] (rep as in the snapshot: the first
// index holding the same object), found without running Python code.  With
// kEqualGroups, (*groups)[i] is the group of the point at index i, or -1
// when it is in none.
GeneratedVerdict compare_generated(const PointKind &kind, PyObject *const *objects,
                                   const std::int32_t *rep, size_t n,
                                   std::vector<std::int32_t> *groups);

// Guard levels and nested Python functions that the general walk's `!=`
// between two points with generated comparisons enters at most: the
// comparison itself, the call of __ne__ and __eq__ (two Python functions
// for attrs), the comparison of two tuples or fields and of their items.
inline constexpr int kGeneratedCompareGuards = 8;
inline constexpr int kGeneratedCompareFrames = 2;

}  // namespace qv::fast
