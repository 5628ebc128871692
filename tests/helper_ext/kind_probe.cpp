// Test-only: the recogniser of generated comparison methods, built from the
// module's own source, so that the suite can ask what it makes of a class.
//
// generated_eq(type) -> None, or (field names, compared as tuples)
#include "points/read/generated_eq.hpp"

namespace {

PyObject *generated_eq(PyObject *, PyObject *type) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "generated_eq() takes a class");
        return nullptr;
    }
    qv::fast::GeneratedEq eq;
    if (!qv::fast::recognise_generated_eq(reinterpret_cast<PyTypeObject *>(type), &eq)) {
        Py_RETURN_NONE;
    }
    PyObject *fields = PyTuple_New(static_cast<Py_ssize_t>(eq.fields.size()));
    if (!fields) return nullptr;
    for (size_t i = 0; i < eq.fields.size(); i++) {
        Py_INCREF(eq.fields[i]);
        PyTuple_SET_ITEM(fields, static_cast<Py_ssize_t>(i), eq.fields[i]);
    }
    PyObject *result = Py_BuildValue("(NO)", fields, eq.as_tuples ? Py_True : Py_False);
    return result;
}

PyMethodDef methods[] = {
    {"generated_eq", generated_eq, METH_O, "What the recogniser makes of a class."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "qv_kind_probe", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_qv_kind_probe() { return PyModule_Create(&module); }
