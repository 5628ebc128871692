// Whether a call qualifies for the fast path, and whether it still does.
#include "qualify.hpp"

#include <algorithm>

#include "../../module/state.hpp"
#include "../../runtime/protocol.hpp"
#include "declines.hpp"

namespace qv::fast {

// Whether the module's getDistance is its own function.  Asked only while
// the module's namespace holds exact str keys: a lookup there then runs no
// code, which is left to the general walk's lookups.
bool own_get_distance() {
    return runtime::str_keys_only(g_state.module_dict) &&
           PyDict_GetItem(g_state.module_dict, g_ids.getDistance) == g_state.get_distance;
}

bool sequence_qualifies(PyObject *points) {
    if (PyList_CheckExact(points) || PyTuple_CheckExact(points)) return true;
    note_decline(Decline::kSequenceType, Py_TYPE(points));
    return false;
}

bool get_distance_qualifies() {
    if (!own_get_distance()) {
        note_decline(Decline::kGetDistance);
        return false;
    }
    // Every call of getDistance would pass the recursion guard at this depth.
    if (!runtime::direct_call_would_pass_guard()) {
        note_decline(Decline::kDepth);
        return false;
    }
    return true;
}

// Whether what the walk was qualified on still holds after Python code may
// have run: the module's own getDistance under its name, the point types as
// their kinds describe them, and the sequence holding exactly the objects
// of the snapshot.
bool still_valid(PyObject *points, const Snapshot &snapshot) {
    if (!own_get_distance()) return false;
    if (!snapshot.kinds.unchanged()) return false;
    if (snapshot.watch_observers && compat::python_code_observed()) return false;
    const size_t n = snapshot.objects.size();
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(points)) != n) return false;
    PyObject *const *items = PySequence_Fast_ITEMS(points);
    return std::equal(items, items + n, snapshot.objects.data());
}

}  // namespace qv::fast
