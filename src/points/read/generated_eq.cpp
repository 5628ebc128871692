// Recognising generated comparison methods: the class, its dictionaries and
// the code objects are read as data, and the code is compared unit by unit
// with what the generator writes for the class's fields on this release.
#include "generated_eq.hpp"

#include <cstring>
#include <vector>

namespace qv::fast {

namespace {

namespace bc = compat::bytecode;

// Whether `s` is an exact str equal to the ASCII text `text`.
bool is_text(PyObject *s, const char *text) {
    return s && PyUnicode_CheckExact(s) && PyUnicode_CompareWithASCIIString(s, text) == 0;
}

// Whether `s` is an exact str made of `prefix` (an exact str) and the ASCII
// `suffix`.  Allocates nothing.
bool is_joined(PyObject *s, PyObject *prefix, const char *suffix) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_CheckExact(prefix)) return false;
    const Py_ssize_t head = PyUnicode_GET_LENGTH(prefix);
    const Py_ssize_t tail = static_cast<Py_ssize_t>(std::strlen(suffix));
    if (PyUnicode_GET_LENGTH(s) != head + tail) return false;
    for (Py_ssize_t i = 0; i < head; i++) {
        if (PyUnicode_READ_CHAR(s, i) != PyUnicode_READ_CHAR(prefix, i)) return false;
    }
    for (Py_ssize_t i = 0; i < tail; i++) {
        if (PyUnicode_READ_CHAR(s, head + i) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

// Whether `s` is an exact str that starts with the ASCII `prefix`.
bool starts_with(PyObject *s, const char *prefix) {
    if (!PyUnicode_CheckExact(s)) return false;
    const Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(prefix));
    if (PyUnicode_GET_LENGTH(s) < n) return false;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyUnicode_READ_CHAR(s, i) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// The value under the key `name` of an exact dictionary, found by a scan
// that compares no key through Python code (borrowed; null when absent).
// *clean turns false when the dictionary holds a key that is no exact str,
// since a lookup there could run code.
PyObject *scan(PyObject *dict, const char *name, bool *clean) {
    if (!dict || !PyDict_CheckExact(dict)) {
        *clean = false;
        return nullptr;
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyObject *found = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            *clean = false;
            return nullptr;
        }
        if (!found && PyUnicode_CompareWithASCIIString(key, name) == 0) found = value;
    }
    return found;
}

// The first definition of `name` along the MRO of `type`, which must be
// heap types followed by object: borrowed, or null when only object (or
// nothing) defines it.  *clean turns false when the MRO is not of that form
// or a dictionary cannot be scanned.
PyObject *defined_above_object(PyTypeObject *type, const char *name, bool *clean,
                               PyTypeObject **owner = nullptr) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) < 2) {
        *clean = false;
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    if (PyTuple_GET_ITEM(mro, n - 1) != reinterpret_cast<PyObject *>(&PyBaseObject_Type)) {
        *clean = false;
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n - 1; i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base) ||
            !(reinterpret_cast<PyTypeObject *>(base)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            *clean = false;
            return nullptr;
        }
        PyObject *value = scan(reinterpret_cast<PyTypeObject *>(base)->tp_dict, name, clean);
        if (!*clean) return nullptr;
        if (value) {
            if (owner) *owner = reinterpret_cast<PyTypeObject *>(base);
            return value;
        }
    }
    return nullptr;
}

// The names co_names of `code` holds from `first` on, but for the last
// `last_skipped`: the fields its code compares (exact str each, borrowed),
// or false.  They must come in the order of `fields` (the class's own, as
// the generator saw them), each once, which the generator keeps when it
// leaves out the fields it does not compare (ClassVar and InitVar
// pseudo-fields, compare=False or eq=False).
bool compared_fields(PyCodeObject *code, Py_ssize_t first, Py_ssize_t last_skipped,
                     const std::vector<PyObject *> &fields, std::vector<PyObject *> *out) {
    PyObject *have = code->co_names;
    if (!PyTuple_CheckExact(have)) return false;
    const Py_ssize_t end = PyTuple_GET_SIZE(have) - last_skipped;
    size_t next = 0;
    for (Py_ssize_t i = first; i < end; i++) {
        PyObject *name = PyTuple_GET_ITEM(have, i);
        if (!PyUnicode_CheckExact(name)) return false;
        while (next < fields.size() && PyUnicode_Compare(fields[next], name) != 0) next++;
        if (next == fields.size()) return false;
        out->push_back(name);
        next++;
    }
    return !out->empty() && out->size() <= 100;
}

