// The pure walk of findClose: qualification, snapshot, the walk on numbers
// (on worker threads for large inputs) and the attachment of the lists.
#include "pure_walk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "../module/state.hpp"
#include "../module/traceback.hpp"
#include "../runtime/protocol.hpp"
#include "declines.hpp"
#include "old_lists.hpp"
#include "parallel.hpp"
#include "point_kinds.hpp"
#include "sizes.hpp"

namespace qv::pure {

// findClose's entries for failures detected here.
const FunctionSite kPureWalkSite = {"quorvelle.findClose", base_name(__FILE__), 3};

namespace {

constexpr int kLineNewList = 14;
constexpr int kLineDistance = 18;
constexpr int kLineAttach = 31;

// Whether a coordinate's value can be read where the point holds it,
// without a reference: a float or an int, whose read runs no code.
// *read tells whether the read gave a number.
bool read_in_place(PyObject *value, NumberReader &numbers, Number *out, bool *read) {
    PyTypeObject *type = Py_TYPE(value);
    if (type != &PyFloat_Type && type != &PyLong_Type && type != &PyBool_Type) return false;
    *read = numbers.read(value, out);
    return true;
}

// Reads one coordinate; false when it is absent or of no kind the walk
// knows, or when the read failed (the exception is then pending).  The
// point's reads run no code (reads_run_no_code), so a failure can only be
// the interpreter's own: it is passed on, never cleared.
//
// A float or an int in a slot, or in the dictionary the instance keeps at
// its type's dictionary offset (up to 3.10, every plain class), is read
// where it is, without a reference: nothing runs before it is read, and
// for an attribute with no descriptor on the type the dictionary's value
// is the one the lookup finds.  Taking and giving back a reference wrote
// to every value: the read of a million fresh __slots__ points took twice
// as long (135 against 65 ns a point, the whole call 0.86-0.90 of the time
// on 2 and 15 cores).  The one read here that can allocate, and so run a
// collection, is that of an int too wide for 128 bits, whose OverflowError
// is cleared; the borrowed value is not used after it, and the snapshot
// then leaves the call to the general walk.
bool read_coordinate(const PointKind &kind, PyObject *point, const Attribute &where,
                     PyObject *name, NumberReader &numbers, Number *out) {
    bool read = false;
    // Why a value read gave no number (an int: too wide).
    auto unread_value = [&](PyTypeObject *type) {
        if (!PyErr_Occurred()) {
            note_decline(type == &PyLong_Type || type == &PyBool_Type ? Decline::kWideInt
                                                                      : Decline::kValueType,
                         Py_TYPE(point), name, type);
        }
        return false;
    };
    if (where.where == Attribute::Where::kSlot) {
        PyObject *value = slot_value(point, where);
        if (!value) {
            note_decline(Decline::kMissing, Py_TYPE(point), name);
            return false;
        }
        // (Its type is taken first: the read of a wide int may allocate,
        // and a collection free the value.)
        PyTypeObject *type = Py_TYPE(value);
        if (read_in_place(value, numbers, out, &read)) return read || unread_value(type);
    } else if (kind.store == Store::kDictAt) {
        PyObject *dict = object_at(point, kind.dict_offset);
        // (Exact str keys only: the lookup compares no key by code.)
        PyObject *value = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        PyTypeObject *type = value ? Py_TYPE(value) : nullptr;
        if (value && read_in_place(value, numbers, out, &read)) return read || unread_value(type);
        if (PyErr_Occurred()) return false;
    }
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, name, &value);
    if (found == 0) note_decline(Decline::kMissing, Py_TYPE(point), name);
    if (found <= 0) return false;
    const bool ok = numbers.read(value, out);
    if (!ok) unread_value(Py_TYPE(value));
    Py_DECREF(value);
    return ok;
}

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

// Reads what a point holds now as `closest`: *old receives a new reference
// to a list that replacing may free (null when there is none, or when the
// value is one that stays alive anyway); false when the point holds
// something else there, or the read failed (its exception pending, as for
// read_coordinate).
bool read_old_list(PyObject *point, const Attribute &where, PyObject **old) {
    PyObject *value = nullptr;
    const int found = read_attribute(where, point, g_ids.closest, &value);
    *old = nullptr;
    if (found <= 0) return found == 0;
    const bool is_list = PyList_CheckExact(value);
    const bool kept = kept_elsewhere(where, value);
    if (!is_list && !kept) note_decline(Decline::kOldClosest, Py_TYPE(point), g_ids.closest, Py_TYPE(value));
    if (is_list && !kept) {
        *old = value;
    } else {
        Py_DECREF(value);
    }
    return is_list || kept;
}

}  // namespace

unsigned threads_for(Py_ssize_t n) {
    // As many for the nearest-first walk as for the scan over every
    // candidate: rows where the tree prunes nothing cost as much as there.
    // Below kLeastPair rows the calling thread walks alone; below kLeast it
    // takes one worker.  On idle cores a second thread pays from about 500
    // rows on: at 1,000 points on 2 cores the call took 0.25 ms against
    // 0.31 (the worker starts 20-50 us after the call asks for it).  On a
    // busy machine a worker waits for a core, and the call for it: with
    // every core shared with one busy process, a call on 1,000 points took
    // 4.7 ms with the worker against 0.31 ms without.  So below kPacedBelow
    // rows, where such a wait costs more than a worker saves, the call walks
    // alone while workers keep coming late (workers_keep_pace()).  From
    // kLeast rows on, one thread per kRowsPerThread rows, rounded up: two
    // chunks of the 256 rows the walk hands out at a time.
    constexpr Py_ssize_t kLeastPair = scaled(512);
    constexpr Py_ssize_t kLeast = scaled(1536);
    constexpr Py_ssize_t kPacedBelow = scaled(16384);
    constexpr Py_ssize_t kRowsPerThread = scaled(512);
    constexpr unsigned kMaxThreads = 64;
    if (n < kLeastPair) return 1;
    const unsigned cores = std::min(available_cores(), kMaxThreads);
    if (n < kPacedBelow && !workers_keep_pace()) return 1;
    if (n < kLeast) return std::min(cores, 2u);
    const Py_ssize_t by_size = (n - 1 + kRowsPerThread - 1) / kRowsPerThread;
    return static_cast<unsigned>(std::min<Py_ssize_t>(cores, by_size));
}


