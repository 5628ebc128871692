// The places of the nearest-first search where points share them: one item of
// the tree or grid per distinct place (and equal group), holding the indexes
// of the points there in increasing order.  A row then meets a place's
// points at one distance in index order, and stops after a few of them
// however many there are (levels.txt, "Repeated places").
#pragma once

#include <cstdint>
#include <vector>

#include "../../compat.hpp"
#include "../read/coordinates.hpp"

namespace qv::fast {

template <class Key>
class Places {
  public:
    // Whether the finite points 1 .. n-1 share places enough for the walk
    // to go by places: judged from a sample of them (which way the walk goes
    // changes its cost only, never the slots).  `group`: the equal groups, or
    // null.
    static bool shared_enough(const Key *x, const Key *y, const std::int32_t *group,
                              Py_ssize_t n);

    // The places of the finite points 1 .. n-1, a place being the same keys,
    // bit for bit, and the same equal group.  Throws std::bad_alloc, or
    // Interrupted (its passes run in chunks on the calling thread).
    Places(const Key *x, const Key *y, const std::int32_t *group, Py_ssize_t n);

    // Places 1 .. count(); keys()[0] is unused, as index 0 of the points is,
    // so that the tree and the grid take places as they take points.
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(x_.size()) - 1; }
    const Key *x() const { return x_.data(); }
    const Key *y() const { return y_.data(); }
    // The place of point i; 0 for a point with an infinite or NaN key.
    std::int32_t place_of(Py_ssize_t i) const { return place_of_[static_cast<size_t>(i)]; }
    // The points at place p, by increasing index.
    const std::int32_t *begin(std::int32_t p) const {
        return members_.data() + start_[static_cast<size_t>(p)];
    }
    const std::int32_t *end(std::int32_t p) const {
        return members_.data() + start_[static_cast<size_t>(p) + 1];
    }
    // The equal group of every point at place p, or -1.
    std::int32_t group(std::int32_t p) const { return group_[static_cast<size_t>(p)]; }

  private:
    std::vector<Key> x_, y_;
    std::vector<std::int32_t> group_;
    std::vector<std::int32_t> place_of_;
    std::vector<std::int32_t> start_;
    std::vector<std::int32_t> members_;
};

extern template class Places<double>;
extern template class Places<std::int64_t>;
extern template class Places<WideInt>;

}  // namespace qv::fast
