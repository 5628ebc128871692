// The worker threads of the fast path.
//
// A call of findClose starts its workers once, when its first parallel run
// asks for them, and serves every run of the call with them: the identity
// table, the index and the rows.  Between runs they watch for the next one
// for a while before they sleep.  Once the last run is over they end, and
// are joined when the call ends, so that no thread of the module outlives a
// call: a fork outside a call finds a process with the threads it had
// before.
//
// A fork inside a call is another matter.  A poll, or any other place where
// the call runs Python code, may run a signal handler or a finalizer that
// forks: the child then goes on with the call on the forking thread alone.
// Its workers do not exist there, the chunks they held are lost, and their
// mutex may have been held by one of them at the fork, so the child never
// touches the team again: it serves the run, and every later run of the
// call, on the calling thread, and leaks the team (destroying its threads or
// its condition variables, which count waiters that are gone, would abort or
// hang).  Forks are told by a counter that the child's fork hook raises.
//
// Before such a fork the workers of the forking thread's calls are parked
// at the end of their chunks (a fork hook of the parent, as the C library
// does for its allocator), so that none of them holds a lock of the
// allocator, or any other, when the child is made; the parent's hook lets
// them go on.
#include "team.hpp"

#include <pthread.h>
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

#include "sizes.hpp"

namespace qv::fast {

namespace {

using Clock = std::chrono::steady_clock;

// How long the calling thread waits for the workers between two polls.
constexpr auto kPollWait = scaled_time(std::chrono::milliseconds(2));
// How long an idle worker watches for the next run before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);

// One turn of a loop that watches memory another thread writes, until
// `until`: false once that is past.  Now and then it yields the core, in
// case the thread it waits for waits for this core (a busy machine).
inline bool watch_on(unsigned spins, Clock::time_point until) {
    if (spins % 64 == 0) {
        if (Clock::now() > until) return false;
        std::this_thread::yield();
    }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    asm volatile("yield");
#endif
    return true;
}

// Forks this process was made by, counting from the loading of the module
// (a child's count is its parent's plus one).
std::atomic<unsigned> g_forks{0};

unsigned forks() { return g_forks.load(std::memory_order_relaxed); }

// The pace of the workers.  A call joins its workers when it ends, after its
// last run (finish_workers() let them go before the attach): where they have
// cores, they have ended by then or end soon (0-30 us for one worker at
// 1,000 points on 2 idle cores, 0.26 ms for 14 at 20,000 points on 15).
// Where every core is busy, a new thread waits for one, to start and so to
// end, for as long as the scheduler gives the busy process: 1.3-5.3 ms on 2
// cores each shared with one busy process, where a call on 1,000 points
// takes 0.3 ms alone.  So after a join that took longer than kLateJoin, the
// next g_alone_next calls that open a scope find the workers out of pace;
// each late join after that doubles their number, up to kMostAlone, and a
// join in time sets it back.  A busy machine thus pays a late join at calls
// 1, 10, 27, 60, ... and then once in kMostAlone + 1.
constexpr auto kLateJoin = std::chrono::milliseconds(1);
constexpr unsigned kFirstAlone = 8;
constexpr unsigned kMostAlone = 1024;
std::atomic<unsigned> g_alone_left{0};
std::atomic<unsigned> g_alone_next{0};

void joined(Clock::duration took) {
    if (took < kLateJoin) {
        g_alone_next.store(0, std::memory_order_relaxed);
        return;
    }
    const unsigned last = g_alone_next.load(std::memory_order_relaxed);
    const unsigned next = last == 0 ? kFirstAlone : std::min(kMostAlone, 2 * last);
    g_alone_next.store(next, std::memory_order_relaxed);
    g_alone_left.store(next, std::memory_order_relaxed);
}

// Whether the workers keep pace, for one more call: counts it off the calls
// still to walk alone.
bool take_pace() {
    unsigned left = g_alone_left.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_alone_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

thread_local Poller *t_poller = nullptr;
thread_local Team *t_team = nullptr;
thread_local bool t_ending = false;

// One run: the chunks still to hand out and how it ends.
struct Run {
    Py_ssize_t first;
    Py_ssize_t last;
    Py_ssize_t chunk;
    ChunkWork work;
    void *context;
    std::atomic<Py_ssize_t> next;
    std::atomic<bool> stop{false};           // every thread leaves
    std::atomic<bool> helpers_leave{false};  // the workers leave, the caller serves on
    std::atomic<bool> failed{false};
    // Set and read by the calling thread only.
    bool interrupted = false;
    bool alone = false;   // served by the calling thread only: a fork loses nothing
    bool forked = false;  // this is a child forked by a poll of the run
    unsigned forks_at_start = forks();

    Run(Py_ssize_t first_, Py_ssize_t last_, Py_ssize_t chunk_, ChunkWork work_, void *context_)
        : first(first_), last(last_), chunk(chunk_), work(work_), context(context_), next(first_) {}

    // Serves the next chunk; false when none is left or the work threw.
    bool serve_next() {
        const Py_ssize_t begin = next.fetch_add(chunk);
        if (begin >= last) return false;
        try {
            work(context, begin, std::min(last, begin + chunk));
        } catch (...) {
            failed = true;
            stop = true;
            return false;
        }
        return true;
    }

    // A worker's part: chunks until none is left, the run stops, the
    // workers must leave, or `parked` is set.
    void serve_as_helper(const std::atomic<bool> &parked) {
        while (!stop.load(std::memory_order_relaxed) &&
               !helpers_leave.load(std::memory_order_relaxed) &&
               !parked.load(std::memory_order_relaxed) && serve_next()) {
        }
    }

    // The calling thread's part: chunks, and a poll after each.  Returns when
    // none is left, the run stops, or a poll forked (in the child).
    void serve_as_caller(Poller *poller) {
        while (!stop.load(std::memory_order_relaxed) && serve_next()) {
            if (poller && !poll(poller)) return;
        }
    }

    // Polls; false when the caller must stop serving.
    bool poll(Poller *poller) {
        const bool go_on = poller->poll();
        if (!alone && forks() != forks_at_start) forked = true;
        if (!go_on) {
            interrupted = true;
            stop = true;
        }
        return go_on && !forked;
    }

    // In a child forked by a poll: every chunk handed out before the fork
    // may be lost, so all of them are served again, here alone.
    void serve_again(Poller *poller) {
        if (interrupted || failed) return;
        alone = true;
        forked = false;
        next = first;
        serve_as_caller(poller);
    }
};

}  // namespace

// The workers of one call.
class Team {
  public:
    Team() = default;
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    ~Team() { halt(); }