namespace {

// A list's header, with the collector's part in front of it that letting
// go of the list also writes.
void ask_for_list(PyObject *list) {
    __builtin_prefetch(reinterpret_cast<char *>(list) - 2 * sizeof(void *), 1);
    ask_for_object(list);
}

// The array of items of a list whose header was asked for before.
void ask_for_items(PyObject *list) {
    __builtin_prefetch(reinterpret_cast<PyListObject *>(list)->ob_item);
}

// Fills snapshot.rep, and tells whether the old lists can go without
// running code when replaced (old_lists.cpp).  The lists are read on the
// worker threads, which gather the items the sequence does not hold;
// nothing else runs meanwhile.
bool take_identities(Snapshot &snapshot, unsigned threads, const PointKinds &kinds) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    snapshot.rep.resize(static_cast<size_t>(n));
    const IdentityTable members(snapshot.objects.data(), n, snapshot.rep.data(), threads);
    constexpr Py_ssize_t kChunk = scaled(4096);
    // More items than this (old lists far longer than five slots) leave the
    // call to the general walk.
    const size_t most = 8 * static_cast<size_t>(n) + 1024;
    std::vector<std::vector<PyObject *>> found(static_cast<size_t>(n / kChunk + 1));
    std::atomic<size_t> total{0};
    std::atomic<bool> within{true};
    run_parallel(1, n, kChunk, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
        std::vector<PyObject *> &mine = found[static_cast<size_t>(begin / kChunk)];
        // Each old list is a chain of misses: the list, the array of its
        // items, then the table's entry for each item.  Asked for in
        // stages, each on a later list.
        const OwnedObjects &lists = snapshot.old_lists;
        auto ahead = [&](Py_ssize_t i, Py_ssize_t by) -> PyObject * {
            return i + by < end ? lists[static_cast<size_t>(i + by)] : nullptr;
        };
        for (Py_ssize_t i = begin; i < end && within; i++) {
            if (PyObject *list = ahead(i, 12)) ask_for_object(list);
            if (PyObject *list = ahead(i, 8)) ask_for_items(list);
            if (PyObject *list = ahead(i, 4)) {
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list) && k <= kSlotCount; k++) {
                    members.ask_for(PyList_GET_ITEM(list, k));
                }
            }
            PyObject *old = snapshot.old_lists[static_cast<size_t>(i)];
            if (!old) continue;
            const size_t before = mine.size();
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(old); k++) {
                PyObject *item = PyList_GET_ITEM(old, k);
                if (item != Py_None && !members.holds(item)) mine.push_back(item);
            }
            if (mine.size() != before && total.fetch_add(mine.size() - before) >= most) {
                within = false;
            }
        }
    });
    if (!within) {
        note_decline(Decline::kOldLists);
        return false;
    }
    std::vector<PyObject *> outsiders;
    outsiders.reserve(total);
    for (const std::vector<PyObject *> &some : found) {
        outsiders.insert(outsiders.end(), some.begin(), some.end());
    }
    if (old_lists_release_inertly(outsiders, members, kinds, static_cast<size_t>(n))) return true;
    note_decline(Decline::kOldLists);
    return false;
}

// The digests of the SimpleNamespace points (namespaces_all_differ),
// taken in the read loop while each point's dictionary is in the cache: a
// second pass over a million dictionaries would wait for each of them, its
// table and its values again.
struct ReadDigests {
    std::vector<NamespaceDigest> digests;
    bool all_taken = true;  // no dictionary broke the rules
    KeyMeetings meetings;

    void take(PyObject *point, Py_ssize_t i) {
        NamespaceDigest digest{0, static_cast<std::int32_t>(i)};
        if (digest_namespace(point, &digest.hash, &meetings)) {
            digests.push_back(digest);
        } else {
            all_taken = false;
        }
    }
};

// Whether `!=` between the SimpleNamespace points is provably true for
// every two distinct ones, so that it acts as identity does.  Among points
// whose comparison is the default one and SimpleNamespace points only, the
// digests read are those of the points namespaces_all_differ() takes (the
// distinct ones with a comparison of their own), at the time each was read;
// else the points are digested again here.
bool namespaces_differ(const Snapshot &snapshot, ReadDigests &read) {
    // Comparing two of them enters the recursion guard at most this deep.
    if (!compat::comparison_would_pass_guards(kNamespaceCompareGuards, 0)) {
        note_decline(Decline::kDepth);
        return false;
    }
    if (!snapshot.kinds.first_generated()) {
        if (!read.all_taken || read.meetings.clash()) return false;
        std::vector<NamespaceDigest> &digests = read.digests;
        digests.erase(std::remove_if(digests.begin(), digests.end(),
                                     [&](const NamespaceDigest &d) {
                                         return snapshot.rep[static_cast<size_t>(d.index)] != d.index;
                                     }),
                      digests.end());
        return digests_all_differ(digests, snapshot.objects.data());
    }
    std::vector<PyObject *> namespaces;
    const size_t n = snapshot.objects.size();
    constexpr size_t kAhead = 16;
    for (size_t i = 1; i < n; i++) {
        if (i + kAhead < n) __builtin_prefetch(snapshot.objects[i + kAhead]);
        PyObject *point = snapshot.objects[i];
        if (snapshot.rep[i] == static_cast<std::int32_t>(i) &&
            Py_TYPE(point)->tp_richcompare != PyBaseObject_Type.tp_richcompare) {
            namespaces.push_back(point);
        }
    }
    return namespaces_all_differ(namespaces, snapshot.kinds);
}

// The walk asks snapshot.equal_groups for each candidate of a row (after
// its identity test): points equal in all but `closest` take it too.
constexpr bool kWalkAsksEqualGroups = true;

// Whether the walk gives what `!=` between the points with generated
// comparisons gives: it acts as identity does, or as identity within the
// equal groups the snapshot then holds.
bool generated_differ(Snapshot &snapshot, const PointKind &kind) {
    snapshot.watch_observers = true;
    switch (compare_generated(kind, snapshot.objects.data(), snapshot.rep.data(),
                              snapshot.objects.size(), &snapshot.equal_groups.group)) {
        case GeneratedVerdict::kIdentity:
            snapshot.equal_groups.group.clear();
            return true;
        case GeneratedVerdict::kEqualGroups:
            return kWalkAsksEqualGroups;
        case GeneratedVerdict::kStepAside:
            break;
    }
    return false;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// How long the call holds the interpreter lock, or runs without checking
// for signals, at a stretch: the interpreter's own switch interval.
constexpr auto kSlice = scaled_time(std::chrono::milliseconds(5));
// How long the lock is let go of, at least, for a waiting thread to take it.
constexpr auto kHandOver = std::chrono::microseconds(100);

// Lets other threads and signal handlers run now and then while the
// snapshot is read and the lists are attached.  tick() is called once per
// point and returns false when a signal handler raised (the exception is
// then pending).
//
// Letting the lock go and taking it straight back would hand it to nobody:
// a thread waiting for it sees a switch happen and waits on, and the lock
// comes back here first.  A short sleep leaves the waiter the time to wake
// and take it; the sleeps cost about 2 % of the time between them.  Taking
// the lock back, and the handlers, may end the thread (see parallel.hpp).
//
// While it holds still (hold_still()), tick() and look() let nothing run:
// the signals that come meanwhile are handled at the next look after it.
class Breather {
  public:
    bool tick() {
        if (++count_ % kPointsPerLook != 0) return true;
        return look();
    }

    // As tick() at a point where the clock is looked at whatever the count.
    bool look() {
        if (still_) return true;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kSlice) return true;
        if (hand_over_) {
            PyThreadState *saved = PyEval_SaveThread();
            std::this_thread::sleep_for(kHandOver);
            take_lock_back(saved);
        }
        return look_now();
    }

    // As a look() that finds its slice over: lets signal handlers run now,
    // and, from 3.12 on, the collection that allocations have scheduled.
    bool look_now() {
        last_ = Clock::now();
        code_may_have_run_ = true;
        return may_end_thread(PyErr_CheckSignals) == 0;
    }

    // Whether tick() lets other threads run, or only signal handlers.
    void hand_over(bool on) { hand_over_ = on; }

    // Whether tick() and look() let nothing run at all.
    void hold_still(bool on) { still_ = on; }

    // Whether a look let code run (handlers, other threads, a collection)
    // since forget_code_run().
    bool code_may_have_run() const { return code_may_have_run_; }
    void forget_code_run() { code_may_have_run_ = false; }

  private:
    static constexpr unsigned kPointsPerLook = static_cast<unsigned>(scaled(1024));
    unsigned count_ = 0;
    bool hand_over_ = true;
    bool still_ = false;
    bool code_may_have_run_ = false;
    Clock::time_point last_ = Clock::now();
};

