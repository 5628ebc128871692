// The worker pool of the pure walk.
//
// Threads are started the first time a run asks for them and then wait for
// the next run, so a call pays for waking them, not for starting them.  The
// pool belongs to the process that made it: a forked child has none of its
// threads and makes a pool of its own (the parent's is left alone, its
// locks possibly held by threads that do not exist in the child).  One run
// at a time uses the pool; a run that finds it busy (another thread of the
// interpreter walking at the same time) starts threads of its own.
#include "parallel.hpp"

#include <sched.h>
#include <unistd.h>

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

class Pool {
  public:
    Pool() : pid_(getpid()) {}

    pid_t pid() const { return pid_; }

    // Takes the pool for one run; false when another run has it.
    bool acquire() {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true);
    }
    void release() { busy_ = false; }

    // Serves `run` on up to `helpers` pool threads besides the caller.
    void serve(Run &run, unsigned helpers) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (started_ < helpers) {
            try {
                std::thread(&Pool::work, this).detach();
            } catch (const std::exception &) {
                // No more threads to be had: the ones there serve.
                break;
            }
            started_++;
        }
        run_ = &run;
        wanted_ = std::min(helpers, started_);
        lock.unlock();
        wake_.notify_all();

        run.serve(t_poller);

        lock.lock();
        // Threads not woken yet are not needed any more.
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
            wake_.wait(lock, [this] { return run_ && wanted_ > 0; });
            Run *run = run_;
            wanted_--;
            active_++;
            lock.unlock();
            run->serve(nullptr);
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    const pid_t pid_;
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    unsigned started_ = 0;
    Run *run_ = nullptr;
    unsigned wanted_ = 0;
    unsigned active_ = 0;
};

// The pool of this process, made on first use; never freed (its threads
// wait for work until the process ends).
std::atomic<Pool *> g_pool{nullptr};

Pool *current_pool() {
    Pool *pool = g_pool.load();
    const pid_t pid = getpid();
    while (!pool || pool->pid() != pid) {
        Pool *fresh = new Pool();
        if (g_pool.compare_exchange_strong(pool, fresh)) return fresh;
        delete fresh;  // another thread made one first: `pool` now holds it
    }
    return pool;
}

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

void run_chunks(Py_ssize_t first, Py_ssize_t last, Py_ssize_t chunk, unsigned threads,
                ChunkWork work, void *context) {
    Run run(first, last, chunk, work, context);
    const Py_ssize_t chunks = last > first ? (last - first + chunk - 1) / chunk : 0;
    const unsigned helpers =
        static_cast<unsigned>(std::max<Py_ssize_t>(0, std::min<Py_ssize_t>(threads, chunks) - 1));
    if (helpers == 0) {
        run.serve(t_poller);
    } else {
        Pool *pool = nullptr;
        try {
            pool = current_pool();
        } catch (const std::bad_alloc &) {
            pool = nullptr;
        }
        if (pool && pool->acquire()) {
            pool->serve(run, helpers);
            pool->release();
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