// Whether co_names of `code` is exactly `names` (exact str each).
bool names_are(PyCodeObject *code, const std::vector<PyObject *> &names) {
    PyObject *have = code->co_names;
    if (!PyTuple_CheckExact(have) || PyTuple_GET_SIZE(have) != static_cast<Py_ssize_t>(names.size()))
        return false;
    for (size_t i = 0; i < names.size(); i++) {
        PyObject *name = PyTuple_GET_ITEM(have, static_cast<Py_ssize_t>(i));
        if (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, names[i]) != 0) return false;
    }
    return true;
}

// Whether the code's instructions are those of `expected`.  Holds the code
// object while its bytes are made (which may start a collection).
bool code_is(PyCodeObject *code, const bc::Code &expected) {
    std::vector<unsigned char> units;
    if (!bc::lay_out(expected, &units)) return false;
    PyObject *held = reinterpret_cast<PyObject *>(code);
    Py_INCREF(held);
    PyObject *bytes = compat::code_bytes(code);
    bool same = false;
    if (!bytes) {
        PyErr_Clear();
    } else {
        same = PyBytes_CheckExact(bytes) &&
               PyBytes_GET_SIZE(bytes) == static_cast<Py_ssize_t>(units.size()) &&
               std::memcmp(PyBytes_AS_STRING(bytes), units.data(), units.size()) == 0;
        Py_DECREF(bytes);
    }
    Py_DECREF(held);
    return same;
}

// `self.f == other.f and ...` over names[first .. first + n - 1], returned.
void and_chain(bc::Code &c, int first, int n) {
    constexpr int kReturn = 90;
    for (int k = 0; k < n; k++) {
        bc::load_fast(c, 0);
        bc::load_attr(c, first + k);
        bc::load_fast(c, 1);
        bc::load_attr(c, first + k);
        bc::compare_equal(c);
        if (k + 1 < n) bc::and_jump(c, kReturn);
    }
    bc::label(c, kReturn);
    bc::return_value(c);
}

// dataclasses' __eq__ for n fields; names: __class__, the fields,
// NotImplemented.
bc::Code dataclass_eq(int n) {
    constexpr int kSameClass = 0;
    constexpr int kOtherClass = 1;
    bc::Code c;
    bc::resume(c);
    if (compat::kDataclassEqByField) {
        // if self is other: return True
        bc::load_fast_pair(c);
        bc::is(c, false);
        bc::jump_if_false(c, kSameClass);
        bc::return_true(c);
        bc::label(c, kSameClass);
    }
    // if other.__class__ is self.__class__:
    bc::load_fast(c, 1);
    bc::load_attr(c, 0);
    bc::load_fast(c, 0);
    bc::load_attr(c, 0);
    bc::is(c, false);
    bc::jump_if_false(c, kOtherClass);
    if (compat::kDataclassEqByField) {
        and_chain(c, 1, n);
    } else {
        // return (self.f1, ...) == (other.f1, ...)
        for (int side = 0; side < 2; side++) {
            for (int k = 0; k < n; k++) {
                bc::load_fast(c, side);
                bc::load_attr(c, 1 + k);
            }
            bc::build_tuple(c, n);
        }
        bc::compare_equal(c);
        bc::return_value(c);
    }
    // return NotImplemented
    bc::label(c, kOtherClass);
    bc::load_global(c, n + 1);
    bc::return_value(c);
    return c;
}