// Takes the interpreter lock back every few milliseconds while the walk
// runs without it, for the signal handlers (which may end the thread, see
// parallel.hpp).
class LockPoller final : public Poller {
  public:
    explicit LockPoller(PyThreadState *saved) : saved_(saved) {}

    bool poll() override {
        if (Clock::now() - last_ < kSlice) return true;
        take_lock_back(saved_);
        const int status = may_end_thread(PyErr_CheckSignals);
        saved_ = PyEval_SaveThread();
        last_ = Clock::now();
        return status == 0;
    }

    PyThreadState *saved() const { return saved_; }

  private:
    PyThreadState *saved_;
    Clock::time_point last_ = Clock::now();
};

// kInterrupted: an exception is pending (a signal handler raised, or a
// read failed).  kChanged: the sequence's length is no longer the call's.
enum class Read { kQualifies, kNotTaken, kInterrupted, kChanged };

// A read that gave nothing: not taken, or failed with its exception.
Read unread() { return PyErr_Occurred() ? Read::kInterrupted : Read::kNotTaken; }

// Reads the snapshot of points[0 .. n-1].  Every item is held first, in a
// stretch that runs no Python code.  The reads after it run none either: a
// point is read only while its type's kind holds (point_kinds.hpp) and its
// own dictionary holds exact str keys only, so that no key's __eq__ runs
// here; where one would, the call is left to the general walk, which reads
// the attributes in its own order and many more times, and so is the only
// one to run it.  Code runs only where the lock is let go (other threads,
// signal handlers), which can change the sequence and the types but free
// nothing the snapshot holds; the kinds are checked again at every point
// and after the snapshot.
//
// The sequence holds the n items the call counted, or, with `longer`, at
// least n, of which the first n are read: the general walk, which counted
// them before the sequence grew, reads those only.
Read read_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot, Breather &breather,
                   bool longer = false) {
    // Indexes are kept in 32 bits.
    if (n > std::numeric_limits<std::int32_t>::max()) {
        note_decline(Decline::kSize);
        return Read::kNotTaken;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(points);
    if (size != n && !(longer && size > n)) return Read::kChanged;
    // (Holding the items reads their heads: the look comes first.)
    snapshot.read_ahead = read_ahead_wanted(PySequence_Fast_ITEMS(points), static_cast<size_t>(n));
    snapshot.objects.assign(PySequence_Fast_ITEMS(points), n);
    Coordinates &c = snapshot.coords;
    c.x.start(static_cast<size_t>(n));
    c.y.start(static_cast<size_t>(n));
    snapshot.old_lists.assign_empty(n);

    PointKinds &kinds = snapshot.kinds;
    NumberReader numbers;
    ReadDigests digests;
    const ReadAhead ahead(kinds, snapshot.objects.data(), static_cast<size_t>(n),
                          snapshot.read_ahead);
    for (Py_ssize_t i = 1; i < n; i++) {
        ahead.before(static_cast<size_t>(i));
        PyObject *point = snapshot.objects[static_cast<size_t>(i)];
        const PointKind *kind = kinds.of(Py_TYPE(point));
        if (!kind || !reads_run_no_code(*kind, point)) {
            if (kind) note_decline(Decline::kInstanceKeys, Py_TYPE(point));
            note_index(i);
            return Read::kNotTaken;
        }
        Number x;
        Number y;
        bool read = read_coordinate(*kind, point, kind->x, g_ids.x, numbers, &x) &&
                    read_coordinate(*kind, point, kind->y, g_ids.y, numbers, &y);
        PyObject *old = nullptr;
        if (read) {
            read = read_old_list(point, kind->closest, &old);
            snapshot.old_lists.put(static_cast<size_t>(i), old);
            if (old) snapshot.old_list_count++;
        }
        if (!read) {
            note_index(i);
            return unread();
        }
        c.x.set(static_cast<size_t>(i), x);
        c.y.set(static_cast<size_t>(i), y);
        if (kind->equality == Equality::kNamespace) digests.take(point, i);
        if (!breather.tick()) return Read::kInterrupted;
    }
    if (!c.finish()) {
        note_decline(Decline::kNumpyMix);
        return Read::kNotTaken;
    }
    if (!take_identities(snapshot, threads_for(n), kinds)) return Read::kNotTaken;
    if (kinds.any_namespace() && !namespaces_differ(snapshot, digests)) {
        if (compat::comparison_would_pass_guards(kNamespaceCompareGuards, 0)) {
            note_decline(Decline::kNamespaceValues);
        }
        return Read::kNotTaken;
    }
    if (kinds.first_generated() && !generated_differ(snapshot, *kinds.first_generated())) {
        return Read::kNotTaken;
    }
    return Read::kQualifies;
}

}  // namespace

bool take_snapshot(PyObject *points, Py_ssize_t n, Snapshot &snapshot) {
    Breather breather;
    const Read read = read_snapshot(points, n, snapshot, breather);
    if (read == Read::kInterrupted) PyErr_Clear();
    return read == Read::kQualifies;
}

