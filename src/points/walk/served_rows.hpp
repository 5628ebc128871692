// Which rows of a walk are served so far, for the calling thread to attach
// their lists in index order while the walk serves later rows.
//
// A walk that reports its progress serves its rows block by block: the rows
// of indexes [1, 1 + 2^bits), then the next 2^bits, and so on; within a
// block, in whatever order it likes.  It lays out its positions (the rows it
// serves, in the order it serves them) block after block, and hands them to
// its threads in chunks of one fixed size; a chunk that ends is marked done.
// Block b is served once every chunk up to the one holding its last
// position is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "../../compat.hpp"

namespace qv::fast {

class ServedRows {
  public:
    // Set by the walk on the calling thread before its threads serve any
    // row: rows are indexes 1 .. n-1, in blocks of 2^bits; block_ends[b] is
    // the position after the last of block b; positions go to the threads in
    // chunks of `chunk`.
    void plan(Py_ssize_t n, unsigned bits, std::vector<Py_ssize_t> block_ends, Py_ssize_t chunk) {
        n_ = n;
        bits_ = bits;
        block_ends_ = std::move(block_ends);
        chunk_ = chunk;
        const Py_ssize_t positions = block_ends_.empty() ? 0 : block_ends_.back();
        chunks_ = (positions + chunk - 1) / chunk;
        done_.reset(new std::atomic<bool>[static_cast<size_t>(chunks_)]);
        for (Py_ssize_t c = 0; c < chunks_; c++) done_[static_cast<size_t>(c)] = false;
        planned_ = true;
    }

    // A walk thread has served every position of the chunk that starts at
    // position `begin` (serving it again marks it again).
    void chunk_done(Py_ssize_t begin) const {
        done_[static_cast<size_t>(begin / chunk_)].store(true, std::memory_order_release);
    }

    // The walk has served every row: set on the calling thread after it.
    void all_done() { all_done_ = true; }

    // Rows [1, through()) are served and their slots may be read.  Called
    // on the calling thread only.
    Py_ssize_t through() {
        if (all_done_) return n_;
        if (!planned_) return 1;
        while (next_chunk_ < chunks_ &&
               done_[static_cast<size_t>(next_chunk_)].load(std::memory_order_acquire)) {
            next_chunk_++;
        }
        const Py_ssize_t served = std::min(next_chunk_ * chunk_, block_ends_.back());
        const size_t blocks = block_ends_.size();
        while (next_block_ < blocks && block_ends_[next_block_] <= served) next_block_++;
        return std::min(n_, 1 + (static_cast<Py_ssize_t>(next_block_) << bits_));
    }

  private:
    Py_ssize_t n_ = 0;
    unsigned bits_ = 0;
    std::vector<Py_ssize_t> block_ends_;
    Py_ssize_t chunk_ = 1;
    Py_ssize_t chunks_ = 0;
    std::unique_ptr<std::atomic<bool>[]> done_;
    bool planned_ = false;
    bool all_done_ = false;
    // The calling thread's own: how far it has seen the walk go.
    Py_ssize_t next_chunk_ = 0;
    size_t next_block_ = 0;
};

}  // namespace qv::fast
