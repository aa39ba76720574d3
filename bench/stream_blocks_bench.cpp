// Streams by block of replicates against streams by team member, in one run:
// per-replicate cost on one thread of the member-stream driver
// (run_replicate_rows) and of the block-stream driver (run_stream_blocks) at
// the block size the rule chooses, at sizes 20 x 3 to 20000 x 20; the cost of
// a stream's set-up and of the products in variates, which the rule's
// constants come from; and the scaling of both drivers on two threads.
// Build and run: sh bench/run-stream-blocks-bench.sh [scale] [runs] [msf].
// One-thread times are the calling thread's CPU time, best of several runs,
// the two drivers' runs alternating, so that other load on the machine
// inflates them less than wall-clock time would; two-thread times are wall
// time (best of runs), so they show the machine's load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_timing.h"
#include "design.h"
#include "search/procedure.h"
#include "max_statistic.h"
#include "replicate_driver.h"
#include "scan_trajectory.h"
#include "stream_blocks.h"
#include "thread_stream.h"
#include "test_support.h"

namespace {

using namespace tarvenix;

struct Size {
  std::size_t n, p;
};

using test_support::random_design;

double wall_seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

template <class Run>
double best_wall_seconds(Run&& run, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double start = wall_seconds();
    run();
    best = std::min(best, wall_seconds() - start);
  }
  return best;
}

// CPU seconds of two runs, alternating: the best of each, and the mean and
// standard error of the ratios b / a of the pairs (other processes slow both
// runs of a pair alike more often than not).
struct Paired {
  double best_a, best_b, ratio, ratio_se;
};

template <class A, class B>
Paired paired_runs(A&& a, B&& b, int reps) {
  Paired p{1e300, 1e300, 0.0, 0.0};
  std::vector<double> ratios;
  for (int r = 0; r < reps; ++r) {
    const double ta = best_seconds(a, 1);
    const double tb = best_seconds(b, 1);
    p.best_a = std::min(p.best_a, ta);
    p.best_b = std::min(p.best_b, tb);
    ratios.push_back(tb / ta);
  }
  double sum = 0, sum2 = 0;
  for (double x : ratios) sum += x;
  p.ratio = sum / reps;
  for (double x : ratios) sum2 += (x - p.ratio) * (x - p.ratio);
  p.ratio_se = reps > 1 ? std::sqrt(sum2 / (reps - 1) / reps) : 0.0;
  return p;
}

// Nanoseconds of a stream's set-up: seed mixing, then the first block of
// words (which the first draw regenerates).
double setup_ns(int reps) {
  const int streams = 20000;
  const double seconds = best_seconds(
      [&] {
        double acc = 0;
        for (int b = 0; b < streams; ++b) {
          ThreadStream s =
              make_block_stream(20240611u, static_cast<std::uint32_t>(b));
          acc += next_word(s);
        }
        sink = acc;
      },
      reps);
  return 1e9 * seconds / streams;
}

double ns_per_variate(std::size_t batch, int reps) {
  const long total = 4000000;
  std::vector<double> buffer(batch);
  const double seconds = best_seconds(
      [&] {
        ThreadStream s = make_block_stream(20240611u, 0);
        double acc = 0;
        for (long done = 0; done < total; done += static_cast<long>(batch)) {
          fill_normals(s, buffer.data(), batch);
          acc += buffer[0];
        }
        sink = acc;
      },
      reps);
  return 1e9 * seconds / total;
}

// Replicates per measured run: about `budget` variates' worth of work.
std::uint32_t replicates_for(std::size_t n, std::size_t p, double scale) {
  const double per =
      static_cast<double>(n) * (1.0 + static_cast<double>(p) / 4.0);
  const double count = scale * 2.4e7 / per;
  return static_cast<std::uint32_t>(std::max(64.0, std::min(4.0e6, count)));
}

struct Figures {
  double member_ns, block_ns;
  double ratio, ratio_se;    // block / member, paired runs
  double member_2, block_2;  // wall seconds on two threads
  double member_1w, block_1w;
};

template <class Procedure>
Figures measure(const Procedure& procedure, std::uint32_t block_size,
                std::uint32_t nsim, int reps) {
  const std::vector<std::uint32_t> seeds = {123456789u, 987654321u};
  const StreamBlocks streams{123456789u, block_size};
  const ReplicateRange range{0, nsim};
  std::vector<double> out(static_cast<std::size_t>(nsim) * procedure.width());
  Figures f{};
  const std::vector<std::uint32_t> one_seed(seeds.begin(), seeds.begin() + 1);
  auto member_1 = [&] {
    run_replicate_rows(procedure, one_seed, nsim, 1, out.data());
  };
  auto block_1 = [&] {
    run_stream_blocks(procedure, streams, range, 1, out.data());
  };
  const Paired paired = paired_runs(member_1, block_1, 3 * reps);
  f.member_ns = 1e9 * paired.best_a / nsim;
  f.block_ns = 1e9 * paired.best_b / nsim;
  f.ratio = paired.ratio;
  f.ratio_se = paired.ratio_se;
  f.member_1w = best_wall_seconds(member_1, reps);
  f.block_1w = best_wall_seconds(block_1, reps);
  f.member_2 = best_wall_seconds(
      [&] { run_replicate_rows(procedure, seeds, nsim, 2, out.data()); }, reps);
  f.block_2 = best_wall_seconds(
      [&] { run_stream_blocks(procedure, streams, range, 2, out.data()); },
      reps);
  return f;
}

