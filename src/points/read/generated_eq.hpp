// The `==` and `!=` that dataclasses and attrs write for a class, recognised
// from their code objects: which fields they compare, in which order, and
// how.  Recognising runs no Python code.
#pragma once

#include <vector>

#include "../../compat.hpp"

namespace qv::fast {

// What `p1 != p2` computes for two points of one class whose comparison
// methods were generated: `not p1.__eq__(p2)`, where __eq__ compares the
// fields below in order and stops at the first pair that differs.
class GeneratedEq {
  public:
    GeneratedEq() = default;
    GeneratedEq(const GeneratedEq &) = delete;
    GeneratedEq &operator=(const GeneratedEq &) = delete;
    ~GeneratedEq() {
        for (PyObject *name : fields) Py_DECREF(name);
    }

    // The field names (exact str, owned), in the order compared.
    std::vector<PyObject *> fields;
    // true: the fields compared as two tuples, so each pair is equal when
    // it is the same object or compares equal (dataclasses up to 3.12);
    // false: `==` on each pair, joined by `and`.
    bool as_tuples = false;
    // attrs' __ne__ looks __eq__ up on the point itself: an instance
    // dictionary that holds "__eq__" would change it.
    bool looks_up_eq_on_point = false;
};

// Whether points of `type` compare with the __eq__ (and __ne__) that
// dataclasses (eq=True, not frozen) or attrs generated for this very class,
// unchanged: fills *out and returns true.  A class whose methods were
// assigned afterwards, that compares other fields or in another order than
// its own fields, or that inherits them, is not recognised; nor is a release
// whose generated code looks otherwise.  Runs no Python code and leaves no
// exception pending.
bool recognise_generated_eq(PyTypeObject *type, GeneratedEq *out);

}  // namespace qv::fast
