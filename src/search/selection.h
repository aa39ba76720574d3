// The forward search's selection kernels: residuals and cross-products over
// blocks of rows, the k-th smallest value, each with a scalar loop whose bits
// the vector paths give.
#ifndef TARVENIX_SEARCH_SELECTION_H
#define TARVENIX_SEARCH_SELECTION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "../simd.h"

namespace tarvenix {

namespace search_kernels {

// e = y - X beta and e2 = e * e over the `count` rows of a column-major block
// of the design, each fitted value summed over the columns in order from 0.0
// (vector lanes give the scalar loop's bits). Returns false when some e2 is
// NaN.
template <bool Wide>
TARVENIX_ALWAYS_INLINE bool residuals_body(const double* columns, std::size_t count,
                                           std::size_t p, const double* y, const double* beta,
                                           double* e, double* e2) {
  std::size_t i = 0;
  bool defined = true;
#ifdef TARVENIX_VECTOR_LANES
  using simd::f64x4;
  // The squares' sum is NaN exactly when one of them is (none is negative).
  f64x4 total = {0.0, 0.0, 0.0, 0.0};
  for (; i + 4 <= count; i += 4) {
    f64x4 fitted = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < p; ++j) {
      f64x4 x;
      std::memcpy(&x, columns + j * count + i, sizeof x);
      const f64x4 b = {beta[j], beta[j], beta[j], beta[j]};
      fitted += x * b;
    }
    f64x4 response;
    std::memcpy(&response, y + i, sizeof response);
    const f64x4 r = response - fitted;
    const f64x4 r2 = r * r;
    std::memcpy(e + i, &r, sizeof r);
    std::memcpy(e2 + i, &r2, sizeof r2);
    total += r2;
  }
  for (int lane = 0; lane < 4; ++lane) defined = defined && !std::isnan(total[lane]);
#endif
  for (; i < count; ++i) {
    double fitted = 0.0;
    for (std::size_t j = 0; j < p; ++j) fitted += columns[j * count + i] * beta[j];
    const double r = y[i] - fitted;
    e[i] = r;
    e2[i] = r * r;
    defined = defined && !std::isnan(e2[i]);
  }
  return defined;
}

#ifdef TARVENIX_VECTOR_LANES
// sums[c] += x0[c] * w0, then x1[c] * w1, x2[c] * w2, x3[c] * w3, for
// c = begin, begin + 4, ... < end: four rows added one after the other, so
// each sum takes them in order (the same bits as one row at a time).
TARVENIX_ALWAYS_INLINE void add_four_rows(double* sums, std::size_t begin, std::size_t end,
                                          const double* x0, const double* x1,
                                          const double* x2, const double* x3,
                                          simd::f64x4 w0, simd::f64x4 w1, simd::f64x4 w2,
                                          simd::f64x4 w3) {
  for (std::size_t c = begin; c < end; c += 4) {
    simd::f64x4 sum, u0, u1, u2, u3;
    std::memcpy(&sum, sums + c, sizeof sum);
    std::memcpy(&u0, x0 + c, sizeof u0);
    std::memcpy(&u1, x1 + c, sizeof u1);
    std::memcpy(&u2, x2 + c, sizeof u2);
    std::memcpy(&u3, x3 + c, sizeof u3);
    sum += u0 * w0;
    sum += u1 * w1;
    sum += u2 * w2;
    sum += u3 * w3;
    std::memcpy(sums + c, &sum, sizeof sum);
  }
}
#endif

// X_H'X_H (upper triangle, rows of `stride` doubles) and X_H'y, summed row
// after row over the design rows `rows[positions[k]]` (or positions[k] when
// `rows` is null), k < h, with responses y[positions[k]]; G and rhs zeroed
// first. Lanes left of the diagonal are computed and never read.
template <bool Wide>
TARVENIX_ALWAYS_INLINE void cross_products_body(const double* design_rows, std::size_t p,
                                                std::size_t stride,
                                                const std::uint32_t* rows,
                                                const std::uint32_t* positions, std::size_t h,
                                                const double* y, double* G, double* rhs) {
  std::fill(G, G + p * stride, 0.0);
  std::fill(rhs, rhs + stride, 0.0);
#ifdef TARVENIX_VECTOR_LANES
  using simd::f64x4;
  const auto row_of = [&](std::size_t k) {
    const std::uint32_t position = positions[k];
    return design_rows + (rows ? rows[position] : position) * stride;
  };
  // Four rows at a time, each sum still taking them one after the other
  // (the same bits), with a quarter of the sums' loads and stores.
  std::size_t k = 0;
  for (; k + 4 <= h; k += 4) {
    const double* x0 = row_of(k);
    const double* x1 = row_of(k + 1);
    const double* x2 = row_of(k + 2);
    const double* x3 = row_of(k + 3);
    const double r0 = y[positions[k]], r1 = y[positions[k + 1]];
    const double r2 = y[positions[k + 2]], r3 = y[positions[k + 3]];
    const f64x4 y0 = {r0, r0, r0, r0}, y1 = {r1, r1, r1, r1};
    const f64x4 y2 = {r2, r2, r2, r2}, y3 = {r3, r3, r3, r3};
    add_four_rows(rhs, 0, stride, x0, x1, x2, x3, y0, y1, y2, y3);
    for (std::size_t j = 0; j < p; ++j) {
      double* Gj = G + j * stride;
      const f64x4 a0 = {x0[j], x0[j], x0[j], x0[j]};
      const f64x4 a1 = {x1[j], x1[j], x1[j], x1[j]};
      const f64x4 a2 = {x2[j], x2[j], x2[j], x2[j]};
      const f64x4 a3 = {x3[j], x3[j], x3[j], x3[j]};
      add_four_rows(Gj, j & ~static_cast<std::size_t>(3), stride, x0, x1, x2, x3, a0, a1,
                    a2, a3);
    }
  }
  for (; k < h; ++k) {
    const double* x = row_of(k);
    const double response = y[positions[k]];
    const f64x4 y4 = {response, response, response, response};
    for (std::size_t c = 0; c < stride; c += 4) {
      f64x4 xc, r;
      std::memcpy(&xc, x + c, sizeof xc);
      std::memcpy(&r, rhs + c, sizeof r);
      r += xc * y4;
      std::memcpy(rhs + c, &r, sizeof r);
    }
    for (std::size_t j = 0; j < p; ++j) {
      const f64x4 xj = {x[j], x[j], x[j], x[j]};
      double* Gj = G + j * stride;
      for (std::size_t c = j & ~static_cast<std::size_t>(3); c < stride; c += 4) {
        f64x4 xc, g;
        std::memcpy(&xc, x + c, sizeof xc);
        std::memcpy(&g, Gj + c, sizeof g);
        g += xj * xc;
        std::memcpy(Gj + c, &g, sizeof g);
      }
    }
  }
#else
  for (std::size_t k = 0; k < h; ++k) {
    const std::uint32_t position = positions[k];
    const double* x = design_rows + (rows ? rows[position] : position) * stride;
    const double response = y[position];
    for (std::size_t j = 0; j < p; ++j) {
      const double xj = x[j];
      double* Gj = G + j * stride;
      for (std::size_t l = j; l < p; ++l) Gj[l] += xj * x[l];
      rhs[j] += xj * response;
    }
  }
#endif
}

inline bool residuals_baseline(const double* columns, std::size_t count, std::size_t p,
                               const double* y, const double* beta, double* e, double* e2) {
  return residuals_body<false>(columns, count, p, y, beta, e, e2);
}
inline void cross_products_baseline(const double* design_rows, std::size_t p,
                                    std::size_t stride, const std::uint32_t* rows,
                                    const std::uint32_t* positions, std::size_t h,
                                    const double* y, double* G, double* rhs) {
  cross_products_body<false>(design_rows, p, stride, rows, positions, h, y, G, rhs);
}
#if defined(TARVENIX_AVX2_DISPATCH)
__attribute__((target("avx2"))) inline bool residuals_avx2(
    const double* columns, std::size_t count, std::size_t p, const double* y,
    const double* beta, double* e, double* e2) {
  return residuals_body<true>(columns, count, p, y, beta, e, e2);
}
__attribute__((target("avx2"))) inline void cross_products_avx2(
    const double* design_rows, std::size_t p, std::size_t stride, const std::uint32_t* rows,
    const std::uint32_t* positions, std::size_t h, const double* y, double* G, double* rhs) {
  cross_products_body<true>(design_rows, p, stride, rows, positions, h, y, G, rhs);
}
#endif

}  // namespace search_kernels

