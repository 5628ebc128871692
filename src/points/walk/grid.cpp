// Building the grid of the nearest-first search.
#include "grid.hpp"

#include "../threads/sizes.hpp"
#include "../threads/team.hpp"

namespace qv::fast {

namespace {

// Points per cell, about, where they spread evenly.
constexpr double kPointsPerCell = 2.0;
// The grid is used only where the cells' counts squared sum to at most this
// many times the points: the number of points sharing a point's cell, on
// average over the points (about 3 for uniform points at 2 per cell, 12 for
// a Gaussian blob, 15 for a random-walk track).  Past it a ring reads many
// more points than it meets, and the tree, which splits where the points
// are, serves better (measured at 100,000 points: the grid takes 0.6-0.8
// times the tree's time up to about 35, 1.1 times at 65-75, 50 times and
// more where an outlier stretches the box a hundredfold).
constexpr double kMostSharing = 32.0;
// Every this many points are looked at first, to tell such points cheaply.
constexpr Py_ssize_t kSampleStep = 16;

// Cells along each axis for `cells` cells over a box of sides wx, wy (each
// > 0 and finite, or not, where that axis gets one cell).
void shape(double cells, double wx, double wy, int &columns, int &rows) {
    const bool spread_x = wx > 0.0 && std::isfinite(wx);
    const bool spread_y = wy > 0.0 && std::isfinite(wy);
    double along_x = 1.0;
    if (spread_x && spread_y) {
        along_x = std::round(std::sqrt(cells * (wx / wy)));
    } else if (spread_x) {
        along_x = cells;
    }
    // (A ratio that overflows, or comes out 0, ends at one end or the other.)
    along_x = std::min(std::max(along_x, 1.0), cells);
    double along_y = spread_y ? std::ceil(cells / along_x) : 1.0;
    along_y = std::min(std::max(along_y, 1.0), cells);
    columns = static_cast<int>(along_x);
    rows = static_cast<int>(along_y);
}

// Each value made the least of it and all after it; the greatest of it and
// all before it.
void least_of_all_after(std::vector<double> &values) {
    for (size_t k = values.size() - 1; k-- > 0;) values[k] = std::min(values[k], values[k + 1]);
}

void most_of_all_before(std::vector<double> &values) {
    for (size_t k = 1; k < values.size(); k++) values[k] = std::max(values[k], values[k - 1]);
}

// Points per chunk of a pass over the points, and about as many per chunk
// of a pass over the columns or the rows: a few milliseconds at most
// between the polls of a parallel run.
constexpr Py_ssize_t kPointChunk = scaled(Py_ssize_t{1} << 16);
// Below this many points the grid is built on the calling thread: each
// parallel pass wakes the workers, which costs more than it saves there
// (at 5,000 points on 2 cores the call took 5 % longer).
constexpr Py_ssize_t kLeastForThreads = 4 * kPointChunk;

// The bounding box of the finite points, among those at every step-th
// index from 1, in [begin, end).
struct Extent {
    double x0 = std::numeric_limits<double>::infinity();
    double x1 = -std::numeric_limits<double>::infinity();
    double y0 = std::numeric_limits<double>::infinity();
    double y1 = -std::numeric_limits<double>::infinity();
    Py_ssize_t count = 0;

    // Takes in another's points, all at later indexes than its own.
    void add(const Extent &later) {
        count += later.count;
        x0 = std::min(x0, later.x0);
        x1 = std::max(x1, later.x1);
        y0 = std::min(y0, later.y0);
        y1 = std::max(y1, later.y1);
    }
};

Extent extent(const double *x, const double *y, Py_ssize_t begin, Py_ssize_t end,
              Py_ssize_t step) {
    Extent e;
    for (Py_ssize_t j = begin + (step - (begin - 1) % step) % step; j < end; j += step) {
        if (!(finite_key(x[j]) && finite_key(y[j]))) continue;
        e.count++;
        e.x0 = std::min(e.x0, x[j]);
        e.x1 = std::max(e.x1, x[j]);
        e.y0 = std::min(e.y0, y[j]);
        e.y1 = std::max(e.y1, y[j]);
    }
    return e;
}

// The same over all the points of indexes 1 .. n-1, on up to `threads`.
Extent extent_of_all(const double *x, const double *y, Py_ssize_t n, unsigned threads) {
    std::vector<Extent> parts(static_cast<size_t>((n - 1) / kPointChunk + 1));
    run_parallel(1, n, kPointChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        parts[static_cast<size_t>((begin - 1) / kPointChunk)] = extent(x, y, begin, end, 1);
    });
    Extent all;
    for (const Extent &part : parts) all.add(part);
    return all;
}

// Folds the least and greatest of one coordinate of items [begin, end)
// into least and most.
using GridItem = KdTree<double>::Item;

void fold_span(const GridItem *items, std::int32_t begin, std::int32_t end,
               double GridItem::*coordinate, double &least, double &most) {
    for (std::int32_t p = begin; p < end; p++) {
        least = std::min(least, items[p].*coordinate);
        most = std::max(most, items[p].*coordinate);
    }
}

}  // namespace

