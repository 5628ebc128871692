// Import of the module: PyInit_quorvelle, the module definition, the function
// descriptors and the identifier table.
#include <cstdio>
#include <cstdlib>

#include "functions.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace qv {

namespace {

// Sets up the quorvelle module on its first import and hands back the same module object on later
// calls. The import function checks the interpreter version, then fills g_state and g_ids,
// registers the module in sys.modules and adds its functions one by one. The order matters: names
// must be interned before they serve as dictionary keys, and the module dictionary must exist
// before a traceback entry can use it. Each failing step jumps to one cleanup block, which undoes
// the registration and clears g_state.module so that a later import starts afresh.
const FunctionSite kInitSite = {"init quorvelle", base_name(__FILE__), 0};

constexpr int kLineModule = 1;
constexpr int kLineGetDistance = 4;
constexpr int kLineFindClose = 8;

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvelle",  // m_name
    nullptr,      // m_doc
    -1,           // m_size: single-phase, all state is process-wide
    g_no_methods, // m_methods
    nullptr,      // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

// The cast is sound because METH_KEYWORDS makes the interpreter call the entry with three
// arguments. Function objects keep a pointer to their definition, so it needs static storage.
PyMethodDef g_get_distance_def = {
    "getDistance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(get_distance_entry)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef g_find_close_def = {"findClose", find_close_entry, METH_O, nullptr};

struct IdentifierEntry {
    PyObject **slot;
    const char *text;
};

const IdentifierEntry g_identifier_table[] = {
    {&g_ids.x, "x"},
    {&g_ids.y, "y"},
    {&g_ids.closest, "closest"},
    {&g_ids.getDistance, "getDistance"},
    {&g_ids.findClose, "findClose"},
    {&g_ids.p1, "p1"},
    {&g_ids.p2, "p2"},
    {&g_ids.test, "__test__"},
    {&g_ids.quorvelle, "quorvelle"},
    {&g_ids.cline_in_traceback, "cline_in_traceback"},
    {nullptr, nullptr},
};

int init_identifiers() {
    for (const IdentifierEntry *entry = g_identifier_table; entry->slot; ++entry) {
        PyObject *text = PyUnicode_InternFromString(entry->text);
        if (!text) return -1;
        // A retry after a failed import finds the slot filled; the old string is released only
        // once the new one is stored.
        Py_XSETREF(*entry->slot, text);
        // A str caches its hash, so later dictionary lookups with this key need not compute it.
        if (PyObject_Hash(text) == -1) return -1;
    }
    return 0;
}

// Reads "major.minor" from the start of a version text.
bool parse_version(const char *text, int *major, int *minor) {
    // For "3.12.1 (main)", the first strtol gives 3 and stops at the dot, the second gives 12 and
    // stops at the next dot. Text without digits on either side of the first dot returns false and
    // leaves the outputs untouched.
    char *end = nullptr;
    const long maj = std::strtol(text, &end, 10);
    if (end == text || *end != '.') return false;
    const char *rest = end + 1;
    const long min = std::strtol(rest, &end, 10);
    if (end == rest) return false;
    *major = static_cast<int>(maj);
    *minor = static_cast<int>(min);
    return true;
}

// Warns when the running interpreter's major and minor version differ from
// the ones the module was built for.  Fails only when the warning does.
int check_version() {
    char compiled[32];
    char running[32];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char *version = Py_GetVersion();
    int major = 0;
    int minor = 0;
    if (parse_version(version, &major, &minor)) {
        if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
        PyOS_snprintf(running, sizeof running, "%d.%d", major, minor);
    } else {
        // Unparsable version text is cut to 20 characters, which fits the buffer.
        PyOS_snprintf(running, sizeof running, "%.20s", version);
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, g_module_def.m_name, running);
    // A null category means RuntimeWarning. The result is -1 when warning filters turn it into an
    // exception, and the import then fails.
    return PyErr_WarnEx(nullptr, message, 1);
}

// Stores a new function object for `def` in the module dictionary; `keep`,
// when given, receives a reference of its own to it.
int add_function(PyMethodDef *def, PyObject *key, PyObject **keep) {
    PyObject *func = PyCFunction_NewEx(def, nullptr, g_ids.quorvelle);
    if (!func) return -1;
    const int status = PyDict_SetItem(g_state.module_dict, key, func);
    if (status == 0 && keep) {
        Py_INCREF(func);
        Py_XSETREF(*keep, func);
    }
    // Drops the creation reference; the dictionary and `keep` hold their own.
    Py_DECREF(func);
    return status;
}

// After a failed import: takes out of sys.modules the entry this run put
// there, if it is still this run's module, keeping the pending exception.
void forget_inserted_module(PyObject *modules) {
    compat::SavedError saved = compat::save_error();
    PyObject *entry = PyDict_GetItemWithError(modules, g_ids.quorvelle);
    // The entry is borrowed and only compared by identity, so g_state.module must still be set
    // here.
    if (entry == g_state.module) (void)PyDict_DelItem(modules, g_ids.quorvelle);
    PyErr_Clear();
    compat::restore_error(saved);
}

}  // namespace

}  // namespace qv

