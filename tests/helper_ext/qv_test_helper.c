/* Test-only helpers for the quorvelle suite.
 *
 * SilentNull     a callable whose call slot returns NULL and sets no exception.
 * nested(n, f)   calls f() with the recursion guard entered n more times, to
 *                move the point where a deep recursion trips.
 * below(n, f)    calls f() with the machine stack n bytes deeper, to move the
 *                point where a recursion guard that measures the stack trips
 *                (from CPython 3.14); elsewhere it changes nothing.
 * spy_call_slot(type, target) / unspy_call_slot(type)
 *                replace type's call slot with one that records every call of
 *                `target` as (args is an exact tuple, the arguments, kwargs is
 *                NULL) before calling the original slot.
 * spy_vectorcall(target) / unspy_vectorcall(target)
 *                the same for target's own vectorcall entry, recorded as
 *                (the positional arguments, keyword names is NULL).
 *
 * A few spies of each kind can be active at once; unspy restores the original
 * entry and returns the records.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <alloca.h>

/* --- SilentNull ---------------------------------------------------------- */

static PyObject *
silent_null_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    (void)args;
    (void)kwargs;
    return NULL;
}

static PyTypeObject SilentNull_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "qv_test_helper.SilentNull",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_call = silent_null_call,
    .tp_new = PyType_GenericNew,
};

/* --- nested -------------------------------------------------------------- */

static PyObject *
nested(PyObject *module, PyObject *args)
{
    Py_ssize_t depth;
    PyObject *func;
    Py_ssize_t entered = 0;
    PyObject *result = NULL;
    (void)module;

    if (!PyArg_ParseTuple(args, "nO:nested", &depth, &func)) return NULL;
    while (entered < depth) {
        if (Py_EnterRecursiveCall(" in qv_test_helper.nested")) goto done;
        entered++;
    }
    result = PyObject_CallObject(func, NULL);
done:
    while (entered-- > 0) Py_LeaveRecursiveCall();
    return result;
}

/* --- below --------------------------------------------------------------- */

static PyObject *
below(PyObject *module, PyObject *args)
{
    Py_ssize_t size;
    PyObject *func;
    PyObject *result;
    volatile char *pad;
    (void)module;

    if (!PyArg_ParseTuple(args, "nO:below", &size, &func)) return NULL;
    if (size < 0 || size > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "below: size out of range");
        return NULL;
    }
    pad = alloca((size_t)size + 1);
    pad[0] = 1;
    pad[size] = 1;
    result = PyObject_CallObject(func, NULL);
    /* Used after the call: the padding stays in place around it. */
    if (pad[0] != 1 || pad[size] != 1) Py_FatalError("below: padding overwritten");
    return result;
}

/* --- spies ---------------------------------------------------------------- */

#define MAX_SPIES 4

/* One spied call slot: calls of `target` through `type`'s call slot. */
typedef struct {
    PyTypeObject *type;  /* owned */
    PyObject *target;    /* owned */
    PyObject *records;   /* owned list */
    ternaryfunc original;
} SlotSpy;

/* One spied vectorcall entry: calls of `target` through its own entry. */
typedef struct {
    PyObject *target;    /* owned */
    PyObject *records;   /* owned list */
    vectorcallfunc original;
} VectorSpy;

static SlotSpy slot_spies[MAX_SPIES];
static VectorSpy vector_spies[MAX_SPIES];

static int
append_record(PyObject *records, PyObject *record)
{
    if (!record) return -1;
    int status = PyList_Append(records, record);
    Py_DECREF(record);
    return status;
}

static PyObject *
spied_call(PyObject *callable, PyObject *args, PyObject *kwargs)
{
    for (int i = 0; i < MAX_SPIES; i++) {
        SlotSpy *spy = &slot_spies[i];
        if (spy->type != Py_TYPE(callable)) continue;
        if (callable == spy->target) {
            PyObject *copy = PySequence_Tuple(args);
            if (!copy) return NULL;
            PyObject *record = Py_BuildValue("(ONO)", PyTuple_CheckExact(args) ? Py_True : Py_False,
                                             copy, kwargs == NULL ? Py_True : Py_False);
            if (append_record(spy->records, record) < 0) return NULL;
        }
        return spy->original(callable, args, kwargs);
    }
    PyErr_SetString(PyExc_SystemError, "spied call slot of an unknown type");
    return NULL;
}