// The kernels above, in their AVX2 build where the processor has it (the
// same bits: lane arithmetic is IEEE arithmetic, and contraction is off).
inline bool block_residuals(const double* columns, std::size_t count, std::size_t p,
                            const double* y, const double* beta, double* e, double* e2) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    return search_kernels::residuals_avx2(columns, count, p, y, beta, e, e2);
  }
#endif
  return search_kernels::residuals_baseline(columns, count, p, y, beta, e, e2);
}

inline void cross_products(const double* design_rows, std::size_t p, std::size_t stride,
                           const std::uint32_t* rows, const std::uint32_t* positions,
                           std::size_t h, const double* y, double* G, double* rhs) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    search_kernels::cross_products_avx2(design_rows, p, stride, rows, positions, h, y, G, rhs);
    return;
  }
#endif
  search_kernels::cross_products_baseline(design_rows, p, stride, rows, positions, h, y, G,
                                          rhs);
}

// The k-th smallest (from 0) of v[0 .. n), k < n, none NaN: quickselect
// with the median of three spread elements as pivot and a partition without
// branches into the other buffer (v and w, each of n, are overwritten; the
// comparisons that mispredict are most of a sort's cost at these sizes).
// Unbalanced or tied data end in std::nth_element.
inline double kth_smallest(double* v, double* w, std::size_t n, std::size_t k) {
  int rounds = 8;
  for (std::size_t size = n; size > 0; size >>= 1) rounds += 2;
  while (n > 8 && rounds-- > 0) {
    const double a = v[0], b = v[n / 2], c = v[n - 1];
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // Below the pivot from the front of w, the rest from the back; every
    // element is written to both ends, the wrong copy overwritten later.
    std::size_t below = 0;
    std::size_t above = n;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = v[i];
      const bool less = x < pivot;
      w[below] = x;
      w[above - 1] = x;
      below += less;
      above -= !less;
    }
    if (below == 0) break;  // the pivot is the smallest: ties
    double* const free = v;
    if (k < below) {
      v = w;
      n = below;
    } else {
      v = w + below;
      n -= below;
      k -= below;
    }
    w = free;
  }
  std::nth_element(v, v + k, v + n);
  return v[k];
}