namespace {

// The containers of one attach, kept from the collector until it ends: the
// lists it makes, and the instance dictionaries that setting them makes the
// collector track.
//
// Every container the interpreter allocates counts towards the young
// generation's threshold, and a collection examines whatever is tracked in
// the generations it collects.  A million new lists, tracked as they are
// made, are examined by hundreds of young and middle collections and push
// the old generation into several full collections during one call.  So do
// a million instance dictionaries that held only numbers, which the
// interpreter leaves untracked until a container goes in (up to 3.13; from
// 3.14 every dictionary is tracked from the start; from 3.11 plain classes
// keep their attributes without one).  Untracked while the attach runs, they
// are examined by none of those collections, and once tracked at its end
// they are examined as often as any survivor must be: once on its way
// through each generation.  An untracked container is never freed by the
// collector and is a root for the objects it holds, so nothing it holds can
// be collected meanwhile; each is held here, so that none is freed before it
// is tracked again.
//
// The destructor calls into the interpreter: it runs with the interpreter
// lock held, except on a thread that the interpreter ends (a daemon thread
// at interpreter exit), which abandons what is held here instead.
class UntrackedContainers {
  public:
    explicit UntrackedContainers(size_t n) {
        lists_.reserve(n);
        dicts_.reserve(n);
    }
    ~UntrackedContainers() {
        if (thread_ending()) return;
        track(lists_);
        track(dicts_);
    }
    UntrackedContainers(const UntrackedContainers &) = delete;
    UntrackedContainers &operator=(const UntrackedContainers &) = delete;

    // Untracks a list made by the attach and holds it until the end (room
    // for it was reserved up front: this never throws).
    void add_list(PyObject *list) {
        PyObject_GC_UnTrack(list);
        Py_INCREF(list);
        lists_.push_back(list);
    }

    // Before a point's list is set: a new reference to the point's instance
    // dictionary while the collector does not track it, else null.
    static PyObject *untracked_dict(PyObject *point) {
        PyObject *dict = instance_dict(point);
        if (!dict || compat::gc_is_tracked(dict)) return nullptr;
        Py_INCREF(dict);
        return dict;
    }

    // After the set, whether it succeeded or not: takes over `before` (what
    // untracked_dict() gave), and untracks and holds it to the end when it
    // is still the point's dictionary and the set made the collector track
    // it; else lets it go, which may run code.
    void after_set(PyObject *point, PyObject *before) {
        if (!before) return;
        if (instance_dict(point) == before && compat::gc_is_tracked(before)) {
            PyObject_GC_UnTrack(before);
            dicts_.push_back(before);
        } else {
            Py_DECREF(before);
        }
    }

  private:
    static void track(std::vector<PyObject *> &held) {
        for (PyObject *container : held) {
            if (!compat::gc_is_tracked(container)) PyObject_GC_Track(container);
            Py_DECREF(container);
        }
    }

    std::vector<PyObject *> lists_;
    std::vector<PyObject *> dicts_;
};

// Hands every served point its list, in index order, as far as the walk
// has served the rows.  Making a list can start a collection and setting an
// attribute can run a key's __eq__: the snapshot holds every object a list
// takes, and each old list is let go only once its point holds the new one.
// Setting `closest` in a point's dictionary compares it with the keys of its
// hash, which were exact str when the snapshot read the point; a key of
// another type can only have come with code that ran since (another thread,
// a handler, a finalizer), and what its __eq__ raises fails the call at line
// 31 as on the general walk.  The walk's threads never touch a Python
// object, so whatever runs here cannot disturb the rows they still serve.
class Attacher {
  public:
    Attacher(Snapshot &snapshot, const Slots &slots, Breather &breather,
             const SlotObjects *gathered = nullptr)
        : snapshot_(snapshot),
          slots_(slots),
          gathered_(gathered && !gathered->empty() ? gathered->data() : nullptr),
          breather_(breather),
          n_(static_cast<Py_ssize_t>(snapshot.objects.size())),
          // Where the read asked ahead, or the points left the cache since.
          // (Points read from the memory look to be in the cache after the
          // read, but an attach that did not ask then made the call 1.03-1.05x
          // slower at 10,000 points.)
          read_ahead_(snapshot.kinds, snapshot.objects.data(), static_cast<size_t>(n_),
                      snapshot.read_ahead ||
                          read_ahead_wanted(snapshot.objects.data(), static_cast<size_t>(n_))),
          made_(static_cast<size_t>(n_)) {}
    ~Attacher() { give_back_references(); }
    Attacher(const Attacher &) = delete;
    Attacher &operator=(const Attacher &) = delete;

    // The first index without its list, and the index after the last.
    Py_ssize_t next() const { return next_; }
    Py_ssize_t size() const { return n_; }
    // Whether a list was attached.
    bool started() const { return next_ > 1; }

    // Attaches the lists of indexes next() .. end-1, whose rows are served;
    // false when the call failed (its exception pending and its line
    // recorded).
    bool attach_through(Py_ssize_t end) {
        for (; next_ < end; next_++) {
            // The slots of rows from `end` on may still be written by the
            // walk: they are read ahead only once served.
            if (read_ahead_.asks() && (next_ + 2 * kAhead < end || end == n_)) prefetch(next_);
            if (next_ == n_ - 1 && !run_due_collection()) {
                record_failure(kLineAttach, __LINE__);
                give_back_references();
                return false;
            }
            if (!attach_one(next_)) {
                give_back_references();
                return false;
            }
        }
        return true;
    }

    // Once every row is served: takes at once the references that the
    // lists of indexes next() .. n-1 will hold, point by point, so that
    // making a list touches none of its points.  A point's reference count
    // lies apart from those of the others and is a cache miss of its own;
    // taken list by list it is missed once for every list that holds the
    // point (four per row on shuffled points), taken here once, in index
    // order.  What lists that are never made would have held is given back
    // when the attach fails (give_back_references()); the snapshot holds
    // every point meanwhile, so giving back frees nothing and runs no code.
    // Without the memory to count, lists take their points one by one, as
    // they do past 2^30 points, where a point's count of lists holding it
    // may pass 32 bits, and where the points are in the cache (the read
    // ahead asks for nothing): there no miss is saved, and the counting
    // pass only costs time.
    //
    // A row whose old list holds what its new list will, slot for slot, and
    // looks held only by its point and the snapshot (a repeat call on points
    // unchanged since) takes nothing: its new list is to take over the old
    // list's references when that list goes (let_go_of_old_list()).
    void take_references() {
        if (taken_from_ || n_ > (Py_ssize_t{1} << 30) || !read_ahead_.asks()) return;
        std::vector<std::uint32_t> uses;
        try {
            uses.assign(static_cast<size_t>(n_), 0);
            moved_.assign(static_cast<size_t>(n_), false);
        } catch (const std::bad_alloc &) {
            moved_.clear();
            return;
        }
        const OwnedObjects &old = snapshot_.old_lists;
        for (Py_ssize_t i = next_; i < n_; i++) {
            if (i + 2 * kAhead < n_ && old[static_cast<size_t>(i + 2 * kAhead)]) {
                ask_for_list(old[static_cast<size_t>(i + 2 * kAhead)]);
            }
            if (i + kAhead < n_ && old[static_cast<size_t>(i + kAhead)]) {
                ask_for_items(old[static_cast<size_t>(i + kAhead)]);
            }
            if (i + kAhead < n_) {
                for_each_neighbour(i + kAhead, [&](size_t j) {
                    __builtin_prefetch(snapshot_.objects.data() + j);
                    __builtin_prefetch(uses.data() + j, 1);
                });
            }
            PyObject *list = old[static_cast<size_t>(i)];
            if (list && Py_REFCNT(list) == 2 && holds_its_row(list, i)) {
                moved_[static_cast<size_t>(i)] = true;
            } else {
                for_each_neighbour(i, [&](size_t j) { uses[j]++; });
            }
        }
        constexpr Py_ssize_t kObjectsAhead = 16;
        for (Py_ssize_t j = 1; j < n_; j++) {
            if (j + kObjectsAhead < n_ && uses[static_cast<size_t>(j + kObjectsAhead)]) {
                __builtin_prefetch(snapshot_.objects[static_cast<size_t>(j + kObjectsAhead)], 1);
            }
            PyObject *point = snapshot_.objects[static_cast<size_t>(j)];
            for (std::uint32_t use = uses[static_cast<size_t>(j)]; use > 0; use--) Py_INCREF(point);
        }
        taken_from_ = next_;
    }

