// The pollers of a walk that runs on the calling thread's behalf: between
// its chunks the calling thread takes the interpreter lock back, or checks
// for signals, every slice (breather.hpp).
#pragma once

#include "../../compat.hpp"
#include "breather.hpp"
#include "team.hpp"

namespace qv::fast {

// Takes the interpreter lock back every few milliseconds while the walk
// runs without it, for the signal handlers (which may end the thread, see
// team.hpp).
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

}  // namespace qv::fast
