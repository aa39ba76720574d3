// Checks of streams by block of replicates: every procedure's values equal a
// plain run of one member over each block's stream, whatever the team and
// however the replicates are cut into ranges (cuts inside blocks included);
// block indices use all 32 bits; the block size rule; known answers that pin
// a seed's meaning across machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "design.h"
#include "search/procedure.h"
#include "max_statistic.h"
#include "scan_trajectory.h"
#include "stream_blocks.h"
#include "test_support.h"
#include "thread_stream.h"

namespace {
namespace stream_block_tests {

using namespace tarvenix;

using test_support::random_design;

// A procedure whose work is too large to count, so that every run starts a
// real team (small work would run the members in turn on this thread).
template <class Procedure>
struct OnATeam : Procedure {
  using Procedure::Procedure;
  std::uint64_t work_per_replicate() const { return unknown_work; }
};

// The three procedures on small designs, each with the objects it reads.
struct MaxCase {
  std::vector<double> X = random_design(23, 3, 11u);
  std::shared_ptr<const PreparedDesign> design =
      prepare_design(X.data(), 23, 3);
  OnATeam<MaxStudentizedProcedure> procedure{design->view(), best_kernels()};
};

struct ScanCase {
  std::vector<double> X = random_design(19, 3, 12u);
  std::shared_ptr<const PreparedDesign> design =
      prepare_design(X.data(), 19, 3);
  ScanDesign scan{design->view(), X.data(), 4};
  OnATeam<ScanTrajectoryProcedure> procedure{scan, best_kernels()};
};

struct SearchCase {
  std::vector<double> X = random_design(16, 2, 13u);
  std::vector<double> Q = orthonormal_factor(X.data(), 16, 2);
  SearchDesign design{Q.data(), 16, 2, true};
  OnATeam<ForwardSearchProcedure> procedure{design, 12, RobustStart::lts};
};

// Replicates [0, nsim) one at a time: block b from the member stream of
// index b, as a team member of index b would draw it.
template <class Procedure>
std::vector<double> reference_rows(const Procedure& procedure,
                                   std::uint32_t seed, std::uint32_t block_size,
                                   std::uint32_t nsim) {
  const std::size_t width = procedure.width();
  std::vector<double> out(static_cast<std::size_t>(nsim) * width);
  std::vector<double> row(width);
  typename Procedure::Member member(procedure);
  for (std::uint32_t start = 0; start < nsim; start += block_size) {
    ThreadStream stream =
        make_thread_stream(seed, static_cast<int>(start / block_size));
    for (std::uint32_t i = start; i < std::min(nsim, start + block_size); ++i) {
      member.run(stream, 1, row.data(), 1);
      for (std::size_t j = 0; j < width; ++j) out[i + j * nsim] = row[j];
    }
  }
  return out;
}

// The run cut at `cuts` (increasing, inside (0, nsim)), each piece on a
// team of teams[k mod 4] threads, put together.
template <class Procedure>
std::vector<double> pieced_rows(const Procedure& procedure,
                                const StreamBlocks& streams, std::uint32_t nsim,
                                const std::vector<std::uint32_t>& cuts,
                                const std::vector<int>& teams) {
  const std::size_t width = procedure.width();
  std::vector<double> out(static_cast<std::size_t>(nsim) * width, -1.0);
  std::vector<std::uint32_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(nsim);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const ReplicateRange range{bounds[k], bounds[k + 1] - bounds[k]};
    std::vector<double> piece(static_cast<std::size_t>(range.count) * width,
                              -2.0);
    run_stream_blocks(procedure, streams, range, teams[k % teams.size()],
                      piece.data());
    for (std::uint32_t r = 0; r < range.count; ++r) {
      for (std::size_t j = 0; j < width; ++j) {
        out[range.first + r + j * nsim] = piece[r + j * range.count];
      }
    }
  }
  return out;
}

std::string describe(const std::vector<std::uint32_t>& cuts,
                     const std::vector<int>& teams) {
  std::string text = "cuts";
  for (std::uint32_t c : cuts) text += " " + std::to_string(c);
  text += "; teams";
  for (int t : teams) text += " " + std::to_string(t);
  return text;
}

// Every procedure, block size and cut of the table gives the reference's
// values, bit for bit.
template <class Case>
void check_blocks_and_cuts() {
  const Case c;
  const std::uint32_t nsim = 37;
  const std::uint32_t seed = 2718281828u;
  struct Cuts {
    std::vector<std::uint32_t> cuts;
    std::vector<int> teams;
  };
  for (std::uint32_t block_size : {1u, 5u, 16u, 40u}) {
    const std::vector<double> want =
        reference_rows(c.procedure, seed, block_size, nsim);
    std::vector<std::uint32_t> every;
    for (std::uint32_t i = 1; i < nsim; ++i) every.push_back(i);
    const Cuts table[] = {
        {{}, {1}},
        {{}, {2}},
        {{}, {3}},
        {{}, {7}},
        {{block_size, 2 * block_size}, {2, 3, 1}},  // on block boundaries
        {{3}, {1, 2}},                              // inside blocks
        {{2, 9, 10, 31}, {7, 3, 2, 1}},
        {{36}, {3, 7}},
        {every, {1, 2, 3, 7}},  // every replicate alone
    };
    for (const Cuts& t : table) {
      if (!t.cuts.empty() && t.cuts.back() >= nsim) continue;
      SCOPED_TRACE("B " + std::to_string(block_size) + ", " +
                   describe(t.cuts, t.teams));
      const std::vector<double> got = pieced_rows(
          c.procedure, StreamBlocks{seed, block_size}, nsim, t.cuts, t.teams);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_TRUE(test_support::same_bits(got[k], want[k]))
            << "element " << k << ": " << got[k] << " against " << want[k];
      }
    }
  }
}

