// The worker threads of the pure walk.
//
// A call of findClose starts its workers once, when its first parallel run
// asks for them, and serves every run of the call with them: the identity
// table, the index and the rows.  They are joined when the call ends, so
// that no thread of the module outlives a call (a fork afterwards finds a
// process with the threads it had before; a child forked during a call
// never waits for threads it does not have, since it is not in the call).
#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace qv::pure {

namespace {

using Clock = std::chrono::steady_clock;

// How long the calling thread waits for the workers between two polls.
constexpr auto kPollWait = std::chrono::milliseconds(2);

thread_local Poller *t_poller = nullptr;

// One run: the chunks still to hand out and how it ends.
struct Run {
    Py_ssize_t last;
    Py_ssize_t chunk;
    ChunkWork work;
    void *context;
    std::atomic<Py_ssize_t> next;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    bool interrupted = false;  // set by the calling thread only

    Run(Py_ssize_t first, Py_ssize_t last_, Py_ssize_t chunk_, ChunkWork work_, void *context_)
        : last(last_), chunk(chunk_), work(work_), context(context_), next(first) {}

    // Serves chunks until none is left or the run stops.  The calling
    // thread passes its poller.
    void serve(Poller *poller) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const Py_ssize_t begin = next.fetch_add(chunk);
            if (begin >= last) return;
            try {
                work(context, begin, std::min(last, begin + chunk));
            } catch (...) {
                failed = true;
                stop = true;
                return;
            }
            if (poller && !poller->poll()) {
                interrupted = true;
                stop = true;
                return;
            }
        }
    }
};

}  // namespace

// The workers of one call.
class Team {
  public:
    Team() = default;
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    ~Team() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread &thread : threads_) thread.join();
    }

    // Serves `run` on up to `helpers` workers besides the caller, starting
    // the ones still missing.
    void serve(Run &run, unsigned helpers) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back(&Team::work, this);
            } catch (const std::exception &) {
                // No more threads to be had: the ones there serve.
                break;
            }
        }
        run_ = &run;
        wanted_ = std::min<size_t>(helpers, threads_.size());
        lock.unlock();
        wake_.notify_all();

        run.serve(t_poller);

        lock.lock();
        // Workers not woken yet are not needed any more.
        wanted_ = 0;
        while (active_ > 0) {
            if (t_poller && !run.stop) {
                done_.wait_for(lock, kPollWait);
                if (active_ == 0) break;
                lock.unlock();
                if (!t_poller->poll()) {
                    run.interrupted = true;
                    run.stop = true;
                }
                lock.lock();
            } else {
                done_.wait(lock);
            }
        }
        run_ = nullptr;
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || (run_ && wanted_ > 0); });
            if (quit_) return;
            Run *run = run_;
            wanted_--;
            active_++;
            lock.unlock();
            run->serve(nullptr);
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    Run *run_ = nullptr;
    size_t wanted_ = 0;
    unsigned active_ = 0;
    bool quit_ = false;
};

namespace {

thread_local Team *t_team = nullptr;

// Serves `run` on threads started for it alone.
void serve_on_own_threads(Run &run, unsigned helpers) {
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 0; t < helpers; t++) threads.emplace_back([&run] { run.serve(nullptr); });
    } catch (const std::exception &) {
        // Fewer threads: the calling thread serves what they would have.
    }
    run.serve(t_poller);
    for (std::thread &thread : threads) thread.join();
}

}  // namespace

PollScope::PollScope(Poller *poller) : previous_(t_poller) { t_poller = poller; }

PollScope::~PollScope() { t_poller = previous_; }

TeamScope::TeamScope() : team_(new Team()), previous_(t_team) { t_team = team_.get(); }

TeamScope::~TeamScope() { t_team = previous_; }

void run_chunks(Py_ssize_t first, Py_ssize_t last, Py_ssize_t chunk, unsigned threads,
                ChunkWork work, void *context) {
    Run run(first, last, chunk, work, context);
    const Py_ssize_t chunks = last > first ? (last - first + chunk - 1) / chunk : 0;
    const unsigned helpers =
        static_cast<unsigned>(std::max<Py_ssize_t>(0, std::min<Py_ssize_t>(threads, chunks) - 1));
    if (helpers == 0) {
        run.serve(t_poller);
    } else {
        if (t_team) {
            t_team->serve(run, helpers);
        } else {
            serve_on_own_threads(run, helpers);
        }
    }
    if (run.interrupted) throw Interrupted();
    if (run.failed) throw std::bad_alloc();
}

unsigned available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

}  // namespace qv::pure
