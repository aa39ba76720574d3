// Micro-benchmark of the per-thread normal stream alone, against libstdc++'s
// std::normal_distribution over std::mt19937 (the same polar method over the
// same engine, but with a double logarithm) in the same run.
// Build and run: sh bench/run-stream-bench.sh (see there for options).
// Times are per-thread CPU time, best of several repetitions, so other load
// on the machine inflates them less than wall-clock time would.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_timing.h"
#include "thread_stream.h"

namespace {

// Nanoseconds per variate, best of `reps` runs of `total` variates.
template <class Run>
double ns_per_variate(Run&& run, long total, int reps) {
  return 1e9 * best_seconds([&] { sink = run(total); }, reps) / total;
}

// The stream as it was before the fast logarithm: every logarithm through the
// x87 extended path.
double extended_log_normal(tarvenix::ThreadStream& s) {
  if (s.has_cached_value) {
    s.has_cached_value = false;
    return s.cached_value;
  }
  double x, y, r2;
  do {
    const double u1 = tarvenix::next_unit_uniform(s);
    x = (u1 + u1) - 1.0;
    const double u2 = tarvenix::next_unit_uniform(s);
    y = (u2 + u2) - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  const double f = std::sqrt(
      -2.0 * static_cast<double>(std::log(static_cast<long double>(r2))) / r2);
  s.cached_value = x * f;
  s.has_cached_value = true;
  return y * f;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 20000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint32_t seed = 20240611u;

  auto run_fill = [&](std::size_t batch, bool baseline) {
    return [=](long n) {
      tarvenix::ThreadStream s = tarvenix::make_thread_stream(seed, 0);
      std::vector<double> buf(batch);
      double acc = 0;
      for (long done = 0; done < n; done += static_cast<long>(batch)) {
#if defined(TARVENIX_VECTOR_LANES)
        if (baseline) {
          tarvenix::stream_detail::fill_normals_baseline(s, buf.data(), batch);
        } else {
          tarvenix::fill_normals(s, buf.data(), batch);
        }
#else
        (void)baseline;
        tarvenix::fill_normals(s, buf.data(), batch);
#endif
        acc += buf[0] + buf[batch - 1];
      }
      return acc;
    };
  };
  auto run_next = [=](long n) {
    tarvenix::ThreadStream s = tarvenix::make_thread_stream(seed, 0);
    double acc = 0;
    for (long i = 0; i < n; ++i) acc += tarvenix::next_normal(s);
    return acc;
  };
  auto run_extended = [=](long n) {
    tarvenix::ThreadStream s = tarvenix::make_thread_stream(seed, 0);
    double acc = 0;
    for (long i = 0; i < n; ++i) acc += extended_log_normal(s);
    return acc;
  };
  auto run_std = [=](long n) {
    std::seed_seq mixing{seed, 0u};
    std::mt19937 engine(mixing);
    std::normal_distribution<double> normal(0.0, 1.0);
    double acc = 0;
    for (long i = 0; i < n; ++i) acc += normal(engine);
    return acc;
  };

  // The same values whichever way they are drawn.
  const long check = 1000000;
  auto sum_filled = [=](long n) {
    tarvenix::ThreadStream s = tarvenix::make_thread_stream(seed, 0);
    std::vector<double> buf(1000);
    double acc = 0;
    for (long done = 0; done < n; done += 1000) {
      tarvenix::fill_normals(s, buf.data(), buf.size());
      for (double v : buf) acc += v;
    }
    return acc;
  };
  const double a = run_next(check), b = sum_filled(check),
               c = run_extended(check);
  std::printf("checksum of %ld variates: next_normal %.17g, fill_normals %.17g, "
              "extended-log reference %.17g%s\n",
              check, a, b, c, (a == b && a == c) ? " (equal)" : " (DIFFER)");

  const double t_std = ns_per_variate(run_std, total, reps);
  const double t_ext = ns_per_variate(run_extended, total, reps);
  const double t_next = ns_per_variate(run_next, total, reps);
  std::printf("%-58s %8s %10s\n", "ns per normal variate, best of runs", "ns",
              "std/this");
  std::printf("%-58s %8.2f %10.2f\n",
              "libstdc++ normal_distribution over mt19937", t_std, 1.0);
  std::printf("%-58s %8.2f %10.2f\n", "tarvenix, one at a time, x87 logarithm (before)",
              t_ext, t_std / t_ext);
  std::printf("%-58s %8.2f %10.2f\n", "tarvenix next_normal, one at a time",
              t_next, t_std / t_next);
  const std::size_t batches[] = {20, 100, 1000, 5000};
  for (std::size_t batch : batches) {
    const double t = ns_per_variate(run_fill(batch, false), total, reps);
    char label[80];
    std::snprintf(label, sizeof label, "tarvenix fill_normals, batches of %zu%s", batch,
#if defined(TARVENIX_AVX2_DISPATCH)
                  tarvenix::simd::cpu_has_avx2() ? " (AVX2)" : ""
#else
                  ""
#endif
    );
    std::printf("%-58s %8.2f %10.2f\n", label, t, t_std / t);
  }
#if defined(TARVENIX_VECTOR_LANES)
  const double t_base = ns_per_variate(run_fill(1000, true), total, reps);
  std::printf("%-58s %8.2f %10.2f\n",
              "tarvenix fill_normals, batches of 1000, baseline (SSE2)", t_base,
              t_std / t_base);
#endif
  return 0;
}
