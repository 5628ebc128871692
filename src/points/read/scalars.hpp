// Values whose comparison with one another runs no Python code: what the
// SimpleNamespace digests and the generated comparisons both rest on.
#pragma once

#include "../../compat.hpp"
#include "coordinates.hpp"

namespace qv::fast {

// What a value is to numpy's float64 in the same key or field of another
// point (meets(), below).
enum class Meets : unsigned char {
    kAny,         // meets a float64 without code: a float, a bool, an int up to 2^53
    kFloat64,     // a float64
    kNotFloat64,  // any other value
};

// A value whose comparison with another such value runs no code.
inline bool is_plain_scalar(PyObject *value) {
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

inline Meets meets(PyObject *value) {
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
inline bool is_served_scalar(PyObject *value) {
    return is_plain_scalar(value) || (PyFloat_Check(value) && is_numpy_float64(Py_TYPE(value)));
}

}  // namespace qv::fast
