// The team runner: which thread runs which member, teams in forked children,
// the package's master thread, the check that the system can give the
// threads, stopping early, and failures carried back to the caller. Cases
// that could hang or exit run in a forked child with an alarm.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "openmp_team.h"
#include "replicate_driver.h"

namespace {

using tarvenix::run_team;

// Which thread ran each member, and the team size it was told.
struct Seen {
  std::mutex mutex;
  std::vector<std::thread::id> thread;
  std::vector<std::uint32_t> team;
  explicit Seen(std::size_t n) : thread(n), team(n, 0) {}
  tarvenix::MemberBody body() {
    return [this](std::uint32_t member, std::uint32_t size) {
      std::lock_guard<std::mutex> lock(mutex);
      thread.at(member) = std::this_thread::get_id();
      team.at(member) = size;
    };
  }
};

// Runs `test` in a forked child that must exit with status 0 within
// `seconds`; returns a description of what went wrong, empty when all held.
std::string in_child(const std::function<bool()>& test, unsigned seconds = 20) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(seconds);  // a hang ends the child with SIGALRM
    bool ok = false;
    try {
      ok = test();
    } catch (...) {
      ok = false;
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return "child failed with status " + std::to_string(WEXITSTATUS(status));
}

bool threaded() {
#if defined(_OPENMP)
  return tarvenix::predictable_team_size(2) == 2u;
#else
  return false;
#endif
}

TEST(TeamRunner, SmallWorkRunsTheMembersInTurnOnTheCallingThread) {
  Seen seen(3);
  const std::uint32_t team = run_team(3, seen.body(), tarvenix::in_turn_work_limit - 1);
  const std::uint32_t granted = tarvenix::predictable_team_size(3);
  EXPECT_EQ(team, granted);
  for (std::uint32_t m = 0; m < granted; ++m) {
    EXPECT_EQ(seen.thread[m], std::this_thread::get_id()) << "member " << m;
    EXPECT_EQ(seen.team[m], granted);
  }
}

TEST(TeamRunner, LargeWorkRunsATeamFromTheKeptMasterThread) {
  if (!threaded()) GTEST_SKIP() << "no OpenMP teams";
  Seen first(2);
  ASSERT_EQ(run_team(2, first.body(), tarvenix::in_turn_work_limit), 2u);
  EXPECT_NE(first.thread[0], std::this_thread::get_id());
  EXPECT_NE(first.thread[1], std::this_thread::get_id());
  EXPECT_NE(first.thread[0], first.thread[1]);
  // The master and its pool are kept: the next team runs on the same threads.
  Seen second(2);
  ASSERT_EQ(run_team(2, second.body()), 2u);
  EXPECT_EQ(second.thread[0], first.thread[0]);
  EXPECT_EQ(second.thread[1], first.thread[1]);
  EXPECT_EQ(tarvenix::openmp_state().fresh_master, 1);
}

#ifdef _OPENMP
// The calling thread's OpenMP settings belong to R and to other packages
// (data.table reads its default team size): a run leaves them as found,
// whichever way its members run. Only set_default_team_size() changes them.
TEST(TeamRunner, LeavesTheCallingThreadsDefaultTeamSizeAsFound) {
  const int before = omp_get_max_threads();
  const int other = before == 3 ? 2 : 3;
  struct Case {
    const char* name;
    std::uint64_t work;
    bool inside_region;
  };
  const Case cases[] = {{"members in turn", 0, false},
                        {"a team", tarvenix::unknown_work, false},
                        {"from inside a region", tarvenix::unknown_work, true}};
  for (const Case& c : cases) {
    int seen = 0;
    if (c.inside_region) {
      omp_set_max_active_levels(2);
#pragma omp parallel num_threads(1)
      {
        const int found = omp_get_max_threads();
        run_team(other, [](std::uint32_t, std::uint32_t) {}, c.work);
        seen = omp_get_max_threads() - found + before;
      }
      omp_set_max_active_levels(1);
    } else {
      run_team(other, [](std::uint32_t, std::uint32_t) {}, c.work);
      seen = omp_get_max_threads();
    }
    EXPECT_EQ(seen, before) << c.name;
  }
  tarvenix::set_default_team_size(other);
  EXPECT_EQ(omp_get_max_threads(), other);
  EXPECT_EQ(tarvenix::openmp_state().max_threads, other);
  tarvenix::set_default_team_size(before);
}

// What lowers a request: nesting (inside an active region at the limit, or
// no parallel level allowed at all); a request of one thread is never lowered.
TEST(TeamRunner, TeamPlanSaysWhatLowersTheTeam) {
  using tarvenix::TeamLimit;
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  EXPECT_EQ(tarvenix::team_plan(2).team, 2u);
  EXPECT_EQ(tarvenix::team_plan(2).limit, TeamLimit::none);
  tarvenix::TeamPlan inside{0u, TeamLimit::none};
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    inside = tarvenix::team_plan(4);
  }
  EXPECT_EQ(inside.team, 1u);
  EXPECT_EQ(inside.limit, TeamLimit::inside_region);
  omp_set_max_active_levels(0);
  EXPECT_EQ(tarvenix::team_plan(4).team, 1u);
  EXPECT_EQ(tarvenix::team_plan(4).limit, TeamLimit::no_active_levels);
  EXPECT_EQ(tarvenix::team_plan(1).limit, TeamLimit::none);
  omp_set_max_active_levels(levels);
  EXPECT_EQ(tarvenix::predictable_team_size(4), tarvenix::team_plan(4).team);
}
#endif

