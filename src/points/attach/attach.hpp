// The attach: every served point gets its list, in index order, once the
// walk has ended or while the workers walk (attach.cpp).
#pragma once

#include "../../compat.hpp"
#include "../read/snapshot.hpp"
#include "../threads/breather.hpp"
#include "../walk/walk.hpp"
#include "gathered.hpp"

namespace qv::fast {

// How an attach ended.  kFailed: an exception is pending and the failure
// location is recorded.  kChanged (only while walking): the sequence
// changed under the walk before the first list, and another snapshot may
// serve.
enum class Attached { kDone, kFailed, kChanged };

// Hands every served point its list once the walk has ended.
Attached attach(Snapshot &snapshot, const Slots &slots, const SlotObjects &gathered,
                Breather &breather);

// Walks on the workers while the calling thread attaches the lists, with
// the interpreter lock for the whole run when `exclusive`.
Attached walk_and_attach(PyObject *points, Snapshot &snapshot, Breather &breather,
                         unsigned threads, bool exclusive);

// Whether attaching the lists while the workers walk beats walking, then
// attaching (attach.cpp).
bool attach_while_walking_pays(const Snapshot &snapshot, unsigned threads);

}  // namespace qv::fast