static PyObject *
spy_call_slot(PyObject *module, PyObject *args)
{
    PyTypeObject *type;
    PyObject *target;
    SlotSpy *free_spy = NULL;
    (void)module;

    if (!PyArg_ParseTuple(args, "O!O:spy_call_slot", &PyType_Type, &type, &target)) return NULL;
    for (int i = 0; i < MAX_SPIES; i++) {
        if (slot_spies[i].type == type) {
            PyErr_SetString(PyExc_RuntimeError, "this type's call slot is already spied on");
            return NULL;
        }
        if (!slot_spies[i].type && !free_spy) free_spy = &slot_spies[i];
    }
    if (!free_spy) {
        PyErr_SetString(PyExc_RuntimeError, "too many call slot spies");
        return NULL;
    }
    if (!type->tp_call) {
        PyErr_SetString(PyExc_TypeError, "type has no call slot");
        return NULL;
    }
    free_spy->records = PyList_New(0);
    if (!free_spy->records) return NULL;
    Py_INCREF(type);
    free_spy->type = type;
    Py_INCREF(target);
    free_spy->target = target;
    free_spy->original = type->tp_call;
    type->tp_call = spied_call;
    Py_RETURN_NONE;
}

static PyObject *
unspy_call_slot(PyObject *module, PyObject *type)
{
    (void)module;
    for (int i = 0; i < MAX_SPIES; i++) {
        SlotSpy *spy = &slot_spies[i];
        if (spy->type != (PyTypeObject *)type) continue;
        PyObject *records = spy->records;
        spy->type->tp_call = spy->original;
        Py_CLEAR(spy->type);
        Py_CLEAR(spy->target);
        spy->original = NULL;
        spy->records = NULL;
        return records;
    }
    PyErr_SetString(PyExc_RuntimeError, "this type's call slot is not spied on");
    return NULL;
}

static vectorcallfunc *
vectorcall_field(PyObject *obj)
{
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_vectorcall_offset <= 0) return NULL;
    return (vectorcallfunc *)((char *)obj + type->tp_vectorcall_offset);
}

static PyObject *
spied_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    for (int i = 0; i < MAX_SPIES; i++) {
        VectorSpy *spy = &vector_spies[i];
        if (spy->target != callable) continue;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject *copy = PyTuple_New(nargs);
        if (!copy) return NULL;
        for (Py_ssize_t k = 0; k < nargs; k++) {
            Py_INCREF(args[k]);
            PyTuple_SET_ITEM(copy, k, args[k]);
        }
        PyObject *record = Py_BuildValue("(NO)", copy, kwnames == NULL ? Py_True : Py_False);
        if (append_record(spy->records, record) < 0) return NULL;
        return spy->original(callable, args, nargsf, kwnames);
    }
    PyErr_SetString(PyExc_SystemError, "spied vectorcall of an unknown object");
    return NULL;
}

static PyObject *
spy_vectorcall(PyObject *module, PyObject *target)
{
    VectorSpy *free_spy = NULL;
    (void)module;

    for (int i = 0; i < MAX_SPIES; i++) {
        if (vector_spies[i].target == target) {
            PyErr_SetString(PyExc_RuntimeError, "this object is already spied on");
            return NULL;
        }
        if (!vector_spies[i].target && !free_spy) free_spy = &vector_spies[i];
    }
    if (!free_spy) {
        PyErr_SetString(PyExc_RuntimeError, "too many vectorcall spies");
        return NULL;
    }
    vectorcallfunc *field = vectorcall_field(target);
    if (!field || !*field) {
        PyErr_SetString(PyExc_TypeError, "object has no vectorcall entry");
        return NULL;
    }
    free_spy->records = PyList_New(0);
    if (!free_spy->records) return NULL;
    Py_INCREF(target);
    free_spy->target = target;
    free_spy->original = *field;
    *field = spied_vectorcall;
    Py_RETURN_NONE;
}

static PyObject *
unspy_vectorcall(PyObject *module, PyObject *target)
{
    (void)module;
    for (int i = 0; i < MAX_SPIES; i++) {
        VectorSpy *spy = &vector_spies[i];
        if (spy->target != target) continue;
        PyObject *records = spy->records;
        *vectorcall_field(target) = spy->original;
        Py_CLEAR(spy->target);
        spy->original = NULL;
        spy->records = NULL;
        return records;
    }
    PyErr_SetString(PyExc_RuntimeError, "this object is not spied on");
    return NULL;
}

/* --- module -------------------------------------------------------------- */

static PyMethodDef helper_methods[] = {
    {"nested", nested, METH_VARARGS, NULL},
    {"below", below, METH_VARARGS, NULL},
    {"spy_call_slot", spy_call_slot, METH_VARARGS, NULL},
    {"unspy_call_slot", unspy_call_slot, METH_O, NULL},
    {"spy_vectorcall", spy_vectorcall, METH_O, NULL},
    {"unspy_vectorcall", unspy_vectorcall, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef helper_module = {
    PyModuleDef_HEAD_INIT, "qv_test_helper", NULL, -1, helper_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_qv_test_helper(void)
{
    if (PyType_Ready(&SilentNull_Type) < 0) return NULL;
    PyObject *module = PyModule_Create(&helper_module);
    if (!module) return NULL;
    Py_INCREF(&SilentNull_Type);
    if (PyModule_AddObject(module, "SilentNull", (PyObject *)&SilentNull_Type) < 0) {
        Py_DECREF(&SilentNull_Type);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