#if defined(TARVENIX_AVX2_DISPATCH)
namespace search_kernels {

// Lane orders that bring the lanes set in a 4-bit mask to the front: for
// doubles (pairs of 32-bit lanes) and for 32-bit indices.
struct CompressTables {
  alignas(32) std::int32_t doubles[16][8];
  alignas(16) std::int32_t words[16][4];
};

inline const CompressTables& compress_tables() {
  static const CompressTables tables = [] {
    CompressTables t{};
    for (int mask = 0; mask < 16; ++mask) {
      int out = 0;
      for (int lane = 0; lane < 4; ++lane) {
        if (((mask >> lane) & 1) == 0) continue;
        t.doubles[mask][2 * out] = 2 * lane;
        t.doubles[mask][2 * out + 1] = 2 * lane + 1;
        t.words[mask][out] = lane;
        ++out;
      }
    }
    return t;
  }();
  return tables;
}

// v[0 .. n) split into the values below `pivot` (into low, in order) and
// the others (into high, in order); returns how many are below. Four at a
// time, each store writing four lanes of which the first ones count: low
// and high need n + 4 places.
__attribute__((target("avx2"))) inline std::size_t partition_avx2(const double* v,
                                                                  std::size_t n, double pivot,
                                                                  double* low, double* high) {
  const CompressTables& tables = compress_tables();
  const __m256d limit = _mm256_set1_pd(pivot);
  std::size_t below = 0;
  std::size_t above = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(v + i);
    const int mask = _mm256_movemask_pd(_mm256_cmp_pd(x, limit, _CMP_LT_OQ));
    const __m256i to_low =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.doubles[mask]));
    const __m256i to_high =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.doubles[mask ^ 15]));
    const __m256 lanes = _mm256_castpd_ps(x);
    _mm256_storeu_pd(low + below, _mm256_castps_pd(_mm256_permutevar8x32_ps(lanes, to_low)));
    _mm256_storeu_pd(high + above, _mm256_castps_pd(_mm256_permutevar8x32_ps(lanes, to_high)));
    const std::size_t count = static_cast<std::size_t>(__builtin_popcount(mask));
    below += count;
    above += 4 - count;
  }
  for (; i < n; ++i) {
    const double x = v[i];
    const bool less = x < pivot;
    low[below] = x;
    high[above] = x;
    below += less;
    above += !less;
  }
  return below;
}

// The positions i < n with e2[i] < limit, in order, into out (which needs
// four places beyond their count); returns their count.
__attribute__((target("avx2"))) inline std::size_t positions_below_avx2(
    const double* e2, std::size_t n, double limit, std::uint32_t* out) {
  const CompressTables& tables = compress_tables();
  const __m256d bound = _mm256_set1_pd(limit);
  std::size_t below = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int mask =
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(e2 + i), bound, _CMP_LT_OQ));
    const __m128i lanes =
        _mm_load_si128(reinterpret_cast<const __m128i*>(tables.words[mask]));
    const __m128i rows = _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<int>(i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + below), rows);
    below += static_cast<std::size_t>(__builtin_popcount(mask));
  }
  for (; i < n; ++i) {
    out[below] = static_cast<std::uint32_t>(i);
    below += e2[i] < limit;
  }
  return below;
}

}  // namespace search_kernels
#endif

// kth_smallest() with a third buffer u, which lets AVX2 processors split
// four values at a time (v, w and u need n + 4 places). The same value.
inline double kth_smallest(double* v, double* w, double* u, std::size_t n, std::size_t k) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    int rounds = 8;
    for (std::size_t size = n; size > 0; size >>= 1) rounds += 2;
    while (n > 8 && rounds-- > 0) {
      const double a = v[0], b = v[n / 2], c = v[n - 1];
      const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
      const std::size_t below = search_kernels::partition_avx2(v, n, pivot, w, u);
      if (below == 0) break;  // the pivot is the smallest: ties
      double* const free = v;
      if (k < below) {
        v = w;
        w = free;
        n = below;
      } else {
        v = u;
        u = free;
        n -= below;
        k -= below;
      }
    }
    std::nth_element(v, v + k, v + n);
    return v[k];
  }
#endif
  (void)u;
  return kth_smallest(v, w, n, k);
}

}  // namespace tarvenix

#endif
