// Element-wise steps of one replicate: residuals e = y - yhat, then the
// leave-one-out variances s2 and the externally studentized residuals t.
// Four lanes at a time (AVX2 where the processor has it); every element gets
// the scalar formula's operations in the scalar order, so the values do not
// depend on the lane width.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_STUDENTIZED_H
#define TARVENIX_STUDENTIZED_H

#include <cmath>
#include <cstddef>
#include <cstring>

#include "simd.h"

namespace tarvenix {

namespace studentized_detail {

inline void scalar_residuals(const double* y, const double* yhat, double* e,
                             std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) e[i] = y[i] - yhat[i];
}

// s2 = c - ((e e) / (1 - h)) inv_df; t = e / sqrt(s2 (1 - h)).
inline void scalar_studentize(const double* e, const double* one_minus_h,
                              double c, double inv_df, double* s2, double* t,
                              std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    s2[i] = c - ((e[i] * e[i]) / one_minus_h[i]) * inv_df;
    t[i] = e[i] / std::sqrt(s2[i] * one_minus_h[i]);
  }
}

#ifdef TARVENIX_VECTOR_LANES
template <bool Wide>
TARVENIX_ALWAYS_INLINE void studentize_body(const double* e,
                                            const double* one_minus_h,
                                            double c, double inv_df,
                                            double* s2, double* t,
                                            std::size_t n) {
  using simd::f64x4;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    f64x4 ev, omh;
    std::memcpy(&ev, e + i, sizeof ev);
    std::memcpy(&omh, one_minus_h + i, sizeof omh);
    const f64x4 variance = c - ((ev * ev) / omh) * inv_df;
    f64x4 scale = variance * omh;
    simd::square_root_lanes<Wide>(scale);
    const f64x4 tv = ev / scale;
    std::memcpy(s2 + i, &variance, sizeof variance);
    std::memcpy(t + i, &tv, sizeof tv);
  }
  scalar_studentize(e, one_minus_h, c, inv_df, s2, t, i, n);
}

inline void studentize_baseline(const double* e, const double* one_minus_h,
                                double c, double inv_df, double* s2, double* t,
                                std::size_t n) {
  studentize_body<false>(e, one_minus_h, c, inv_df, s2, t, n);
}

#if defined(TARVENIX_AVX2_DISPATCH)
__attribute__((target("avx2"))) inline void studentize_avx2(
    const double* e, const double* one_minus_h, double c, double inv_df,
    double* s2, double* t, std::size_t n) {
  studentize_body<true>(e, one_minus_h, c, inv_df, s2, t, n);
}
#endif
#endif

}  // namespace studentized_detail

// e[i] = y[i] - yhat[i] for i < n.
inline void residuals(const double* y, const double* yhat, double* e,
                      std::size_t n) {
  std::size_t i = 0;
#ifdef TARVENIX_VECTOR_LANES
  for (; i + 4 <= n; i += 4) {
    simd::f64x4 yv, fitted;
    std::memcpy(&yv, y + i, sizeof yv);
    std::memcpy(&fitted, yhat + i, sizeof fitted);
    const simd::f64x4 ev = yv - fitted;
    std::memcpy(e + i, &ev, sizeof ev);
  }
#endif
  studentized_detail::scalar_residuals(y, yhat, e, i, n);
}

// For i < n, with c = rss inv_df: s2[i] = c - ((e[i] e[i]) / (1 - h_i)) inv_df
// and t[i] = e[i] / sqrt(s2[i] (1 - h_i)), each operation rounded in that
// order. Negative products give NaN, zero ones infinities, as in scalar code.
inline void studentize(const double* e, const double* one_minus_h, double c,
                       double inv_df, double* s2, double* t, std::size_t n) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    studentized_detail::studentize_avx2(e, one_minus_h, c, inv_df, s2, t, n);
    return;
  }
#endif
#ifdef TARVENIX_VECTOR_LANES
  studentized_detail::studentize_baseline(e, one_minus_h, c, inv_df, s2, t, n);
#else
  studentized_detail::scalar_studentize(e, one_minus_h, c, inv_df, s2, t, 0, n);
#endif
}

}  // namespace tarvenix

#endif
