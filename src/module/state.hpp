// Process-wide state of the module: set at import (again after a failed
// import) and kept for the life of the process.
#pragma once

#include "../compat.hpp"

namespace qv {

// Name of the module that carries the cline_in_traceback switch.  It is the
// same for every extension module that reports failures this way, so that one
// setting governs all of them.
inline constexpr const char kRuntimeModuleName[] = "_quorvelle_runtime";

// Name of the module source that traceback entries report.
inline constexpr const char kSourceFile[] = "quorvelle.qv";

// Interned strings made once at import.
struct Identifiers {
    PyObject *x;
    PyObject *y;
    PyObject *closest;
    PyObject *getDistance;
    PyObject *findClose;
    PyObject *p1;
    PyObject *p2;
    PyObject *test;  // "__test__"
    PyObject *quorvelle;
    PyObject *cline_in_traceback;
};

struct ModuleState {
    // Shares the reference handed to the importer; set from creation until
    // import fails, for the rest of the process after it succeeds.
    PyObject *module;
    // Owned: globals of traceback frames and namespace of name resolution.
    PyObject *module_dict;
    // Owned, so that removing them from sys.modules cannot leave these
    // pointing at freed modules.
    PyObject *builtins;
    PyObject *runtime;
    // Owned: the function object registered as getDistance, recognised
    // when name resolution finds it again.
    PyObject *get_distance;
    // Owned building blocks of synthetic code objects.
    PyObject *empty_tuple;
    PyObject *empty_bytes;
};

extern ModuleState g_state;
extern Identifiers g_ids;

}  // namespace qv
