// The few places where CPython releases differ for this module, each behind
// one name, so that the rest of the sources read as if there were one CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

// The module's init entry.  PyMODINIT_FUNC exports it from 3.9 on; under
// 3.8 it must be made visible by hand, since the build hides everything else.
#if PY_VERSION_HEX >= 0x03090000
#define QV_MODINIT_FUNC PyMODINIT_FUNC
#else
#define QV_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *
#endif

namespace qv::compat {

// --- Pending exception, set aside and put back -----------------------------
// PyErr_GetRaisedException() added to Python 3.12; PyErr_Fetch() deprecated.
#if PY_VERSION_HEX >= 0x030C0000
struct SavedError {
    PyObject *exc;
};
inline SavedError save_error() { return SavedError{PyErr_GetRaisedException()}; }
inline void restore_error(SavedError &saved) {
    PyErr_SetRaisedException(saved.exc);
    saved.exc = nullptr;
}
#else
struct SavedError {
    PyObject *type;
    PyObject *value;
    PyObject *tb;
};
inline SavedError save_error() {
    SavedError saved{nullptr, nullptr, nullptr};
    PyErr_Fetch(&saved.type, &saved.value, &saved.tb);
    return saved;
}
inline void restore_error(SavedError &saved) {
    PyErr_Restore(saved.type, saved.value, saved.tb);
    saved = SavedError{nullptr, nullptr, nullptr};
}
#endif

// --- Synthetic code objects for traceback entries --------------------------
// Up to 3.10 a code object with an empty line table reports its first line.
// From 3.11 the line table has a new format that an empty table does not
// satisfy for every instruction offset; PyCode_NewEmpty() builds the table
// that maps the whole code object to its first line.
inline PyCodeObject *new_code(PyObject *filename, PyObject *name, int firstlineno,
                              PyObject *empty_bytes, PyObject *empty_tuple) {
#if PY_VERSION_HEX >= 0x030B0000
    (void)empty_bytes;
    (void)empty_tuple;
    const char *file_utf8 = PyUnicode_AsUTF8(filename);
    if (!file_utf8) return nullptr;
    const char *name_utf8 = PyUnicode_AsUTF8(name);
    if (!name_utf8) return nullptr;
    return PyCode_NewEmpty(file_utf8, name_utf8, firstlineno);
#else
    return PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                      empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes);
#endif
}

// The frame object is opaque from 3.11 on; there the shown line comes from
// the code object's line table, which new_code() maps to the same line.
inline void set_frame_line(PyFrameObject *frame, int line) {
#if PY_VERSION_HEX >= 0x030B0000
    (void)frame;
    (void)line;
#else
    frame->f_lineno = line;
#endif
}

// --- Direct evaluation of plain Python functions ---------------------------
// Up to 3.10 a frame's local slots are reachable, so a call can build the
// frame itself and skip the argument tuple.  From 3.11 frames are internal:
// the release's own vectorcall of a function is the direct path there.
//
// Where no frame of its own serves (defaults, cells, keyword-only or
// generator code), every release calls the function through its own
// vectorcall entry: that binds the arguments, names the function in
// messages and new generators, and picks its builtins as a generic call does.

// PyObject_Vectorcall() added to Python 3.9.0a4; 3.8 has _PyObject_Vectorcall().
inline PyObject *vectorcall_function(PyObject *func, PyObject *const *args, Py_ssize_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(func, args, static_cast<size_t>(nargs), nullptr);
#else
    return _PyObject_Vectorcall(func, args, static_cast<size_t>(nargs), nullptr);
#endif
}

#if PY_VERSION_HEX >= 0x030B0000
inline constexpr bool kFrameLocalsWritable = false;
// CO_NOFREE removed in 3.11; the frame path that tests it is not taken there.
inline constexpr int kSimpleCodeFlags = 0x43;

inline PyObject *eval_fresh_frame(PyCodeObject *, PyObject *, PyObject *const *, Py_ssize_t) {
    PyErr_SetString(PyExc_SystemError, "frame locals are not writable on this release");
    return nullptr;
}
#else
inline constexpr bool kFrameLocalsWritable = true;
// The flags of a code object with plain positional parameters and no cells.
inline constexpr int kSimpleCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

inline PyObject *eval_fresh_frame(PyCodeObject *code, PyObject *globals, PyObject *const *args,
                                  Py_ssize_t nargs) {
    PyThreadState *tstate = PyThreadState_GET();
    PyFrameObject *frame = PyFrame_New(tstate, code, globals, nullptr);
    if (!frame) return nullptr;
    PyObject **fastlocals = frame->f_localsplus;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        fastlocals[i] = args[i];
    }
    PyObject *result = PyEval_EvalFrameEx(frame, 0);
    // Releasing the frame can release a long chain of objects: count it as
    // one more level so that the interpreter's depth checks still hold.
    ++tstate->recursion_depth;
    Py_DECREF(frame);
    --tstate->recursion_depth;
    return result;
}
#endif

// --- Type dictionaries -----------------------------------------------------
// Static builtin types keep their dictionary per interpreter from 3.12 on,
// where tp_dict may be null: PyType_GetDict() added to Python 3.12.
// Returns a borrowed reference (kept alive by the type) or null, raising nothing.
inline PyObject *type_dict_lookup(PyTypeObject *type, PyObject *name) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *dict = PyType_GetDict(type);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *value = PyDict_GetItem(dict, name);
    Py_DECREF(dict);
    return value;
