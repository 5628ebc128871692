// Work of the fast path spread over threads: chunks of a range of indexes
// served by the calling thread and by worker threads started once per call.
// No worker ever touches a Python object.
#pragma once

#include <memory>

#include "../../compat.hpp"

namespace qv::fast {

// What the calling thread of a parallel run does between its chunks.  The
// walk runs without the interpreter lock; a poller takes the lock back now
// and then so that signal handlers run.  poll() returns false when the run
// must stop; an exception is then pending in the caller's thread state.
//
// Whatever a poll runs may call findClose again, or fork: see CallScope and
// run_chunks().
class Poller {
  public:
    virtual bool poll() = 0;

  protected:
    ~Poller() = default;
};

class Team;

// One call's own state for its parallel runs: the workers, started when a
// run first needs them and joined when the scope ends, and the poller (none
// until a PollScope inside it sets one).  A call started by Python code that
// runs inside another call (a signal handler, a finalizer) opens a scope of
// its own, which hides the outer call's until it ends: the inner call never
// polls with the outer call's poller nor serves on its workers.
class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    std::unique_ptr<Team> team_;
    Team *previous_team_;
    Poller *previous_poller_;
};

// Makes `poller` the one that parallel runs of the current call scope call,
// for the life of this scope.
class PollScope {
  public:
    explicit PollScope(Poller *poller);
    ~PollScope();
    PollScope(const PollScope &) = delete;
    PollScope &operator=(const PollScope &) = delete;

  private:
    Poller *previous_;
};

// Thrown by run_chunks() when the poller stopped the run.
struct Interrupted {};

using ChunkWork = void (*)(void *context, Py_ssize_t begin, Py_ssize_t end);

// Runs work(context, begin, end) over [first, last) in chunks of `chunk`, on
// up to `threads` threads, the calling one included, with the workers of
// the current call scope (outside any, with workers of its own).  Work that
// throws stops the run, which then throws std::bad_alloc on the calling
// thread; a poller that asks to stop makes it throw Interrupted.  Either way
// every thread has left the work when it throws.
//
// The work must be idempotent: serving a chunk again, from whatever a
// partial serving of it left in memory, must leave what one serving leaves.
// A child forked by code that a poll ran has the calling thread only: the
// chunks that workers held at the fork are lost there, so the child serves
// the whole run again on the calling thread.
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

// Starts the workers that a run of the current call scope on `threads`
// threads takes, ahead of it, so that they run by the time it starts (a
// new thread takes tens of microseconds to).  Outside any scope, nothing.
void start_workers(unsigned threads);

// The current call scope has no more runs for its workers: they end now,
// while the calling thread goes on, and are joined when the scope ends.  A
// later run of the scope is served by the calling thread alone.
void finish_workers();

// --- Calls that may not return ----------------------------------------------
// Once the interpreter is being finalized, a thread other than the
// finalizing one that takes the interpreter lock back never gets it: up to
// 3.13 the thread is ended by an unwind of its stack (glibc's pthread_exit,
// which C++ sees as abi::__forced_unwind), from 3.14 it is held for good.
// Python code that takes the lock back (almost any) does the same.  Before
// such a call the workers of the thread's calls must have stopped, and the
// destructors that the unwind runs must touch no reference count, since the
// lock is not held then.

// Stops the workers of every call scope open on this thread and joins them:
// each finishes the chunk it serves; the rest of every run goes on on the
// calling thread alone.
void halt_workers();

// Called when this thread is being ended: halts the workers and marks the
// thread as ending (see thread_ending()).
void thread_ends();

// Whether this thread is being ended by the interpreter: references owned
// on its stack must then be abandoned, not released.
bool thread_ending();

// Runs f(), a call of the interpreter that may run Python code or take the
// lock back, so may end the thread: the workers are then halted and the
// thread marked as ending before the unwind goes on.  Nothing but that
// unwind comes out of such a call; it is caught as any exception (the
// unwind carries no object to bind abi::__forced_unwind to) and rethrown.
template <class F>
auto may_end_thread(F f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        thread_ends();
        throw;
    }
}

// Takes the interpreter lock back, as PyEval_RestoreThread(saved) does; when
// the interpreter is being finalized, halts the workers first.  A
// finalization that starts just after that check ends the thread through
// may_end_thread().
void take_lock_back(PyThreadState *saved);

// The cores this process may run on.
unsigned available_cores();

// Whether workers have lately come when a call asked for them, as the
// current call scope found when it opened (outside any, as it is now).
// Where every core is busy a worker may wait milliseconds for one, and the
// call that joins it waits as long: for a while after such a join, calls
// whose walk is short walk on the calling thread alone (see Team::halt()).
bool workers_keep_pace();

// Worker threads the walk uses for n points.
unsigned threads_for(Py_ssize_t n);

}  // namespace qv::fast
