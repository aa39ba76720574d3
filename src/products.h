// Batched statistics of several replicates at once: Q'Y and Y - Q(Q'Y) for a
// panel of responses, the residual sums of squares, the externally
// studentized residuals and their largest absolute value per replicate.
//
// Every value equals, bit for bit, what one replicate at a time gets from the
// reference BLAS (dgemv, ddot) and the matrix library's own dot product:
//  - element j of Q'y is t = t + Q(i,j) y(i) from +0.0, strictly in order of i;
//  - element i of Q(Q'y) is h = h + (Q'y)(j) Q(i,j) from +0.0, in order of j;
//  - the sum of squares of n <= 32 residuals is the library's two running sums
//    (even and odd positions, then their sum), of longer ones one running sum
//    in order of i, as the reference ddot does;
// each multiply and add rounded on its own (no fused multiply-add: this file
// must be built with floating-point contraction off). Vector lanes only ever
// hold independent sums: each lane is one replicate. So the speed comes from
// the batch, never from reassociating a sum.
//
// Panel layout: element (i, b) of an n-by-width panel (row i, replicate b)
// lies at [i * width + b]; width is a multiple of batch_lanes.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_PRODUCTS_H
#define TARVENIX_PRODUCTS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "simd.h"

// The register tiles below are arrays indexed by small constant loops; fully
// unrolled, their elements live in registers (at -O2 GCC would otherwise keep
// them in memory and every sum would wait on a store).
#if defined(__clang__)
#define TARVENIX_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define TARVENIX_UNROLL _Pragma("GCC unroll 16")
#else
#define TARVENIX_UNROLL
#endif

namespace tarvenix {

// Replicates per register tile (four vectors of four lanes); batch widths
// are multiples of it.
constexpr std::size_t batch_lanes = 16;

// Replicates computed together by one team member. A batch amortises each
// pass over Q across its replicates (one per vector lane) without changing
// any value.
constexpr std::size_t replicate_batch = 16;

namespace products_detail {

// Rows per block of the Q'Y sum: the block of the panel (rows x width) stays
// in the first-level cache while every column of Q passes over it; partial
// sums go through memory between blocks, which keeps their order.
constexpr std::size_t project_block_rows = 128;

// Portable versions, one lane at a time, in exactly the order stated above.
inline void scalar_fill_panel(const double* draws, std::size_t count,
                              std::size_t n, std::size_t width, double* panel) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < width; ++b) {
      panel[i * width + b] = b < count ? draws[b * n + i] : 0.0;
    }
  }
}

inline void scalar_project(const double* Q, std::size_t n, std::size_t p,
                           const double* Y, std::size_t width, double* Qty) {
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t b = 0; b < width; ++b) {
      double t = 0.0;
      for (std::size_t i = 0; i < n; ++i) t = t + Q[i + j * n] * Y[i * width + b];
      Qty[j * width + b] = t;
    }
  }
}

inline void scalar_residuals(const double* Qt, std::size_t n, std::size_t p,
                             const double* Qty, std::size_t width, double* YE) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < width; ++b) {
      double h = 0.0;
      for (std::size_t j = 0; j < p; ++j) h = h + Qty[j * width + b] * Qt[i * p + j];
      YE[i * width + b] = YE[i * width + b] - h;
    }
  }
}

#ifdef TARVENIX_VECTOR_LANES
using simd::f64x4;
using simd::i64x4;
using simd::u64x4;

TARVENIX_ALWAYS_INLINE void load4(const double* p, f64x4& v) {
  std::memcpy(&v, p, sizeof v);
}

TARVENIX_ALWAYS_INLINE void store4(double* p, const f64x4& v) {
  std::memcpy(p, &v, sizeof v);
}

#if defined(TARVENIX_AVX2_DISPATCH)
// One load-unit instruction; the portable form costs a shuffle, which on some
// processors takes a slot of the multiply or add pipes.
__attribute__((target("avx2"))) inline void broadcast_wide(
    const double* p, f64x4& v) {
  v = (f64x4)_mm256_broadcast_sd(p);
}
#endif

// All four lanes *p. Wide is true only inside functions built for AVX2.
template <bool Wide>
TARVENIX_ALWAYS_INLINE void broadcast(const double* p, f64x4& v) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if constexpr (Wide) {
    broadcast_wide(p, v);
    return;
  }
#endif
  const double x = *p;
  v = f64x4{x, x, x, x};
}