QV_MODINIT_FUNC PyInit_quorvelle(void) {
    using namespace qv;

    // Declared ahead of the first failure jump, since C++ forbids a goto past initialised
    // variables and the cleanup reads them.
    PyObject *modules = nullptr;
    PyObject *test_dict = nullptr;
    PyObject *value = nullptr;
    bool have_dict = false;
    bool inserted = false;

    if (g_state.module) {
        Py_INCREF(g_state.module);
        return g_state.module;
    }

    if (check_version() < 0) QV_FAIL_AT(kLineModule, error);

    value = PyTuple_New(0);
    if (!value) QV_FAIL_AT(kLineModule, error);
    Py_XSETREF(g_state.empty_tuple, value);
    value = PyBytes_FromStringAndSize("", 0);
    if (!value) QV_FAIL_AT(kLineModule, error);
    Py_XSETREF(g_state.empty_bytes, value);
    value = nullptr;

    g_state.module = PyModule_Create2(&g_module_def, PYTHON_API_VERSION);
    if (!g_state.module) QV_FAIL_AT(kLineModule, error);

    // PyModule_GetDict and PyImport_AddModule return borrowed references, hence the increments
    // before storing.
    value = PyModule_GetDict(g_state.module);
    if (!value) QV_FAIL_AT(kLineModule, error);
    Py_INCREF(value);
    Py_XSETREF(g_state.module_dict, value);
    have_dict = true;

    value = PyImport_AddModule("builtins");
    if (!value) QV_FAIL_AT(kLineModule, error);
    Py_INCREF(value);
    Py_XSETREF(g_state.builtins, value);
    value = PyImport_AddModule(kRuntimeModuleName);
    if (!value) QV_FAIL_AT(kLineModule, error);
    Py_INCREF(value);
    Py_XSETREF(g_state.runtime, value);
    value = nullptr;

    if (PyObject_SetAttrString(g_state.module, "__builtins__", g_state.builtins) < 0) {
        QV_FAIL_AT(kLineModule, error);
    }
    if (init_identifiers() < 0) QV_FAIL_AT(kLineModule, error);

    modules = PyImport_GetModuleDict();
    if (!modules) QV_FAIL_AT(kLineModule, error);
    // Null means either absent or failed, so the error indicator decides. An existing entry stays,
    // and `inserted` remains false so that cleanup leaves it alone.
    if (!PyDict_GetItemWithError(modules, g_ids.quorvelle)) {
        if (PyErr_Occurred()) QV_FAIL_AT(kLineModule, error);
        if (PyDict_SetItem(modules, g_ids.quorvelle, g_state.module) < 0) {
            QV_FAIL_AT(kLineModule, error);
        }
        inserted = true;
    }

    if (add_function(&g_get_distance_def, g_ids.getDistance, &g_state.get_distance) < 0) {
        QV_FAIL_AT(kLineGetDistance, error);
    }
    if (add_function(&g_find_close_def, g_ids.findClose, nullptr) < 0) {
        QV_FAIL_AT(kLineFindClose, error);
    }

    test_dict = PyDict_New();
    if (!test_dict) QV_FAIL_AT(kLineModule, error);
    if (PyDict_SetItem(g_state.module_dict, g_ids.test, test_dict) < 0) {
        QV_FAIL_AT(kLineModule, error);
    }
    Py_DECREF(test_dict);
    return g_state.module;

error:
    Py_XDECREF(test_dict);
    if (!g_state.module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quorvelle");
        return nullptr;
    }
    // Passing 0 as the implementation line keeps add_traceback from consulting g_state.runtime and
    // the interned names, which an early failure may leave unset.
    if (have_dict) add_traceback(kInitSite, 0, g_failure.source_line, kSourceFile);
    if (inserted) forget_inserted_module(modules);
    Py_CLEAR(g_state.module);
    return nullptr;
}
