// Why the fast path left a call to the general walk: each place where it
// declines notes its reason, with the class, attribute, value type and index
// it met, so that a user can be told why a call was slow (quorvelle_explain).
//
// Notes go to the innermost call scope on this thread (a findClose call, or
// an explain() asking what a call would do); a call that a signal handler
// makes within another has its own.  Taking a note copies a few names into
// fixed buffers: it runs no code, allocates nothing, and costs nothing where
// the fast path does not decline.
#pragma once

#include "../../compat.hpp"

namespace qv::fast {

// The reasons, in the order a call meets them.  Their names (decline_key)
// are what quorvelle_explain reports and explains.
enum class Decline : unsigned char {
    kNone,             // the fast path served the call
    kSequenceType,     // not an exact list or tuple
    kGetDistance,      // quorvelle.getDistance is bound to something else
    kDepth,            // the recursion limit is too close for the general walk's calls
    kSize,             // 2^31 points or more
    kGetattr,          // the class defines __getattribute__ or __getattr__
    kSetattr,          // the class defines __setattr__ or __delattr__
    kTruth,            // the class defines __bool__ or __len__
    kMro,              // the class's MRO is not a plain tuple (a metaclass mro())
    kClassKeys,        // a class dictionary holds keys other than exact str
    kEquality,         // __eq__ (or another comparison) is the class's own code
    kDescriptor,       // x, y, closest or a compared field is a property or descriptor
    kDictPlace,        // the instance dictionary sits past the end of a variable-size object
    kInstanceKeys,     // a point's __dict__ holds keys other than exact str
    kMissing,          // a point lacks x, y or a compared field
    kValueType,        // a coordinate is no float, int or bool
    kWideInt,          // an int coordinate of 2^126 or more in magnitude
    kNumpyMix,         // numpy float64 beside infinities, NaN or ints it cannot convert exactly
    kOldClosest,       // a point's closest holds something other than a list or None
    kOldLists,         // old closest lists whose release could run code
    kNamespaceValues,  // SimpleNamespace points with other values, or two equal ones
    kMixedClasses,     // points of several classes with generated comparisons
    kInstanceEq,       // a point's __dict__ holds "__eq__" (attrs looks it up there)
    kFieldValue,       // a compared field holds a value whose == may run code
    kEqualPoints,      // too many points equal in their compared fields
    kObserved,         // a trace or profile function or monitoring tool would see comparisons
    kClassChanged,     // a point class changed during the call
    kChanged,          // the sequence changed during the call
};

// The stable key of a reason, e.g. "value-type".
const char *decline_key(Decline why);

// What a scope noted: its reason and what it met.
struct DeclineNote {
    Decline why = Decline::kNone;
    Py_ssize_t index = -1;     // the point's index, -1 if none
    char type_name[96] = {};   // the point's class (tp_name)
    char attribute[64] = {};   // the attribute or field
    char value_type[96] = {};  // the value's type (tp_name)
};

// A scope taking notes, innermost on this thread while it lives.
class DeclineScope {
  public:
    DeclineScope();
    ~DeclineScope();
    DeclineScope(const DeclineScope &) = delete;
    DeclineScope &operator=(const DeclineScope &) = delete;

    const DeclineNote &note() const { return note_; }

  private:
    friend void note_decline(Decline, PyTypeObject *, PyObject *, PyTypeObject *);
    friend void note_index(Py_ssize_t);
    DeclineNote note_;
    DeclineScope *outer_;
};

// Notes a reason in the innermost scope (none: nothing), replacing what it
// held, with the class, the attribute (an exact str; others are not
// copied) and the value's type where known.
void note_decline(Decline why, PyTypeObject *type = nullptr, PyObject *attribute = nullptr,
                  PyTypeObject *value_type = nullptr);

// The index of the point the last note was about.
void note_index(Py_ssize_t index);

// The note of the last findClose call on this thread to end, and whether
// it took the fast path; false when none has ended yet.
void remember_call(const DeclineNote &note, bool fast);
bool last_call(DeclineNote *note, bool *fast);

}  // namespace qv::fast