// Replicates b .. b+3, rows i .. i+3 of the draws into the panel: four loads,
// a 4 x 4 transpose in registers, four stores.
TARVENIX_ALWAYS_INLINE void transpose_4x4(const double* draws, std::size_t n,
                                          std::size_t b, std::size_t i,
                                          std::size_t width, double* panel) {
  f64x4 r0, r1, r2, r3;
  load4(draws + b * n + i, r0);
  load4(draws + (b + 1) * n + i, r1);
  load4(draws + (b + 2) * n + i, r2);
  load4(draws + (b + 3) * n + i, r3);
  const f64x4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
  const f64x4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
  const f64x4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
  const f64x4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
  store4(panel + i * width + b, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
  store4(panel + (i + 1) * width + b, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
  store4(panel + (i + 2) * width + b, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
  store4(panel + (i + 3) * width + b, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
}

TARVENIX_ALWAYS_INLINE void fill_panel_body(const double* draws,
                                            std::size_t count, std::size_t n,
                                            std::size_t width, double* panel) {
  std::size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) transpose_4x4(draws, n, b, i, width, panel);
    for (; i < n; ++i) {
      for (std::size_t k = b; k < b + 4; ++k) panel[i * width + k] = draws[k * n + i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double* row = panel + i * width;
    for (std::size_t k = b; k < count; ++k) row[k] = draws[k * n + i];
    for (std::size_t k = count; k < width; ++k) row[k] = 0.0;
  }
}

// Qty(j0 .. j0+J-1, b0 .. b0+15) += rows [i_begin, i_end) of Q' Y, starting
// from +0.0 at the first block. J columns by four vectors of accumulators.
template <bool Wide, int J>
TARVENIX_ALWAYS_INLINE void project_tile(const double* Q, std::size_t n,
                                         std::size_t j0, const double* Y,
                                         std::size_t width, std::size_t b0,
                                         std::size_t i_begin, std::size_t i_end,
                                         double* Qty) {
  f64x4 acc[J][4];
  TARVENIX_UNROLL for (int c = 0; c < J; ++c) {
    const double* sums = Qty + (j0 + c) * width + b0;
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) {
      if (i_begin == 0) {
        acc[c][v] = f64x4{0.0, 0.0, 0.0, 0.0};
      } else {
        load4(sums + 4 * v, acc[c][v]);
      }
    }
  }
  const double* column = Q + j0 * n;
  for (std::size_t i = i_begin; i < i_end; ++i) {
    const double* row = Y + i * width + b0;
    f64x4 y[4];
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) load4(row + 4 * v, y[v]);
    TARVENIX_UNROLL for (int c = 0; c < J; ++c) {
      f64x4 q;
      broadcast<Wide>(column + i + c * n, q);
      TARVENIX_UNROLL for (int v = 0; v < 4; ++v) acc[c][v] = acc[c][v] + q * y[v];
    }
  }
  TARVENIX_UNROLL for (int c = 0; c < J; ++c) {
    double* sums = Qty + (j0 + c) * width + b0;
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) store4(sums + 4 * v, acc[c][v]);
  }
}

// Columns per register tile of Q'Y: 3 x 4 accumulators, four y vectors and a
// broadcast fill AVX2's sixteen registers.
constexpr int project_columns = 3;

template <bool Wide, int J>
TARVENIX_ALWAYS_INLINE void project_column_group(
    const double* Q, std::size_t n, std::size_t j0, const double* Y,
    std::size_t width, std::size_t i_begin, std::size_t i_end, double* Qty) {
  for (std::size_t b0 = 0; b0 < width; b0 += batch_lanes) {
    project_tile<Wide, J>(Q, n, j0, Y, width, b0, i_begin, i_end, Qty);
  }
}

template <bool Wide>
TARVENIX_ALWAYS_INLINE void project_body(const double* Q, std::size_t n,
                                         std::size_t p, const double* Y,
                                         std::size_t width, double* Qty) {
  for (std::size_t i0 = 0; i0 < n; i0 += project_block_rows) {
    const std::size_t i1 = n - i0 < project_block_rows ? n : i0 + project_block_rows;
    std::size_t j0 = 0;
    for (; j0 + project_columns <= p; j0 += project_columns) {
      project_column_group<Wide, project_columns>(Q, n, j0, Y, width, i0, i1, Qty);
    }
    switch (p - j0) {
      case 2: project_column_group<Wide, 2>(Q, n, j0, Y, width, i0, i1, Qty); break;
      case 1: project_column_group<Wide, 1>(Q, n, j0, Y, width, i0, i1, Qty); break;
      default: break;
    }
  }
}

// Rows i0 .. i0+I-1 of the panel: Y - Q (Q'Y), the fitted value of each
// element summed over j from +0.0 before the subtraction.
template <bool Wide, int I>
TARVENIX_ALWAYS_INLINE void residual_tile(const double* Qt, std::size_t p,
                                          const double* Qty,
                                          std::size_t width, std::size_t i0,
                                          std::size_t b0, double* YE) {
  f64x4 acc[I][4];
  TARVENIX_UNROLL for (int r = 0; r < I; ++r) {
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) acc[r][v] = f64x4{0.0, 0.0, 0.0, 0.0};
  }
  const double* rows = Qt + i0 * p;
  for (std::size_t j = 0; j < p; ++j) {
    const double* coefficients = Qty + j * width + b0;
    f64x4 k[4];
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) load4(coefficients + 4 * v, k[v]);
    TARVENIX_UNROLL for (int r = 0; r < I; ++r) {
      f64x4 q;
      broadcast<Wide>(rows + r * p + j, q);
      TARVENIX_UNROLL for (int v = 0; v < 4; ++v) acc[r][v] = acc[r][v] + k[v] * q;
    }
  }
  TARVENIX_UNROLL for (int r = 0; r < I; ++r) {
    double* e = YE + (i0 + r) * width + b0;
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) {
      f64x4 y;
      load4(e + 4 * v, y);
      store4(e + 4 * v, y - acc[r][v]);
    }
  }
}

