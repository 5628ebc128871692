// Finding the places of the nearest-first search: a hash table of keys.
#include "places.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "../threads/sizes.hpp"
#include "../threads/team.hpp"
#include "kd_tree.hpp"

namespace qv::fast {

namespace {

// The walk goes by places where a point shares its place with at least
// this many points on average over the points, itself included (1 + g for
// places of g points on average, drawn at random).  Measured at 100,000
// points on 2 cores, by places against by points: twice as long on
// distinct places, about as long at 2 points per place, 0.9 times at 4,
// half at 10.
constexpr double kLeastSharing = 4.0;
// Points looked at to judge that: every step-th, about this many.
constexpr Py_ssize_t kSample = scaled(4096);
// Points per chunk of a pass on the calling thread (a poll between chunks).
constexpr Py_ssize_t kPointChunk = scaled(Py_ssize_t{1} << 16);

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0x7fb5d329728ea185ULL;
    h ^= h >> 27;
    h *= 0x81dadef4bc2dd44dULL;
    h ^= h >> 33;
    return h;
}

// Keys compare bit for bit: 0.0 and -0.0 are two places (at equal distances
// from every row, which meets them as any two places at one distance).
inline std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t bits(WideInt v) {
    return static_cast<std::uint64_t>(v) ^ mix(static_cast<std::uint64_t>(v >> 64));
}
template <class Key>
inline bool same(Key a, Key b) {
    if constexpr (std::is_same_v<Key, double>) {
        return bits(a) == bits(b);
    } else {
        return a == b;
    }
}

// Distinct (x, y, group) triples, numbered from 1 in the order first added.
template <class Key>
class Table {
  public:
    explicit Table(size_t expected) {
        size_t capacity = 16;
        while (capacity < 2 * expected) capacity *= 2;
        slots_.assign(capacity, 0);
        x_.push_back(Key{});
        y_.push_back(Key{});
        group_.push_back(-1);
    }

    // The number of (x, y, g), added if new.
    std::int32_t find_or_add(Key x, Key y, std::int32_t g) {
        const size_t mask = slots_.size() - 1;
        for (size_t s = hash(x, y, g) & mask;; s = (s + 1) & mask) {
            const std::int32_t at = slots_[s];
            if (at == 0) break;
            const size_t a = static_cast<size_t>(at);
            if (same(x_[a], x) && same(y_[a], y) && group_[a] == g) return at;
        }
        const std::int32_t added = static_cast<std::int32_t>(x_.size());
        x_.push_back(x);
        y_.push_back(y);
        group_.push_back(g);
        if (2 * x_.size() > slots_.size()) {
            grow();
        } else {
            place(added);
        }
        return added;
    }

    size_t count() const { return x_.size() - 1; }

    std::vector<Key> x_, y_;
    std::vector<std::int32_t> group_;

  private:
    static size_t hash(Key x, Key y, std::int32_t g) {
        return static_cast<size_t>(
            mix(bits(x) * 0x9e3779b97f4a7c15ULL ^ mix(bits(y) + static_cast<std::uint64_t>(g))));
    }
    void place(std::int32_t at) {
        const size_t a = static_cast<size_t>(at);
        const size_t mask = slots_.size() - 1;
        size_t s = hash(x_[a], y_[a], group_[a]) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = at;
    }
    void grow() {
        slots_.assign(2 * slots_.size(), 0);
        for (size_t a = 1; a < x_.size(); a++) place(static_cast<std::int32_t>(a));
    }

    std::vector<std::int32_t> slots_;
};

inline std::int32_t group_at(const std::int32_t *group, Py_ssize_t j) {
    return group ? group[j] : -1;
}

}  // namespace

template <class Key>
bool Places<Key>::shared_enough(const Key *x, const Key *y, const std::int32_t *group,
                                Py_ssize_t n) {
    const Py_ssize_t step = std::max<Py_ssize_t>(1, std::min<Py_ssize_t>(16, (n - 1) / kSample));
    Table<Key> table(static_cast<size_t>((n - 1) / step + 1));
    std::vector<std::int32_t> in_place(1, 0);
    double sampled = 0.0;
    for (Py_ssize_t j = 1; j < n; j += step) {
        if (!(finite_key(x[j]) && finite_key(y[j]))) continue;
        const size_t at = static_cast<size_t>(table.find_or_add(x[j], y[j], group_at(group, j)));
        if (at == in_place.size()) in_place.push_back(0);
        in_place[at]++;
        sampled++;
    }
    if (sampled == 0.0) return false;
    // As for the grid's cells (grid.cpp): a place of c points is sampled
    // about c / step times, so the squares of the sampled counts sum to
    // about c / step (1 - 1 / step) + c^2 / step^2 per place.
    double squares = 0.0;
    for (const std::int32_t c : in_place) squares += static_cast<double>(c) * c;
    const double s = static_cast<double>(step);
    const double sharing = (squares - (1.0 - 1.0 / s) * sampled) * s / sampled;
    return sharing >= kLeastSharing;
}

template <class Key>
Places<Key>::Places(const Key *x, const Key *y, const std::int32_t *group, Py_ssize_t n) {
    place_of_.assign(static_cast<size_t>(n), 0);
    Table<Key> table(1024);
    // Chunk by chunk in index order on the calling thread: a chunk served
    // again finds the places it added, under the same numbers.
    std::int32_t *const place_of = place_of_.data();
    run_parallel(1, n, kPointChunk, 1, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t j = begin; j < end; j++) {
            place_of[j] = finite_key(x[j]) && finite_key(y[j])
                              ? table.find_or_add(x[j], y[j], group_at(group, j))
                              : 0;
        }
    });
    x_ = std::move(table.x_);
    y_ = std::move(table.y_);
    group_ = std::move(table.group_);
    const size_t places = x_.size();
    start_.assign(places + 1, 0);
    for (Py_ssize_t j = 1; j < n; j++) start_[static_cast<size_t>(place_of[j]) + 1]++;
    // Place 0 (the points left out) holds nothing.
    start_[1] = 0;
    for (size_t p = 1; p <= places; p++) start_[p] += start_[p - 1];
    members_.resize(static_cast<size_t>(start_[places]));
    std::vector<std::int32_t> at(start_.begin(), start_.end() - 1);
    for (Py_ssize_t j = 1; j < n; j++) {
        const std::int32_t p = place_of[j];
        if (p != 0) members_[static_cast<size_t>(at[static_cast<size_t>(p)]++)] =
            static_cast<std::int32_t>(j);
    }
}

template class Places<double>;
template class Places<std::int64_t>;
template class Places<WideInt>;

}  // namespace qv::fast
