// Asking ahead for the points' memory, and the look that tells whether to.
#include "read_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv::fast {

namespace {

// The attribute values a stage asks for at most from one point's store:
// x, y and closest.
constexpr int kValuesAskedFor = 3;

// Asks for the store of a dictionary (link 2) or its first values (link 3).
void ask_dict(PyObject *dict, int link) {
    if (!PyDict_CheckExact(dict)) return;
    const PyDictObject *d = reinterpret_cast<const PyDictObject *>(dict);
    if (link == 2) {
        // A split table's first values, or a combined table's header,
        // indexes and first entries.
        if (d->ma_values) {
            ask_for(d->ma_values, kValuesAskedFor * sizeof(PyObject *));
        } else {
            ask_for(d->ma_keys, 96);
        }
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    for (int k = 0; k < kValuesAskedFor && PyDict_Next(dict, &pos, &key, &value); k++) {
        ask_for_object(value);
    }
}

// About how many objects in_cache() reads, and how much longer than in the
// second pass a read of the first may take, on average, for them to count
// as in the cache.  In a core's own cache a read of a pass takes a few
// nanoseconds, in the cache the cores share about 40, from the memory 200
// and more.  Asking ahead pays only for the memory: with the points in the
// shared cache a call that did not ask took 0.88-0.90x the time of one that
// did (1,000 and 4,000 points), with them in the memory 1.02-1.16x
// (1,000-10,000 points).
constexpr size_t kCacheSamples = 32;
constexpr auto kCacheFarther = std::chrono::nanoseconds(100);
// A second pass longer than this was interrupted: it is no measure.
constexpr auto kCacheLongest = std::chrono::microseconds(2);

// One pass of in_cache() over every step-th object from index 1 on.  Each
// next index waits for the read before (a pointer's top bit, always 0 in a
// process's objects, is added to it), so that the reads are not overlapped;
// where the pass ends is kept, so that it is not left out.
std::atomic<size_t> g_heads_ended{0};

std::chrono::steady_clock::duration read_heads(PyObject *const *items, size_t n, size_t step) {
    const auto start = std::chrono::steady_clock::now();
    size_t i = 1;
    while (i < n) {
        const auto type = reinterpret_cast<std::uintptr_t>(Py_TYPE(items[i]));
        i += step + static_cast<size_t>(type >> (8 * sizeof type - 1));
    }
    g_heads_ended.store(i, std::memory_order_relaxed);
    return std::chrono::steady_clock::now() - start;
}

// Whether the objects look to be in the cache.  The heads of a few of them,
// spread over the sequence, are read twice, each read waiting for the one
// before.  Out of the cache each read of the first pass waits for the
// memory, which takes many times as long as the second pass; in it the two
// passes take about as long.  A pass that something interrupts counts as
// out of the cache.
bool in_cache(PyObject *const *items, size_t n) {
    if (n < 2) return true;
    const size_t step = std::max<size_t>(1, (n - 1) / kCacheSamples);
    const auto samples = static_cast<std::int64_t>((n - 2) / step + 1);
    const auto first = read_heads(items, n, step);
    const auto second = read_heads(items, n, step);
    return second < kCacheLongest && first - second < samples * kCacheFarther;
}

}  // namespace

bool read_ahead_wanted(PyObject *const *items, size_t n) {
    if (const char *told = std::getenv("QUORVELLE_READ_AHEAD")) {
        if (std::strcmp(told, "1") == 0) return true;
        if (std::strcmp(told, "0") == 0) return false;
    }
    return !in_cache(items, n);
}

void ReadAhead::stage(PyObject *point, int link) const {
    if (link == 0) {
        // The object's header and first fields (an instance dictionary,
        // slots, inline values), with the managed words in front of it.
        ask_for(reinterpret_cast<const char *>(point) - compat::kManagedFront,
                compat::kManagedFront + 40);
        return;
    }
    const PointKind *kind = kinds_.known(Py_TYPE(point));
    if (!kind) return;
    if (link == 1) {
        for (const Attribute *where : {&kind->x, &kind->y, &kind->closest}) {
            if (where->where != Attribute::Where::kSlot) continue;
            PyObject *value = slot_value(point, *where);
            if (value) ask_for_object(value);
        }
    }
    switch (kind->store) {
        case Store::kNone:
            return;
        case Store::kDictAt: {
            PyObject *dict = object_at(point, kind->dict_offset);
            if (!dict) return;
            if (link == 1) {
                ask_for(dict, sizeof(PyDictObject), true);
            } else {
                ask_dict(dict, link);
            }
            return;
        }
        case Store::kManaged:
            if (link == 1) {
                const compat::ManagedBlock block = compat::managed_block(point);
                if (block.start) ask_for(block.start, block.bytes);
            } else if (link == 2) {
                compat::managed_values_each(point, kValuesAskedFor, ask_for_object);
            }
            return;
    }
}

}  // namespace qv::fast
