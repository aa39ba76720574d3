// Starting the OpenMP team of a call. Three hazards of the runtime are kept
// away from R here:
// - a thread pool inherited through fork(), whose threads do not exist in
//   the child: a region reusing it waits for them forever;
// - a refused thread creation, after which the runtime ends the process;
// - a team smaller than asked for, which changes the sample: the size of the
//   team that ran is kept for R to read.
#include "openmp_team.h"

#include <Rcpp.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(_OPENMP) && !defined(_WIN32)
#define TARVENIX_THREADED_TEAMS 1
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvenix {

namespace {

// Size of the last team that ran, for R to compare with what it asked for.
std::atomic<std::uint32_t> last_team_size{0};

#ifdef TARVENIX_THREADED_TEAMS

// ---------------------------------------------------------------------------
// Inherited thread pools. GNU OpenMP keeps the worker threads of a region in
// a pool owned by the thread that started it and reuses them for that
// thread's next region. fork() copies the pool's bookkeeping into the child
// but not its threads, so a region started in a child by a thread whose pool
// was filled before the fork waits forever for workers that do not exist.
// The runtime cannot be asked whether a pool is stale, and a fork that came
// before this library was loaded (the parent used OpenMP through another
// package, then a forked child loaded this one) leaves no mark that a
// handler could see. What is certain is that a thread created in this
// process after the last fork starts without a pool. So whenever this
// process may carry OpenMP state from before a fork, the team is started
// from a fresh thread of ours: the team has the same size and member
// indices, hence the same values, and a wrong guess costs only the creation
// of that thread and its pool.
//
// Forks after the load are reported by the pthread_atfork handler. For the
// time before the load, a process is taken as exec'd (never forked) only
// when its parent runs another program: a forked child runs its parent's
// executable, so an R started from a shell, an IDE or a scheduler is ruled
// out, while an R whose parent is R (forked or started by it), an orphan and
// any system without /proc are treated as possibly forked.
std::atomic<bool> forked_since_load{false};
bool possibly_forked_before_load = true;

void note_fork_in_child() { forked_since_load.store(true); }

bool parent_runs_another_program() {
#ifdef __linux__
  const pid_t parent = getppid();
  if (parent <= 1) return false;  // reparented, or outside our PID namespace
  struct stat own_program;
  struct stat parent_program;
  const std::string parent_exe = "/proc/" + std::to_string(parent) + "/exe";
  if (stat("/proc/self/exe", &own_program) != 0 ||
      stat(parent_exe.c_str(), &parent_program) != 0) {
    return false;
  }
  return own_program.st_dev != parent_program.st_dev ||
         own_program.st_ino != parent_program.st_ino;
#else
  return false;
#endif
}

bool openmp_state_may_be_inherited() {
  return possibly_forked_before_load || forked_since_load.load();
}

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
// Another OpenMP user on R's thread may shrink that pool between two calls
// unseen; the check then trusts the threads it saw.
thread_local std::uint32_t calling_thread_pool_size = 1;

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

void stop_on_refused_threads(std::uint32_t team, std::uint32_t made,
                             std::uint32_t needed, int error) {
  Rcpp::stop("tarvenix_cpp: cannot start a team of " + std::to_string(team) +
             " threads: the system refused to create thread " +
             std::to_string(made + 1) + " of the " + std::to_string(needed) +
             " it needs (" + std::strerror(error) + ").");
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
    stop_on_refused_threads(team, static_cast<std::uint32_t>(made.size()),
                            needed, error);
  }
}

#endif  // TARVENIX_THREADED_TEAMS

#ifdef _OPENMP

// One parallel region on the calling thread; returns the size of its team.
// Nothing may throw out of the region (that would end R): the first failure
// of a member is kept and rethrown after the join.
std::uint32_t run_region(const MemberBody& body) {
  std::uint32_t team = 1;
  std::exception_ptr failure;
#pragma omp parallel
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

#ifdef TARVENIX_THREADED_TEAMS

// A fresh thread starts a region of its own. Its settings are copied from
// the calling thread, whose view R reads, so that the team is the one the
// calling thread would have started.
struct FreshMasterJob {
  const MemberBody* body;
  int n_threads;
  int dynamic;
  int max_active_levels;
  std::uint32_t team;
  std::exception_ptr failure;
};

void* run_fresh_master(void* argument) {
  FreshMasterJob& job = *static_cast<FreshMasterJob*>(argument);
  try {
    omp_set_dynamic(job.dynamic);
    omp_set_max_active_levels(job.max_active_levels);
    omp_set_num_threads(job.n_threads);
    job.team = run_region(*job.body);
  } catch (...) {
    job.failure = std::current_exception();
  }
  return nullptr;
}

std::uint32_t run_region_on_fresh_thread(int n_threads, const MemberBody& body) {
  FreshMasterJob job{&body, n_threads, omp_get_dynamic(),
                     omp_get_max_active_levels(), 0u, nullptr};
  pthread_t master;
  const int error = create_thread(master, run_fresh_master, &job);
  if (error != 0) {
    const std::uint32_t team = predictable_team_size(n_threads);
    stop_on_refused_threads(team, 0u, team, error);
  }
  pthread_join(master, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return job.team;
}

// A team of one never touches the pool, so only larger teams need a fresh
// thread; a call from inside a region stays on its thread, where the
// runtime applies the nesting rules.
bool needs_fresh_master(int n_threads) {
  return !omp_in_parallel() && predictable_team_size(n_threads) > 1u &&
         openmp_state_may_be_inherited();
}

#endif  // TARVENIX_THREADED_TEAMS

}  // namespace

std::uint32_t predictable_team_size(int n_threads) {
#ifdef _OPENMP
  long size = n_threads;
  const int limit = omp_get_thread_limit();
  if (size > limit) size = limit;
  if (omp_get_active_level() >= omp_get_max_active_levels()) size = 1;
  return static_cast<std::uint32_t>(size < 1 ? 1 : size);
#else
  (void)n_threads;
  return 1u;
#endif
}

void check_team_can_start(int n_threads) {
#ifdef TARVENIX_THREADED_TEAMS
  const std::uint32_t team = predictable_team_size(n_threads);
  // A fresh master needs itself and its workers; R's thread only the workers
  // its pool lacks.
  const std::uint32_t existing =
      needs_fresh_master(n_threads) ? 0u : calling_thread_pool_size;
  if (team > existing) check_threads_can_be_created(team, team - existing);
#else
  (void)n_threads;
#endif
}

std::uint32_t run_team(int n_threads, const MemberBody& body) {
  std::uint32_t team = 1;
#ifdef _OPENMP
  // Left in force for the calling thread: later regions it starts without a
  // thread count ask for the same team size.
  omp_set_num_threads(n_threads);
#ifdef TARVENIX_THREADED_TEAMS
  if (needs_fresh_master(n_threads)) {
    team = run_region_on_fresh_thread(n_threads, body);
  } else {
    team = run_region(body);
    if (!omp_in_parallel()) calling_thread_pool_size = team;
  }
#else
  team = run_region(body);
#endif
#else
  (void)n_threads;
  body(0u, 1u);
#endif
  last_team_size.store(team);
  return team;
}

}  // namespace tarvenix

// Registered at load: a fork before this moment is judged now, every later
// one is seen by the handler.
// [[Rcpp::init]]
void tarvenix_watch_forks(DllInfo* dll) {
  (void)dll;
#ifdef TARVENIX_THREADED_TEAMS
  using namespace tarvenix;
  possibly_forked_before_load = !parent_runs_another_program();
  worker_stack_size = runtime_worker_stack_size();
  pthread_atfork(nullptr, nullptr, note_fork_in_child);
#endif
}

// The OpenMP runtime's own view, as the calling thread sees it: whether the
// package was built with OpenMP, the thread limit, the nesting limit and
// level, dynamic adjustment, the size of the last team a call ran (0 before
// the first) and whether teams start from a fresh thread because the process
// may have inherited OpenMP state through fork.
// Leaves R's random state alone (no RNG scope).
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector tarvenix_openmp_state() {
  using namespace tarvenix;
#ifdef _OPENMP
  const int openmp = 1;
  const int thread_limit = omp_get_thread_limit();
  const int max_active_levels = omp_get_max_active_levels();
  const int active_level = omp_get_active_level();
  const int dynamic = omp_get_dynamic() ? 1 : 0;
#else
  const int openmp = 0;
  const int thread_limit = 1;
  const int max_active_levels = 0;
  const int active_level = 0;
  const int dynamic = 0;
#endif
#ifdef TARVENIX_THREADED_TEAMS
  const int fresh_master = openmp_state_may_be_inherited() ? 1 : 0;
#else
  const int fresh_master = 0;
#endif
  return Rcpp::IntegerVector::create(
      Rcpp::Named("openmp") = openmp,
      Rcpp::Named("thread_limit") = thread_limit,
      Rcpp::Named("max_active_levels") = max_active_levels,
      Rcpp::Named("active_level") = active_level,
      Rcpp::Named("dynamic") = dynamic,
      Rcpp::Named("last_team") = static_cast<int>(last_team_size.load()),
      Rcpp::Named("fresh_master") = fresh_master);
}