  private:
    // The objects a list takes are spread through memory: ask for those of
    // a later row while this one is made.
    static constexpr Py_ssize_t kAhead = 8;

    SlotIndex slot(std::int64_t row, int k) const {
        return slots_[static_cast<size_t>((row - 1) * kSlotCount + k)];
    }

    // The object in slot k of a served row.  Read from the gathered
    // objects where there are: they lie in row order, as the attach reads
    // them, where the snapshot's array, reached through the slots' indexes,
    // is a cache miss for every slot once it outgrows the cache (the
    // misses that asking ahead did not hide, at 1,000,000 points).
    PyObject *item_of(std::int64_t row, int k) const {
        if (gathered_) return gathered_[(row - 1) * kSlotCount + k];
        const std::int64_t j = slot(row, k);
        return j < 0 ? Py_None : snapshot_.objects[static_cast<size_t>(j)];
    }

    // Calls f(j) for the index j of every point the list of index i holds
    // (rows of one object are alike: only the first was served).
    template <class F>
    void for_each_neighbour(Py_ssize_t i, F f) const {
        const std::int64_t row = snapshot_.rep[static_cast<size_t>(i)];
        for (int k = 0; k < kSlotCount; k++) {
            const std::int64_t j = slot(row, k);
            if (j >= 0) f(static_cast<size_t>(j));
        }
    }

    // Whether the list of index i finds its points' references taken.
    bool taken(Py_ssize_t i) const { return taken_from_ > 0 && i >= taken_from_; }

    // Whether the new list of index i is to take over its old list's
    // references to its points (let_go_of_old_list()): as take_references()
    // found for the rows it counted, else as the old list looks now.
    bool takes_over(Py_ssize_t i) const {
        if (taken(i)) return moved_[static_cast<size_t>(i)];
        PyObject *old = snapshot_.old_lists[static_cast<size_t>(i)];
        return old && Py_REFCNT(old) == 2 && holds_its_row(old, i);
    }

    // Whether `list` (an exact list) holds, slot for slot, what the new
    // list of index i holds: None, then the points of its row.  Reads only.
    bool holds_its_row(PyObject *list, Py_ssize_t i) const {
        if (PyList_GET_SIZE(list) != kSlotCount + 1 || PyList_GET_ITEM(list, 0) != Py_None) return false;
        const std::int64_t row = snapshot_.rep[static_cast<size_t>(i)];
        for (int k = 0; k < kSlotCount; k++) {
            const std::int64_t j = slot(row, k);
            PyObject *item = j < 0 ? Py_None : snapshot_.objects[static_cast<size_t>(j)];
            if (PyList_GET_ITEM(list, k + 1) != item) return false;
        }
        return true;
    }

    // Asks the memory for what attaching later lists touches, a chain of
    // misses in stages as the snapshot's reads do (point_kinds.hpp): the
    // point, then its values block or dictionary that the set writes (16 to
    // 4 indexes ahead, read_ahead_); the places of the list's points in the
    // snapshot (2 * kAhead ahead); the points themselves where the list
    // takes their references one by one (kAhead ahead).
    void prefetch(Py_ssize_t i) const {
        read_ahead_.before(static_cast<size_t>(i));
        PyObject *const *objects = snapshot_.objects.data();
        const Py_ssize_t far = i + 2 * kAhead;
        if (far < n_ && !gathered_) {
            for_each_neighbour(far, [&](size_t j) { __builtin_prefetch(objects + j); });
        }
        const Py_ssize_t near = i + kAhead;
        if (near < n_ && !taken(near)) {
            const std::int64_t row = snapshot_.rep[static_cast<size_t>(near)];
            for (int k = 0; k < kSlotCount; k++) {
                if (PyObject *item = item_of(row, k); item != Py_None) ask_for_object(item);
            }
        }
        prefetch_old_list(i);
    }

    // Letting go of an old list frees it (its header, then its items'
    // array, then each item's reference count unless a moved row's list
    // takes them over), a chain of misses of its own: the lists of a repeat
    // call lie in the order of the last call's attach, their items
    // anywhere.  Asked for in stages as above; only read, under the lock:
    // whatever code ran since changed them, if at all, before these reads.
    void prefetch_old_list(Py_ssize_t i) const {
        const OwnedObjects &old = snapshot_.old_lists;
        const Py_ssize_t far = i + 2 * kAhead;
        if (far < n_ && old[static_cast<size_t>(far)]) ask_for_list(old[static_cast<size_t>(far)]);
        const Py_ssize_t mid = i + kAhead + kAhead / 2;
        if (mid < n_ && old[static_cast<size_t>(mid)]) ask_for_items(old[static_cast<size_t>(mid)]);
        const Py_ssize_t near = i + kAhead;
        if (near < n_ && old[static_cast<size_t>(near)] && !takes_over(near)) {
            PyObject *list = old[static_cast<size_t>(near)];
            for (Py_ssize_t k = 1; k < PyList_GET_SIZE(list) && k <= kSlotCount; k++) {
                ask_for_object(PyList_GET_ITEM(list, k));
            }
        }
    }

    // Before the last list of an attach: from 3.12 on, a collection
    // that the attach's allocations make due runs only where the
    // interpreter checks for signals, which the attach does every few
    // milliseconds; one made due since the last look would run at the
    // call's return, once the lists are tracked again, and examine every
    // one of them as a young collection.  A look here runs it while they
    // are still untracked, as the looks before did: the lists are then
    // examined first by the collection that the program's own allocations
    // start after the call, as when the collector was off during it.
    // Signal handlers run here as at any look (a failure is the attach's,
    // with the last list not made).  Up to 3.11 the due collections ran
    // inside the allocations: it does not look there.  Nor below 512
    // points, whose lists alone make no collection due at the default
    // threshold (700) and cost little to examine.  At 1,000 points the
    // collection at the return took 2-4 % of a first call (1 core,
    // CPython 3.12), which the look saves.
    static constexpr Py_ssize_t kDueCollectionFrom = 512;
    bool run_due_collection() {
        if (!compat::kCollectionsScheduled || n_ < kDueCollectionFrom) return true;
        return breather_.look_now();
    }

