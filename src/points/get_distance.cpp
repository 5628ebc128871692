// getDistance(p1, p2): the squared planar distance of two points.
#include "../module/functions.hpp"
#include "../module/state.hpp"
#include "walk/distance.hpp"

namespace qv {

const FunctionSite kGetDistanceSite = {"quorvelle.getDistance", base_name(__FILE__), 1};

namespace {

constexpr const char kFunctionName[] = "getDistance";
constexpr int kBindingLine = 4;
constexpr int kComputationLine = 5;
constexpr Py_ssize_t kNumParameters = 2;

// Raises the arity error for `given` positional arguments.
void raise_arity_error(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 kFunctionName, "exactly", kNumParameters, "s", given);
}

// Whether two strings are equal: 1, 0, or -1 with an exception pending.
int same_name(PyObject *name, PyObject *key) {
    if (name == key) return 1;
    const Py_ssize_t name_length = PyUnicode_GetLength(name);
    const Py_ssize_t key_length = PyUnicode_GetLength(key);
    if (name_length < 0 || key_length < 0) return -1;
    if (name_length != key_length) return 0;
    const int cmp = PyUnicode_Compare(name, key);
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

// Binds the keywords that remain once the positional arguments and the
// looked-up parameters are bound.  `names` ends with a null entry; parameters
// from `num_pos` on may be given by keyword, the ones before were given by
// position.  Returns 0, or -1 with an exception pending.
int bind_keywords(PyObject *kwds, PyObject *const *names, PyObject **values,
                  Py_ssize_t num_pos, const char *function_name) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyObject *const *first_keyword = names + num_pos;

    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyObject *const *name = first_keyword;
        while (*name && *name != key) ++name;
        if (*name) {
            values[name - names] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return -1;
        }
        for (name = first_keyword; *name; ++name) {
            const int same = same_name(*name, key);
            if (same < 0) return -1;
            if (same) break;
        }
        if (*name) {
            values[name - names] = value;
            continue;
        }
        for (name = names; name != first_keyword; ++name) {
            const int same = same_name(*name, key);
            if (same < 0) return -1;
            if (same) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'",
                             function_name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     function_name, key);
        return -1;
    }
    return 0;
}

// The difference as a double: an exact float is read directly.
inline double as_double(PyObject *number) {
    return PyFloat_CheckExact(number) ? PyFloat_AS_DOUBLE(number) : PyFloat_AsDouble(number);
}

inline PyObject *get_attribute(PyObject *obj, PyObject *name) {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    return getattro ? getattro(obj, name) : PyObject_GetAttr(obj, name);
}

}  // namespace

namespace {

// p1.<name> - p2.<name> as a double: the two reads, the subtraction and the
// conversion, in that order.  On failure the location is recorded, what was
// read is released and false is returned with the exception pending.
bool coordinate_difference(PyObject *p1, PyObject *p2, PyObject *name, double *out) {
    PyObject *first = nullptr;
    PyObject *second = nullptr;
    PyObject *diff = nullptr;

    first = get_attribute(p1, name);
    if (!first) QV_FAIL_AT(kComputationLine, error);
    second = get_attribute(p2, name);
    if (!second) QV_FAIL_AT(kComputationLine, error);
    diff = PyNumber_Subtract(first, second);
    if (!diff) QV_FAIL_AT(kComputationLine, error);
    Py_CLEAR(first);
    Py_CLEAR(second);
    *out = as_double(diff);
    if (*out == -1.0 && PyErr_Occurred()) QV_FAIL_AT(kComputationLine, error);
    Py_DECREF(diff);
    return true;

error: {
    // Releasing the coordinates can run finalizers that fail in turn and
    // record their own location: keep this failure's for the entry.
    const FailureLocation failure = g_failure;
    Py_XDECREF(first);
    Py_XDECREF(second);
    Py_XDECREF(diff);
    g_failure = failure;
    return false;
}
}

}  // namespace

PyObject *get_distance_impl(PyObject *p1, PyObject *p2) {
    PyObject *result = nullptr;
    double dx = 0.0;
    double dy = 0.0;

    // The points may be borrowed from a caller that attribute code can make
    // let go of them: keep them alive.
    Py_INCREF(p1);
    Py_INCREF(p2);

    if (!coordinate_difference(p1, p2, g_ids.x, &dx)) goto error;
    if (!coordinate_difference(p1, p2, g_ids.y, &dy)) goto error;
    result = PyFloat_FromDouble(squared_distance(dx, dy));
    if (!result) QV_FAIL_AT(kComputationLine, error);
    goto done;

error:
    add_traceback_here(kGetDistanceSite);
done:
    Py_DECREF(p1);
    Py_DECREF(p2);
    return result;
}

PyObject *get_distance_entry(PyObject *, PyObject *args, PyObject *kwds) {
    // Each bound value is held from the moment it is found: looking up the
    // next one can run a key's __eq__, which may change the dictionary.
    PyObject *values[kNumParameters] = {nullptr, nullptr};
    // Values the keyword binder found, borrowed from the dictionary: it runs
    // no Python code, so they stay valid until it returns.
    PyObject *by_keyword[kNumParameters] = {nullptr, nullptr};
    PyObject *const names[kNumParameters + 1] = {g_ids.p1, g_ids.p2, nullptr};
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    Py_ssize_t remaining = 0;
    Py_ssize_t count = n;
    PyObject *result = nullptr;

    if (!kwds) {
        if (n != kNumParameters) goto arity_error;
        values[0] = PyTuple_GET_ITEM(args, 0);
        values[1] = PyTuple_GET_ITEM(args, 1);
        Py_INCREF(values[0]);
        Py_INCREF(values[1]);
    } else {
        if (n > kNumParameters) goto arity_error;
        for (Py_ssize_t k = 0; k < n; k++) {
            values[k] = PyTuple_GET_ITEM(args, k);
            Py_INCREF(values[k]);
        }
        remaining = PyDict_Size(kwds);
        if (n == 0) {
            values[0] = PyDict_GetItem(kwds, g_ids.p1);
            if (!values[0]) goto arity_error;
            Py_INCREF(values[0]);
            remaining--;
        }
        if (n <= 1) {
            values[1] = PyDict_GetItem(kwds, g_ids.p2);
            if (!values[1]) {
                count = 1;
                goto arity_error;
            }
            Py_INCREF(values[1]);
            remaining--;
        }
        if (remaining > 0) {
            if (bind_keywords(kwds, names, by_keyword, n, kFunctionName) < 0) {
                QV_FAIL_AT(kBindingLine, error);
            }
            for (Py_ssize_t k = 0; k < kNumParameters; k++) {
                if (!by_keyword[k]) continue;
                Py_INCREF(by_keyword[k]);
                Py_XSETREF(values[k], by_keyword[k]);
            }
        }
    }
    result = get_distance_impl(values[0], values[1]);
    goto done;

arity_error:
    raise_arity_error(count);
    QV_FAIL_AT(kBindingLine, error);
error:
    add_traceback_here(kGetDistanceSite);
done:
    Py_XDECREF(values[0]);
    Py_XDECREF(values[1]);
    return result;
}

}  // namespace qv
