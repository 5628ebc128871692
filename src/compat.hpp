// The few places where CPython releases differ for this module, each behind
// one name, so that the rest of the sources read as if there were one CPython.
//
// Public calls serve wherever a release has one.  Where it has none, these
// private ones are used, each on the releases named beside it below:
// _PyObject_Vectorcall() (3.8), _PyObject_LookupAttr() (up to 3.12),
// _PyLong_AsByteArray() (up to 3.12), _PyType_Lookup() to get a type a
// version tag (up to 3.11), _PyObject_VisitManagedDict() (3.12), and on 3.11
// the layout of the two words in front of an object with a managed
// dictionary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include <cstdint>
#include <cstring>
#include <vector>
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
// A new reference, or null, raising nothing.
inline PyObject *type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *dict = PyType_GetDict(type);
    if (!dict) PyErr_Clear();
    return dict;
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// Returns a borrowed reference (kept alive by the type) or null, raising nothing.
inline PyObject *type_dict_lookup(PyTypeObject *type, PyObject *name) {
    PyObject *dict = type_dict(type);
    if (!dict) return nullptr;
    PyObject *value = PyDict_GetItem(dict, name);
    Py_DECREF(dict);
    return value;
}

// --- Type version tags -----------------------------------------------------
// A type's version tag changes whenever the type or a class on its MRO is
// modified through the interpreter (attribute set or deleted, bases or MRO
// replaced): a tag valid on the type implies valid tags on its bases, and
// invalidating a base invalidates its subclasses.
//
// The tag now, or 0 when the type has none.  Up to 3.12 the tag holds only
// while Py_TPFLAGS_VALID_VERSION_TAG is set; 3.13 leaves the flag unused and
// marks a type without a tag by the tag 0.
inline unsigned int version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Gives the type a version tag if it has none, and returns it; 0 when none
// can be given (from 3.13 a class modified over a thousand times gets no
// more).  PyUnstable_Type_AssignVersionTag() added to Python 3.12.  Before,
// nothing public assigns one: the private _PyType_Lookup(), which the
// interpreter's own attribute lookups call, does as it caches the lookup of
// `name` (an exact str of at most 100 characters).  It looks the name up in
// the class dictionaries along the MRO, which runs no code when they hold
// exact str keys only: callers check that first.
inline unsigned int assign_version_tag(PyTypeObject *type, PyObject *name) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)name;
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    (void)_PyType_Lookup(type, name);
#endif
    return version_tag(type);
}

// --- Instance attribute stores ----------------------------------------------
// From 3.11 a type with Py_TPFLAGS_MANAGED_DICT keeps its instances'
// attributes in front of the object, where no public field reaches them:
// either values inline under the class's shared keys, or a dictionary.  The
// shared keys are exact str only (a key of another type moves the values
// into a dictionary of their own), so only a dictionary can hold a key whose
// comparison runs code.  Making the dictionary to look at it
// (PyObject_GenericGetDict(), and _PyObject_GetDictPtr() on 3.11 and 3.12)
// would cost memory and time on every point: the functions below look
// without making one.
#if PY_VERSION_HEX >= 0x030B0000
inline constexpr unsigned long kManagedDict = Py_TPFLAGS_MANAGED_DICT;
#else
inline constexpr unsigned long kManagedDict = 0;
#endif

#if PY_VERSION_HEX >= 0x030C0000
// PyObject_VisitManagedDict() added to Python 3.13 (3.12 has the private
// _PyObject_VisitManagedDict()): it visits each inline value while the
// values are in use, else the dictionary.  Checked on 3.12 to 3.15.
inline int visit_managed_dict(PyObject *obj, visitproc visit, void *arg) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_VisitManagedDict(obj, visit, arg);
#else
    return _PyObject_VisitManagedDict(obj, visit, arg);
#endif
}

struct ManagedVisit {
    int count;
    PyObject *first;
};

// Stops the visit at the second object, which only inline values give: a
// whole visit of them reads every place the class's shared keys have room
// for.
inline int count_visit(PyObject *obj, void *arg) {
    ManagedVisit *seen = static_cast<ManagedVisit *>(arg);
    if (seen->count++ == 0) seen->first = obj;
    return seen->count >= 2;
}
#endif