    // The team of the enclosing call scope on this thread, if any.
    Team *outer = nullptr;
    // Whether the workers kept pace when the scope opened.
    bool paced = true;

    // Whether this process is a child forked since the workers started:
    // they are not here, and the team must not be touched.  Called by the
    // calling thread only, which alone changes threads_.
    bool orphaned() const { return !threads_.empty() && forks_at_start_ != forks(); }

    // Serves `run` on up to `helpers` workers besides the caller, starting
    // the ones still missing.
    void serve(Run &run, unsigned helpers, Poller *poller) {
        if (orphaned()) {
            run.alone = true;
            run.serve_as_caller(poller);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (quit_) {
            // The workers were let go (finish()).
            lock.unlock();
            run.alone = true;
            run.serve_as_caller(poller);
            return;
        }
        start_missing(helpers);
        run_ = &run;
        wanted_ = std::min<size_t>(helpers, threads_.size());
        run.alone = wanted_ == 0;
        posted_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        wake_.notify_all();

        run.serve_as_caller(poller);
        if (!run.forked) {
            lock.lock();
            // Workers not woken yet are not needed any more.
            wanted_ = 0;
            if (active_ > 0) {
                // The last chunks are about to end: watch for that rather
                // than sleep and be woken.
                lock.unlock();
                watch_for_workers();
                lock.lock();
            }
            while (active_ > 0) {
                if (poller && !run.stop) {
                    done_.wait_for(lock, kPollWait);
                    if (active_ == 0) break;
                    lock.unlock();
                    run.poll(poller);
                    if (run.forked) break;
                    lock.lock();
                } else {
                    done_.wait(lock);
                }
            }
            if (!run.forked) {
                run_ = nullptr;
                return;
            }
        }
        // A child: the lock is not held, and is never taken again.
        run.serve_again(poller);
    }

    // Starts the workers still missing of `helpers`, ahead of a run.
    void start(unsigned helpers) {
        if (orphaned()) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!quit_) start_missing(helpers);
    }

