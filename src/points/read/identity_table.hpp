// The identity table of the read: where each object of the sequence first
// stands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "../../compat.hpp"
#include "../threads/sizes.hpp"
#include "../threads/team.hpp"
#include "old_lists.hpp"

namespace qv::fast {

// Where the objects of the container stand, by identity: an open-addressing
// table over indexes 1 .. n-1 (n below 2^31), at most half full.
//
// The table is cut into parts by the top bits of an object's home entry,
// each probed within itself, so that threads fill the parts at once, each
// part from all the items in index order: an object's entry keeps the first
// index holding it, and a part filled again (from a cleared start) comes
// out the same.  Items whose addresses crowd one part past three quarters of
// its entries make the table fill again as one part, which cannot crowd.
// No Python object is touched: only the items' addresses.
class IdentityTable final : public Members {
  public:
    // Fills rep[i] for i >= 1 with the first index holding the same object,
    // on up to `threads` threads.
    IdentityTable(PyObject *const *items, Py_ssize_t n, std::int32_t *rep, unsigned threads)
        : items_(items), n_(n) {
        unsigned bits = 4;
        while ((Py_ssize_t{1} << bits) < 2 * n) bits++;
        shift_ = 64 - bits;
        mask_ = (size_t{1} << bits) - 1;
        // Left for the parts to clear, each on the thread that fills it.
        table_.reset(new Entry[mask_ + 1]);
        rep[0] = 0;
        // One thread fills the table and rep in one pass.  On two, the
        // parts took longer than that pass: each thread reads all the
        // items, and rep takes a pass of its own; below kLeastForParts
        // items, waking the workers twice costs more than they save.
        if (threads < kLeastThreadsForParts || n < kLeastForParts) {
            fill_parts(0, 1, rep);
            return;
        }
        unsigned part_bits = 0;
        while ((1u << part_bits) < threads && part_bits + 4 < bits) part_bits++;
        if (!fill_parts(part_bits, threads, nullptr)) fill_parts(0, 1, nullptr);
        constexpr Py_ssize_t kChunk = scaled(4096);
        run_parallel(1, n, kChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t i = begin; i < end; i++) {
                if (i + kAhead < end) ask_for(items[i + kAhead]);
                rep[i] = table_[find(items[i])].index;
            }
        });
    }

    // Whether the container holds obj at some index.  Only reads: threads
    // may ask at once.
    bool holds(PyObject *obj) const override {
        return obj == items_[0] || table_[find(obj)].object;
    }

    // Asks the memory for the entry where holds(obj) starts to look.
    void ask_for(PyObject *obj) const { __builtin_prefetch(&table_[home(obj)]); }

  private:
    struct Entry {
        PyObject *object;
        std::int32_t index;
    };

    // Each entry is a cache miss of its own: those of later items are asked
    // for while one is placed.
    static constexpr Py_ssize_t kAhead = 16;
    static constexpr unsigned kLeastThreadsForParts = 3;
    static constexpr Py_ssize_t kLeastForParts = scaled(Py_ssize_t{1} << 16);

    // Where the search for obj starts.
    size_t home(PyObject *obj) const {
        const std::uint64_t key = reinterpret_cast<std::uintptr_t>(obj) >> 4;
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The entry of obj, or the empty one where it would go: the search
    // wraps around within obj's part.
    size_t find(PyObject *obj) const {
        size_t at = home(obj);
        while (table_[at].object && table_[at].object != obj) {
            at = (at & ~part_mask_) | ((at + 1) & part_mask_);
        }
        return at;
    }

    // Fills the table in 2^part_bits parts on up to `threads` threads, and
    // rep with it when given (one part only); false when some part crowded.
    bool fill_parts(unsigned part_bits, unsigned threads, std::int32_t *rep) {
        part_bits_ = part_bits;
        part_mask_ = mask_ >> part_bits;
        const Py_ssize_t parts = Py_ssize_t{1} << part_bits;
        std::unique_ptr<bool[]> crowded(new bool[static_cast<size_t>(parts)]);
        run_parallel(0, parts, 1, threads, [&](Py_ssize_t part, Py_ssize_t) {
            crowded[static_cast<size_t>(part)] = !fill(static_cast<size_t>(part), rep);
        });
        return std::none_of(crowded.get(), crowded.get() + parts, [](bool c) { return c; });
    }

    // Fills the entries of one part from the items whose home is in it, and
    // their rep when given; false when they would take more than three
    // quarters of the entries.
    bool fill(size_t part, std::int32_t *rep) {
        const size_t size = part_mask_ + 1;
        Entry *const first = table_.get() + part * size;
        std::fill(first, first + size, Entry{nullptr, 0});
        const unsigned part_shift = 64 - shift_ - part_bits_;
        const size_t most = size - size / 4;
        size_t taken = 0;
        // A part takes about one item in 2^part_bits: it asks that much
        // further ahead for the entries of its own.
        const Py_ssize_t ahead = kAhead << part_bits_;
        for (Py_ssize_t i = 1; i < n_; i++) {
            if (i + ahead < n_) {
                const size_t later = home(items_[i + ahead]);
                if (later >> part_shift == part) __builtin_prefetch(&table_[later], 1);
            }
            PyObject *obj = items_[i];
            if (home(obj) >> part_shift != part) continue;
            Entry &entry = table_[find(obj)];
            if (!entry.object) {
                if (++taken > most) return false;
                entry = Entry{obj, static_cast<std::int32_t>(i)};
            }
            if (rep) rep[i] = entry.index;
        }
        return true;
    }

    PyObject *const *items_;
    Py_ssize_t n_;
    std::unique_ptr<Entry[]> table_;
    unsigned shift_ = 0;
    size_t mask_ = 0;
    size_t part_mask_ = 0;
    unsigned part_bits_ = 0;
};

}  // namespace qv::fast
