// Micro-benchmark of the batched products alone (Q'Y, then Y - Q(Q'Y), for
// one batch of replicates), against the machine's measured floor for separate
// multiplies and adds and against one replicate at a time through dgemv.
// Build and run: sh bench/run-products-bench.sh (see there for options).
// Times are per-thread CPU time, best of several repetitions; other load on
// the machine still inflates them.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cpu_timing.h"
#include "products.h"

extern "C" void dgemv_(const char* trans, const int* m, const int* n,
                       const double* alpha, const double* a, const int* lda,
                       const double* x, const int* incx, const double* beta,
                       double* y, const int* incy, std::size_t trans_length);

namespace {

#if defined(TARVENIX_AVX2_DISPATCH)
// Twelve independent chains of acc = acc + q * y, the shape of the kernels'
// register tiles, all operands in registers (the empty asm makes y opaque, so
// the products cannot be hoisted out of the loop): the most separate (unfused)
// AVX2 multiplies and adds per second this core gives.
__attribute__((target("avx2"), noinline)) double floor_kernel(long rounds) {
  using tarvenix::simd::f64x4;
  f64x4 acc[12] = {};
  f64x4 q[12];
  TARVENIX_UNROLL for (int k = 0; k < 12; ++k) {
    q[k] = f64x4{1e-9 * k, 2e-9, -1e-9 * k, 0.5e-9};
  }
  f64x4 y = {1.0, 1.0, 1.0, 1.0};
  for (long r = 0; r < rounds; ++r) {
    __asm__ volatile("" : "+x"(y));
    TARVENIX_UNROLL for (int k = 0; k < 12; ++k) acc[k] = acc[k] + q[k] * y;
  }
  double total = 0.0;
  TARVENIX_UNROLL for (int k = 0; k < 12; ++k) total += acc[k][0] + acc[k][3];
  return total;
}
#endif

// Nanoseconds per scalar multiply-and-add at the floor.
double floor_ns(int reps) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (tarvenix::have_wide_kernels()) {
    const long rounds = 20000000;
    const double s = best_seconds([&] { sink = floor_kernel(rounds); }, reps);
    return 1e9 * s / (1.0 * rounds * 12 * 4);  // 12 chains of 4 lanes
  }
#endif
  (void)reps;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const double budget = argc > 2 ? std::atof(argv[2]) : 0.2;  // seconds per figure
  const std::size_t width = tarvenix::replicate_batch;
  const double floor = floor_ns(reps);
  std::printf("batched products alone (Q'Y and Y - Q(Q'Y)), batch of %zu, %s kernels\n",
              width, tarvenix::have_wide_kernels() ? "AVX2" : "baseline");
  std::printf("floor: %.4f ns per multiply-and-add (separate AVX2 mul and add)\n\n", floor);
  std::printf("%6s %4s %14s %10s %14s %10s %12s\n", "n", "p", "batched ns/rep",
              "of it Q'Y", "dgemv ns/rep", "speed-up", "x floor");
  const std::size_t shapes[][2] = {{20, 3}, {100, 5}, {1000, 10}, {5000, 50}, {20000, 20}};
  const tarvenix::BatchKernels kernels = tarvenix::best_kernels();
  for (const auto& shape : shapes) {
    const std::size_t n = shape[0], p = shape[1];
    std::mt19937_64 engine(1);
    std::normal_distribution<double> normal;
    std::vector<double> Q(n * p), panel(n * width), Qty(p * width);
    for (double& q : Q) q = normal(engine) / std::sqrt(static_cast<double>(n));
    for (double& y : panel) y = normal(engine);
    std::vector<double> Qt(n * p);
    tarvenix::row_major_copy(Q.data(), n, p, Qt.data());
    const double flops = 2.0 * n * p;  // multiply-and-adds per replicate
    const long batches = static_cast<long>(budget * 1e9 / (flops * width * 0.2)) + 1;
    const double batched = best_seconds([&] {
      // The residuals overwrite the panel, which the next round takes as its
      // responses: finite values, and no copy in the figure.
      for (long k = 0; k < batches; ++k) {
        kernels.project(Q.data(), n, p, panel.data(), width, Qty.data());
        kernels.residuals(Qt.data(), n, p, Qty.data(), width, panel.data());
      }
      sink = panel[0];
    }, reps) / (batches * width);
    const double transposed = best_seconds([&] {
      for (long k = 0; k < batches; ++k) {
        kernels.project(Q.data(), n, p, panel.data(), width, Qty.data());
      }
      sink = Qty[0];
    }, reps) / (batches * width);
    const int rows = static_cast<int>(n), cols = static_cast<int>(p), unit = 1;
    const double one = 1.0, zero = 0.0;
    std::vector<double> y(n), qty(p), yhat(n);
    for (double& v : y) v = normal(engine);
    const long singles = static_cast<long>(budget * 1e9 / (flops * 0.6)) + 1;
    const double single = best_seconds([&] {
      for (long k = 0; k < singles; ++k) {
        dgemv_("T", &rows, &cols, &one, Q.data(), &rows, y.data(), &unit, &zero,
               qty.data(), &unit, 1);
        dgemv_("N", &rows, &cols, &one, Q.data(), &rows, qty.data(), &unit, &zero,
               yhat.data(), &unit, 1);
      }
      sink = yhat[0];
    }, reps) / singles;
    std::printf("%6zu %4zu %14.1f %10.1f %14.1f %10.1f %12.2f\n", n, p, 1e9 * batched,
                1e9 * transposed, 1e9 * single, single / batched,
                floor > 0 ? 1e9 * batched / (flops * floor) : 0.0);
  }
  return 0;
}