void Grid::shape_to(double x0, double wx, double y0, double wy, Py_ssize_t count) {
    const double cells = std::max(1.0, std::floor(static_cast<double>(count) / kPointsPerCell));
    shape(cells, wx, wy, columns_, rows_);
    x0_ = x0;
    y0_ = y0;
    sx_ = columns_ > 1 ? columns_ / wx : 0.0;
    sy_ = rows_ > 1 ? rows_ / wy : 0.0;
    start_.assign(static_cast<size_t>(columns_) * static_cast<size_t>(rows_) + 1, 0);
}

double Grid::sharing(const double *x, const double *y, Py_ssize_t n, Py_ssize_t step) {
    // The points at every step-th index per cell, and their squares
    // summed: estimated for all points (a point of a cell of c is among
    // them with chance 1/step, so the sum comes to about c / step + c^2 /
    // step^2).
    std::fill(start_.begin(), start_.end(), 0);
    double sampled = 0.0;
    for (Py_ssize_t j = 1; j < n; j += step) {
        if (!(finite_key(x[j]) && finite_key(y[j]))) continue;
        start_[cell_at(x[j], y[j]) + 1]++;
        sampled++;
    }
    double sum = 0.0;
    for (size_t c = 1; c < start_.size(); c++) {
        const double in_cell = start_[c];
        sum += in_cell * in_cell;
    }
    const double s = static_cast<double>(step);
    return (sum - (1.0 - 1.0 / s) * sampled) * s * s;
}

// Every pass serves its chunks idempotently (team.hpp): a chunk writes
// only what it owns (its points' cells, its band's counts and places, its
// columns' or rows' bounds), from a start it sets itself.  The places come
// out as one thread makes them: a band scans the points in index order.
bool Grid::place(const double *x, const double *y, Py_ssize_t n, unsigned threads) {
    const size_t cell_count = start_.size() - 1;
    const Py_ssize_t cells = static_cast<Py_ssize_t>(cell_count);
    // The cell of each point, -1 for those left out.
    std::unique_ptr<std::int32_t[]> cell_of_point(new std::int32_t[static_cast<size_t>(n)]);
    std::int32_t *const cell = cell_of_point.get();
    run_parallel(1, n, kPointChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t j = begin; j < end; j++) {
            cell[j] = finite_key(x[j]) && finite_key(y[j])
                          ? static_cast<std::int32_t>(cell_at(x[j], y[j]))
                          : -1;
        }
    });

    // Each band of cells counts its own, each thread reading all the points.
    const Py_ssize_t bands = std::min<Py_ssize_t>(threads, cells);
    std::vector<Py_ssize_t> band_at(static_cast<size_t>(bands) + 1);
    for (Py_ssize_t b = 0; b <= bands; b++) band_at[static_cast<size_t>(b)] = cells * b / bands;
    std::vector<double> squares(static_cast<size_t>(bands));
    std::int32_t *const start = start_.data();
    run_parallel(0, bands, 1, threads, [&](Py_ssize_t band, Py_ssize_t) {
        const std::int32_t lo = static_cast<std::int32_t>(band_at[static_cast<size_t>(band)]);
        const std::int32_t hi = static_cast<std::int32_t>(band_at[static_cast<size_t>(band) + 1]);
        std::fill(start + lo + 1, start + hi + 1, 0);
        for (Py_ssize_t j = 1; j < n; j++) {
            if (cell[j] >= lo && cell[j] < hi) start[cell[j] + 1]++;
        }
        double sum = 0.0;
        for (std::int32_t c = lo; c < hi; c++) {
            const double in_cell = start[c + 1];
            sum += in_cell * in_cell;
        }
        squares[static_cast<size_t>(band)] = sum;
    });
    double sum = 0.0;
    for (double part : squares) sum += part;
    if (sum > kMostSharing * static_cast<double>(count_)) return false;
    for (size_t c = 1; c <= cell_count; c++) start_[c] += start_[c - 1];

    // The points cell by cell, each cell's in index order: each band of
    // cells, now of about equal points, places its own.
    for (Py_ssize_t b = 1; b < bands; b++) {
        const std::int32_t wanted = static_cast<std::int32_t>(count_ * b / bands);
        band_at[static_cast<size_t>(b)] =
            std::lower_bound(start_.begin(), start_.end() - 1, wanted) - start_.begin();
    }
    items_.reset(new Item[static_cast<size_t>(count_)]);
    Item *const items = items_.get();
    std::unique_ptr<std::int32_t[]> next_place(new std::int32_t[cell_count]);
    std::int32_t *const at = next_place.get();
    run_parallel(0, bands, 1, threads, [&](Py_ssize_t band, Py_ssize_t) {
        const std::int32_t lo = static_cast<std::int32_t>(band_at[static_cast<size_t>(band)]);
        const std::int32_t hi = static_cast<std::int32_t>(band_at[static_cast<size_t>(band) + 1]);
        std::copy(start + lo, start + hi, at + lo);
        for (Py_ssize_t j = 1; j < n; j++) {
            const std::int32_t c = cell[j];
            if (c >= lo && c < hi) items[at[c]++] = Item{x[j], y[j], static_cast<std::int32_t>(j)};
        }
    });
    cell_of_point.reset();
    next_place.reset();

    // Each row's least and greatest y, then each column's x.
    const size_t columns = static_cast<size_t>(columns_);
    least_y_.resize(static_cast<size_t>(rows_));
    most_y_.resize(static_cast<size_t>(rows_));
    const Py_ssize_t per_row = std::max<Py_ssize_t>(1, kPointChunk * rows_ / (count_ + 1));
    run_parallel(0, rows_, per_row, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t r = begin; r < end; r++) {
            double least = std::numeric_limits<double>::infinity();
            double most = -std::numeric_limits<double>::infinity();
            const size_t first = static_cast<size_t>(r) * columns;
            fold_span(items, start[first], start[first + columns], &Item::y, least, most);
            least_y_[static_cast<size_t>(r)] = least;
            most_y_[static_cast<size_t>(r)] = most;
        }
    });
    least_x_.resize(columns);
    most_x_.resize(columns);
    const Py_ssize_t per_column = std::max<Py_ssize_t>(1, kPointChunk * columns_ / (count_ + 1));
    run_parallel(0, columns_, per_column, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; k++) {
            double least = std::numeric_limits<double>::infinity();
            double most = -std::numeric_limits<double>::infinity();
            for (size_t c = static_cast<size_t>(k); c < cell_count; c += columns) {
                fold_span(items, start[c], start[c + 1], &Item::x, least, most);
            }
            least_x_[static_cast<size_t>(k)] = least;
            most_x_[static_cast<size_t>(k)] = most;
        }
    });
    return true;
}

