// Timing shared by the micro-benchmarks: per-thread CPU time, best of several
// repetitions, so that other load on the machine inflates the figures less
// than wall-clock time would.
#ifndef TARVENIX_BENCH_CPU_TIMING_H
#define TARVENIX_BENCH_CPU_TIMING_H

#include <time.h>

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Results are stored here so that the compiler cannot drop the work.
volatile double sink;

template <class Run>
double best_seconds(Run&& run, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double start = cpu_seconds();
    run();
    const double elapsed = cpu_seconds() - start;
    if (elapsed < best) best = elapsed;
  }
  return best;
}

}  // namespace

#endif
