// A grid of cells over the candidates of the nearest-first search, for double
// keys, answering what the k-d tree answers (the candidates within a ring of
// distances [low, high) from a place) where the points spread evenly enough:
// built in a few linear passes instead of a sort per level, and a ring reads
// a few runs of cells side by side in memory instead of going down the tree.
// Distances are the walk's own, bit for bit; a column or a row of cells is
// left out only when that distance is provably at least `high` for every
// point in it (levels.txt, "The grid").
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "../../compat.hpp"
#include "kd_tree.hpp"

namespace qv::fast {

class Grid {
  public:
    // Over the points of indexes 1 .. n-1 whose keys are finite, if they
    // spread evenly enough over their bounding box; else usable() is false
    // and the grid holds nothing.  Built on up to `threads` threads (see
    // run_chunks() in team.hpp).  Throws std::bad_alloc, or Interrupted.
    Grid(const double *x, const double *y, Py_ssize_t n, unsigned threads);

    bool usable() const { return usable_; }
    Py_ssize_t size() const { return count_; }
    // The index of the point at grid position p: cell by cell, the cells row
    // by row, so that neighbouring positions mostly lie close.
    std::int32_t index_at(Py_ssize_t p) const { return items_[static_cast<size_t>(p)].index; }
    // The same with its coordinates.
    using Item = KdTree<double>::Item;
    const Item &item_at(Py_ssize_t p) const { return items_[static_cast<size_t>(p)]; }
    // A squared distance that reaches about a dozen points from anywhere
    // (+inf when the points leave no cell of positive size): where a row
    // with nothing better to go by starts its rings.
    double spacing_at(Py_ssize_t) const { return spacing_; }

    // Puts in `hits`, in no particular order, the points at distances d
    // from (qx, qy) with low <= d < high for which take(j) holds; false as
    // soon as there are more than `most`.
    template <class Take>
    bool within(double qx, double qy, double low, double high, Take take, size_t most,
                Hits &hits) const;

  private:
    // The column (row) of a coordinate: floor((v - origin) * scale), clamped
    // to [0, cells - 1].  Every step is monotonic in v (a rounded
    // difference, a product by a constant >= 0, a clamp; NaN, from 0 * inf,
    // only where v is the origin, goes to 0 as the least), so a point of a
    // later column never has a smaller coordinate than one of an earlier.
    static int cell_of(double v, double origin, double scale, int cells) {
        const double t = (v - origin) * scale;
        if (!(t > 0.0)) return 0;
        if (t >= static_cast<double>(cells - 1)) return cells - 1;
        return static_cast<int>(t);
    }
    int column_of(double x) const { return cell_of(x, x0_, sx_, columns_); }
    int row_of(double y) const { return cell_of(y, y0_, sy_, rows_); }
    size_t cell_at(double x, double y) const {
        return static_cast<size_t>(row_of(y)) * static_cast<size_t>(columns_) +
               static_cast<size_t>(column_of(x));
    }

    // Cells for `count` points over the box from (x0, y0) of sides wx, wy,
    // none counted yet.
    void shape_to(double x0, double wx, double y0, double wy, Py_ssize_t count);
    // The counts of the cells squared and summed, from the points at every
    // step-th index (start_ then holds those counts, shifted by one).
    double sharing(const double *x, const double *y, Py_ssize_t n, Py_ssize_t step);
    // Counts, places and bounds all the points on up to `threads` threads;
    // false when they share cells too much.
    bool place(const double *x, const double *y, Py_ssize_t n, unsigned threads);

    // The walk's distance is never below the square of either coordinate's
    // difference (levels.txt): from q to any coordinate at least `at`, or
    // at most `at`, of what the bound takes.
    static double beyond(double q, double at) {
        const double gap = at_least_zero(key_diff(at, q));
        return squared_distance(gap, 0.0);
    }
    static double before(double q, double at) {
        const double gap = at_least_zero(key_diff(q, at));
        return squared_distance(gap, 0.0);
    }

    // The first column (row) from `at` back whose points may lie closer than
    // `high` to the coordinate q, as every one up to `at` then may: `most`
    // is most_x_ (most_y_).  Since most[c] never falls as c grows, the
    // columns that may are the last ones before `at` (levels.txt, "The
    // grid"), so that counting them a few at a time, without a branch on
    // each (which goes either way from row to row), finds the same one as
    // stepping back until one may not.  Three at a time made the walk
    // 6-8 % faster than one (1,000 to 100,000 points, uniform and Gaussian);
    // two or six were slower, four between.
    static constexpr int kNearSteps = 3;
    static int first_near(double q, int at, const double *most, double high) {
        for (;;) {
            int count = 0;
            for (int k = 1; k <= kNearSteps; k++) {
                const int c = std::max(at - k, 0);
                count += (at - k >= 0) & (before(q, most[c]) < high);
            }
            at -= count;
            if (count < kNearSteps) return at;
        }
    }
    // The last column (row) from `at` on, likewise, of `cells`, with
    // `least` being least_x_ (least_y_), which never falls as c grows.
    static int last_near(double q, int at, int cells, const double *least, double high) {
        for (;;) {
            int count = 0;
            for (int k = 1; k <= kNearSteps; k++) {
                const int c = std::min(at + k, cells - 1);
                count += (at + k < cells) & (beyond(q, least[c]) < high);
            }
            at += count;
            if (count < kNearSteps) return at;
        }
    }

    // Left unwritten until placed: each thread first touches the memory
    // of the cells it places.
    std::unique_ptr<Item[]> items_;
    Py_ssize_t count_ = 0;
    // Cell c = row * columns_ + column holds the positions
    // [start_[c], start_[c + 1]).
    std::vector<std::int32_t> start_;
    // least_x_[c]: the least x of the points in columns c and after (+inf
    // where none); most_x_[c]: the greatest x in columns c and before (-inf
    // where none).  The same for y by rows.
    std::vector<double> least_x_, most_x_, least_y_, most_y_;
    int columns_ = 1;
    int rows_ = 1;
    double x0_ = 0.0, sx_ = 0.0, y0_ = 0.0, sy_ = 0.0;
    double spacing_ = std::numeric_limits<double>::infinity();
    bool usable_ = false;
};

template <class Take>
bool Grid::within(double qx, double qy, double low, double high, Take take, size_t most,
                  Hits &hits) const {
    hits.clear();
    if (count_ == 0) return true;
    // The columns and rows of cells to read: out from the place's own, as
    // long as the next one may hold a point closer than `high`.
    const int column = column_of(qx);
    const int c0 = first_near(qx, column, most_x_.data(), high);
    const int c1 = last_near(qx, column, columns_, least_x_.data(), high);
    const int row = row_of(qy);
    const int r0 = first_near(qy, row, most_y_.data(), high);
    const int r1 = last_near(qy, row, rows_, least_y_.data(), high);
    for (int r = r0; r <= r1; r++) {
        // The cells of one row between two columns lie side by side.
        const size_t first = static_cast<size_t>(r) * static_cast<size_t>(columns_);
        const std::int32_t begin = start_[first + static_cast<size_t>(c0)];
        const std::int32_t end = start_[first + static_cast<size_t>(c1) + 1];
        Hit *room = hits.room(static_cast<size_t>(end - begin));
        hits.took(ring_hits(items_.get() + begin, items_.get() + end, qx, qy, low, high, take,
                            room));
        if (hits.size() > most) return false;
    }
    return true;
}

}  // namespace qv::fast
