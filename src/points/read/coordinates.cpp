// Reading coordinates for the fast path, and the conditions under which the
// walk's arithmetic on them is the interpreter's.
#include "coordinates.hpp"

#include <cmath>
#include <cstring>

#include "../threads/team.hpp"

namespace qv::fast {

namespace {

// Ints whose differences are exact in 64 bits: magnitudes below this.
constexpr std::int64_t kIntLimit = std::int64_t{1} << 62;
// Ints whose differences are exact in 128 bits: magnitudes below this.
constexpr WideInt kWideLimit = WideInt{1} << 126;
// Ints that a double holds exactly: magnitudes up to this.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
// Floats whose differences cannot overflow: magnitudes below this.
constexpr double kFloatBound = 0x1p1023;

// numpy's module attribute `name` if numpy is imported: a new reference, or
// null with no exception pending.  Reads dictionaries only.
PyObject *numpy_attribute(const char *name) {
    PyObject *numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (!numpy || !PyModule_Check(numpy)) return nullptr;
    Py_INCREF(numpy);
    PyObject *found = PyDict_GetItemString(PyModule_GetDict(numpy), name);
    Py_XINCREF(found);
    Py_DECREF(numpy);
    return found;
}

}  // namespace

bool NumberReader::read(PyObject *value, Number *out) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == &PyFloat_Type) {
        out->kind = Number::Kind::kFloat;
        out->value = PyFloat_AS_DOUBLE(value);
        return true;
    }
    // bool subtracts as the int 0 or 1: it takes int's arithmetic.
    if (type == &PyLong_Type || type == &PyBool_Type) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && small < kIntLimit && small > -kIntLimit) {
            out->kind = Number::Kind::kInt;
            out->integer = small;
            out->value = static_cast<double>(small);
            return true;
        }
        // The two reads below may raise, and so allocate the exception: a
        // collection then runs up to 3.11, and with it Python code (see
        // team.hpp), which may end a daemon thread at exit.
        WideInt wide = 0;
        if (!may_end_thread([&] { return compat::long_as_int128(value, &wide); }) ||
            wide >= kWideLimit || wide <= -kWideLimit) {
            return false;
        }
        out->kind = Number::Kind::kWideInt;
        out->integer = wide;
        // As the interpreter converts an int for float arithmetic: rounded
        // to nearest, ties to even, as the conversion of the 128-bit value
        // rounds (and no overflow below 2^126).
        out->value = static_cast<double>(wide);
        return true;
    }
    if (PyFloat_Check(value) && is_numpy_float64(type)) {
        out->kind = Number::Kind::kFloat64;
        out->value = PyFloat_AS_DOUBLE(value);
        return true;
    }
    return false;
}

// numpy's float64 subtracts as IEEE doubles do, warning (or raising, or
// calling back, as numpy's error state says) only on overflow and invalid
// operands.
bool is_numpy_float64(PyTypeObject *type) {
    static PyTypeObject *known = nullptr;
    if (type == known) return known != nullptr;
    if (known || (type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(type->tp_name, "numpy.float64") != 0 || !PyType_IsSubtype(type, &PyFloat_Type)) {
        return false;
    }
    PyObject *found = numpy_attribute("float64");
    if (found == reinterpret_cast<PyObject *>(type)) known = type;
    Py_XDECREF(found);
    return known != nullptr;
}

void Axis::set(size_t i, const Number &number) {
    value[i] = number.value;
    if (number.kind == Number::Kind::kFloat || number.kind == Number::Kind::kFloat64) {
        all_int = false;
        all_finite = all_finite && std::isfinite(number.value);
        floats_bounded = floats_bounded && std::fabs(number.value) < kFloatBound;
        any_float64 = any_float64 || number.kind == Number::Kind::kFloat64;
        return;
    }
    if (!any_int) {
        any_int = true;
        is_int.assign(value.size(), 0);
        integer.assign(value.size(), 0);
    }
    is_int[i] = 1;
    ints_exact_in_double = ints_exact_in_double && number.integer <= kExactInDouble &&
                           number.integer >= -kExactInDouble;
    if (number.kind == Number::Kind::kWideInt && !any_wide) widen();
    if (any_wide) {
        wide[i] = number.integer;
    } else {
        integer[i] = static_cast<std::int64_t>(number.integer);
    }
}

void Axis::widen() {
    if (any_wide) return;
    any_wide = true;
    wide.assign(value.size(), 0);
    for (size_t k = 0; k < integer.size(); k++) wide[k] = integer[k];
    integer = std::vector<std::int64_t>();
}

bool Axis::servable() const {
    // numpy's float64 takes part in a difference on this axis: no float may
    // overflow it, be invalid (infinities, NaN) or meet an int that numpy
    // would not convert exactly.
    if (any_float64) return all_finite && floats_bounded && ints_exact_in_double;
    return true;
}

bool Coordinates::finish() {
    if (!x.servable() || !y.servable()) return false;
    // The nearest-first search keys both axes alike.
    if (all_int() && any_wide()) {
        x.widen();
        y.widen();
    }
    return true;
}

}  // namespace qv::fast