void print_row(const char* what, const Size& s, std::uint32_t block_size,
               std::uint32_t nsim, const Figures& f) {
  std::printf(
      "%-5s %6zu x %-3zu %6u %8u %12.1f %12.1f %+7.2f%% %+7.2f%% %5.2f%% %7.2f "
      "%7.2f\n",
      what, s.n, s.p, block_size, nsim, f.member_ns, f.block_ns,
      100.0 * (f.block_ns / f.member_ns - 1.0), 100.0 * (f.ratio - 1.0),
      100.0 * f.ratio_se, f.member_1w / f.member_2, f.block_1w / f.block_2);
}

// The search with LTS starts, whose cost the procedure states itself.
struct CostedSearch : ForwardSearchProcedure {
  CostedSearch(const SearchDesign& design, std::size_t nsamp)
      : ForwardSearchProcedure(design, nsamp, RobustStart::lts) {}
};

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  // Procedures to run: m (largest studentized residual), s (scan), f (search).
  const std::string which = argc > 3 ? argv[3] : "msf";
  const auto runs = [&](char procedure) {
    return which.find(procedure) != std::string::npos;
  };

  const double setup = setup_ns(reps);
  const double variate = ns_per_variate(1000, reps);
  std::printf(
      "stream set-up (seed mixing and first words): %.0f ns = %.0f variates "
      "(rule's constant: %llu)\n",
      setup, setup / variate,
      static_cast<unsigned long long>(stream_setup_variates));
  std::printf("normal variate, batches of 1000: %.2f ns\n\n", variate);

  std::printf(
      "ns per replicate on 1 thread (CPU time, best of %d alternating runs); "
      "the "
      "block driver's extra cost: from the best runs, and the mean of the %d "
      "pairs' ratios with its standard error; 2-thread speed-up (wall, best of "
      "%d)\n",
      3 * reps, 3 * reps, reps);
  std::printf("%-5s %12s %6s %8s %12s %12s %8s %8s %6s %7s %7s\n", "proc",
              "n x p", "B", "nsim", "member", "block", "best", "pairs", "s.e.",
              "x2 mem", "x2 blk");
  const Size sizes[] = {{20, 3}, {100, 5}, {1000, 10}, {20000, 20}};
  std::vector<double> products_per_variate;
  for (const Size& s : sizes) {
    if (!runs('m')) break;
    const std::vector<double> X = random_design(s.n, s.p, 7u);
    const auto design =
        prepare_design(X.data(), static_cast<std::uint32_t>(s.n),
                       static_cast<std::uint32_t>(s.p));
    const MaxStudentizedProcedure procedure(design->view(), best_kernels());
    const std::uint32_t B = stream_block_size(procedure);
    const std::uint32_t nsim = replicates_for(s.n, s.p, scale);
    const Figures f = measure(procedure, B, nsim, reps);
    print_row("max", s, B, nsim, f);
    // Multiply-adds that cost one variate: the rule's work_per_variate must
    // not be below this, or it would overrate a replicate's cost.
    const double products_ns = f.member_ns - variate * static_cast<double>(s.n);
    products_per_variate.push_back(
        products_ns > 0 ? static_cast<double>(s.n * s.p) * variate / products_ns
                        : 0.0);
  }
  // A scan of 20000 x 20 costs tens of milliseconds a replicate: B is one
  // batch there, as for the single statistic, and its run would take minutes.
  for (const Size& s : {sizes[0], sizes[1], sizes[2]}) {
    if (!runs('s')) break;
    const std::vector<double> X = random_design(s.n, s.p, 7u);
    const auto design =
        prepare_design(X.data(), static_cast<std::uint32_t>(s.n),
                       static_cast<std::uint32_t>(s.p));
    const std::size_t steps = std::min<std::size_t>(10, s.n - s.p - 1);
    const ScanDesign scan{design->view(), X.data(), steps};
    const ScanTrajectoryProcedure procedure(scan, best_kernels());
    const std::uint32_t B = stream_block_size(procedure);
    const std::uint32_t nsim = std::max<std::uint32_t>(
        64, replicates_for(s.n, s.p, scale) /
                static_cast<std::uint32_t>(steps * s.p));
    const Figures f = measure(procedure, B, nsim, reps);
    print_row("scan", s, B, nsim, f);
  }
  struct SearchSize {
    std::size_t n, p, nsamp;
  };
  for (const SearchSize& s : {SearchSize{20, 3, 1000}, SearchSize{20, 3, 10},
                              SearchSize{100, 5, 100}}) {
    if (!runs('f')) break;
    const std::vector<double> X = random_design(s.n, s.p, 7u);
    const std::vector<double> Q =
        orthonormal_factor(X.data(), static_cast<std::uint32_t>(s.n),
                           static_cast<std::uint32_t>(s.p));
    const SearchDesign design(Q.data(), s.n, s.p, true);
    const CostedSearch procedure(design, s.nsamp);
    const std::uint32_t B = stream_block_size(procedure);
    const std::uint32_t nsim = static_cast<std::uint32_t>(std::max(
        64.0, scale * 2.4e7 /
                  static_cast<double>(procedure.variates_per_replicate() +
                                      procedure.work_per_replicate() / 4)));
    const Figures f = measure(procedure, B, nsim, reps);
    char label[16];
    std::snprintf(label, sizeof label, "s%zu", s.nsamp);
    print_row(label, Size{s.n, s.p}, B, nsim, f);
  }
  std::printf("(sN: the forward search's null, LTS start from N subsets)\n");
  std::printf(
      "\nmultiply-adds of the single statistic's products per variate's cost "
      "(rule's constant: %llu):",
      static_cast<unsigned long long>(work_per_variate));
  for (double x : products_per_variate) std::printf(" %.1f", x);
  std::printf("\n");
  return 0;
}
