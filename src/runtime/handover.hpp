// Long work that runs no bytecode still lets other threads run: the eval
// loop hands the interpreter lock over at the switch interval, and so does
// work that counts its steps with a Handover.
#pragma once

#include <chrono>

#include "../compat.hpp"

namespace qv::runtime {

class Handover {
  public:
    Handover() = default;

    // Starts the first slice: reads the interpreter's switch interval
    // (sys.setswitchinterval) and the clock.
    void start();

    // Whether a switch interval has passed since the last hand-over (or
    // since the start).  Reads the clock: call it every few hundred steps.
    bool due() const { return Clock::now() - last_ >= interval_; }

    // Lets the lock go for long enough that a thread waiting for it takes
    // it, then takes it back.  Whatever the other threads do meanwhile, the
    // caller must hold only references of its own.
    void hand_over();

  private:
    using Clock = std::chrono::steady_clock;
    Clock::duration interval_{};
    Clock::time_point last_{};
};

}  // namespace qv::runtime