    bool attach_one(Py_ssize_t i) {
        PyObject *list = PyList_New(kSlotCount + 1);
        if (!list) {
            record_failure(kLineNewList, __LINE__);
            return false;
        }
        made_.add_list(list);
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list, 0, Py_None);
        // Rows of one object are alike: only the first was served.
        const std::int64_t row = snapshot_.rep[static_cast<size_t>(i)];
        // Asked once the list is made, since making it may run code.
        const bool take_over = takes_over(i);
        const bool references_taken = taken(i) || take_over;
        for (int k = 0; k < kSlotCount; k++) {
            PyObject *item = item_of(row, k);
            if (item == Py_None || !references_taken) Py_INCREF(item);
            PyList_SET_ITEM(list, k + 1, item);
        }
        // The list holds them now, and lets them go when it goes.
        if (taken(i)) given_through_ = i + 1;
        PyObject *point = snapshot_.objects[static_cast<size_t>(i)];
        PyObject *dict = UntrackedContainers::untracked_dict(point);
        const int status = runtime::set_attribute(point, g_ids.closest, list);
        Py_DECREF(list);
        made_.after_set(point, dict);
        if (status < 0) {
            // The old list stays: the new one takes its own references.
            if (take_over) take_row_references(i);
            record_failure(kLineAttach, __LINE__);
            return false;
        }
        let_go_of_old_list(i, take_over);
        if (!breather_.tick()) {
            record_failure(kLineAttach, __LINE__);
            return false;
        }
        return true;
    }

    // Once index i holds its new list: lets go of its old one.  With
    // `take_over` (takes_over(i) when the list was made) the new list,
    // which took no references, takes over the old list's references to
    // its points when nothing but the snapshot holds the old list any more
    // and it still holds the row, as it did when it was looked at (code
    // that ran since may have changed it, or kept it): the old list is then
    // emptied (its references to None given back) and freed, touching none
    // of the points.  Else the new list takes references of its own, and
    // the old list goes as any other.  Runs no code: what the old list
    // frees was found inert (old_lists.cpp), and emptied it frees less.
    //
    // Until then the row's points count one reference too few for the two
    // lists that hold them, which frees nothing: the snapshot holds each of
    // them, made_ the new list and the snapshot the old one.
    void let_go_of_old_list(Py_ssize_t i, bool take_over) {
        PyObject *list = snapshot_.old_lists[static_cast<size_t>(i)];
        if (take_over) {
            if (Py_REFCNT(list) == 1 && holds_its_row(list, i)) {
                for (int k = 0; k <= kSlotCount; k++) {
                    if (PyList_GET_ITEM(list, k) == Py_None) Py_DECREF(Py_None);
                }
                compat::set_size(list, 0);
            } else {
                take_row_references(i);
            }
        }
        snapshot_.old_lists.release(static_cast<size_t>(i));
    }

    void take_row_references(Py_ssize_t i) {
        for_each_neighbour(i, [&](size_t j) { Py_INCREF(snapshot_.objects[j]); });
    }

    // Gives back the references taken for the lists never made (see
    // take_references(); a moved row took none).
    void give_back_references() {
        if (!taken_from_ || thread_ending()) return;
        for (Py_ssize_t i = std::max(given_through_, taken_from_); i < n_; i++) {
            if (moved_[static_cast<size_t>(i)]) continue;
            for_each_neighbour(i, [&](size_t j) { Py_DECREF(snapshot_.objects[j]); });
        }
        taken_from_ = 0;
    }

    Snapshot &snapshot_;
    const Slots &slots_;
    // The objects of the rows' slots (gather_slot_objects()), or null.
    PyObject *const *gathered_;
    Breather &breather_;
    const Py_ssize_t n_;
    Py_ssize_t next_ = 1;
    // From this index on (0: none) the lists' points have their references
    // taken; those of indexes below given_through_ went to their lists.
    Py_ssize_t taken_from_ = 0;
    Py_ssize_t given_through_ = 0;
    // moved_[i]: the list of index i is to take over its old list's
    // references (from taken_from_ on).
    std::vector<bool> moved_;
    const ReadAhead read_ahead_;
    UntrackedContainers made_;
};

// Hands every served point its list once the walk has ended.
Outcome attach(Snapshot &snapshot, const Slots &slots, const SlotObjects &gathered,
               Breather &breather) {
    Attacher attacher(snapshot, slots, breather, &gathered);
    attacher.take_references();
    return attacher.attach_through(static_cast<Py_ssize_t>(snapshot.objects.size()))
               ? Outcome::kDone
               : Outcome::kFailed;
}

// Whether the module's getDistance is its own function.  Asked only while
// the module's namespace holds exact str keys: a lookup there then runs no
// code, which is left to the general walk's lookups.
bool own_get_distance() {
    return runtime::str_keys_only(g_state.module_dict) &&
           PyDict_GetItem(g_state.module_dict, g_ids.getDistance) == g_state.get_distance;
}

// Whether what the walk was qualified on still holds after Python code may
// have run: the module's own getDistance under its name, the point types as
// their kinds describe them, and the sequence holding exactly the objects
// of the snapshot.
bool still_valid(PyObject *points, const Snapshot &snapshot) {
    if (!own_get_distance()) return false;
    if (!snapshot.kinds.unchanged()) return false;
    if (snapshot.watch_observers && compat::python_code_observed()) return false;
    const size_t n = snapshot.objects.size();
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(points)) != n) return false;
    PyObject *const *items = PySequence_Fast_ITEMS(points);
    return std::equal(items, items + n, snapshot.objects.data());
}

// The walk, then the gathering of the slots' objects for the attach, from
// kGatherFrom points on: there the snapshot's array of objects (8 bytes a
// point) outgrows a core's cache, and the attach, reaching it through the
// slots' indexes, waited on a miss for nearly every slot, asked for ahead
// or not.  At 1,000,000 `__slots__` points on 2 cores the attach took
// 157-166 ms gathered against 222-268, and the gathering 18-20 ms.
// Without the memory for the gathered objects (8 bytes a slot), the attach
// goes through the indexes.
constexpr size_t kGatherFrom = scaled(65536);

void walk_and_gather(const Snapshot &snapshot, Slots &slots, unsigned threads,
                     SlotObjects &gathered) {
    walk(snapshot, slots, threads);
    if (snapshot.objects.size() < kGatherFrom) return;
    try {
        gathered.reserve(slots.size());
    } catch (const std::bad_alloc &) {
        return;
    }
    gather_slot_objects(snapshot, slots, threads, gathered);
}