// For an object whose type has kManagedDict: the dictionary that may hold
// keys of any type, or null when the attributes are inline (or there are
// none).  Borrowed; makes nothing and runs no code.  From 3.12 the visit
// cannot tell the dictionary from a lone inline value that is a dict: that
// one is returned too, to be checked as if it were the dictionary.  3.11 has
// no such call: there the two words in front of the object are read as its
// release lays them out (values at -4, dictionary at -3 words), the one
// place this module relies on a private layout.
inline PyObject *managed_dict_to_check(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030C0000
    ManagedVisit seen{0, nullptr};
    visit_managed_dict(obj, count_visit, &seen);
    return seen.count == 1 && PyDict_Check(seen.first) ? seen.first : nullptr;
#elif PY_VERSION_HEX >= 0x030B0000
    void *const *front = reinterpret_cast<void *const *>(obj);
    return front[-4] ? nullptr : static_cast<PyObject *>(front[-3]);
#else
    (void)obj;
    return nullptr;
#endif
}

// --- Reading ahead ------------------------------------------------------------
// Where a managed object's attributes lie, for hints to the memory only (a
// prefetch of any address is harmless): what they are found through is
// still asked of the interpreter's own calls.  Each reads the object and
// what it points to now, keeps nothing, makes nothing and runs no code.

// The block beside a managed object that its attributes are read from,
// and how many bytes of it a read may touch, or null: the values of 3.11
// and 3.12 in a block of their own (3.12 marks them by the low bit of the
// word at -3; on 3.11 they sit at -4, the dictionary at -3), else the
// dictionary; from 3.13 the values inline after the object header.
// The bytes in front of an object that its attribute reads touch: the
// managed words of 3.11 and 3.12 (from 3.13 the values lie inline).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
inline constexpr size_t kManagedFront = 4 * sizeof(void *);
#else
inline constexpr size_t kManagedFront = 0;
#endif

struct ManagedBlock {
    const void *start;
    size_t bytes;
};

inline ManagedBlock managed_block(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return ManagedBlock{reinterpret_cast<const char *>(obj) + sizeof(PyObject), 32};
#elif PY_VERSION_HEX >= 0x030C0000
    const std::uintptr_t word = reinterpret_cast<const std::uintptr_t *>(obj)[-3];
    if (word & 1) return ManagedBlock{reinterpret_cast<const void *>(word - 1), 24};
    return ManagedBlock{reinterpret_cast<const void *>(word), sizeof(PyDictObject)};
#elif PY_VERSION_HEX >= 0x030B0000
    void *const *front = reinterpret_cast<void *const *>(obj);
    if (front[-4]) return ManagedBlock{front[-4], 24};
    return ManagedBlock{front[-3], sizeof(PyDictObject)};
#else
    (void)obj;
    return ManagedBlock{nullptr, 0};
#endif
}

#if PY_VERSION_HEX >= 0x030C0000
struct AskVisit {
    void (*ask)(PyObject *);
    int left;
};

inline int ask_visit(PyObject *obj, void *arg) {
    AskVisit *visit = static_cast<AskVisit *>(arg);
    visit->ask(obj);
    return --visit->left <= 0;
}
#endif

