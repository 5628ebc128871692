// Name resolution, calls with two arguments, item access and attribute set.
#include "protocol.hpp"

#include "../module/state.hpp"

namespace qv::runtime {

namespace {

constexpr const char kCallGuard[] = " while calling a Python object";

// Whether a frame of its own can run `func` on `nargs` arguments: plain
// positional parameters, exactly as many as given, no defaults and no cells.
bool fits_fresh_frame(PyObject *func, Py_ssize_t nargs) {
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
    return code->co_kwonlyargcount == 0 && code->co_flags == compat::kSimpleCodeFlags &&
           !PyFunction_GET_DEFAULTS(func) && code->co_argcount == nargs;
}

// Exactly a plain Python function object: evaluated without an argument tuple.
PyObject *call_plain_function(PyObject *func, PyObject *const *args, Py_ssize_t nargs) {
    if (Py_EnterRecursiveCall(kCallGuard)) return nullptr;
    PyObject *result = nullptr;
    if (compat::kFrameLocalsWritable && fits_fresh_frame(func, nargs)) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
        result = compat::eval_fresh_frame(code, PyFunction_GET_GLOBALS(func), args, nargs);
    } else {
        // The release's own call of a function: bound, named and given its
        // builtins as by a generic call.
        result = compat::vectorcall_function(func, args, nargs);
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Any other callable: through its call slot with an argument tuple.
PyObject *call_with_tuple(PyObject *callable, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *result = nullptr;
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) {
        result = PyObject_Call(callable, tuple, nullptr);
    } else if (!Py_EnterRecursiveCall(kCallGuard)) {
        result = call(callable, tuple, nullptr);
        Py_LeaveRecursiveCall();
        if (!result && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
        }
    }
    Py_DECREF(tuple);
    return result;
}

}  // namespace

PyObject *resolve_global(PyObject *name) {
    PyObject *value = PyDict_GetItem(g_state.module_dict, name);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    PyObject *builtins = g_state.builtins;
    getattrofunc getattro = Py_TYPE(builtins)->tp_getattro;
    value = getattro ? getattro(builtins, name) : PyObject_GetAttr(builtins, name);
    if (!value) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject *call2(PyObject *callable, PyObject *a, PyObject *b) {
    PyObject *args[3] = {nullptr, a, b};
    PyObject *const *argv = args + 1;
    Py_ssize_t nargs = 2;
    PyObject *result = nullptr;

    // A bound method: call its function with the instance first.
    if (Py_TYPE(callable) == &PyMethod_Type && PyMethod_GET_SELF(callable)) {
        PyObject *self = PyMethod_GET_SELF(callable);
        PyObject *func = PyMethod_GET_FUNCTION(callable);
        Py_INCREF(self);
        Py_INCREF(func);
        Py_DECREF(callable);
        callable = func;
        args[0] = self;
        argv = args;
        nargs = 3;
    }
    if (Py_TYPE(callable) == &PyFunction_Type) {
        result = call_plain_function(callable, argv, nargs);
    } else {
        result = call_with_tuple(callable, argv, nargs);
    }
    Py_XDECREF(args[0]);
    Py_DECREF(callable);
    return result;
}

PyObject *call_direct(PyObject *(*impl)(PyObject *, PyObject *), PyObject *a, PyObject *b) {
    int entered = 0;
    PyObject *result = nullptr;
    for (; entered < 1 + compat::kBuiltinCallGuards; entered++) {
        if (Py_EnterRecursiveCall(kCallGuard)) goto done;
    }
    result = impl(a, b);
done:
    for (int i = 0; i < entered; i++) Py_LeaveRecursiveCall();
    return result;
}

bool direct_call_would_pass_guard() {
    return compat::recursion_guard_would_pass(1 + compat::kBuiltinCallGuards);
}

namespace {

// items[index] of a list's or tuple's `size` items, negative indexes counted
// from the end: a new reference, or null (raising nothing) when out of range.
PyObject *item_in_range(PyObject *const *items, Py_ssize_t size, Py_ssize_t index) {
    const Py_ssize_t wrapped = index < 0 ? index + size : index;
    if (wrapped < 0 || wrapped >= size) return nullptr;
    Py_INCREF(items[wrapped]);
    return items[wrapped];
}

// container[index] through the generic item access with an int key.
PyObject *get_item_generic(PyObject *container, Py_ssize_t index) {
    PyObject *key = PyLong_FromSsize_t(index);
    if (!key) return nullptr;
    PyObject *item = PyObject_GetItem(container, key);
    Py_DECREF(key);
    return item;
}

}  // namespace

PyObject *get_item_int(PyObject *container, Py_ssize_t index) {
    if (PyList_CheckExact(container) || PyTuple_CheckExact(container)) {
        PyObject *item = item_in_range(PySequence_Fast_ITEMS(container),
                                       PySequence_Fast_GET_SIZE(container), index);
        if (item) return item;
    } else {
        PySequenceMethods *seq = Py_TYPE(container)->tp_as_sequence;
        if (seq && seq->sq_item) {
            if (index < 0 && seq->sq_length) {
                const Py_ssize_t length = seq->sq_length(container);
                if (length < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
                    PyErr_Clear();
                } else {
                    index += length;
                }
            }
            return seq->sq_item(container, index);
        }
    }
    return get_item_generic(container, index);
}

PyObject *list_get(PyObject *list, Py_ssize_t index) {
    PyObject *item = item_in_range(PySequence_Fast_ITEMS(list), PyList_GET_SIZE(list), index);
    return item ? item : get_item_generic(list, index);
}

int list_set(PyObject *list, Py_ssize_t index, PyObject *value) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t wrapped = index < 0 ? index + size : index;
    if (wrapped >= 0 && wrapped < size) {
        PyObject *old = PyList_GET_ITEM(list, wrapped);
        Py_INCREF(value);
        PyList_SET_ITEM(list, wrapped, value);
        Py_DECREF(old);
        return 1;
    }
    PyObject *key = PyLong_FromSsize_t(index);
    if (!key) return -1;
    const int status = PyObject_SetItem(list, key, value);
    Py_DECREF(key);
    return status < 0 ? -1 : 0;
}

int set_attribute(PyObject *obj, PyObject *name, PyObject *value) {
    setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
    return setattro ? setattro(obj, name, value) : PyObject_SetAttr(obj, name, value);
}

}  // namespace qv::runtime
