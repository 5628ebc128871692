// Import of quorvelle_explain's core, PyInit__quorvelle_explain: a second
// module in quorvelle's own shared object, so that it sees the notes that
// findClose takes.  quorvelle_explain (a Python package) loads it from
// quorvelle's file once quorvelle is imported; quorvelle's own namespace
// stays as it is.
#include "functions.hpp"

namespace qv {

namespace {

PyMethodDef g_explain_methods[] = {
    {"explain", explain_entry, METH_O, nullptr},
    {"last_call", last_call_entry, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_explain_def = {
    PyModuleDef_HEAD_INIT,
    "quorvelle_explain._quorvelle_explain",  // m_name
    nullptr,                                 // m_doc
    -1,                                      // m_size
    g_explain_methods,                       // m_methods
    nullptr,                                 // m_slots
    nullptr,                                 // m_traverse
    nullptr,                                 // m_clear
    nullptr,                                 // m_free
};

}  // namespace

}  // namespace qv

QV_MODINIT_FUNC PyInit__quorvelle_explain(void) {
    // The functions read what quorvelle's import set up.
    PyObject *quorvelle = PyImport_ImportModule("quorvelle");
    if (!quorvelle) return nullptr;
    Py_DECREF(quorvelle);
    return PyModule_Create(&qv::g_explain_def);
}