// Calls ask() on each of the first `most` (at least 1) attribute values that
// a managed object keeps as values, in the order of the class's shared
// keys; from 3.12 on the dictionary instead when one holds them.  From 3.12
// through visit_managed_dict() above; 3.11 has no such call: there its
// values block is read as the release lays it out, an array with a place
// for each key the class's shared keys have room for (some thirty, fixed
// per class, empty places null: more than `most` here).
inline void managed_values_each(PyObject *obj, int most, void (*ask)(PyObject *)) {
#if PY_VERSION_HEX >= 0x030D0000
    // The visit runs through every place the inline values have room for
    // (29 for a class of two attributes), most of them empty, and stops
    // only at the last value asked for: it asks for two at most.
    AskVisit visit{ask, most < 2 ? most : 2};
    visit_managed_dict(obj, ask_visit, &visit);
#elif PY_VERSION_HEX >= 0x030C0000
    AskVisit visit{ask, most};
    visit_managed_dict(obj, ask_visit, &visit);
#elif PY_VERSION_HEX >= 0x030B0000
    PyObject *const *values = reinterpret_cast<PyObject *const *const *>(obj)[-4];
    if (!values) return;
    for (int k = 0; k < most; k++) {
        if (values[k]) ask(values[k]);
    }
#else
    (void)obj;
    (void)most;
    (void)ask;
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
// `bytes` below the caller's.
template <size_t bytes = kGuardHeadroom>
[[gnu::noinline]] bool recursion_guard_passes_below() {
    volatile char pad[bytes];
    pad[0] = 0;
    const bool pass = recursion_guard_passes_here();
    pad[bytes - 1] = pad[0];
    return pass;
}

inline bool recursion_guard_would_pass(int levels) {
    (void)levels;
    return recursion_guard_passes_here() && recursion_guard_passes_below();
}

// A comparison in the general walk goes deeper below the place that asks
// than a call: through the comparison slots (a namespace's dictionary, its
// values), and for Python methods the frame of the evaluation loop; 8 KiB
// fell short of that on 3.15.  Asked this far deeper too, once a yes 2048
// bytes deeper shows the stack has that much room above the guard's limit,
// which itself keeps 16 KiB above the point where the interpreter gives up:
// the probe stays above that point.
inline constexpr size_t kComparisonHeadroom = 14336;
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

// --- Switch interval ---------------------------------------------------------
// The interpreter's switch interval in microseconds (sys.setswitchinterval).
// _PyEval_GetSwitchInterval() removed from the headers in Python 3.13; there
// the default of 5 ms is taken (asking sys.getswitchinterval() would need a
// lookup in sys that reports its own failures as unraisable).  Raises nothing.
inline unsigned long switch_interval_us() {
#if PY_VERSION_HEX >= 0x030D0000
    return 5000;
#else
    return _PyEval_GetSwitchInterval();
#endif
}

// --- Collector tracking ------------------------------------------------------
// PyObject_GC_IsTracked() added to Python 3.9; 3.8 has the macro only.
inline bool gc_is_tracked(PyObject *obj) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_GC_IsTracked(obj) != 0;
#else
    return _PyObject_GC_IS_TRACKED(obj);
#endif
}

// Up to 3.11 an allocation that makes a collection due runs it at once.
// From 3.12 it only schedules it: the collection runs where the interpreter
// next checks for signals, PyErr_CheckSignals() included.
inline constexpr bool kCollectionsScheduled = PY_VERSION_HEX >= 0x030C0000;

// --- Object sizes --------------------------------------------------------------
// Py_SET_SIZE() added to Python 3.9; on 3.8 Py_SIZE() is the field itself.
inline void set_size(PyObject *obj, Py_ssize_t size) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_SIZE(reinterpret_cast<PyVarObject *>(obj), size);
#else
    Py_SIZE(obj) = size;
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

// --- Interpreter finalization ----------------------------------------------
// Whether the interpreter is being finalized: from then on a thread other
// than the finalizing one that takes the lock back never returns from it.
// Py_IsFinalizing() public from Python 3.13; before, _Py_IsFinalizing().
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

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

// --- Observers of Python code ------------------------------------------------
// Whether anything would see the Python code the general walk runs: a trace
// or profile function of this thread, or, from 3.12, a tool registered with
// sys.monitoring.  The tools are asked through sys.monitoring.get_tool, the
// module's own builtin (checked by its module and name, so that a
// replacement is never called): a C function that runs no Python code.  Any
// doubt counts as observed.
#if PY_VERSION_HEX >= 0x030C0000
inline bool monitoring_tool_registered() {
    PyObject *monitoring = PySys_GetObject("monitoring");  // borrowed, no exception
    if (!monitoring || !PyModule_CheckExact(monitoring)) return true;
    PyObject *dict = PyModule_GetDict(monitoring);
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyObject *get_tool = nullptr;
    Py_ssize_t pos = 0;
    // A scan, not a lookup: it compares no key with Python code.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "get_tool") == 0) {
            get_tool = value;
            break;
        }
    }
    if (!get_tool || !PyCFunction_CheckExact(get_tool) ||
        PyCFunction_GET_SELF(get_tool) != monitoring ||
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(get_tool)->m_ml->ml_name, "get_tool") != 0) {
        return true;
    }
    Py_INCREF(get_tool);
    bool registered = false;
    // Tool ids 0 to 5 are the ones a tool can hold.
    for (long id = 0; id < 6 && !registered; id++) {
        PyObject *number = PyLong_FromLong(id);
        PyObject *name = number ? PyObject_CallOneArg(get_tool, number) : nullptr;
        Py_XDECREF(number);
        if (!name) {
            PyErr_Clear();
            registered = true;
        } else {
            registered = name != Py_None;
            Py_DECREF(name);
        }
    }
    Py_DECREF(get_tool);
    return registered;
}
#else
inline bool monitoring_tool_registered() { return false; }
#endif