// attrs' __eq__ for n fields; names: __class__, NotImplemented, the fields.
bc::Code attrs_eq(int n) {
    constexpr int kSameClass = 0;
    bc::Code c;
    bc::resume(c);
    // if other.__class__ is not self.__class__: return NotImplemented
    bc::load_fast(c, 1);
    bc::load_attr(c, 0);
    bc::load_fast(c, 0);
    bc::load_attr(c, 0);
    bc::is(c, true);
    bc::jump_if_false(c, kSameClass);
    bc::load_global(c, 1);
    bc::return_value(c);
    bc::label(c, kSameClass);
    and_chain(c, 2, n);
    return c;
}

// attrs' __ne__; names: __eq__, NotImplemented; locals self, other, result.
bc::Code attrs_ne() {
    constexpr int kResult = 0;
    bc::Code c;
    bc::resume(c);
    // result = self.__eq__(other)
    bc::load_fast(c, 0);
    bc::load_method(c, 0);
    bc::load_fast(c, 1);
    bc::call_one(c);
    bc::store_fast(c, 2);
    // if result is NotImplemented: return NotImplemented
    bc::load_fast(c, 2);
    bc::load_global(c, 1);
    bc::is(c, false);
    bc::jump_if_false(c, kResult);
    bc::load_global(c, 1);
    bc::return_value(c);
    // return not result
    bc::label(c, kResult);
    bc::load_fast(c, 2);
    bc::return_not(c);
    return c;
}

// Names held for the life of a check.
class Names {
  public:
    ~Names() {
        for (PyObject *name : names) Py_DECREF(name);
    }
    void add(PyObject *name) {
        Py_INCREF(name);
        names.push_back(name);
    }
    bool add_text(const char *text) {
        PyObject *name = PyUnicode_InternFromString(text);
        if (!name) {
            PyErr_Clear();
            return false;
        }
        names.push_back(name);
        return true;
    }
    std::vector<PyObject *> names;
};

// The first definition of `__eq__` (or another name) along the class's MRO
// above object, when it is a plain Python function without a closure;
// *owner: the class whose dictionary holds it.
PyFunctionObject *method_along_mro(PyTypeObject *type, const char *name, PyTypeObject **owner,
                                   bool *clean) {
    PyObject *value = defined_above_object(type, name, clean, owner);
    if (!value || !PyFunction_Check(value) || Py_TYPE(value) != &PyFunction_Type) return nullptr;
    PyFunctionObject *func = reinterpret_cast<PyFunctionObject *>(value);
    if (func->func_closure) return nullptr;
    if (!func->func_code || !PyCode_Check(func->func_code)) return nullptr;
    return func;
}

// The field names of a dataclass, in order: the keys of its own
// __dataclass_fields__.
bool dataclass_fields(PyTypeObject *type, Names *fields) {
    bool clean = true;
    PyObject *dict = scan(type->tp_dict, "__dataclass_fields__", &clean);
    if (!clean || !dict || !PyDict_CheckExact(dict)) return false;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    std::vector<PyObject *> keys;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        keys.push_back(key);
    }
    // Nothing above ran code: the keys are still the dictionary's.
    for (PyObject *name : keys) fields->add(name);
    return true;
}

// The field names of an attrs class, in order: the `name` of each entry of
// its own __attrs_attrs__, read from the object slot attrs' Attribute keeps
// it in.
bool attrs_fields(PyTypeObject *type, Names *fields) {
    bool clean = true;
    PyObject *attributes = scan(type->tp_dict, "__attrs_attrs__", &clean);
    if (!clean || !attributes || !PyTuple_Check(attributes)) return false;
    std::vector<PyObject *> names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(attributes); i++) {
        PyObject *attribute = PyTuple_GET_ITEM(attributes, i);
        PyObject *member = defined_above_object(Py_TYPE(attribute), "name", &clean);
        if (!clean || !member || Py_TYPE(member) != &PyMemberDescr_Type) return false;
        const PyMemberDef *def = reinterpret_cast<PyMemberDescrObject *>(member)->d_member;
        if (def->type != compat::kMemberObjectEx || def->offset <= 0 ||
            !PyObject_TypeCheck(attribute, PyDescr_TYPE(member))) {
            return false;
        }
        PyObject *name =
            *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(attribute) + def->offset);
        if (!name || !PyUnicode_CheckExact(name)) return false;
        names.push_back(name);
    }
    for (PyObject *name : names) fields->add(name);
    return true;
}

