// The sizes at which the fast path changes how it does its work: from how
// many points it walks on worker threads, leaves the interpreter lock, builds
// its grid or its identity table in parts, gathers the rows' objects, and in
// how many rows or points a parallel run hands out at a time.
//
// Each of them chooses only how the work is done, never what it gives: the
// lists, exceptions and side effects are those of the general walk at any
// size.  So a build may scale them all down, by QUORVELLE_SIZE_DIVISOR (a
// power of two, 1 by default), and reach every path that a large input takes
// with a small one.  The sanitizer and leak runs do: there an input of a few
// thousand points costs what one of a hundred thousand costs in a release
// build.  Such a build says so in the exported `quorvelle_size_divisor`
// (sizes.cpp), and tests/sizes.py scales the suite's inputs by it; a release
// build exports nothing but its init entry.
//
// The slices of time go with them: how long the call holds the interpreter
// lock, or runs without a look for signals, at a stretch.  A call on a
// sixteenth of the points then looks as often, in its own course, as the
// call on all of them, and a test's timer scaled alike finds it where it
// finds the larger call.
//
// Sizes that bound how much memory a row may use, or how many objects a
// check may look at before it gives the call up, are not sizes of this kind
// and stay as they are.
#pragma once

#include <chrono>

#include "../../compat.hpp"

#ifndef QUORVELLE_SIZE_DIVISOR
#define QUORVELLE_SIZE_DIVISOR 1
#endif

namespace qv::fast {

inline constexpr Py_ssize_t kSizeDivisor = QUORVELLE_SIZE_DIVISOR;
static_assert(kSizeDivisor >= 1 && (kSizeDivisor & (kSizeDivisor - 1)) == 0,
              "QUORVELLE_SIZE_DIVISOR is a power of two");

// `size` as this build uses it: divided by the divisor, and at least 1.
constexpr Py_ssize_t scaled(Py_ssize_t size) {
    return size / kSizeDivisor > 0 ? size / kSizeDivisor : 1;
}

// A slice of time as this build uses it: divided by the divisor.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds scaled_time(std::chrono::duration<Rep, Period> slice) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(slice) / kSizeDivisor;
}

// The base-2 logarithm of a power of two, for sizes given as a shift.
constexpr unsigned log2_of(Py_ssize_t power) {
    unsigned bits = 0;
    while ((Py_ssize_t{1} << bits) < power) bits++;
    return bits;
}

}  // namespace qv::fast
