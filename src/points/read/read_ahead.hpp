// Asking the memory ahead for the points that the read and the attach are
// about to touch, where the points are out of the cache.
#pragma once

#include "../../compat.hpp"
#include "point_kinds.hpp"

namespace qv::fast {

// Whether to ask ahead for the objects items[1 .. n-1] (ReadAhead): when
// they look to be out of the cache, unless the environment variable
// QUORVELLE_READ_AHEAD says "1" (always) or "0" (never), for measuring and
// testing either way.  The look reads the heads of a few of the objects,
// which must stay alive meanwhile: nothing runs.  The heads stand for the
// rest of each object (its values, its dictionary), made and used with it;
// so the look must come before anything else reads them, such as taking a
// reference.
bool read_ahead_wanted(PyObject *const *items, size_t n);

// Asks the memory, ahead of reading the attributes of items[i], for what
// reading those of later items will touch.  Reading one point is a chain of
// cache misses, each found only through the one before: the object, the
// dictionary or values block it points to, then the coordinates (and a
// combined dictionary's table in between).  The items of a shuffled
// sequence lie apart, so that without asking each miss is waited for in
// turn.  before(i) runs one stage per link, each on a later item: the
// stage of link k follows the chain of items[i + kDistance[k]] from the
// object through the links that earlier stages brought in, and asks for
// link k.  Each stage starts again from the object, which the caller holds
// for as long as the items are read: nothing one stage read is kept for
// the next, as code may run between them.  Beyond the object, a stage asks
// for anything only when the item's type is one whose kind `kinds` has
// (whose layout is known).  Only reads, runs no code, changes nothing.
//
// Where the objects are in the cache already, as points made or read just
// before are (a thousand points fill a few hundred kilobytes), asking only
// costs time: about a tenth of a call at a thousand points.  So the caller
// tells it to ask only when a look at the objects found them out of the
// cache (read_ahead_wanted()).
class ReadAhead {
  public:
    ReadAhead(const PointKinds &kinds, PyObject *const *items, size_t n, bool asks)
        : kinds_(kinds), items_(items), n_(asks ? n : 0) {}

    // Whether it asks for anything.
    bool asks() const { return n_ > 0; }

    void before(size_t i) const {
        for (int link = 0; link < kLinks; link++) {
            const size_t ahead = i + kDistance[link];
            if (ahead < n_) stage(items_[ahead], link);
        }
    }

  private:
    static constexpr int kLinks = 4;
    static constexpr size_t kDistance[kLinks] = {16, 12, 8, 4};

    void stage(PyObject *point, int link) const;

    const PointKinds &kinds_;
    PyObject *const *items_;
    size_t n_;
};

}  // namespace qv::fast