Grid::Grid(const double *x, const double *y, Py_ssize_t n, unsigned threads) {
    if (n < kLeastForThreads) threads = 1;
    // Points far too uneven for the grid are most often told by a look at
    // some of them, on a grid over their own box; the rest are counted all.
    if (n - 1 >= scaled(kSampleStep * 512)) {
        const Extent some = extent(x, y, 1, n, kSampleStep);
        if (some.count > 0) {
            shape_to(some.x0, some.x1 - some.x0, some.y0, some.y1 - some.y0, n - 1);
            if (sharing(x, y, n, kSampleStep) > 2.0 * kMostSharing * static_cast<double>(n - 1)) {
                start_.clear();
                return;
            }
        }
    }
    const Extent all = extent_of_all(x, y, n, threads);
    count_ = all.count;
    if (count_ == 0) {
        start_.clear();
        usable_ = true;
        return;
    }
    const double wx = all.x1 - all.x0;
    const double wy = all.y1 - all.y0;
    shape_to(all.x0, wx, all.y0, wy, count_);
    if (!place(x, y, n, threads)) {
        start_.clear();
        count_ = 0;
        return;
    }
    // From each column's own to all columns after (before) it.
    least_of_all_after(least_x_);
    most_of_all_before(most_x_);
    least_of_all_after(least_y_);
    most_of_all_before(most_y_);

    // About a dozen points lie within 2 cells' area of a place among evenly
    // spread points (at 2 per cell: 4 pi); within 3 cells' length along a
    // line of them.
    const double cell_x = wx / columns_;
    const double cell_y = wy / rows_;
    double spacing = std::numeric_limits<double>::infinity();
    if (cell_x > 0.0 && cell_y > 0.0) {
        spacing = 2.0 * cell_x * cell_y;
    } else if (cell_x > 0.0 || cell_y > 0.0) {
        spacing = 9.0 * std::max(cell_x, cell_y) * std::max(cell_x, cell_y);
    }
    // A ring must reach somewhere, and its reach only grows by products.
    if (spacing > 0.0 && std::isfinite(spacing)) spacing_ = spacing;
    usable_ = true;
}

}  // namespace qv::fast