    // Parks the workers at the end of their chunks and waits until every one
    // is parked (before a fork); unpark() lets them go on.
    void park() {
        if (threads_.empty() || orphaned()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        parked_ = true;
        done_.wait(lock, [this] { return active_ == 0; });
    }

    void unpark() {
        if (threads_.empty() || orphaned()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            parked_ = false;
        }
        wake_.notify_all();
    }

    // Lets the workers end between runs, without waiting for them: every
    // later run goes on on the calling thread, and halt() joins them.
    void finish() {
        if (threads_.empty() || orphaned()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            posted_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
    }

    // Stops the workers and joins them; the current run, and every later
    // one, goes on on the calling thread.  How long the join takes tells
    // the pace of the workers (joined()).
    void halt() {
        if (orphaned()) return;
        // Without workers nothing else reads the team (and run_ may name a
        // run that an unwind has ended).
        if (threads_.empty()) {
            quit_ = true;
            return;
        }
        std::vector<pthread_t> threads;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            if (run_) run_->helpers_leave = true;
            threads.swap(threads_);
            posted_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        const Clock::time_point start = Clock::now();
        for (const pthread_t thread : threads) pthread_join(thread, nullptr);
        joined(Clock::now() - start);
    }

  private:
    // Up to `helpers` workers, with the mutex held; fewer where no more
    // threads are to be had.
    void start_missing(unsigned helpers) {
        if (threads_.empty()) {
            forks_at_start_ = forks();
            place_away();
        }
        try {
            threads_.reserve(helpers);
        } catch (const std::bad_alloc &) {
        }
        // (Within the room reserved, so that a started thread is always kept.)
        while (threads_.size() < std::min<size_t>(helpers, threads_.capacity())) {
            pthread_t thread;
            if (!start_worker(&thread)) break;
            threads_.push_back(thread);
        }
    }

    // Where a worker starts.  A new thread is queued on a core that the
    // scheduler picks, and it may pick the calling thread's: at 1,000 points
    // on 2 idle cores, in a loop that wrote a line between calls, two calls
    // in three had their worker start there, where it waited for the caller
    // to block at the join (0.35-0.46 ms a call, against 0.31-0.32 with the
    // worker on the other core).  So workers start on the cores the calling
    // thread may run on but its own, where there are any, and once running
    // take all of them again, as they would have from the start.  Starting
    // one that way cost the calling thread 27-33 us, against 12-24.
    void place_away() {
        away_ = false;
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        const int own = sched_getcpu();
        if (own < 0 || own >= CPU_SETSIZE || !CPU_ISSET(own, &allowed_) ||
            CPU_COUNT(&allowed_) < 2) {
            return;
        }
        away_from_ = allowed_;
        CPU_CLR(own, &away_from_);
        away_ = true;
    }

    // Starts a worker, away from the calling thread's core where it can;
    // false when no thread could be had.
    bool start_worker(pthread_t *thread) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        int status = -1;
        if (away_ && pthread_attr_setaffinity_np(&attr, sizeof away_from_, &away_from_) == 0) {
            status = pthread_create(thread, &attr, &Team::worker_main, this);
        }
        pthread_attr_destroy(&attr);
        if (status != 0) status = pthread_create(thread, nullptr, &Team::worker_main, this);
        return status == 0;
    }

    static void *worker_main(void *team_arg) noexcept {
        Team *team = static_cast<Team *>(team_arg);
        if (team->away_) {
            pthread_setaffinity_np(pthread_self(), sizeof team->allowed_, &team->allowed_);
        }
        team->work();
        return nullptr;
    }

    // Before a worker sleeps until the next run, it watches for one for a
    // while: waking a sleeping thread takes tens of microseconds (the core
    // it slept on is woken too), as long as a whole run of a small call.
    void watch_for_run(unsigned seen) const {
        const Clock::time_point until = Clock::now() + kWatch;
        for (unsigned spins = 1; posted_.load(std::memory_order_acquire) == seen; spins++) {
            if (!watch_on(spins, until)) return;
        }
    }

    // The calling thread's watch at the end of a run: until no worker
    // serves it any more, for kWatch at most.
    void watch_for_workers() const {
        const Clock::time_point until = Clock::now() + kWatch;
        for (unsigned spins = 1; active_.load(std::memory_order_acquire) > 0; spins++) {
            if (!watch_on(spins, until)) return;
        }
    }

    void work() {
        // Whether the worker has something to do: end, or serve a run.
        const auto called = [this] { return quit_ || (run_ && wanted_ > 0 && !parked_); };
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!called()) {
                const unsigned seen = posted_.load(std::memory_order_acquire);
                lock.unlock();
                watch_for_run(seen);
                lock.lock();
            }
            wake_.wait(lock, called);
            if (quit_) return;
            Run *run = run_;
            wanted_--;
            active_++;
            for (;;) {
                lock.unlock();
                run->serve_as_helper(parked_);
                lock.lock();
                if (--active_ == 0) done_.notify_all();
                if (!parked_) break;
                // Parked for a fork: back to the same run after it, unless
                // the run has ended meanwhile.
                wake_.wait(lock, [this] { return quit_ || !parked_; });
                if (quit_) return;
                if (run_ != run) break;
                active_++;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<pthread_t> threads_;
    // The calling thread's cores when the first worker started, and the same
    // without the one it ran on, where the workers start (if away_).
    cpu_set_t allowed_;
    cpu_set_t away_from_;
    bool away_ = false;
    std::atomic<bool> parked_{false};
    // Counts the runs posted (and the halt), for the workers that watch.
    std::atomic<unsigned> posted_{0};
    unsigned forks_at_start_ = 0;
    Run *run_ = nullptr;
    size_t wanted_ = 0;
    // Workers serving a run: changed with the mutex held, watched without.
    std::atomic<unsigned> active_{0};
    bool quit_ = false;
};

namespace {

// The fork hooks: the workers of this thread's calls are parked in the
// parent while the child is made; the child counts the fork.
void before_fork() {
    for (Team *team = t_team; team; team = team->outer) team->park();
}

void after_fork_in_parent() {
    for (Team *team = t_team; team; team = team->outer) team->unpark();
}

void after_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_hooks =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

CallScope::CallScope()
    : team_(new Team()), previous_team_(t_team), previous_poller_(t_poller) {
    team_->outer = previous_team_;
    team_->paced = take_pace();
    t_team = team_.get();
    t_poller = nullptr;
}

CallScope::~CallScope() {
    t_team = previous_team_;
    t_poller = previous_poller_;
    // In a child forked inside the call the team is left as it is.
    if (team_->orphaned()) (void)team_.release();
}

PollScope::PollScope(Poller *poller) : previous_(t_poller) { t_poller = poller; }

PollScope::~PollScope() { t_poller = previous_; }

void run_chunks(Py_ssize_t first, Py_ssize_t last, Py_ssize_t chunk, unsigned threads,
                ChunkWork work, void *context) {
    Run run(first, last, chunk, work, context);
    const Py_ssize_t chunks = last > first ? (last - first + chunk - 1) / chunk : 0;
    const unsigned helpers =
        static_cast<unsigned>(std::max<Py_ssize_t>(0, std::min<Py_ssize_t>(threads, chunks) - 1));
    if (helpers == 0) {
        run.alone = true;
        run.serve_as_caller(t_poller);
    } else if (t_team) {
        t_team->serve(run, helpers, t_poller);
    } else {
        // Outside any call: a team for this run alone.
        const CallScope scope;
        t_team->serve(run, helpers, nullptr);
    }
    if (run.interrupted) throw Interrupted();
    if (run.failed) throw std::bad_alloc();
}

void start_workers(unsigned threads) {
    if (t_team && threads > 1) t_team->start(threads - 1);
}

void finish_workers() {
    if (t_team) t_team->finish();
}

void halt_workers() {
    for (Team *team = t_team; team; team = team->outer) team->halt();
}

void thread_ends() {
    t_ending = true;
    halt_workers();
}

bool thread_ending() { return t_ending; }

void take_lock_back(PyThreadState *saved) {
    if (compat::is_finalizing()) halt_workers();
    may_end_thread([saved] { PyEval_RestoreThread(saved); });
}

bool workers_keep_pace() {
    return t_team ? t_team->paced : g_alone_left.load(std::memory_order_relaxed) == 0;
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

unsigned threads_for(Py_ssize_t n) {
    // As many for the nearest-first search as for the scan over every
    // candidate: rows where the tree prunes nothing cost as much as there.
    // Below kLeastPair rows the calling thread walks alone; below kLeast it
    // takes one worker.  On idle cores a second thread pays from about 500
    // rows on: at 1,000 points on 2 cores the call took 0.25 ms against
    // 0.31 (the worker starts 20-50 us after the call asks for it).  On a
    // busy machine a worker waits for a core, and the call for it: with
    // every core shared with one busy process, a call on 1,000 points took
    // 4.7 ms with the worker against 0.31 ms without.  So below kPacedBelow
    // rows, where such a wait costs more than a worker saves, the call walks
    // alone while workers keep coming late (workers_keep_pace()).  From
    // kLeast rows on, one thread per kRowsPerThread rows, rounded up: two
    // chunks of the 256 rows the walk hands out at a time.
    constexpr Py_ssize_t kLeastPair = scaled(512);
    constexpr Py_ssize_t kLeast = scaled(1536);
    constexpr Py_ssize_t kPacedBelow = scaled(16384);
    constexpr Py_ssize_t kRowsPerThread = scaled(512);
    constexpr unsigned kMaxThreads = 64;
    if (n < kLeastPair) return 1;
    const unsigned cores = std::min(available_cores(), kMaxThreads);
    if (n < kPacedBelow && !workers_keep_pace()) return 1;
    if (n < kLeast) return std::min(cores, 2u);
    const Py_ssize_t by_size = (n - 1 + kRowsPerThread - 1) / kRowsPerThread;
    return static_cast<unsigned>(std::min<Py_ssize_t>(cores, by_size));
}

}  // namespace qv::fast
