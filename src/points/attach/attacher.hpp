// The Attacher: hands the served points their lists, in index order.  A
// class in a header, whose every step the attach after the walk and the
// attach while it runs (attach.cpp) inline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "../../compat.hpp"
#include "../../module/source_lines.hpp"
#include "../../module/state.hpp"
#include "../../module/traceback.hpp"
#include "../../runtime/protocol.hpp"
#include "../read/old_lists.hpp"
#include "../read/point_kinds.hpp"
#include "../read/read_ahead.hpp"
#include "../read/snapshot.hpp"
#include "../threads/breather.hpp"
#include "../threads/team.hpp"
#include "../walk/walk.hpp"
#include "gathered.hpp"
#include "untracked_containers.hpp"

namespace qv::fast {

// findClose's entries for the failures that the Attacher detects.
inline const FunctionSite kAttacherSite = {"quorvelle.findClose", base_name(__FILE__), 4};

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
                record_failure(kAttacherSite, kLineAttach, __LINE__);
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
            record_failure(kAttacherSite, kLineNewList, __LINE__);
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
            record_failure(kAttacherSite, kLineAttach, __LINE__);
            return false;
        }
        let_go_of_old_list(i, take_over);
        if (!breather_.tick()) {
            record_failure(kAttacherSite, kLineAttach, __LINE__);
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

}  // namespace qv::fast
