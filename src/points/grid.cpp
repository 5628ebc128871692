// Building the grid of the nearest-first walk.
#include "grid.hpp"

namespace qv::pure {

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

// The bounding box of the finite points at every step-th index from 1.
struct Extent {
    double x0 = std::numeric_limits<double>::infinity();
    double x1 = -std::numeric_limits<double>::infinity();
    double y0 = std::numeric_limits<double>::infinity();
    double y1 = -std::numeric_limits<double>::infinity();
    Py_ssize_t count = 0;
};

Extent extent(const double *x, const double *y, Py_ssize_t n, Py_ssize_t step) {
    Extent e;
    for (Py_ssize_t j = 1; j < n; j += step) {
        if (!(finite_key(x[j]) && finite_key(y[j]))) continue;
        e.count++;
        e.x0 = std::min(e.x0, x[j]);
        e.x1 = std::max(e.x1, x[j]);
        e.y0 = std::min(e.y0, y[j]);
        e.y1 = std::max(e.y1, y[j]);
    }
    return e;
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

Grid::Grid(const double *x, const double *y, Py_ssize_t n) {
    // Points far too uneven for the grid are most often told by a look at
    // some of them, on a grid over their own box; the rest are counted all.
    if (n - 1 >= kSampleStep * 512) {
        const Extent some = extent(x, y, n, kSampleStep);
        if (some.count > 0) {
            shape_to(some.x0, some.x1 - some.x0, some.y0, some.y1 - some.y0, n - 1);
            if (sharing(x, y, n, kSampleStep) > 2.0 * kMostSharing * static_cast<double>(n - 1)) {
                start_.clear();
                return;
            }
        }
    }
    const Extent all = extent(x, y, n, 1);
    const Py_ssize_t count = all.count;
    if (count == 0) {
        start_.clear();
        usable_ = true;
        return;
    }
    const double wx = all.x1 - all.x0;
    const double wy = all.y1 - all.y0;
    shape_to(all.x0, wx, all.y0, wy, count);
    if (sharing(x, y, n, 1) > kMostSharing * static_cast<double>(count)) {
        start_.clear();
        return;
    }
    const size_t cell_count = start_.size() - 1;
    for (size_t c = 1; c <= cell_count; c++) start_[c] += start_[c - 1];

    // The points cell by cell, each cell's in index order.
    items_.resize(static_cast<size_t>(count));
    std::vector<std::int32_t> at(start_.begin(), start_.end() - 1);
    least_x_.assign(static_cast<size_t>(columns_), std::numeric_limits<double>::infinity());
    most_x_.assign(static_cast<size_t>(columns_), -std::numeric_limits<double>::infinity());
    least_y_.assign(static_cast<size_t>(rows_), std::numeric_limits<double>::infinity());
    most_y_.assign(static_cast<size_t>(rows_), -std::numeric_limits<double>::infinity());
    for (Py_ssize_t j = 1; j < n; j++) {
        if (!(finite_key(x[j]) && finite_key(y[j]))) continue;
        const size_t column = static_cast<size_t>(column_of(x[j]));
        const size_t row = static_cast<size_t>(row_of(y[j]));
        const size_t c = row * static_cast<size_t>(columns_) + column;
        items_[static_cast<size_t>(at[c]++)] = Item{x[j], y[j], static_cast<std::int32_t>(j)};
        least_x_[column] = std::min(least_x_[column], x[j]);
        most_x_[column] = std::max(most_x_[column], x[j]);
        least_y_[row] = std::min(least_y_[row], y[j]);
        most_y_[row] = std::max(most_y_[row], y[j]);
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

}  // namespace qv::pure