TEST(TeamRunner, AForkedChildRunsTeamsAfterTheParentFilledItsPools) {
  if (!threaded()) GTEST_SKIP() << "no OpenMP teams";
  // The parent's master thread has a pool of workers, and the parent's own
  // thread one from a region of other OpenMP code: neither exists in the
  // child, where a region reusing them would wait forever.
  ASSERT_EQ(run_team(2, [](std::uint32_t, std::uint32_t) {}), 2u);
  int other = 0;
#ifdef _OPENMP
#pragma omp parallel num_threads(2)
  {
#pragma omp atomic
    other += 1;
  }
#endif
  ASSERT_EQ(other, 2);
  EXPECT_EQ(in_child([] {
              Seen seen(2);
              const bool ran = run_team(2, seen.body()) == 2u &&
                               seen.thread[0] != std::this_thread::get_id();
              // And again in a grandchild.
              const pid_t grandchild = fork();
              if (grandchild == 0) {
                _exit(run_team(2, [](std::uint32_t, std::uint32_t) {}) == 2u ? 0 : 1);
              }
              int status = 0;
              waitpid(grandchild, &status, 0);
              return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }),
            "");
}

TEST(TeamRunner, AFailureOfAMemberIsRethrownAfterTheJoin) {
  for (std::uint64_t work : {std::uint64_t{0}, tarvenix::unknown_work}) {
    std::atomic<int> finished{0};
    try {
      run_team(2, [&](std::uint32_t member, std::uint32_t) {
        if (member == 1 || tarvenix::predictable_team_size(2) == 1u) {
          throw std::domain_error("member failed");
        }
        finished += 1;
      }, work);
      ADD_FAILURE() << "no exception, work " << work;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "member failed");
    }
  }
  // The runner still works.
  EXPECT_GE(run_team(2, [](std::uint32_t, std::uint32_t) {}), 1u);
}

// Bytes of virtual memory the process uses now.
long virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      long kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

TEST(TeamRunner, ThreadsTheSystemRefusesAreAnExceptionBeforeAnyWork) {
  if (!threaded()) GTEST_SKIP() << "no OpenMP teams";
  if (virtual_memory_bytes() < 0) GTEST_SKIP() << "needs /proc";
  if (tarvenix::predictable_team_size(64) < 64u) {
    GTEST_SKIP() << "the thread limit (OMP_THREAD_LIMIT) is below 64";
  }
  EXPECT_EQ(in_child([] {
              // Room for a few thread stacks, not for 63.
              const rlim_t limit = static_cast<rlim_t>(virtual_memory_bytes()) + (48L << 20);
              const struct rlimit as_limit = {limit, limit};
              if (setrlimit(RLIMIT_AS, &as_limit) != 0) return false;
              bool refused = false;
              try {
                tarvenix::check_team_can_start(64);
              } catch (const tarvenix::TeamRefused& e) {
                const std::string message = e.what();
                refused = message.rfind(
                    "tarvenix_cpp: cannot start a team of 64 threads: the system "
                    "refused to create thread ", 0) == 0 &&
                          e.team() == 64u && !e.reason().empty() &&
                          message.find("(" + e.reason() + ").") != std::string::npos;
              }
              // Small work needs no thread, and a team of two still starts.
              tarvenix::check_team_can_start(64, 10);
              tarvenix::check_team_can_start(2);
              return refused && run_team(2, [](std::uint32_t, std::uint32_t) {}) == 2u;
            }),
            "");
}