inline bool python_code_observed() {
    PyThreadState *tstate = PyThreadState_GET();
    if (tstate->c_tracefunc || tstate->c_profilefunc) return true;
    return monitoring_tool_registered();
}

// Whether a comparison that enters the recursion guard `levels` deep and
// runs `frames` nested Python functions would pass at the current depth.
// From 3.12 Python frames count against the recursion limit on a counter of
// their own; before, every frame also enters the one guard.
inline bool comparison_would_pass_guards(int levels, int frames) {
#if PY_VERSION_HEX >= 0x030E0000
    return recursion_guard_would_pass(levels) &&
           recursion_guard_passes_below<kComparisonHeadroom>() &&
           PyThreadState_GET()->py_recursion_remaining > frames;
#elif PY_VERSION_HEX >= 0x030C0000
    return recursion_guard_would_pass(levels) &&
           PyThreadState_GET()->py_recursion_remaining > frames;
#else
    return recursion_guard_would_pass(levels + frames);
#endif
}

// --- Bytecode ----------------------------------------------------------------
// The instructions of small generated methods, written once in the terms
// below and laid out here as each release encodes them: opcode numbers from
// the interpreter's own opcode.h, the inline cache units that follow an
// instruction (3.11 on), argument encodings and jump offsets.
namespace bytecode {

// One instruction: its opcode, argument and cache units; `label` >= 0 makes
// it a jump to that label, whose argument is filled in when laid out.
struct Instr {
    int opcode;
    int arg;
    int label;
};
using Code = std::vector<Instr>;
// A label marks the next instruction; it is an Instr with opcode -1.
inline void label(Code &code, int id) { code.push_back(Instr{-1, id, -1}); }

inline int caches(int opcode) {
#if PY_VERSION_HEX >= 0x030D0000
    switch (opcode) {
        case LOAD_ATTR: return 9;
        case LOAD_GLOBAL: return 4;
        case COMPARE_OP: return 1;
        case CALL: return 3;
        case TO_BOOL: return 3;
        case POP_JUMP_IF_FALSE: return 1;
#if PY_VERSION_HEX >= 0x030F0000
        case RESUME: return 1;
#endif
        default: return 0;
    }
#elif PY_VERSION_HEX >= 0x030C0000
    switch (opcode) {
        case LOAD_ATTR: return 9;
        case LOAD_GLOBAL: return 4;
        case COMPARE_OP: return 1;
        case CALL: return 3;
        default: return 0;
    }
#elif PY_VERSION_HEX >= 0x030B0000
    switch (opcode) {
        case LOAD_ATTR: return 4;
        case LOAD_GLOBAL: return 5;
        case COMPARE_OP: return 2;
        case LOAD_METHOD: return 10;
        case PRECALL: return 1;
        case CALL: return 4;
        default: return 0;
    }
#else
    (void)opcode;
    return 0;
#endif
}

// The argument of a jump at code unit `at` to code unit `target`: absolute
// byte offsets up to 3.9, absolute units in 3.10, forward units from the
// end of the instruction's caches from 3.11.
inline int jump_arg(int opcode, int at, int target) {
#if PY_VERSION_HEX >= 0x030B0000
    return target - (at + 1 + caches(opcode));
#elif PY_VERSION_HEX >= 0x030A0000
    (void)opcode;
    (void)at;
    return target;
#else
    (void)opcode;
    (void)at;
    return 2 * target;
#endif
}

inline void resume(Code &code) {
#if PY_VERSION_HEX >= 0x030B0000
    code.push_back(Instr{RESUME, 0, -1});
#else
    (void)code;
#endif
}

// Local variable i, as the compiler loads a plain local.
inline void load_fast(Code &code, int i) {
#if PY_VERSION_HEX >= 0x030E0000
    code.push_back(Instr{LOAD_FAST_BORROW, i, -1});
#else
    code.push_back(Instr{LOAD_FAST, i, -1});
#endif
}

// Locals 0 and 1 at once, as 3.13 compiles `self is other`; before 3.13
// two loads.
inline void load_fast_pair(Code &code) {
#if PY_VERSION_HEX >= 0x030E0000
    code.push_back(Instr{LOAD_FAST_BORROW_LOAD_FAST_BORROW, 1, -1});
#elif PY_VERSION_HEX >= 0x030D0000
    code.push_back(Instr{LOAD_FAST_LOAD_FAST, 1, -1});
#else
    load_fast(code, 0);
    load_fast(code, 1);
#endif
}

inline void store_fast(Code &code, int i) { code.push_back(Instr{STORE_FAST, i, -1}); }

inline void load_attr(Code &code, int name) {
#if PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{LOAD_ATTR, name << 1, -1});
#else
    code.push_back(Instr{LOAD_ATTR, name, -1});
#endif
}

// `obj.name(arg)` with obj and arg loaded around it: the method load, then
// (after the argument) call_one().
inline void load_method(Code &code, int name) {
#if PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{LOAD_ATTR, (name << 1) | 1, -1});
#else
    code.push_back(Instr{LOAD_METHOD, name, -1});
#endif
}

inline void call_one(Code &code) {
#if PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{CALL, 1, -1});
#elif PY_VERSION_HEX >= 0x030B0000
    code.push_back(Instr{PRECALL, 1, -1});
    code.push_back(Instr{CALL, 1, -1});
#else
    code.push_back(Instr{CALL_METHOD, 1, -1});
#endif
}

inline void load_global(Code &code, int name) {
#if PY_VERSION_HEX >= 0x030B0000
    code.push_back(Instr{LOAD_GLOBAL, name << 1, -1});
#else
    code.push_back(Instr{LOAD_GLOBAL, name, -1});
#endif
}

// `is` (negated: `is not`).
inline void is(Code &code, bool negated) {
#if PY_VERSION_HEX >= 0x03090000
    code.push_back(Instr{IS_OP, negated ? 1 : 0, -1});
#else
    code.push_back(Instr{COMPARE_OP, negated ? 9 : 8, -1});
#endif
}

inline void compare_equal(Code &code) {
#if PY_VERSION_HEX >= 0x030D0000
    code.push_back(Instr{COMPARE_OP, (Py_EQ << 5) | 8, -1});
#elif PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{COMPARE_OP, (Py_EQ << 4) | 8, -1});
#else
    code.push_back(Instr{COMPARE_OP, Py_EQ, -1});
#endif
}

inline void build_tuple(Code &code, int n) { code.push_back(Instr{BUILD_TUPLE, n, -1}); }

// `if not <top>: goto target` as an `if` statement compiles it.
inline void jump_if_false(Code &code, int target) {
#if PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{POP_JUMP_IF_FALSE, 0, target});
#elif PY_VERSION_HEX >= 0x030B0000
    code.push_back(Instr{POP_JUMP_FORWARD_IF_FALSE, 0, target});
#else
    code.push_back(Instr{POP_JUMP_IF_FALSE, 0, target});
#endif
#if PY_VERSION_HEX >= 0x030E0000
    code.push_back(Instr{NOT_TAKEN, 0, -1});
#endif
}

// The short cut of `a and b` after a: to target with a as the value when
// it is false, else on with a dropped.
inline void and_jump(Code &code, int target) {
#if PY_VERSION_HEX >= 0x030C0000
    code.push_back(Instr{COPY, 1, -1});
#if PY_VERSION_HEX >= 0x030D0000
    code.push_back(Instr{TO_BOOL, 0, -1});
#endif
    jump_if_false(code, target);
    code.push_back(Instr{POP_TOP, 0, -1});
#else
    code.push_back(Instr{JUMP_IF_FALSE_OR_POP, 0, target});
#endif
}

inline void return_value(Code &code) { code.push_back(Instr{RETURN_VALUE, 0, -1}); }

// `return not <top>`.
inline void return_not(Code &code) {
#if PY_VERSION_HEX >= 0x030D0000
    code.push_back(Instr{TO_BOOL, 0, -1});
#endif
    code.push_back(Instr{UNARY_NOT, 0, -1});
    return_value(code);
}

// `return True`, with True at co_consts[true_const] where it comes from
// there (-1 where it does not).
inline constexpr int kReturnTrueConst =
#if PY_VERSION_HEX >= 0x030F0000
    -1;
#elif PY_VERSION_HEX >= 0x030E0000
    0;
#else
    1;
#endif
inline void return_true(Code &code) {
#if PY_VERSION_HEX >= 0x030F0000
    code.push_back(Instr{LOAD_COMMON_CONSTANT, 9, -1});  // the interpreter's True
    return_value(code);
#elif PY_VERSION_HEX >= 0x030E0000
    code.push_back(Instr{LOAD_CONST, kReturnTrueConst, -1});
    return_value(code);
#elif PY_VERSION_HEX >= 0x030D0000
    code.push_back(Instr{RETURN_CONST, kReturnTrueConst, -1});
#else
    (void)code;  // the form that returns True exists from 3.13 only
#endif
}

// The code units (opcode, argument) of `code` laid out, caches as zero
// units; false when an argument does not fit one unit.
inline bool lay_out(const Code &code, std::vector<unsigned char> *out) {
    std::vector<int> at_label;
    std::vector<int> at;
    int unit = 0;
    for (const Instr &instr : code) {
        at.push_back(unit);
        if (instr.opcode < 0) {
            if (static_cast<size_t>(instr.arg) >= at_label.size()) at_label.resize(instr.arg + 1, -1);
            at_label[instr.arg] = unit;
            continue;
        }
        unit += 1 + caches(instr.opcode);
    }
    out->assign(static_cast<size_t>(unit) * 2, 0);
    for (size_t i = 0; i < code.size(); i++) {
        const Instr &instr = code[i];
        if (instr.opcode < 0) continue;
        int arg = instr.arg;
        if (instr.label >= 0) {
            if (static_cast<size_t>(instr.label) >= at_label.size() || at_label[instr.label] < 0)
                return false;
            arg = jump_arg(instr.opcode, at[i], at_label[instr.label]);
        }
        if (arg < 0 || arg > 255) return false;
        (*out)[static_cast<size_t>(at[i]) * 2] = static_cast<unsigned char>(instr.opcode);
        (*out)[static_cast<size_t>(at[i]) * 2 + 1] = static_cast<unsigned char>(arg);
    }
    return true;
}

}  // namespace bytecode

