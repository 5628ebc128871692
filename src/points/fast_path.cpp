// The fast path's outline, as a call's data takes it: the call qualifies
// (read/qualify.hpp), its points are read into a snapshot (read/), the walk
// fills every row's slots from the snapshot's numbers (walk/), and the lists
// are attached in index order (attach/), after the walk or while the
// workers walk; threads/ runs the workers and the polls throughout.  A
// snapshot that the sequence changed under is read again, a few times at
// most (bounded_attempts.txt).  README.md beside this file says what each
// stage keeps.
#include "fast_path.hpp"

#include <exception>
#include <new>

#include "../module/source_lines.hpp"
#include "../module/traceback.hpp"
#include "attach/attach.hpp"
#include "attach/gathered.hpp"
#include "read/declines.hpp"
#include "read/old_lists.hpp"
#include "read/qualify.hpp"
#include "read/snapshot.hpp"
#include "threads/breather.hpp"
#include "threads/pollers.hpp"
#include "threads/sizes.hpp"
#include "threads/team.hpp"
#include "walk/walk.hpp"

namespace qv::fast {

const FunctionSite kFastPathSite = {"quorvelle.findClose", base_name(__FILE__), 3};

namespace {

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

// The attempt's end from the attach's.
Attempt attempted(Attached attached) {
    switch (attached) {
        case Attached::kDone:
            return Attempt::kDone;
        case Attached::kFailed:
            return Attempt::kFailed;
        case Attached::kChanged:
            break;
    }
    return Attempt::kChanged;
}

// Reads a snapshot, walks it and attaches the lists when the sequence still
// holds its objects.  Whatever the attempt held is let go when it returns.
// With `last`, the attempt ends the call whatever changes meanwhile
// (bounded_attempts.txt says why its result is one the general walk gives):
// no code at all runs while its snapshot is read, and until its walk ends
// only signal handlers take the interpreter lock (and the threads that they
// let run by letting it go).
Attempt attempt(PyObject *points, Py_ssize_t plen, Breather &breather, bool last) {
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
            record_failure(kFastPathSite, kLineDistance, __LINE__);
            return Attempt::kFailed;
    }
    // In the last attempt nothing ran since the sequence was counted, or
    // since getDistance was found to be the module's own.
    if (!last && !still_valid(points, snapshot)) return Attempt::kChanged;
    if (plen >= kReleaseFrom && attach_while_walking_pays(snapshot, threads)) {
        return attempted(walk_and_attach(points, snapshot, breather, threads, last));
    }
    Slots slots(static_cast<size_t>(plen - 1) * kSlotCount, -1);
    SlotObjects gathered;
    if (plen < kReleaseFrom) {
        walk(snapshot, slots, threads);
    } else {
        const bool walked = last ? walk_locked(snapshot, slots, threads, gathered)
                                 : walk_unlocked(snapshot, slots, threads, gathered);
        if (!walked) {
            record_failure(kFastPathSite, kLineDistance, __LINE__);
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
    return attempted(attach(snapshot, slots, gathered, breather));
}

// Snapshots a call takes at most while the sequence changes under it.  The
// last one is read with nothing else running, and its lists are attached
// whatever runs after its reading (bounded_attempts.txt): no change made
// by other threads or signal handlers sends the call to the general walk.
constexpr int kAttempts = 3;

Outcome run_attempts(PyObject *points, Py_ssize_t plen) {
    // This call's own workers and poller, even when it walks on this thread
    // only: a call made by a handler that a poll of another call ran never
    // sees that call's.
    const CallScope call;
    Breather breather;
    for (int tried = 1; tried <= kAttempts; tried++) {
        switch (attempt(points, plen, breather, tried == kAttempts)) {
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

Outcome try_fast_path(PyObject *points, Py_ssize_t plen) {
    if (!sequence_qualifies(points) || !get_distance_qualifies()) return Outcome::kNotTaken;
    if (!learn_class_release()) {
        record_failure(kFastPathSite, kLineNewList, __LINE__);
        return Outcome::kFailed;
    }
    try {
        return run_attempts(points, plen);
    } catch (const std::exception &) {
        // Out of memory for the snapshot or the walk: the general walk
        // would need hours where this needs memory it cannot have.
        PyErr_NoMemory();
        record_failure(kFastPathSite, kLineNewList, __LINE__);
        return Outcome::kFailed;
    }
}

int explain(PyObject *points, Py_ssize_t plen) {
    if (!sequence_qualifies(points)) return 0;
    if (plen < 2) return 1;
    if (!get_distance_qualifies()) return 0;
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

}  // namespace qv::fast
