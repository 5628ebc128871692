// Handing the interpreter lock over during long work.
#include "handover.hpp"

#include <thread>

namespace qv::runtime {

namespace {

// How long the lock is let go of, at least.  Letting it go and taking it
// straight back hands it to nobody: a thread waiting for it sees a switch
// happen and waits on, and the lock comes back here first.  A short sleep
// leaves the waiter the time to wake and take it.
constexpr auto kHandOver = std::chrono::microseconds(100);

}  // namespace

void Handover::start() {
    interval_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(compat::switch_interval_us()));
    last_ = Clock::now();
}

void Handover::hand_over() {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(kHandOver);
    Py_END_ALLOW_THREADS
    last_ = Clock::now();
}

}  // namespace qv::runtime
