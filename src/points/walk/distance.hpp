// The squared distance from coordinate differences, shared by every path
// that computes one so that all of them give the same bits.
#pragma once

namespace qv {

// dx² + dy², each square being pow(d, 2.0) correctly rounded.  Written as
// products so that the result does not depend on the optimization level
// (which may or may not turn pow(d, 2.0) into d * d).
inline double squared_distance(double dx, double dy) { return dx * dx + dy * dy; }

}  // namespace qv
