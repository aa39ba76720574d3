// Starting the team of a call: from which thread, whether the system can give
// its threads, whether the work is worth a team at all, what the runtime
// reports about the team, and how a run is stopped early. Free of R: failures
// are the exceptions below, which the glue turns into R conditions.
#ifndef TARVENIX_OPENMP_TEAM_H
#define TARVENIX_OPENMP_TEAM_H

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvenix {

// Work of one team member, given its index and the size of the team that runs.
// It must not throw out of a member's thread unless through the team driver,
// which carries the first failure back to the caller after the join.
using MemberBody =
    std::function<void(std::uint32_t member, std::uint32_t team_size)>;

// The system refused a thread that the team would need. Raised before any
// work of the call, so nothing has started. Carries the team asked for and
// the system's reason (strerror's text).
class TeamRefused : public std::runtime_error {
 public:
  TeamRefused(std::uint32_t team, std::uint32_t made, std::uint32_t needed,
              int error);
  std::uint32_t team() const { return team_; }
  const std::string& reason() const { return reason_; }

 private:
  std::uint32_t team_;
  std::string reason_;
};

// A run stopped early because the caller's interrupt poll said so. The
// members stopped between two batches; their output is incomplete.
class TeamInterrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "tarvenix: run interrupted"; }
};

// Work of a member (n * p * replicates for the largest studentized residual)
// below which the members of a team run one after another on the calling
// thread: same members, same blocks, same streams, so the same values, without
// waking threads that would wait for each other longer than they work. The
// unit is a multiply-add of the replicates' products with Q; at about 1 ns
// each, the limit is about 2 ms of work, several times what a region costs
// when other processes keep the cores busy.
constexpr std::uint64_t in_turn_work_limit = 2000000u;

// Work of unknown size: always worth a team.
constexpr std::uint64_t unknown_work = std::numeric_limits<std::uint64_t>::max();

// What limits the team a request of n_threads gets, leaving out the dynamic
// adjustment (which only the start of the region decides): the thread limit,
// or the nesting limit inside an active region, or no parallel level at all
// (OMP_MAX_ACTIVE_LEVELS = 0).
enum class TeamLimit { none, thread_limit, inside_region, no_active_levels };
struct TeamPlan {
  std::uint32_t team;
  TeamLimit limit;
};

// The team the runtime grants a region of n_threads (n_threads >= 1) started
// now from the calling thread. Without OpenMP the request stands, limit none:
// such a build runs one member whatever is asked (see predictable_team_size()).
TeamPlan team_plan(int n_threads);

// Size of the team run_team() starts for n_threads: team_plan()'s, and 1
// without OpenMP.
std::uint32_t predictable_team_size(int n_threads);

// Whether a team of n_threads given `work_per_member` runs its members one
// after another on the calling thread (see in_turn_work_limit). Never when
// the runtime's dynamic adjustment is on: then the runtime decides the team.
bool runs_in_turn(int n_threads, std::uint64_t work_per_member);

// Throws TeamRefused when the system cannot create the threads that a team of
// n_threads would have to create, so that the OpenMP runtime never meets the
// refusal (it would end the process). Runs before any work of the call.
void check_team_can_start(int n_threads,
                          std::uint64_t work_per_member = unknown_work);

// Runs `body` on every member of one team of n_threads and returns the size
// of the team that ran. Leaves the calling thread's OpenMP settings as they
// were. A failure of a member is rethrown here; a run stopped by the
// interrupt poll throws TeamInterrupted after every member stopped.
std::uint32_t run_team(int n_threads, const MemberBody& body,
                       std::uint64_t work_per_member = unknown_work);

// Sets the calling thread's default team size (omp_set_num_threads), which
// later regions it starts without a thread count use. Only the registered
// routine does, as its contract says; nothing else changes the caller's
// OpenMP settings.
void set_default_team_size(int n_threads);

// Whether the members should stop: the interrupt poll said so. Members ask
// between batches; on the calling thread this also runs the poll when due.
bool team_stop_requested();

// The caller's interrupt poll, in force while an InterruptPoll lives on the
// calling thread. It is only ever called on the thread that created it,
// outside any parallel region, every few tens of milliseconds while a team
// runs; it returns true when the run should stop. Not nestable.
class InterruptPoll {
 public:
  using Function = bool (*)();
  explicit InterruptPoll(Function poll);
  ~InterruptPoll();
  InterruptPoll(const InterruptPoll&) = delete;
  InterruptPoll& operator=(const InterruptPoll&) = delete;
};

// The OpenMP runtime's own view from the calling thread, for R to read.
struct OpenMPState {
  int openmp;             // built with OpenMP
  int thread_limit;
  int max_active_levels;
  int active_level;
  int dynamic;
  int max_threads;        // the calling thread's default team size
  int fresh_master;       // teams start from the package's own thread
};
OpenMPState openmp_state();

// Set-up when the library is loaded: the stack size of the runtime's threads,
// which the package's own threads take (the runtime read it at its start).
// Called once, from the library's init hook; the fork handler is registered
// with the first master thread.
void watch_forks();

// Ends the package's own master thread, if any (before the library is
// unloaded).
void stop_master_thread();

}  // namespace tarvenix

#endif