// A code object's instructions as bytes (a new reference), with the
// interpreter's own specializations undone from 3.11: PyCode_GetCode()
// added to Python 3.11; before, co_code holds them.
inline PyObject *code_bytes(PyCodeObject *code) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyCode_GetCode(code);
#else
    Py_INCREF(code->co_code);
    return code->co_code;
#endif
}

// Whether a code object takes exactly two plain positional parameters and
// has `locals` locals in all, no cells and no free variables.
inline bool plain_two_argument_code(PyCodeObject *code, int locals) {
    const int unwanted = CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE |
                         CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
    if (code->co_argcount != 2 || code->co_kwonlyargcount != 0 || code->co_posonlyargcount != 0)
        return false;
    if (code->co_nlocals != locals || (code->co_flags & unwanted)) return false;
#if PY_VERSION_HEX >= 0x030B0000
    return code->co_ncellvars == 0 && code->co_nfreevars == 0;
#else
    return PyTuple_GET_SIZE(code->co_cellvars) == 0 && PyTuple_GET_SIZE(code->co_freevars) == 0;
#endif
}

// The builtins a function's global names fall back on (borrowed, or null):
// its own field from 3.10; before, its globals' __builtins__ as the frame
// takes it (a module or a dictionary), read by a scan of str keys.
inline PyObject *function_builtins(PyFunctionObject *func) {
#if PY_VERSION_HEX >= 0x030A0000
    return func->func_builtins;
#else
    PyObject *globals = func->func_globals;
    if (!globals || !PyDict_CheckExact(globals)) return nullptr;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(globals, &pos, &key, &value)) {
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "__builtins__") == 0) {
            if (PyModule_CheckExact(value)) return PyModule_GetDict(value);
            return PyDict_CheckExact(value) ? value : nullptr;
        }
    }
    return nullptr;
#endif
}

// --- Generated methods of dataclasses ------------------------------------------
// From 3.13 the generated __eq__ returns True for the same object, then
// compares field by field with `==` joined by `and`; before, it compares the
// two tuples of the fields.
inline constexpr bool kDataclassEqByField = PY_VERSION_HEX >= 0x030D0000;
// From 3.10 dataclasses name the methods it makes after the class
// ("Point.__eq__"); before, they keep the name of the function that made them.
inline constexpr bool kDataclassNamesMethods = PY_VERSION_HEX >= 0x030A0000;

}  // namespace qv::compat
