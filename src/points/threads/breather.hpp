// The Breather, which lets other threads and signal handlers run now and
// then while the read and the attach hold the interpreter lock, and the
// slice of time that it and the pollers keep to.
#pragma once

#include <chrono>
#include <thread>

#include "../../compat.hpp"
#include "sizes.hpp"
#include "team.hpp"

namespace qv::fast {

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
// the lock back, and the handlers, may end the thread (see team.hpp).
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

}  // namespace qv::fast
