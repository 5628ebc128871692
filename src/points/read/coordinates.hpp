// The coordinate kinds of the fast path: which numbers it reads, how it keeps
// them, and how it subtracts two of them exactly as the interpreter would.
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"

namespace qv::fast {

using WideInt = compat::Int128;

// One coordinate as read from a point.
struct Number {
    enum class Kind : unsigned char {
        kFloat,    // an exact float
        kInt,      // an exact int or bool below 2^62 in magnitude
        kWideInt,  // an exact int below 2^126 in magnitude
        kFloat64,  // numpy's float64
    };
    Kind kind = Kind::kFloat;
    // The value as the interpreter converts it to a double: correctly
    // rounded for ints.
    double value = 0.0;
    WideInt integer = 0;  // ints only
};

// Whether `type` is numpy's float64: a static type named so, a subclass of
// float, and the very object that numpy, already imported, calls float64
// (looked up the first time a type of that name comes by, and kept: a static
// type lives as long as its extension module, which is never unloaded).
// Reads dictionaries only.
bool is_numpy_float64(PyTypeObject *type);

// Reads coordinates for one call.  numpy's float64 is known only when numpy
// is already imported.
class NumberReader {
  public:
    // False (no exception pending) for a value of no kind the walk knows.
    bool read(PyObject *value, Number *out);

};

// The coordinates of one axis, for indexes 0 .. n-1.  Doubles always; the
// ints beside them only once an int comes by, in 64 bits while every int is
// below 2^62 in magnitude, else in 128 bits.
struct Axis {
    std::vector<double> value;
    std::vector<unsigned char> is_int;
    std::vector<std::int64_t> integer;
    std::vector<WideInt> wide;

    bool any_int = false;
    bool all_int = true;
    bool any_wide = false;
    bool any_float64 = false;
    // Every float finite; every int exact as a double.
    bool all_finite = true;
    bool ints_exact_in_double = true;
    // Every float below 2^1023 in magnitude (no difference overflows).
    bool floats_bounded = true;

    void start(size_t n) { value.assign(n, 0.0); }
    void set(size_t i, const Number &number);
    // Whether every difference on this axis is one the walk computes as the
    // interpreter does, without warnings or errors.
    bool servable() const;
    // 128-bit ints for every index (once an int of the other axis is wide).
    void widen();
};

// Both axes.
struct Coordinates {
    Axis x;
    Axis y;
    bool any_int() const { return x.any_int || y.any_int; }
    bool all_int() const { return x.all_int && y.all_int; }
    bool any_wide() const { return x.any_wide || y.any_wide; }
    bool all_finite() const { return x.all_finite && y.all_finite; }
    bool ints_exact_in_double() const { return x.ints_exact_in_double && y.ints_exact_in_double; }
    // After every point is set: false when the walk cannot serve the call.
    bool finish();
};

// The difference of one coordinate of two points (by index), as the
// interpreter computes it: exact for two ints, else in double after
// converting an int.  Floats only:
struct FloatDiff {
    const double *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const { return v[a] - v[b]; }
};
// Ints below 2^62 only:
struct IntDiff {
    const std::int64_t *v;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        return static_cast<double>(v[a] - v[b]);
    }
};
// Both, the ints in 64 bits (Int = std::int64_t) or 128 (Int = WideInt):
template <class Int>
struct MixedDiff {
    const double *v;
    const Int *vi;
    const unsigned char *is_int;
    double operator()(Py_ssize_t a, Py_ssize_t b) const {
        if (is_int[a] && is_int[b]) return static_cast<double>(vi[a] - vi[b]);
        return v[a] - v[b];
    }
};

// The same differences on keys that hold every coordinate of an axis in
// one kind: doubles (floats, and ints that a double holds exactly, whose
// difference in double is their exact difference rounded once, as for two
// ints) or ints in 64 or 128 bits.
inline double key_diff(double a, double b) { return a - b; }
inline double key_diff(std::int64_t a, std::int64_t b) { return static_cast<double>(a - b); }
inline double key_diff(WideInt a, WideInt b) { return static_cast<double>(a - b); }

}  // namespace qv::fast