TEST(StreamBlocks, MaxStatisticIsTheSameForAnyTeamAndAnyCut) {
  check_blocks_and_cuts<MaxCase>();
}

TEST(StreamBlocks, ScanTrajectoryIsTheSameForAnyTeamAndAnyCut) {
  check_blocks_and_cuts<ScanCase>();
}

TEST(StreamBlocks, SearchNullIsTheSameForAnyTeamAndAnyCut) {
  check_blocks_and_cuts<SearchCase>();
}

// Block indices above 2^31 - 1 reach the stream's mixing as the whole 32-bit
// word: compared with the standard library's seed_seq and mt19937, written
// apart from the package's.
TEST(StreamBlocks, BlockIndicesUseAllThirtyTwoBits) {
  const std::uint32_t seed = 99991u;
  for (std::uint32_t block :
       {0u, 1u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
    SCOPED_TRACE(block);
    ThreadStream stream = make_block_stream(seed, block);
    std::seed_seq mixing{seed, block};
    std::mt19937 engine(mixing);
    for (int k = 0; k < 700; ++k)
      ASSERT_EQ(next_word(stream), engine()) << "word " << k;
  }
}

// The last replicates of the largest call, one per block: blocks
// 4294967290 .. 4294967294.
TEST(StreamBlocks, TheLastBlocksOfTheLargestCall) {
  const MaxCase c;
  const std::uint32_t seed = 5u;
  const ReplicateRange range{4294967290u, 5};
  std::vector<double> got(5);
  run_stream_blocks(c.procedure, StreamBlocks{seed, 1}, range, 2, got.data());
  MaxStudentizedProcedure::Member member(c.procedure);
  for (std::uint32_t r = 0; r < 5; ++r) {
    ThreadStream stream = make_block_stream(seed, range.first + r);
    double want = 0.0;
    member.run(stream, 1, &want, 1);
    EXPECT_TRUE(test_support::same_bits(got[r], want)) << "replicate " << r;
  }
}

TEST(StreamBlocks, RangesPastTheLargestCallAndEmptyBlocksAreRefused) {
  const MaxCase c;
  std::vector<double> out(8);
  EXPECT_THROW(run_stream_blocks(c.procedure, StreamBlocks{1u, 0},
                                 ReplicateRange{0, 4}, 1, out.data()),
               std::invalid_argument);
  EXPECT_THROW(run_stream_blocks(c.procedure, StreamBlocks{1u, 16},
                                 ReplicateRange{4294967290u, 6}, 1, out.data()),
               std::invalid_argument);
  // An empty range computes nothing and writes nothing.
  std::fill(out.begin(), out.end(), 7.0);
  run_stream_blocks(c.procedure, StreamBlocks{1u, 16}, ReplicateRange{3, 0}, 2,
                    out.data());
  EXPECT_EQ(out, std::vector<double>(8, 7.0));
}

// Values fixed for good: the first replicates of blocks 0 and 1 and the
// first of block 2^32 - 1 of the largest studentized residual on a fixed
// design, at a fixed seed and block size. They change only if a seed is
// meant to give other values than before (on a LAPACK other than the
// reference one, the design's Q and so the last bits may differ).
TEST(StreamBlocks, KnownAnswers) {
  const std::size_t n = 12, p = 2;
  std::vector<double> X(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    X[i] = 1.0;
    X[i + n] = static_cast<double>(i * i % 7) - 3.0;
  }
  const auto design = prepare_design(X.data(), n, p);
  const MaxStudentizedProcedure procedure(design->view(), best_kernels());
  const StreamBlocks streams{20261218u, 3};
  std::vector<double> got(5);
  run_stream_blocks(procedure, streams, ReplicateRange{0, 4}, 2, got.data());
  run_stream_blocks(procedure, StreamBlocks{streams.seed, 1},
                    ReplicateRange{4294967294u, 1}, 1, got.data() + 4);
  const double want[5] = {2.6736839386731788, 1.6266035287306244,
                          2.1546525454594039, 2.4033916369592214,
                          2.3445068446926447};
  for (int k = 0; k < 5; ++k) {
    EXPECT_TRUE(test_support::same_bits(got[k], want[k]))
        << "value " << k << ": " << std::setprecision(17) << got[k];
  }
}

// --- the block size rule -----------------------------------------------------

// Cost of a replicate in variates, as the rule estimates it.
double estimated_cost(const ReplicateCost& cost) {
  return static_cast<double>(cost.variates) +
         static_cast<double>(cost.work / work_per_variate);
}

TEST(StreamBlockSize, WholeBatchesThatAmortiseTheSetUpAndNoMore) {
  const double budget =
      static_cast<double>(stream_setup_variates * setup_share);
  const ReplicateCost costs[] = {
      {20, 60, 16},         {100, 500, 16}, {1000, 10000, 16},
      {20000, 400000, 16},  {3, 3, 16},     {1, 0, 1},
      {0, 0, 16},           {16, 1500, 1},  {200, 1000000, 1},
      {40000, 2000000, 16}, {5, 7, 3},      {1u << 30, 1u << 30, 16},
  };
  for (const ReplicateCost& cost : costs) {
    SCOPED_TRACE(testing::Message()
                 << cost.variates << " variates, " << cost.work
                 << " work, batch " << cost.batch);
    const std::uint32_t size = stream_block_size(cost);
    const double per = std::max(1.0, estimated_cost(cost));
    EXPECT_EQ(size % cost.batch, 0u);
    EXPECT_GE(size, cost.batch);
    EXPECT_GE(size * per, budget);
    // One batch fewer would not cover the set-up's share.
    if (size > cost.batch) {
      EXPECT_LT((size - cost.batch) * per, budget);
    }
  }
}

TEST(StreamBlockSize, WorkTooLargeToCountIsOneBatch) {
  EXPECT_EQ(stream_block_size(ReplicateCost{20, unknown_work, 16}), 16u);
  EXPECT_EQ(stream_block_size(ReplicateCost{unknown_work, unknown_work, 1}),
            1u);
  EXPECT_EQ(stream_block_size(ReplicateCost{unknown_work - 3, 400, 16}), 16u);
}

// The block size is part of what a seed means: pinned at the sizes of the
// benchmark.
TEST(StreamBlockSize, KnownSizes) {
  struct Case {
    std::size_t n, p;
    std::uint32_t max_statistic, scan_of_5;
  };
  const Case cases[] = {
      {20, 3, 4352, 1696},
      {100, 5, 800, 160},
      {1000, 10, 80, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.p);
    const std::vector<double> X = random_design(c.n, c.p, 3u);
    const auto design =
        prepare_design(X.data(), static_cast<std::uint32_t>(c.n),
                       static_cast<std::uint32_t>(c.p));
    const MaxStudentizedProcedure max(design->view(), best_kernels());
    EXPECT_EQ(stream_block_size(max), c.max_statistic);
    const ScanTrajectoryProcedure scan(ScanDesign{design->view(), X.data(), 5},
                                       best_kernels());
    EXPECT_EQ(stream_block_size(scan), c.scan_of_5);
  }
}

// --- interrupts and memory, as the member-stream driver
// -------------------------

std::atomic<int> block_polls{0};
bool stop_on_second_block_poll() { return ++block_polls >= 2; }

// A procedure whose replicates take a millisecond each, counted.
struct SlowProcedure {
  std::atomic<int>* done;
  std::size_t width() const { return 1; }
  std::size_t batch() const { return 1; }
  class Member {
   public:
    explicit Member(const SlowProcedure& procedure) : done_(procedure.done) {}
    void run(ThreadStream&, std::size_t count, double* out, std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *out = 0.0;
      *done_ += static_cast<int>(count);
    }

   private:
    std::atomic<int>* done_;
  };
};

TEST(StreamBlocks, AnInterruptEndsTheRunWithAnException) {
  std::atomic<int> done{0};
  std::vector<double> out(5000);
  block_polls = 0;
  {
    const InterruptPoll poll(stop_on_second_block_poll);
    EXPECT_THROW(run_stream_blocks(SlowProcedure{&done}, StreamBlocks{1u, 7},
                                   ReplicateRange{3, 4997}, 2, out.data()),
                 TeamInterrupted);
  }
  EXPECT_LT(done.load(), 4997);
  EXPECT_GE(block_polls.load(), 2);
}

struct GreedyBlocksProcedure {
  std::size_t width() const { return 1; }
  std::size_t batch() const { return 4; }
  std::size_t member_bytes() const { return 987654321; }
  class Member {
   public:
    explicit Member(const GreedyBlocksProcedure&) { throw std::bad_alloc(); }
    void run(ThreadStream&, std::size_t, double*, std::size_t) {}
  };
};

TEST(StreamBlocks, MembersWithoutMemoryForTheirBuffersSayHowMuchTheyAsked) {
  std::vector<double> out(10, 0.0);
  try {
    run_stream_blocks(GreedyBlocksProcedure(), StreamBlocks{1u, 4},
                      ReplicateRange{0, 10}, 2, out.data());
    ADD_FAILURE() << "no exception";
  } catch (const MemberBuffersRefused& e) {
    EXPECT_EQ(e.bytes(), 987654321u);
    EXPECT_EQ(e.team(), predictable_team_size(2));
  }
}

}  // namespace stream_block_tests
}  // namespace