// Whether the global name NotImplemented of `func` is the interpreter's own:
// absent from its globals, and the builtins' own there.
bool not_implemented_is_builtin(PyFunctionObject *func) {
    bool clean = true;
    PyObject *global = scan(func->func_globals, "NotImplemented", &clean);
    if (!clean) return false;
    if (global) return global == Py_NotImplemented;
    return scan(compat::function_builtins(func), "NotImplemented", &clean) == Py_NotImplemented &&
           clean;
}

// The checks shared by every generated method: its name, its file and its
// parameters.
bool plain_method(PyFunctionObject *func, const char *name, int locals) {
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(func->func_code);
    return is_text(code->co_name, name) && compat::plain_two_argument_code(code, locals);
}

// A new reference to a function's code object, held while the checks that
// read it allocate or look names up: code run there (a collection's
// finalizers, a key's __eq__) may set the function's __code__, and so free
// the old code object with the names read off it.
class HeldCode {
  public:
    explicit HeldCode(PyFunctionObject *func)
        : code_(reinterpret_cast<PyCodeObject *>(func->func_code)) {
        Py_INCREF(code_);
    }
    ~HeldCode() { Py_DECREF(code_); }
    HeldCode(const HeldCode &) = delete;
    HeldCode &operator=(const HeldCode &) = delete;
    PyCodeObject *get() const { return code_; }

  private:
    PyCodeObject *code_;
};

// `owner`: the class along the MRO of `type` whose dictionary holds `eq`.
bool recognise_dataclass(PyTypeObject *type, PyTypeObject *owner, PyFunctionObject *eq,
                         GeneratedEq *out) {
    const HeldCode held(eq);
    PyCodeObject *code = held.get();
    if (!plain_method(eq, "__eq__", 2) || !is_text(code->co_filename, "<string>")) return false;
    const bool named = compat::kDataclassNamesMethods
                           ? is_joined(eq->func_qualname,
                                       reinterpret_cast<PyHeapTypeObject *>(owner)->ht_qualname,
                                       ".__eq__")
                           : is_text(eq->func_qualname, "__create_fn__.<locals>.__eq__");
    if (!named) return false;
    // __ne__ is object's: it calls __eq__ and negates.
    bool clean = true;
    if (defined_above_object(type, "__ne__", &clean) || !clean) return false;
    Names fields;
    std::vector<PyObject *> compared;
    if (!dataclass_fields(owner, &fields) || !compared_fields(code, 1, 1, fields.names, &compared))
        return false;
    if (compat::kDataclassEqByField && bc::kReturnTrueConst >= 0) {
        PyObject *consts = code->co_consts;
        if (!PyTuple_CheckExact(consts) || PyTuple_GET_SIZE(consts) <= bc::kReturnTrueConst ||
            PyTuple_GET_ITEM(consts, bc::kReturnTrueConst) != Py_True) {
            return false;
        }
    }
    Names names;
    if (!names.add_text("__class__")) return false;
    for (PyObject *field : compared) names.add(field);
    if (!names.add_text("NotImplemented")) return false;
    if (!names_are(code, names.names)) return false;
    if (!code_is(code, dataclass_eq(static_cast<int>(compared.size())))) return false;
    for (PyObject *field : compared) {
        Py_INCREF(field);
        out->fields.push_back(field);
    }
    out->as_tuples = !compat::kDataclassEqByField;
    out->looks_up_eq_on_point = false;
    return true;
}

