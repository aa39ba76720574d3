// Starting the team of a call. Hazards of the OpenMP runtime kept away from
// R here:
// - a thread pool inherited through fork(), whose threads do not exist in
//   the child: a region reusing it waits for them forever;
// - a refused thread creation, after which the runtime ends the process;
// - a team smaller than asked for, which changes the sample: run_team()
//   returns the size of the team that ran, which the glue hands R with the
//   values;
// - the calling thread's settings, which belong to R and to other packages
//   (data.table reads its default team size): left as found;
// - waits: a team for a little work costs more in wake-ups than it saves, and
//   R's thread must stay free to notice an interrupt.
#include "openmp_team.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(_OPENMP) && !defined(_WIN32)
#define TARVENIX_THREADED_TEAMS 1
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace tarvenix {

TeamRefused::TeamRefused(std::uint32_t team, std::uint32_t made,
                         std::uint32_t needed, int error)
    : std::runtime_error("tarvenix_cpp: cannot start a team of " +
                         std::to_string(team) +
                         " threads: the system refused to create thread " +
                         std::to_string(made + 1) + " of the " +
                         std::to_string(needed) + " it needs (" +
                         std::strerror(error) + ")."),
      team_(team), reason_(std::strerror(error)) {}

namespace {

// ---------------------------------------------------------------------------
// Stopping early. The poll belongs to the calling thread (R's); the flag is
// what members read between batches.
std::atomic<bool> stop_requested{false};
InterruptPoll::Function installed_poll = nullptr;
// Set on the calling thread while it runs members itself, so that it polls
// between their batches.
thread_local bool polls_between_batches = false;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds poll_interval{20};
thread_local Clock::time_point next_poll;

void poll_now() {
  if (installed_poll != nullptr && installed_poll()) stop_requested.store(true);
  next_poll = Clock::now() + poll_interval;
}

// While the calling thread runs members itself.
class PollingHere {
 public:
  PollingHere() : previous_(polls_between_batches) {
    polls_between_batches = installed_poll != nullptr;
    next_poll = Clock::now() + poll_interval;
  }
  ~PollingHere() { polls_between_batches = previous_; }
  PollingHere(const PollingHere&) = delete;
  PollingHere& operator=(const PollingHere&) = delete;

 private:
  bool previous_;
};

void throw_if_stopped() {
  if (stop_requested.load()) throw TeamInterrupted();
}

#ifdef TARVENIX_THREADED_TEAMS

// ---------------------------------------------------------------------------
// Stack size of the runtime's worker threads. The runtime reads
// OMP_STACKSIZE, else GOMP_STACKSIZE, once at start-up: a whole number with
// an optional unit B, K, M or G (kilobytes by default), blanks allowed around
// both. Without either, its threads get the system's default stack, as ours
// do with a size of 0.
bool parse_stack_size(const char* name, std::size_t& size) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  unsigned shift = 10;
  if (*end != '\0') {
    switch (std::tolower(static_cast<unsigned char>(*end))) {
      case 'b': shift = 0; break;
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: return false;
    }
    ++end;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return false;
  }
  if (((value << shift) >> shift) != value) return false;
  size = static_cast<std::size_t>(value << shift);
  return true;
}

std::size_t worker_stack_size = 0;

std::size_t runtime_worker_stack_size() {
  std::size_t size = 0;
  if (parse_stack_size("OMP_STACKSIZE", size) ||
      parse_stack_size("GOMP_STACKSIZE", size)) {
    return size;
  }
  return 0;
}

// Attributes of the threads we create: those of the runtime's workers.
class WorkerThreadAttributes {
 public:
  WorkerThreadAttributes() {
    pthread_attr_init(&attributes_);
    // A size the system rejects leaves the default, as it does for the
    // runtime (which reports it and goes on).
    if (worker_stack_size != 0) {
      pthread_attr_setstacksize(&attributes_, worker_stack_size);
    }
  }
  ~WorkerThreadAttributes() { pthread_attr_destroy(&attributes_); }
  WorkerThreadAttributes(const WorkerThreadAttributes&) = delete;
  WorkerThreadAttributes& operator=(const WorkerThreadAttributes&) = delete;
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// Threads inherit the signal mask of their creator. R's handlers (Ctrl-C,
// child processes of parallel) must run on R's thread, so the threads we
// create, and the runtime's workers they create in turn, start with the
// asynchronous signals blocked; faults still reach their handlers.
class AsynchronousSignalsBlocked {
 public:
  AsynchronousSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
      sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
  }
  ~AsynchronousSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
  AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

int create_thread(pthread_t& thread, void* (*start)(void*), void* argument) {
  const WorkerThreadAttributes attributes;
  const AsynchronousSignalsBlocked blocked;
  return pthread_create(&thread, attributes.get(), start, argument);
}

// ---------------------------------------------------------------------------
// Thread creation check. The runtime ends the process ("Thread creation
// failed") when the system refuses one of a team's threads, for instance
// under a limit on address space or processes. Before a team needs new
// threads, as many threads are created here with the runtime's stack size,
// all alive at once, and let go; a refusal becomes an R error while nothing
// has started. Threads the runtime already holds are not counted again: the
// pool of a thread keeps the workers of its last region (a smaller region
// lets the others go), so only a team larger than that needs new ones.

class ReleaseGate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

void* wait_for_release(void* gate) {
  static_cast<ReleaseGate*>(gate)->wait();
  return nullptr;
}

void check_threads_can_be_created(std::uint32_t team, std::uint32_t needed) {
  ReleaseGate gate;
  std::vector<pthread_t> made;
  made.reserve(needed);
  int error = 0;
  while (made.size() < needed) {
    pthread_t thread;
    error = create_thread(thread, wait_for_release, &gate);
    if (error != 0) break;
    made.push_back(thread);
  }
  gate.open();
  for (pthread_t thread : made) pthread_join(thread, nullptr);
  if (error != 0) {
    throw TeamRefused(team, static_cast<std::uint32_t>(made.size()), needed,
                      error);
  }
}

#endif  // TARVENIX_THREADED_TEAMS

#ifdef _OPENMP

// One parallel region of n_threads on the calling thread; returns the size
// of its team. The clause asks for the team without touching the thread's
// default team size, and the runtime grants it by the same rules. Nothing
// may throw out of the region (that would end R): the first failure of a
// member is kept and rethrown after the join.
std::uint32_t run_region(int n_threads, const MemberBody& body) {
  std::uint32_t team = 1;
  std::exception_ptr failure;
#pragma omp parallel num_threads(n_threads)
  {
    const auto member = static_cast<std::uint32_t>(omp_get_thread_num());
    const auto size = static_cast<std::uint32_t>(omp_get_num_threads());
    if (member == 0) team = size;
    try {
      body(member, size);
    } catch (...) {
#pragma omp critical(tarvenix_member_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return team;
}

#endif

// The members of a team one after another on the calling thread, in order of
// index; the first failure ends the run.
void run_in_turn(std::uint32_t team, const MemberBody& body) {
  const PollingHere polling;
  for (std::uint32_t member = 0; member < team; ++member) body(member, team);
}

#ifdef TARVENIX_THREADED_TEAMS

// ---------------------------------------------------------------------------
// The master thread. GNU OpenMP keeps the worker threads of a region in a
// pool owned by the thread that started it and reuses them for that thread's
// next region. fork() copies the pool's bookkeeping into the child but not
// its threads, so a region started in a child by a thread whose pool was
// filled before the fork waits forever for workers that do not exist. The
// runtime cannot be asked whether a pool is stale, and a fork that came
// before this library was loaded (the parent used OpenMP through another
// package, then a forked child loaded this one) leaves no mark.
//
// So teams start from a thread of ours, created after the last fork: its
// pool can only hold threads of this process. It is kept for the process and
// reused by every team (its pool with it), so a call pays no thread creation;
// the fork handler forgets it in the child, where the next team creates a
// new one. The calling thread meanwhile waits in short slices and runs the
// caller's interrupt poll between them. The team has the size and member
// indices the calling thread would have had, hence the same values.
struct MasterJob {
  const MemberBody* body;
  int n_threads;
  int dynamic;
  int max_active_levels;
  std::uint32_t team;
  std::exception_ptr failure;
};

class MasterThread {
 public:
  // Runs `job` on the master thread, polling while it runs.
  void run(MasterJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!alive_) start(lock, job);
    job_ = &job;
    done_ = false;
    posted_.notify_one();
    while (!done_) {
      if (finished_.wait_for(lock, poll_interval, [this] { return done_; })) break;
      if (installed_poll != nullptr) {
        lock.unlock();
        poll_now();
        lock.lock();
      }
    }
    job_ = nullptr;
  }

  // Threads the next team of the master would reuse (itself and its pool).
  std::uint32_t reusable_threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_ ? pool_size_ : 0u;
  }

  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!alive_) return;
    quit_ = true;
    posted_.notify_one();
    lock.unlock();
    pthread_join(thread_, nullptr);
    lock.lock();
    alive_ = false;
    quit_ = false;
  }

  // In the child of a fork: the thread is not there.
  void forget() { new (this) MasterThread(); }

 private:
  static void forget_master_in_child();

  void start(std::unique_lock<std::mutex>& lock, const MasterJob& job) {
    (void)lock;
    // From the first master thread on, a fork makes the child forget it.
    static std::once_flag fork_handler;
    std::call_once(fork_handler,
                   [] { pthread_atfork(nullptr, nullptr, forget_master_in_child); });
    const int error = create_thread(thread_, main, this);
    if (error != 0) {
      const std::uint32_t team = predictable_team_size(job.n_threads);
      throw TeamRefused(team, 0u, team, error);
    }
    alive_ = true;
    pool_size_ = 1;
  }

  static void* main(void* self) {
    static_cast<MasterThread*>(self)->serve();
    return nullptr;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_.wait(lock, [this] { return quit_ || (job_ != nullptr && !done_); });
      if (quit_) return;
      MasterJob& job = *job_;
      lock.unlock();
      try {
        // The calling thread's settings, whose view R reads, so that the team
        // is the one the calling thread would have started.
        omp_set_dynamic(job.dynamic);
        omp_set_max_active_levels(job.max_active_levels);
        job.team = run_region(job.n_threads, *job.body);
      } catch (...) {
        job.failure = std::current_exception();
      }
      lock.lock();
      if (!job.failure) pool_size_ = job.team;
      done_ = true;
      finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  pthread_t thread_{};
  MasterJob* job_ = nullptr;
  bool done_ = false;
  bool alive_ = false;
  bool quit_ = false;
  std::uint32_t pool_size_ = 0;
};

// Never destroyed: at exit the thread may still wait on its condition, whose
// destruction would then wait for it.
MasterThread& master = *new MasterThread();

void MasterThread::forget_master_in_child() { master.forget(); }

std::uint32_t run_region_on_master(int n_threads, const MemberBody& body) {
  MasterJob job{&body, n_threads, omp_get_dynamic(), omp_get_max_active_levels(),
                0u, nullptr};
  master.run(job);
  if (job.failure) std::rethrow_exception(job.failure);
  return job.team;
}

#endif  // TARVENIX_THREADED_TEAMS

}  // namespace