// Rows per register tile of Y - Q(Q'Y), as for project_columns.
constexpr int residual_rows = 3;

template <bool Wide>
TARVENIX_ALWAYS_INLINE void residual_body(const double* Qt, std::size_t n,
                                          std::size_t p, const double* Qty,
                                          std::size_t width, double* YE) {
  std::size_t i0 = 0;
  for (; i0 + residual_rows <= n; i0 += residual_rows) {
    for (std::size_t b0 = 0; b0 < width; b0 += batch_lanes) {
      residual_tile<Wide, residual_rows>(Qt, p, Qty, width, i0, b0, YE);
    }
  }
  for (; i0 < n; ++i0) {
    for (std::size_t b0 = 0; b0 < width; b0 += batch_lanes) {
      residual_tile<Wide, 1>(Qt, p, Qty, width, i0, b0, YE);
    }
  }
}

// Sum of squares of each column of the panel, in the order of one
// replicate's dot product (see the top of this file).
TARVENIX_ALWAYS_INLINE void residual_sums_body(const double* E, std::size_t n,
                                               std::size_t width, double* rss) {
  for (std::size_t b = 0; b < width; b += 4) {
    f64x4 a, c;
    if (n <= 32) {
      f64x4 even{0.0, 0.0, 0.0, 0.0}, odd{0.0, 0.0, 0.0, 0.0};
      std::size_t i = 0;
      for (; i + 1 < n; i += 2) {
        load4(E + i * width + b, a);
        load4(E + (i + 1) * width + b, c);
        even = even + a * a;
        odd = odd + c * c;
      }
      if (i < n) {
        load4(E + i * width + b, a);
        even = even + a * a;
      }
      store4(rss + b, even + odd);
    } else {
      f64x4 sum{0.0, 0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < n; ++i) {
        load4(E + i * width + b, a);
        sum = sum + a * a;
      }
      store4(rss + b, sum);
    }
  }
}

// The running maximum of |t| that NaN never replaces: m where |t| is not
// larger (or is NaN), |t| where it is.
TARVENIX_ALWAYS_INLINE void keep_larger_magnitude(const f64x4& t, f64x4& m) {
  const f64x4 a = (f64x4)((u64x4)t & 0x7FFFFFFFFFFFFFFFull);
  const u64x4 greater = (u64x4)(a > m);
  m = (f64x4)(((u64x4)a & greater) | ((u64x4)m & ~greater));
}

// One element: s2 = c - ((e e) / (1 - h)) inv_df, t = e / sqrt(s2 (1 - h)).
template <bool Wide>
TARVENIX_ALWAYS_INLINE void studentized_step(const double* e_at,
                                             const f64x4& omh, const f64x4& c,
                                             double inv_df, f64x4& largest) {
  f64x4 e;
  load4(e_at, e);
  const f64x4 variance = c - ((e * e) / omh) * inv_df;
  f64x4 scale = variance * omh;
  simd::square_root_lanes<Wide>(scale);
  keep_larger_magnitude(e / scale, largest);
}

