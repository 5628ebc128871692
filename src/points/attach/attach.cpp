// The attach, after the walk or while the workers walk: the lists go to
// their points in index order, from the rows the walk has served.
#include "attach.hpp"

#include <new>

#include "../../module/source_lines.hpp"
#include "../../module/traceback.hpp"
#include "../read/qualify.hpp"
#include "../threads/team.hpp"
#include "../walk/served_rows.hpp"
#include "attacher.hpp"

namespace qv::fast {

namespace {

// findClose's entries for the failures detected while the workers walk.
const FunctionSite kAttachSite = {"quorvelle.findClose", base_name(__FILE__), 5};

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
    // changed (the outline's attempt(), fast_path.cpp).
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
            const int line = attacher_.started() ? kLineAttach : kLineDistance;
            record_failure(kAttachSite, line, __LINE__);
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

}  // namespace

Attached attach(Snapshot &snapshot, const Slots &slots, const SlotObjects &gathered,
                Breather &breather) {
    Attacher attacher(snapshot, slots, breather, &gathered);
    attacher.take_references();
    return attacher.attach_through(static_cast<Py_ssize_t>(snapshot.objects.size()))
               ? Attached::kDone
               : Attached::kFailed;
}

Attached walk_and_attach(PyObject *points, Snapshot &snapshot, Breather &breather,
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
    if (interrupted) return poller.changed() ? Attached::kChanged : Attached::kFailed;
    if (!poller.start()) return Attached::kChanged;
    // The lists need the objects and the slots only.
    snapshot.coords = Coordinates();
    attacher.take_references();
    return attacher.attach_through(n) ? Attached::kDone : Attached::kFailed;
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

}  // namespace qv::fast
