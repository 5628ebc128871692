// The notes of why the fast path declined a call.
#include "declines.hpp"

#include <cstring>

namespace qv::fast {

namespace {

// The innermost live DeclineScope of this thread, or null when none is open. A note goes to this
// scope alone, so an outer scope gets nothing noted while an inner one lives.
thread_local DeclineScope *t_scope = nullptr;

struct LastCall {
    bool made = false;
    bool fast = false;
    DeclineNote note;
};
// One per thread: last_call tells only of calls remembered on the asking thread, and no lock is
// needed.
thread_local LastCall t_last;

// Copies the text, so a note stays readable after the type or string it came from is gone. Null
// becomes the empty string, and longer text is cut to N - 1 characters: with N = 4, "float" is
// kept as "flo".
template <size_t N>
void copy_name(char (&to)[N], const char *from) {
    if (!from) {
        to[0] = '\0';
        return;
    }
    std::strncpy(to, from, N - 1);
    // strncpy writes no terminator when `from` has N - 1 or more characters.
    to[N - 1] = '\0';
}

// An exact str's text where it is kept as ASCII already (no conversion,
// which could allocate); null for any other.
const char *ascii_text(PyObject *name) {
    if (!name || !PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return nullptr;
    return static_cast<const char *>(PyUnicode_DATA(name));
}

}  // namespace

const char *decline_key(Decline why) {
    switch (why) {
        case Decline::kNone: return "";
        case Decline::kSequenceType: return "sequence-type";
        case Decline::kGetDistance: return "get-distance";
        case Decline::kDepth: return "depth";
        case Decline::kSize: return "size";
        case Decline::kGetattr: return "getattr";
        case Decline::kSetattr: return "setattr";
        case Decline::kTruth: return "truth";
        case Decline::kMro: return "mro";
        case Decline::kClassKeys: return "class-keys";
        case Decline::kEquality: return "class-eq";
        case Decline::kDescriptor: return "descriptor";
        case Decline::kDictPlace: return "dict-place";
        case Decline::kInstanceKeys: return "instance-keys";
        case Decline::kMissing: return "missing";
        case Decline::kValueType: return "value-type";
        case Decline::kWideInt: return "wide-int";
        case Decline::kNumpyMix: return "numpy-mix";
        case Decline::kOldClosest: return "old-closest";
        case Decline::kOldLists: return "old-lists";
        case Decline::kNamespaceValues: return "namespace-values";
        case Decline::kMixedClasses: return "mixed-classes";
        case Decline::kInstanceEq: return "instance-eq";
        case Decline::kFieldValue: return "field-value";
        case Decline::kEqualPoints: return "equal-points";
        case Decline::kObserved: return "trace";
        case Decline::kClassChanged: return "class-changed";
        case Decline::kChanged: return "changed";
    }
    // Reached only by a value that matches no case above.
    return "";
}

// Scopes form a stack through outer_, so they must end in reverse order on the thread that opened
// them.
DeclineScope::DeclineScope() : outer_(t_scope) { t_scope = this; }

DeclineScope::~DeclineScope() { t_scope = outer_; }

// Each call overwrites the whole note, so the last reason noted in a scope wins. Without a scope
// it costs one null test.
void note_decline(Decline why, PyTypeObject *type, PyObject *attribute, PyTypeObject *value_type) {
    DeclineScope *scope = t_scope;
    if (!scope) return;
    DeclineNote &note = scope->note_;
    note.why = why;
    // Clears the index of an earlier note; note_index must therefore come after this call, not
    // before.
    note.index = -1;
    copy_name(note.type_name, type ? type->tp_name : nullptr);
    copy_name(note.attribute, ascii_text(attribute));
    copy_name(note.value_type, value_type ? value_type->tp_name : nullptr);
}

void note_index(Py_ssize_t index) {
    if (t_scope) t_scope->note_.index = index;
}

void remember_call(const DeclineNote &note, bool fast) {
    t_last.made = true;
    t_last.fast = fast;
    // (A fast call's note is never told.)
    if (!fast) t_last.note = note;
}

// Returns false, with both outputs untouched, until this thread has remembered a call. Check
// `fast` first: after a fast call the note still holds the last declined one, if any.
bool last_call(DeclineNote *note, bool *fast) {
    if (!t_last.made) return false;
    *note = t_last.note;
    *fast = t_last.fast;
    return true;
}

}  // namespace qv::fast