template <bool Wide>
TARVENIX_ALWAYS_INLINE void maxima_body(const double* E,
                                        const double* one_minus_h,
                                        std::size_t n, std::size_t width,
                                        const double* rss, double inv_df,
                                        double* maxima) {
  const double lowest = -std::numeric_limits<double>::infinity();
  for (std::size_t b0 = 0; b0 < width; b0 += batch_lanes) {
    f64x4 c[4], m[4];
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) {
      load4(rss + b0 + 4 * v, c[v]);
      c[v] = c[v] * inv_df;
      m[v] = f64x4{lowest, lowest, lowest, lowest};
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double* e = E + i * width + b0;
      f64x4 omh;
      broadcast<Wide>(one_minus_h + i, omh);
      TARVENIX_UNROLL for (int v = 0; v < 4; ++v) {
        studentized_step<Wide>(e + 4 * v, omh, c[v], inv_df, m[v]);
      }
    }
    TARVENIX_UNROLL for (int v = 0; v < 4; ++v) store4(maxima + b0 + 4 * v, m[v]);
  }
}
#endif

}  // namespace products_detail

// The design as the kernels read it: Q column-major n by p (Q'Y walks its
// columns), the same Q row-major (Q(Q'Y) walks its rows), 1 - h_i, and
// 1 / (n - p - 1).
struct DesignView {
  const double* Q;
  const double* Qt;
  const double* one_minus_h;
  std::size_t n;
  std::size_t p;
  double inv_df;
};

// Qt[i * p + j] = Q[i + j * n]: the row-major copy of the design's Q, made
// once per design.
inline void row_major_copy(const double* Q, std::size_t n, std::size_t p,
                           double* Qt) {
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) Qt[i * p + j] = Q[i + j * n];
  }
}

// Work buffers of one batch, owned by the caller: panel n x width (responses,
// then residuals), Qty p x width, rss and maxima width each.
struct BatchBuffers {
  double* panel;
  double* Qty;
  double* rss;
  double* maxima;
  std::size_t width;
};

// One instruction set's build of the batch steps. The baseline build uses the
// compiler's default target (SSE2 on x86-64); the wide one AVX2 without FMA.
struct BatchKernels {
  // Lays the first `count` replicates of `draws` (replicate-major: replicate
  // b at draws[b * n .. b * n + n)) into the panel, and zeros in the columns
  // past them, so that unused lanes compute on finite values.
  void (*fill_panel)(const double* draws, std::size_t count, std::size_t n,
                     std::size_t width, double* panel);
  void (*project)(const double* Q, std::size_t n, std::size_t p,
                  const double* Y, std::size_t width, double* Qty);
  void (*residuals)(const double* Qt, std::size_t n, std::size_t p,
                    const double* Qty, std::size_t width, double* YE);
  void (*residual_sums)(const double* E, std::size_t n, std::size_t width,
                        double* rss);
  void (*maxima)(const double* E, const double* one_minus_h, std::size_t n,
                 std::size_t width, const double* rss, double inv_df,
                 double* maxima);
};