InterruptPoll::InterruptPoll(Function poll) {
  installed_poll = poll;
  stop_requested.store(false);
}

InterruptPoll::~InterruptPoll() {
  installed_poll = nullptr;
  stop_requested.store(false);
}

bool team_stop_requested() {
  if (polls_between_batches && Clock::now() >= next_poll) poll_now();
  return stop_requested.load(std::memory_order_relaxed);
}

TeamPlan team_plan(int n_threads) {
  const std::uint32_t asked = static_cast<std::uint32_t>(n_threads < 1 ? 1 : n_threads);
#ifdef _OPENMP
  if (omp_get_active_level() >= omp_get_max_active_levels()) {
    const TeamLimit limit =
        omp_get_active_level() > 0 ? TeamLimit::inside_region : TeamLimit::no_active_levels;
    return TeamPlan{1u, asked > 1u ? limit : TeamLimit::none};
  }
  const int thread_limit = omp_get_thread_limit();
  if (static_cast<long>(asked) > thread_limit) {
    return TeamPlan{static_cast<std::uint32_t>(thread_limit), TeamLimit::thread_limit};
  }
#endif
  return TeamPlan{asked, TeamLimit::none};
}

std::uint32_t predictable_team_size(int n_threads) {
#ifdef _OPENMP
  return team_plan(n_threads).team;
#else
  (void)n_threads;
  return 1u;
#endif
}

