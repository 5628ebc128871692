// Work of the pure walk spread over threads: chunks of a range of indexes
// served by the calling thread and by worker threads started once per call.
// No worker ever touches a Python object.
#pragma once

#include <memory>

#include "../compat.hpp"

namespace qv::pure {

// What the calling thread of a parallel run does between its chunks.  The
// walk runs without the interpreter lock; a poller takes the lock back now
// and then so that signal handlers run.  poll() returns false when the run
// must stop; an exception is then pending in the caller's thread state.
class Poller {
  public:
    virtual bool poll() = 0;

  protected:
    ~Poller() = default;
};

// Makes `poller` the one that parallel runs started on this thread call,
// for the life of the scope.
class PollScope {
  public:
    explicit PollScope(Poller *poller);
    ~PollScope();
    PollScope(const PollScope &) = delete;
    PollScope &operator=(const PollScope &) = delete;

  private:
    Poller *previous_;
};

class Team;

// The workers of one call: parallel runs started on this thread while the
// scope lives share them; they are started when a run first needs them and
// joined when the scope ends.  Runs outside such a scope start threads of
// their own.
class TeamScope {
  public:
    TeamScope();
    ~TeamScope();
    TeamScope(const TeamScope &) = delete;
    TeamScope &operator=(const TeamScope &) = delete;

  private:
    std::unique_ptr<Team> team_;
    Team *previous_;
};

// Thrown by run_chunks() when the poller stopped the run.
struct Interrupted {};

using ChunkWork = void (*)(void *context, Py_ssize_t begin, Py_ssize_t end);

// Runs work(context, begin, end) over [first, last) in chunks of `chunk`, on
// up to `threads` threads, the calling one included.  Work that throws stops
// the run, which then throws std::bad_alloc on the calling thread; a poller
// that asks to stop makes it throw Interrupted.  Either way every thread has
// left the work when it throws.
void run_chunks(Py_ssize_t first, Py_ssize_t last, Py_ssize_t chunk, unsigned threads,
                ChunkWork work, void *context);

// Runs work(begin, end) over [first, last) as run_chunks() does.
template <class Work>
void run_parallel(Py_ssize_t first, Py_ssize_t last, Py_ssize_t chunk, unsigned threads,
                  Work work) {
    run_chunks(
        first, last, chunk, threads,
        [](void *context, Py_ssize_t begin, Py_ssize_t end) {
            (*static_cast<Work *>(context))(begin, end);
        },
        &work);
}

// The cores this process may run on.
unsigned available_cores();

}  // namespace qv::pure