// Walks without the interpreter lock when the walk is long enough to make
// other threads wait, taking it back every few milliseconds for signal
// handlers.  False when a handler raised (its exception is pending).
constexpr Py_ssize_t kReleaseFrom = scaled(4096);

bool walk_unlocked(const Snapshot &snapshot, Slots &slots, unsigned threads,
                   SlotObjects &gathered) {
    LockPoller poller(PyEval_SaveThread());
    bool interrupted = false;
    bool out_of_memory = false;
    {
        const PollScope scope(&poller);
        try {
            walk_and_gather(snapshot, slots, threads, gathered);
        } catch (const Interrupted &) {
            interrupted = true;
        } catch (const std::exception &) {
            out_of_memory = true;
        }
    }
    take_lock_back(poller.saved());
    if (out_of_memory) throw std::bad_alloc();
    return !interrupted;
}

// Checks for signals every few milliseconds while the walk keeps the
// interpreter lock.
class SignalPoller final : public Poller {
  public:
    bool poll() override {
        if (Clock::now() - last_ < kSlice) return true;
        last_ = Clock::now();
        return may_end_thread(PyErr_CheckSignals) == 0;
    }

  private:
    Clock::time_point last_ = Clock::now();
};

// Walks keeping the interpreter lock, so that no other thread runs; signal
// handlers still do.  False when one raised (its exception is pending).
bool walk_locked(const Snapshot &snapshot, Slots &slots, unsigned threads,
                 SlotObjects &gathered) {
    SignalPoller poller;
    const PollScope scope(&poller);
    try {
        walk_and_gather(snapshot, slots, threads, gathered);
    } catch (const Interrupted &) {
        return false;
    }
    return true;
}

// How one snapshot's walk ended; kChanged: the sequence changed under it,
// and another snapshot may serve.
enum class Attempt { kDone, kFailed, kNotTaken, kChanged };

// The calling thread's part while the workers walk: between the chunks it
// serves itself, it attaches the lists of the rows served so far, in index
// order, so that the interpreter-side work and the walk run at once.  It
// holds the interpreter lock only while it attaches (letting other threads
// and signal handlers run every few milliseconds then, the Breather), and
// lets it go while it walks or waits for the workers, as a walk without the
// lock does; in the last attempt it keeps the lock throughout, as a walk
// with the lock does.
//
// What the lists hold is what attaching them after the walk would give:
// the rows of served indexes are final (the walk writes each row's slots
// once, from the snapshot alone), and code that runs meanwhile changes
// nothing the walk reads.  Before the first list is attached the sequence
// is checked again, as after a walk that let other threads run: another
// snapshot serves when it changed.  A failure is the attach's own (line 14
// or 31) once a list was attached; before, a handler's exception fails the
// call at line 18, as in the walk.  In the last attempt no other thread
// runs until the first list is attached.
class AttachingPoller final : public Poller {
  public:
    AttachingPoller(PyObject *points, Snapshot &snapshot, Attacher &attacher, ServedRows &served,
                    Breather &breather, bool exclusive)
        : points_(points),
          snapshot_(snapshot),
          attacher_(attacher),
          served_(served),
          breather_(breather),
          exclusive_(exclusive) {
        breather_.hand_over(!exclusive);
    }

    bool poll() override {
        enter();
        const bool go_on = attach_served();
        // The lock stays with a run that stops.
        if (go_on) leave();
        return go_on;
    }

    // Lets the interpreter lock go for the walk, unless the call keeps it.
    void leave() {
        if (!exclusive_) saved_ = PyEval_SaveThread();
    }

    // Takes the lock back after the walk, or in a poll.
    void enter() {
        if (!saved_) return;
        PyThreadState *saved = saved_;
        saved_ = nullptr;
        take_lock_back(saved);
    }

    // Checks the sequence before the first list, once; false when it
    // changed (changed() tells).  The last attempt attaches whatever
    // changed (walk_snapshot()).
    bool start() {
        if (validated_) return true;
        if (!exclusive_ && !still_valid(points_, snapshot_)) {
            changed_ = true;
            return false;
        }
        validated_ = true;
        breather_.hand_over(true);
        return true;
    }

    bool changed() const { return changed_; }

  private:
    // Attaches the lists of the rows served, and of those the workers
    // serve meanwhile, so that the calling thread serves a chunk of its own
    // only when none is waiting.  False when the run must stop.
    bool attach_served() {
        Py_ssize_t ready = served_.through();
        if (ready <= attacher_.next()) {
            if (breather_.look()) return true;
            record_failure(attacher_.started() ? kLineAttach : kLineDistance, __LINE__);
            return false;
        }
        if (!start()) return false;
        for (; ready > attacher_.next(); ready = served_.through()) {
            if (ready == attacher_.size()) attacher_.take_references();
            if (!attacher_.attach_through(ready)) return false;
        }
        return true;
    }

    PyObject *points_;
    Snapshot &snapshot_;
    Attacher &attacher_;
    ServedRows &served_;
    Breather &breather_;
    const bool exclusive_;
    PyThreadState *saved_ = nullptr;
    bool validated_ = false;
    bool changed_ = false;
};

// Walks on the workers while the calling thread attaches the lists.
Attempt walk_and_attach(PyObject *points, Snapshot &snapshot, Breather &breather,
                        unsigned threads, bool exclusive) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(snapshot.objects.size());
    Slots slots(static_cast<size_t>(n - 1) * kSlotCount, -1);
    ServedRows served;
    Attacher attacher(snapshot, slots, breather);
    AttachingPoller poller(points, snapshot, attacher, served, breather, exclusive);
    bool interrupted = false;
    bool out_of_memory = false;
    {
        const PollScope scope(&poller);
        poller.leave();
        try {
            walk(snapshot, slots, threads, &served);
        } catch (const Interrupted &) {
            interrupted = true;
        } catch (const std::exception &) {
            out_of_memory = true;
        }
        poller.enter();
    }
    if (out_of_memory) throw std::bad_alloc();
    if (interrupted) return poller.changed() ? Attempt::kChanged : Attempt::kFailed;
    if (!poller.start()) return Attempt::kChanged;
    // The lists need the objects and the slots only.
    snapshot.coords = Coordinates();
    attacher.take_references();
    return attacher.attach_through(n) ? Attempt::kDone : Attempt::kFailed;
}