bool runs_in_turn(int n_threads, std::uint64_t work_per_member) {
#ifdef _OPENMP
  if (omp_get_dynamic()) return predictable_team_size(n_threads) == 1u;
#endif
  return predictable_team_size(n_threads) == 1u ||
         work_per_member < in_turn_work_limit;
}

void check_team_can_start(int n_threads, std::uint64_t work_per_member) {
#ifdef TARVENIX_THREADED_TEAMS
  if (runs_in_turn(n_threads, work_per_member)) return;
  const std::uint32_t team = predictable_team_size(n_threads);
  // From inside a region the team starts on the calling thread, whose pool
  // is not ours to count: all its workers are checked.
  const std::uint32_t existing = omp_in_parallel() ? 1u : master.reusable_threads();
  if (team > existing) check_threads_can_be_created(team, team - existing);
#else
  (void)n_threads;
  (void)work_per_member;
#endif
}

std::uint32_t run_team(int n_threads, const MemberBody& body,
                       std::uint64_t work_per_member) {
  std::uint32_t team = 1;
#ifdef _OPENMP
  if (runs_in_turn(n_threads, work_per_member)) {
    team = predictable_team_size(n_threads);
    run_in_turn(team, body);
  } else {
#ifdef TARVENIX_THREADED_TEAMS
    // A call from inside a region stays on its thread, where the runtime
    // applies the nesting rules.
    team = omp_in_parallel() ? run_region(n_threads, body)
                             : run_region_on_master(n_threads, body);
#else
    team = run_region(n_threads, body);
#endif
  }
#else
  (void)n_threads;
  (void)work_per_member;
  run_in_turn(1u, body);
#endif
  throw_if_stopped();
  return team;
}

OpenMPState openmp_state() {
  OpenMPState state{};
#ifdef _OPENMP
  state.openmp = 1;
  state.thread_limit = omp_get_thread_limit();
  state.max_active_levels = omp_get_max_active_levels();
  state.active_level = omp_get_active_level();
  state.dynamic = omp_get_dynamic() ? 1 : 0;
  state.max_threads = omp_get_max_threads();
#else
  state.openmp = 0;
  state.thread_limit = 1;
  state.max_active_levels = 0;
  state.active_level = 0;
  state.dynamic = 0;
  state.max_threads = 1;
#endif
#ifdef TARVENIX_THREADED_TEAMS
  state.fresh_master = 1;
#else
  state.fresh_master = 0;
#endif
  return state;
}

void set_default_team_size(int n_threads) {
#ifdef _OPENMP
  omp_set_num_threads(n_threads);
#else
  (void)n_threads;
#endif
}

void watch_forks() {
#ifdef TARVENIX_THREADED_TEAMS
  worker_stack_size = runtime_worker_stack_size();
#endif
}

void stop_master_thread() {
#ifdef TARVENIX_THREADED_TEAMS
  master.stop();
#endif
}

}  // namespace tarvenix