// Interrupt polls counting their calls; the second call says stop.
std::atomic<int> polls{0};
bool stop_on_second_poll() { return ++polls >= 2; }
bool never_stop() {
  ++polls;
  return false;
}

// A member body that works in slices of about 1 ms until it is told to stop
// or has done `slices`; counts the slices done.
struct SlicedWork {
  std::atomic<int> done{0};
  int slices;
  explicit SlicedWork(int n) : slices(n) {}
  tarvenix::MemberBody body() {
    return [this](std::uint32_t, std::uint32_t) {
      for (int s = 0; s < slices; ++s) {
        if (tarvenix::team_stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done += 1;
      }
    };
  }
};

TEST(TeamRunner, APollThatSaysStopEndsTheRunEarlyWithAnException) {
  for (std::uint64_t work : {std::uint64_t{0}, tarvenix::unknown_work}) {
    polls = 0;
    SlicedWork work_done(5000);  // 5 s per member if nothing stopped it
    const auto start = std::chrono::steady_clock::now();
    {
      const tarvenix::InterruptPoll poll(stop_on_second_poll);
      EXPECT_THROW(run_team(2, work_done.body(), work), tarvenix::TeamInterrupted)
          << "work " << work;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0) << "work " << work;
    EXPECT_LT(work_done.done.load(), 2000) << "work " << work;
    EXPECT_GE(polls.load(), 2);
    // Nothing is left pending: the next run goes to the end.
    SlicedWork next(3);
    EXPECT_NO_THROW(run_team(2, next.body(), work));
    EXPECT_EQ(next.done.load(), 3 * static_cast<int>(tarvenix::predictable_team_size(2)));
  }
}

TEST(TeamRunner, APollThatNeverStopsChangesNothing) {
  for (std::uint64_t work : {std::uint64_t{0}, tarvenix::unknown_work}) {
    polls = 0;
    SlicedWork work_done(60);
    const tarvenix::InterruptPoll poll(never_stop);
    EXPECT_NO_THROW(run_team(2, work_done.body(), work));
    EXPECT_EQ(work_done.done.load(), 60 * static_cast<int>(tarvenix::predictable_team_size(2)));
    EXPECT_GE(polls.load(), 1) << "work " << work;
  }
}

// A procedure whose members cannot get their buffers.
struct GreedyProcedure {
  std::size_t width() const { return 1; }
  std::size_t batch() const { return 4; }
  std::size_t member_bytes() const { return 123456789; }
  class Member {
   public:
    explicit Member(const GreedyProcedure&) { throw std::bad_alloc(); }
    void run(tarvenix::ThreadStream&, std::size_t, double*, std::size_t) {}
  };
};

TEST(ReplicateDriver, MembersWithoutMemoryForTheirBuffersSayHowMuchTheyAsked) {
  std::vector<double> out(10, 0.0);
  const std::vector<std::uint32_t> seeds = {1u, 2u};
  try {
    tarvenix::run_replicate_rows(GreedyProcedure(), seeds, 10, 2, out.data());
    ADD_FAILURE() << "no exception";
  } catch (const tarvenix::MemberBuffersRefused& e) {
    EXPECT_EQ(e.bytes(), 123456789u);
    EXPECT_EQ(e.team(), tarvenix::predictable_team_size(2));
    EXPECT_NE(std::string(e.what()).find("123456789 bytes each"), std::string::npos);
  }
}

}  // namespace