bool recognise_attrs(PyTypeObject *type, PyTypeObject *owner, PyFunctionObject *eq,
                     PyFunctionObject *ne, GeneratedEq *out) {
    const HeldCode held(eq);
    PyCodeObject *code = held.get();
    if (!plain_method(eq, "__eq__", 2) || !starts_with(code->co_filename, "<attrs generated ") ||
        !is_joined(eq->func_qualname, reinterpret_cast<PyHeapTypeObject *>(owner)->ht_qualname,
                   ".__eq__")) {
        return false;
    }
    if (!plain_method(ne, "__ne__", 3) || !not_implemented_is_builtin(ne)) return false;
    Names fields;
    std::vector<PyObject *> compared;
    if (!attrs_fields(owner, &fields) || !compared_fields(code, 2, 0, fields.names, &compared))
        return false;
    Names names;
    if (!names.add_text("__class__") || !names.add_text("NotImplemented")) return false;
    for (PyObject *field : compared) names.add(field);
    if (!names_are(code, names.names)) return false;
    Names ne_names;
    if (!ne_names.add_text("__eq__") || !ne_names.add_text("NotImplemented")) return false;
    if (!names_are(reinterpret_cast<PyCodeObject *>(ne->func_code), ne_names.names)) return false;
    if (!code_is(code, attrs_eq(static_cast<int>(compared.size())))) return false;
    if (!code_is(reinterpret_cast<PyCodeObject *>(ne->func_code), attrs_ne())) return false;
    for (PyObject *field : compared) {
        Py_INCREF(field);
        out->fields.push_back(field);
    }
    out->as_tuples = false;
    out->looks_up_eq_on_point = type->tp_dictoffset != 0;
    return true;
}

}  // namespace

// A heap type's rich comparison slot, with __eq__ a Python function along
// its MRO, is the interpreter's generic one: it looks `__ne__` up along the
// MRO and calls it (object's __ne__ calls the slot again for `==`, which
// calls __eq__).  So what `!=` does is read off the methods the MRO finds:
// a subclass that defines neither (a plain subclass of a dataclass, one that
// adds methods or class attributes) compares with its base's generated
// methods, which compare the base's fields and test `other.__class__ is
// self.__class__` against the subclass.  `__class__` must be object's own
// descriptor, which gives the point's type: the generated methods compare
// it first.
bool recognise_generated_eq(PyTypeObject *type, GeneratedEq *out) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    bool clean = true;
    if (defined_above_object(type, "__class__", &clean) || !clean) return false;
    PyTypeObject *owner = nullptr;
    PyFunctionObject *eq = method_along_mro(type, "__eq__", &owner, &clean);
    if (!eq || !clean) return false;
    PyTypeObject *ne_owner = nullptr;
    PyFunctionObject *ne = method_along_mro(type, "__ne__", &ne_owner, &clean);
    // attrs writes both into one class.
    if (!clean || (ne && ne_owner != owner)) return false;
    // Held while the checks make strings and bytes (which may start a
    // collection, and so run finalizers).
    PyObject *held_owner = reinterpret_cast<PyObject *>(owner);
    PyObject *held_eq = reinterpret_cast<PyObject *>(eq);
    PyObject *held_ne = reinterpret_cast<PyObject *>(ne);
    Py_INCREF(held_owner);
    Py_INCREF(held_eq);
    Py_XINCREF(held_ne);
    bool recognised = ne ? recognise_attrs(type, owner, eq, ne, out)
                         : recognise_dataclass(type, owner, eq, out);
    // Still the methods the MRO finds once that code could have run.
    PyTypeObject *eq_now = nullptr;
    PyTypeObject *ne_now = nullptr;
    recognised = recognised && method_along_mro(type, "__eq__", &eq_now, &clean) == eq &&
                 eq_now == owner && method_along_mro(type, "__ne__", &ne_now, &clean) == ne &&
                 clean;
    Py_XDECREF(held_ne);
    Py_DECREF(held_eq);
    Py_DECREF(held_owner);
    if (!recognised) {
        for (PyObject *name : out->fields) Py_DECREF(name);
        out->fields.clear();
    }
    return recognised;
}

}  // namespace qv::fast
