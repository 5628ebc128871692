// Whether `!=` between the SimpleNamespace points of a call acts as
// identity does, told without running Python code.
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"
#include "point_kinds.hpp"
#include "scalars.hpp"

namespace qv::fast {

// For `points`, the distinct SimpleNamespace points of a call: whether
// `p1 != p2` between any two of them is provably true, found without running
// Python code, for as long as only their `closest` changes.  Each
// dictionary has str keys only, plain scalar values (exact float, int, bool,
// str or None, or numpy's float64 where no point holds a value under the
// same key that a float64 must not meet) except under `closest`, which
// comes last if at all, and no two agree on everything but `closest`.  `kinds`: those of the points' types.
bool namespaces_all_differ(const std::vector<PyObject *> &points, const PointKinds &kinds);

// The same in two steps, for a caller that reads each point anyway: the
// digest of each point's dictionary, taken while the point is read (false
// when the dictionary breaks the rules above), then the check on the
// digests of the distinct points, where points[d.index] is the point of
// each digest d (which it reorders).
struct NamespaceDigest {
    std::uint64_t hash;
    std::int32_t index;
};
// The keys (by hash) under which some namespace holds numpy's float64, and
// those under which some holds a value that a float64 must not meet (a str,
// None, an int beyond 2^53 in magnitude: point_kinds.cpp, meets()).
class KeyMeetings {
  public:
    // False when there are too many keys to keep.
    bool note(Py_hash_t key, Meets what);
    // Whether a float64 meets such a value under some key.
    bool clash() const;

  private:
    std::vector<Py_hash_t> float64_;
    std::vector<Py_hash_t> others_;
};
bool digest_namespace(PyObject *point, std::uint64_t *out, KeyMeetings *meetings);
bool digests_all_differ(std::vector<NamespaceDigest> &digests, PyObject *const *points);

// Guard levels that comparing two SimpleNamespace points enters.
inline constexpr int kNamespaceCompareGuards = 3;

}  // namespace qv::fast