namespace products_detail {

#ifdef TARVENIX_VECTOR_LANES
inline void fill_panel_baseline(const double* draws, std::size_t count,
                                std::size_t n, std::size_t width,
                                double* panel) {
  fill_panel_body(draws, count, n, width, panel);
}
inline void project_baseline(const double* Q, std::size_t n, std::size_t p,
                             const double* Y, std::size_t width, double* Qty) {
  project_body<false>(Q, n, p, Y, width, Qty);
}
inline void residuals_baseline(const double* Qt, std::size_t n, std::size_t p,
                               const double* Qty, std::size_t width,
                               double* YE) {
  residual_body<false>(Qt, n, p, Qty, width, YE);
}
inline void residual_sums_baseline(const double* E, std::size_t n,
                                   std::size_t width, double* rss) {
  residual_sums_body(E, n, width, rss);
}
inline void maxima_baseline(const double* E, const double* one_minus_h,
                            std::size_t n, std::size_t width,
                            const double* rss, double inv_df, double* maxima) {
  maxima_body<false>(E, one_minus_h, n, width, rss, inv_df, maxima);
}

#if defined(TARVENIX_AVX2_DISPATCH)
__attribute__((target("avx2"))) inline void fill_panel_avx2(
    const double* draws, std::size_t count, std::size_t n, std::size_t width,
    double* panel) {
  fill_panel_body(draws, count, n, width, panel);
}
__attribute__((target("avx2"))) inline void project_avx2(
    const double* Q, std::size_t n, std::size_t p, const double* Y,
    std::size_t width, double* Qty) {
  project_body<true>(Q, n, p, Y, width, Qty);
}
__attribute__((target("avx2"))) inline void residuals_avx2(
    const double* Qt, std::size_t n, std::size_t p, const double* Qty,
    std::size_t width, double* YE) {
  residual_body<true>(Qt, n, p, Qty, width, YE);
}
__attribute__((target("avx2"))) inline void residual_sums_avx2(
    const double* E, std::size_t n, std::size_t width, double* rss) {
  residual_sums_body(E, n, width, rss);
}
__attribute__((target("avx2"))) inline void maxima_avx2(
    const double* E, const double* one_minus_h, std::size_t n,
    std::size_t width, const double* rss, double inv_df, double* maxima) {
  maxima_body<true>(E, one_minus_h, n, width, rss, inv_df, maxima);
}
#endif
#else
inline void residual_sums_scalar(const double* E, std::size_t n,
                                 std::size_t width, double* rss) {
  for (std::size_t b = 0; b < width; ++b) {
    if (n <= 32) {
      double even = 0.0, odd = 0.0;
      std::size_t i = 0;
      for (; i + 1 < n; i += 2) {
        even = even + E[i * width + b] * E[i * width + b];
        odd = odd + E[(i + 1) * width + b] * E[(i + 1) * width + b];
      }
      if (i < n) even = even + E[i * width + b] * E[i * width + b];
      rss[b] = even + odd;
    } else {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum = sum + E[i * width + b] * E[i * width + b];
      rss[b] = sum;
    }
  }
}
inline void maxima_scalar(const double* E, const double* one_minus_h,
                          std::size_t n, std::size_t width, const double* rss,
                          double inv_df, double* maxima) {
  for (std::size_t b = 0; b < width; ++b) {
    const double c = rss[b] * inv_df;
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const double e = E[i * width + b];
      const double variance = c - ((e * e) / one_minus_h[i]) * inv_df;
      const double magnitude = std::fabs(e / std::sqrt(variance * one_minus_h[i]));
      if (magnitude > largest) largest = magnitude;
    }
    maxima[b] = largest;
  }
}
#endif

}  // namespace products_detail

// The build for the compiler's default target.
inline BatchKernels baseline_kernels() {
#ifdef TARVENIX_VECTOR_LANES
  using namespace products_detail;
  return BatchKernels{fill_panel_baseline, project_baseline, residuals_baseline,
                      residual_sums_baseline, maxima_baseline};
#else
  using namespace products_detail;
  return BatchKernels{scalar_fill_panel, scalar_project, scalar_residuals, residual_sums_scalar,
                      maxima_scalar};
#endif
}

// True where this build carries an AVX2 copy and the processor runs it.
inline bool have_wide_kernels() {
#if defined(TARVENIX_AVX2_DISPATCH)
  return simd::cpu_has_avx2();
#else
  return false;
#endif
}

// The AVX2 build; only to be called when have_wide_kernels().
inline BatchKernels wide_kernels() {
#if defined(TARVENIX_AVX2_DISPATCH)
  using namespace products_detail;
  return BatchKernels{fill_panel_avx2, project_avx2, residuals_avx2, residual_sums_avx2,
                      maxima_avx2};
#else
  return baseline_kernels();
#endif
}

// The fastest build this processor runs.
inline BatchKernels best_kernels() {
  return have_wide_kernels() ? wide_kernels() : baseline_kernels();
}

// The largest absolute externally studentized residual of each of the first
// `count` replicates of `draws` (laid out as for fill_panel): maxima[b] for
// b < count. The panel ends up holding the residuals.
inline void batch_maxima(const BatchKernels& kernels, const DesignView& design,
                         const double* draws, std::size_t count,
                         const BatchBuffers& buffers) {
  kernels.fill_panel(draws, count, design.n, buffers.width, buffers.panel);
  kernels.project(design.Q, design.n, design.p, buffers.panel, buffers.width,
                  buffers.Qty);
  kernels.residuals(design.Qt, design.n, design.p, buffers.Qty, buffers.width,
                    buffers.panel);
  kernels.residual_sums(buffers.panel, design.n, buffers.width, buffers.rss);
  kernels.maxima(buffers.panel, design.one_minus_h, design.n, buffers.width,
                 buffers.rss, design.inv_df, buffers.maxima);
}

}  // namespace tarvenix

#endif
