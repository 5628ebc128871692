// Building the k-d tree of the nearest-first search.
#include "kd_tree.hpp"

#include <limits>

#include "../threads/team.hpp"

namespace qv::fast {

namespace {

// Points per leaf, at most.
constexpr Py_ssize_t kLeafSize = 12;
// Subtrees built one per chunk on the worker threads, per thread.
constexpr Py_ssize_t kSubtreesPerThread = 8;

int depth_for(Py_ssize_t size) {
    int depth = 0;
    while (((size - 1) >> depth) + 1 > kLeafSize) depth++;
    return depth;
}

}  // namespace

template <class Key>
KdTree<Key>::KdTree(const Key *x, const Key *y, Py_ssize_t n, unsigned threads) {
    Py_ssize_t count = 0;
    for (Py_ssize_t j = 1; j < n; j++) count += finite_key(x[j]) && finite_key(y[j]);
    if (count == 0) return;
    items_.reserve(static_cast<size_t>(count));
    for (Py_ssize_t j = 1; j < n; j++) {
        if (finite_key(x[j]) && finite_key(y[j])) {
            items_.push_back(Item{x[j], y[j], static_cast<std::int32_t>(j)});
        }
    }
    depth_ = depth_for(count);
    boxes_.resize((size_t{2} << depth_) - 1);
    first_leaf_ = (size_t{1} << depth_) - 1;
    leaf_start_.resize((size_t{1} << depth_) + 1);
    place_leaves(0, 0, 0, size());
    // The nodes of each top level split side by side, down to enough
    // subtrees to share out; then each subtree as one chunk of work.
    int split = 0;
    while (split < depth_ && (Py_ssize_t{1} << split) < kSubtreesPerThread * threads) split++;
    for (int level = 0; level <= split; level++) {
        const Py_ssize_t nodes = Py_ssize_t{1} << level;
        const int stop = level < split ? level + 1 : depth_ + 1;
        run_parallel(0, nodes, 1, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t s = begin; s < end; s++) {
                // The positions of node s of the level, as the splits above
                // made them.
                Py_ssize_t lo = 0;
                Py_ssize_t hi = size();
                for (int up = level - 1; up >= 0; up--) {
                    const Py_ssize_t mid = lo + (hi - lo) / 2;
                    if ((s >> up) & 1) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                build(static_cast<size_t>(nodes - 1 + s), level, lo, hi, stop);
            }
        });
    }
}

template <class Key>
double KdTree<Key>::spacing_at(Py_ssize_t p) const {
    size_t v = first_leaf_ + leaf_at(p);
    for (;;) {
        const Box &box = boxes_[v];
        const double spacing = key_distance(box.x1, box.y1, box.x0, box.y0);
        if (spacing > 0.0) return spacing;
        if (v == 0) return std::numeric_limits<double>::infinity();
        v = (v - 1) / 2;
    }
}

template <class Key>
size_t KdTree<Key>::leaf_at(Py_ssize_t p) const {
    const auto after = std::upper_bound(leaf_start_.begin(), leaf_start_.end() - 1,
                                        static_cast<std::int32_t>(p));
    return static_cast<size_t>(after - leaf_start_.begin() - 1);
}

template <class Key>
bool KdTree<Key>::near_leaf(size_t l, double high, size_t most, std::vector<Item> &near) const {
    near.clear();
    const Box &leaf = boxes_[first_leaf_ + l];
    return descend([&](const Box &box) { return lower_bound(box, leaf) < high; },
                   [&](std::int32_t begin, std::int32_t end) {
                       const size_t old_size = near.size();
                       near.resize(old_size + static_cast<size_t>(end - begin));
                       Item *out = near.data() + old_size;
                       for (std::int32_t p = begin; p < end; p++) {
                           const Item &item = items_[static_cast<size_t>(p)];
                           *out = item;
                           out += lower_bound(leaf, item.x, item.y) < high;
                       }
                       near.resize(static_cast<size_t>(out - near.data()));
                       return near.size() <= most;
                   });
}

// The positions of the leaves under node v, which holds [lo, hi).
template <class Key>
void KdTree<Key>::place_leaves(size_t v, int level, Py_ssize_t lo, Py_ssize_t hi) {
    if (level == depth_) {
        leaf_start_[v - first_leaf_] = static_cast<std::int32_t>(lo);
        leaf_start_[v - first_leaf_ + 1] = static_cast<std::int32_t>(hi);
        return;
    }
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    place_leaves(2 * v + 1, level + 1, lo, mid);
    place_leaves(2 * v + 2, level + 1, mid, hi);
}

// Builds node v, at `level`, over the positions [lo, hi), and its subtree
// above level `stop`.  What it writes depends only on which points the
// positions hold, not on their order there: building a subtree again gives
// the same tree.
template <class Key>
void KdTree<Key>::build(size_t v, int level, Py_ssize_t lo, Py_ssize_t hi, int stop) {
    if (level == stop) return;
    Item *items = items_.data();
    Box box{items[lo].x, items[lo].x, items[lo].y, items[lo].y};
    for (Py_ssize_t p = lo + 1; p < hi; p++) {
        box.x0 = std::min(box.x0, items[p].x);
        box.x1 = std::max(box.x1, items[p].x);
        box.y0 = std::min(box.y0, items[p].y);
        box.y1 = std::max(box.y1, items[p].y);
    }
    boxes_[v] = box;
    if (level == depth_) {
        std::sort(items + lo, items + hi,
                  [](const Item &a, const Item &b) { return a.index < b.index; });
        return;
    }
    // Split across the longer side, the index breaking ties between keys.
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    if (key_diff(box.x1, box.x0) >= key_diff(box.y1, box.y0)) {
        std::nth_element(items + lo, items + mid, items + hi, [](const Item &a, const Item &b) {
            return a.x < b.x || (a.x == b.x && a.index < b.index);
        });
    } else {
        std::nth_element(items + lo, items + mid, items + hi, [](const Item &a, const Item &b) {
            return a.y < b.y || (a.y == b.y && a.index < b.index);
        });
    }
    build(2 * v + 1, level + 1, lo, mid, stop);
    build(2 * v + 2, level + 1, mid, hi, stop);
}

template class KdTree<double>;
template class KdTree<std::int64_t>;
template class KdTree<WideInt>;

}  // namespace qv::fast