// Whether attaching the lists while the workers walk beats walking, then
// attaching.  Serving rows block by block of indexes costs the walk its
// tree order: on shuffled points a block spreads over the whole plane.  The
// attach alone does not win that back: first calls on 1,000,000 fresh
// points took 4 to 31 % longer attaching meanwhile (plain, __slots__,
// dataclass and SimpleNamespace points, 2 and 4 cores; sorted orders came
// out even).  An attach that also lets go of old lists, whose release is a
// cache miss per list (and per point it held, where the new list does not
// take over its references), does, once more than one worker walks
// meanwhile: on repeat calls walking first took 5 to 6 % longer on 4 cores
// (points unchanged, or moved by about their spacing), and 7 to 11 % less
// long on 2, where the calling thread attaching leaves one worker walking.
// So it attaches meanwhile where most points hold an old value and the
// walk has three threads or more; but not where a walk that ends first
// gathers the rows' objects for the attach (kGatherFrom), whose attach then
// costs less than the walk order lost: repeat calls on 1,000,000 unchanged
// points took 461 against 557 ns per point walking first on 15 cores, and
// 600 against 619 on 4 (medians of 5, one process each).
bool attach_while_walking_pays(const Snapshot &snapshot, unsigned threads) {
    return threads > 2 && 2 * snapshot.old_list_count >= snapshot.objects.size() &&
           snapshot.objects.size() < kGatherFrom;
}

// Reads a snapshot, walks it and attaches the lists when the sequence still
// holds its objects.  Whatever the attempt held is let go when it returns.
// With `last`, the attempt ends the call whatever changes meanwhile
// (bounded_attempts.txt says why its result is one the general walk gives):
// no code at all runs while its snapshot is read, and until its walk ends
// only signal handlers take the interpreter lock (and the threads that they
// let run by letting it go).
Attempt walk_snapshot(PyObject *points, Py_ssize_t plen, Breather &breather, bool last) {
    Snapshot snapshot;
    const unsigned threads = threads_for(plen);
    // A short call's workers start while the points are read: on a core
    // that slept, the first one ran 35-90 us after being asked for, a
    // fifth to a third of the walk of 1,000 points.
    if (plen < kReleaseFrom) start_workers(threads);
    breather.hand_over(!last);
    breather.hold_still(last);
    breather.forget_code_run();
    const Read read = read_snapshot(points, plen, snapshot, breather, last);
    breather.hold_still(false);
    breather.hand_over(true);
    switch (read) {
        case Read::kQualifies:
            break;
        case Read::kNotTaken:
            // A read that other code ran into may have met a sequence or
            // points half changed: another snapshot decides.
            return breather.code_may_have_run() ? Attempt::kChanged : Attempt::kNotTaken;
        case Read::kChanged:
            note_decline(Decline::kChanged);
            return last ? Attempt::kNotTaken : Attempt::kChanged;
        case Read::kInterrupted:
            record_failure(kLineDistance, __LINE__);
            return Attempt::kFailed;
    }
    // In the last attempt nothing ran since the sequence was counted, or
    // since getDistance was found to be the module's own.
    if (!last && !still_valid(points, snapshot)) return Attempt::kChanged;
    if (plen >= kReleaseFrom && attach_while_walking_pays(snapshot, threads)) {
        return walk_and_attach(points, snapshot, breather, threads, last);
    }
    Slots slots(static_cast<size_t>(plen - 1) * kSlotCount, -1);
    SlotObjects gathered;
    if (plen < kReleaseFrom) {
        walk(snapshot, slots, threads);
    } else {
        const bool walked = last ? walk_locked(snapshot, slots, threads, gathered)
                                 : walk_unlocked(snapshot, slots, threads, gathered);
        if (!walked) {
            record_failure(kLineDistance, __LINE__);
            return Attempt::kFailed;
        }
        // Other threads, or signal handlers, ran meanwhile.  The last
        // attempt attaches its lists whatever they changed.
        if (!last && !still_valid(points, snapshot)) return Attempt::kChanged;
    }
    // No more runs: the workers end while the lists are attached, rather
    // than delay the return.
    finish_workers();
    // The lists need the objects and the slots only.
    snapshot.coords = Coordinates();
    return attach(snapshot, slots, gathered, breather) == Outcome::kDone ? Attempt::kDone
                                                                       : Attempt::kFailed;
}

// Snapshots a call takes at most while the sequence changes under it.  The
// last one is read with nothing else running, and its lists are attached
// whatever runs after its reading (bounded_attempts.txt): no change made
// by other threads or signal handlers sends the call to the general walk.
constexpr int kAttempts = 3;

Outcome run_pure_walk(PyObject *points, Py_ssize_t plen) {
    // This call's own workers and poller, even when it walks on this thread
    // only: a call made by a handler that a poll of another call ran never
    // sees that call's.
    const CallScope call;
    Breather breather;
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        switch (walk_snapshot(points, plen, breather, attempt == kAttempts)) {
            case Attempt::kDone:
                return Outcome::kDone;
            case Attempt::kFailed:
                return Outcome::kFailed;
            case Attempt::kNotTaken:
                return Outcome::kNotTaken;
            case Attempt::kChanged:
                // getDistance rebound meanwhile: the general walk runs.
                if (!own_get_distance()) {
                    note_decline(Decline::kGetDistance);
                    return Outcome::kNotTaken;
                }
                break;
        }
    }
    return Outcome::kNotTaken;
}

}  // namespace

Outcome try_walk(PyObject *points, Py_ssize_t plen) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        note_decline(Decline::kSequenceType, Py_TYPE(points));
        return Outcome::kNotTaken;
    }
    if (!own_get_distance()) {
        note_decline(Decline::kGetDistance);
        return Outcome::kNotTaken;
    }
    // Every call of getDistance would pass the recursion guard at this depth.
    if (!runtime::direct_call_would_pass_guard()) {
        note_decline(Decline::kDepth);
        return Outcome::kNotTaken;
    }
    if (!learn_class_release()) {
        record_failure(kLineNewList, __LINE__);
        return Outcome::kFailed;
    }
    try {
        return run_pure_walk(points, plen);
    } catch (const std::exception &) {
        // Out of memory for the snapshot or the walk: the general walk
        // would need hours where this needs memory it cannot have.
        PyErr_NoMemory();
        record_failure(kLineNewList, __LINE__);
        return Outcome::kFailed;
    }
}

int explain(PyObject *points, Py_ssize_t plen) {
    if (!PyList_CheckExact(points) && !PyTuple_CheckExact(points)) {
        note_decline(Decline::kSequenceType, Py_TYPE(points));
        return 0;
    }
    if (plen < 2) return 1;
    if (!own_get_distance()) {
        note_decline(Decline::kGetDistance);
        return 0;
    }
    if (!runtime::direct_call_would_pass_guard()) {
        note_decline(Decline::kDepth);
        return 0;
    }
    if (!learn_class_release()) return -1;
    try {
        const CallScope call;
        Breather breather;
        Snapshot snapshot;
        switch (read_snapshot(points, plen, snapshot, breather)) {
            case Read::kQualifies:
                return 1;
            case Read::kNotTaken:
            case Read::kChanged:
                return 0;
            case Read::kInterrupted:
                return -1;
        }
    } catch (const std::exception &) {
        PyErr_NoMemory();
    }
    return -1;
}

}  // namespace qv::pure
