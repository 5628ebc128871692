// findClose(points): gives every point from index 1 on a `closest` list of
// up to four other points of the sequence that lie close to it.
#include "../module/functions.hpp"
#include "../module/source_lines.hpp"
#include "../module/state.hpp"
#include "../runtime/handover.hpp"
#include "../runtime/protocol.hpp"
#include "fast_path.hpp"
#include "read/declines.hpp"

namespace qv {

const FunctionSite kFindCloseSite = {"quorvelle.findClose", base_name(__FILE__), 2};

namespace {

constexpr Py_ssize_t kSlots = 5;

// A candidate costs at least a few hundred nanoseconds: the clock is read
// once per this many, well within a switch interval.
constexpr unsigned kCandidatesPerClockRead = 256;

// getDistance(a, b) through whatever the name resolved to; takes over the
// reference to `func`.  The module's own function is entered directly, with
// the same recursion guard and bindings as a call through its slot.
PyObject *measure(PyObject *func, PyObject *a, PyObject *b) {
    if (func != g_state.get_distance) return runtime::call2(func, a, b);
    Py_DECREF(func);
    return runtime::call_direct(get_distance_impl, a, b);
}

}  // namespace

PyObject *find_close_entry(PyObject *, PyObject *points) {
    using namespace runtime;

    Py_ssize_t plen = 0;
    PyObject *closest = nullptr;
    PyObject *p1 = nullptr;
    PyObject *p2 = nullptr;
    PyObject *dte1 = nullptr;
    bool placed = false;
    // Temporaries of the step in progress.
    PyObject *func = nullptr;
    PyObject *value = nullptr;
    PyObject *result = nullptr;
    int truth = 0;
    // Whose entry a failure adds: the general walk's, or the fast path's.
    const FunctionSite *site = &kFindCloseSite;
    // A getDistance that runs no bytecode never lets the eval loop hand the
    // interpreter lock to other threads or run signal handlers: the walk
    // does both itself, once per switch interval.  It holds only references
    // of its own across them.
    runtime::Handover handover;
    unsigned since_clock = 0;
    // Which way the call went, and why the fast path declined it, for
    // quorvelle_explain.last_call().
    struct CallRecord {
        fast::DeclineScope scope;
        bool fast = true;
        ~CallRecord() { fast::remember_call(scope.note(), fast); }
    } record;

    plen = PyObject_Size(points);
    if (plen == -1) {
        record.fast = false;
        fast::note_decline(fast::Decline::kSequenceType, Py_TYPE(points));
        QV_FAIL_AT(kLineLength, error);
    }
    if (plen < 2) goto finished;
    switch (fast::try_fast_path(points, plen)) {
        case fast::Outcome::kDone:
            goto finished;
        case fast::Outcome::kFailed:
            site = &fast::failure_site();
            goto error;
        case fast::Outcome::kNotTaken:
            record.fast = false;
            break;
    }

    handover.start();
    for (Py_ssize_t i = 1; i < plen; i++) {
        value = PyList_New(kSlots);
        if (!value) QV_FAIL_AT(kLineNewList, error);
        for (Py_ssize_t slot = 0; slot < kSlots; slot++) {
            Py_INCREF(Py_None);
            PyList_SET_ITEM(value, slot, Py_None);
        }
        Py_XSETREF(closest, value);
        value = nullptr;

        value = get_item_int(points, i);
        if (!value) QV_FAIL_AT(kLineServed, error);
        Py_XSETREF(p1, value);
        value = nullptr;

        for (Py_ssize_t j = 1; j < plen; j++) {
            value = get_item_int(points, j);
            if (!value) QV_FAIL_AT(kLineCandidate, error);
            Py_XSETREF(p2, value);
            value = nullptr;

            if (++since_clock == kCandidatesPerClockRead) {
                since_clock = 0;
                if (handover.due()) {
                    handover.hand_over();
                    if (PyErr_CheckSignals() < 0) QV_FAIL_AT(kLineDistance, error);
                }
            }
            func = resolve_global(g_ids.getDistance);
            if (!func) QV_FAIL_AT(kLineDistance, error);
            value = measure(func, p1, p2);
            func = nullptr;
            if (!value) QV_FAIL_AT(kLineDistance, error);
            Py_XSETREF(dte1, value);
            value = nullptr;

            result = PyObject_RichCompare(p1, p2, Py_NE);
            if (!result) QV_FAIL_AT(kLineDiffers, error);
            truth = is_true(result);
            Py_CLEAR(result);
            if (truth < 0) QV_FAIL_AT(kLineDiffers, error);
            if (!truth) continue;

            // First pass: the lowest slot whose content tests false.
            placed = false;
            for (Py_ssize_t k = 1; k < kSlots && !placed; k++) {
                value = list_get(closest, k);
                if (!value) QV_FAIL_AT(kLineSlotEmpty, error);
                truth = is_true(value);
                Py_CLEAR(value);
                if (truth < 0) QV_FAIL_AT(kLineSlotEmpty, error);
                if (!truth) {
                    if (list_set(closest, k, p2) < 0) QV_FAIL_AT(kLineFillSlot, error);
                    placed = true;
                }
            }
            // Second pass: the lowest slot whose occupant is strictly farther.
            for (Py_ssize_t k = 1; k < kSlots && !placed; k++) {
                func = resolve_global(g_ids.getDistance);
                if (!func) QV_FAIL_AT(kLineCloser, error);
                value = list_get(closest, k);
                if (!value) QV_FAIL_AT(kLineCloser, error);
                result = measure(func, p1, value);
                func = nullptr;
                Py_CLEAR(value);
                if (!result) QV_FAIL_AT(kLineCloser, error);
                value = PyObject_RichCompare(dte1, result, Py_LT);
                Py_CLEAR(result);
                if (!value) QV_FAIL_AT(kLineCloser, error);
                truth = is_true(value);
                Py_CLEAR(value);
                if (truth < 0) QV_FAIL_AT(kLineCloser, error);
                if (truth) {
                    if (list_set(closest, k, p2) < 0) QV_FAIL_AT(kLineReplaceSlot, error);
                    placed = true;
                }
            }
        }
        if (set_attribute(p1, g_ids.closest, closest) < 0) QV_FAIL_AT(kLineAttach, error);
    }

finished:
    Py_INCREF(Py_None);
    result = Py_None;
    goto done;

error:
    Py_XDECREF(func);
    Py_XDECREF(value);
    Py_XDECREF(result);
    result = nullptr;
    add_traceback_here(*site);
done:
    Py_XDECREF(closest);
    Py_XDECREF(p1);
    Py_XDECREF(p2);
    Py_XDECREF(dte1);
    return result;
}

}  // namespace qv