#else
    return type->tp_dict ? PyDict_GetItem(type->tp_dict, name) : nullptr;
#endif
}

// --- Optional attributes ---------------------------------------------------
// obj.name through the generic attribute lookup: 1 with a new reference,
// 0 when absent (no exception raised, none made), -1 on another error.
// PyObject_GetOptionalAttr() added to Python 3.13; before it,
// _PyObject_LookupAttr() (3.7) looks a name up without making the
// AttributeError that a plain lookup would raise and clear again.
inline int generic_get_optional_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) {
        return PyObject_GetOptionalAttr(obj, name, result);
    }
#else
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) {
        return _PyObject_LookupAttr(obj, name, result);
    }
#endif
    *result = PyObject_GenericGetAttr(obj, name);
    if (*result) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// --- Recursion guard ---------------------------------------------------------
// Whether `levels` nested entries of the recursion guard would pass at the
// current depth, changing nothing.  Up to 3.10 a failed entry leaves the
// thread marked as overflowed, so the depth is compared instead of probed;
// 3.11 to 3.13 count levels, and a failed entry restores everything it
// touched.
//
// From 3.14 the guard counts nothing: it compares the machine stack pointer
// with a limit below which the stack is about to run out, so entering it
// twice at one place is entering it once, and the answer depends on where in
// the stack it is asked.  The caller's general walk enters the guard a few
// frames below the place that asks, so the question is asked kGuardHeadroom
// bytes deeper than here: a yes then holds for the guard of the general walk
// (and leaves room for the frames of the caller's own work).  Asked deeper
// only once it passes here: a pointer that far beyond the limit would not
// trip the guard but end the process.
#if PY_VERSION_HEX >= 0x030E0000
inline constexpr size_t kGuardHeadroom = 2048;

inline bool recursion_guard_passes_here() {
    if (Py_EnterRecursiveCall("")) {
        PyErr_Clear();
        return false;
    }
    Py_LeaveRecursiveCall();
    return true;
}

// Never inlined: its frame, and so the stack pointer at the guard, lies
// kGuardHeadroom bytes below the caller's.
[[gnu::noinline]] inline bool recursion_guard_passes_below() {
    volatile char pad[kGuardHeadroom];
    pad[0] = 0;
    const bool pass = recursion_guard_passes_here();
    pad[kGuardHeadroom - 1] = pad[0];
    return pass;
}

inline bool recursion_guard_would_pass(int levels) {
    (void)levels;
    return recursion_guard_passes_here() && recursion_guard_passes_below();
}
#elif PY_VERSION_HEX >= 0x030B0000
inline bool recursion_guard_would_pass(int levels) {
    int entered = 0;
    bool pass = true;
    for (; entered < levels; entered++) {
        if (Py_EnterRecursiveCall("")) {
            pass = false;
            break;
        }
    }
    for (int i = 0; i < entered; i++) Py_LeaveRecursiveCall();
    if (!pass) PyErr_Clear();
    return pass;
}
#else
inline bool recursion_guard_would_pass(int levels) {
    return PyThreadState_GET()->recursion_depth + levels <= Py_GetRecursionLimit();
}
#endif

// Guard levels that the interpreter's call slot of a builtin function taking
// a tuple and keywords enters itself: 3.8 guards those calls once more.
#if PY_VERSION_HEX >= 0x03090000
inline constexpr int kBuiltinCallGuards = 0;
#else
inline constexpr int kBuiltinCallGuards = 1;
#endif

// --- Collector tracking ------------------------------------------------------
// PyObject_GC_IsTracked() added to Python 3.9; 3.8 has the macro only.
inline bool gc_is_tracked(PyObject *obj) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_GC_IsTracked(obj) != 0;
#else
    return _PyObject_GC_IS_TRACKED(obj);
#endif
}

// --- Member descriptors ----------------------------------------------------
// The member kind and flags of an object slot as __slots__ makes it.  The
// Py_-prefixed names added to Python 3.12; before, structmember.h has them.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kMemberObjectEx = Py_T_OBJECT_EX;
inline constexpr int kMemberReadOnly = Py_READONLY;
#else
inline constexpr int kMemberObjectEx = T_OBJECT_EX;
inline constexpr int kMemberReadOnly = READONLY;
#endif

// --- Ints in 128 bits ------------------------------------------------------
// An exact int as a 128-bit two's complement value; false (no exception
// pending) when it does not fit.  PyLong_AsNativeBytes() added to Python
// 3.13; before, the private _PyLong_AsByteArray() is the only exact reader.
__extension__ typedef __int128 Int128;
inline bool long_as_int128(PyObject *value, Int128 *out) {
#if PY_VERSION_HEX >= 0x030D0000
    const Py_ssize_t needed = PyLong_AsNativeBytes(value, out, sizeof *out, -1);
    if (needed < 0) {
        PyErr_Clear();
        return false;
    }
    return needed <= static_cast<Py_ssize_t>(sizeof *out);
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(value),
                            reinterpret_cast<unsigned char *>(out), sizeof *out, PY_LITTLE_ENDIAN,
                            1) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
#endif
}

}  // namespace qv::compat
