// The forward search of a linear model (Atkinson and Riani 2000) with a robust
// start, on a fixed design and any response: the data's, or standard normal
// variates for the null law of the whole procedure.
//
// Robust start. Elemental subsets of p rows: all of them, in lexicographic
// order, when there are at most `nsamp`; otherwise `nsamp` subsets drawn from
// the member's stream, each by taking 32-bit words w = next_word(), rejecting
// w >= 2^32 - (2^32 mod n) and using w mod n as a row, a row already in the
// subset being drawn again, until p distinct rows. An elemental subset whose
// triangular factor fails the rank test below is skipped. Each elemental fit
// interpolates its p rows; its criterion, with h = floor((n + p + 1) / 2), is
// the sum of the h smallest squared residuals (least trimmed squares) or the
// h-th smallest one (least median of squares). For LTS, as in FAST-LTS
// (Rousseeuw and Van Driessen 2006), every elemental fit then takes two
// concentration steps (C-steps: least squares on the h rows with the smallest
// squared residuals, ties by row, the second from the first's fit; a step
// that does not lower the criterion is undone and ends the steps); the
// `lts_refined` fits with the smallest criteria after those steps are
// concentrated until their criterion stops decreasing (at most 100 steps
// each), and the best of them is the start. Ranking the raw elemental fits
// instead misses the LTS fit when clean high-leverage rows make a poor raw
// fit look good. For LMS the best elemental fit is the start.
//
// Nested LTS start for large n (FAST-LTS's nested subsets): when subsets are
// drawn, n > 600 and p <= 30, the rows are split at random into
// k = min(5, floor(n / 300)) groups (a random permutation by Fisher-Yates
// from the stream's words, with the same rejection as above): for n >= 1500,
// 300 rows each, 1500 rows in all; otherwise all n rows, the group sizes
// differing by at most one. Group g draws its share of the `nsamp` elemental
// subsets (floor(nsamp / k), one more for the first nsamp mod k groups) from
// its own rows and takes the two C-steps within the group, with
// h_g = floor(n_g h / n); the `lts_refined` best of each group take two
// C-steps on the merged groups (h_M = floor(n_M h / n)); the `lts_refined`
// best of those are concentrated on all n rows as above. Ten rows per
// coefficient in each group keep its C-steps meaningful, hence p <= 30.
//
// A C-step's least squares comes from the Cholesky factor of the subset's
// cross-products when every pivot exceeds 1e-8 times the largest diagonal
// element (so the subset is far from singular by the rank test below, and
// the fit accurate to about 1e-8 relative, plenty for choosing rows); from
// Householder with the rank test otherwise. A criterion is summed in four
// interleaved partial sums, added pairwise.
//
// Start subset: the rows in order of increasing squared residual from the
// robust fit (ties by row), a row being skipped when its design row is, up to
// a relative 1e-7, a linear combination of the rows already taken, until p
// rows: the search begins at m = p with a nonsingular subset.
//
// Forward step, m to m + 1: least squares on the subset (rows joining
// appended by Givens rotations, up to four rows leaving removed by LINPACK's
// downdating rotations when their leverage in the subset is at most 1/2, a
// new Householder factorisation otherwise), residuals e_i of all n rows; for m > p, with
// s_m^2 the subset's residual sum of squares over m - p and
// h_i = x_i'(X_m'X_m)^-1 x_i, r_min(m) = min over rows outside the subset of
// |e_i| / (s_m sqrt(1 + h_i)). The next subset is the m + 1 rows with the
// smallest squared residuals (ties by row); rows may leave. When those rows
// give a singular design, the next subset is the current one plus the
// outside row with the smallest squared residual.
//
// Rank test: a subset is singular when some diagonal element of its
// triangular factor is at most 1e-7 times the norm of its column of the
// design over the subset (the criterion of R's qr() for unpivoted columns).
//
// Free of R: the design comes in as a column-major array.
#ifndef TARVENIX_FORWARD_SEARCH_H
#define TARVENIX_FORWARD_SEARCH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "simd.h"
#include "thread_stream.h"

namespace tarvenix {

enum class RobustStart { lts = 0, lms = 1 };

constexpr double search_rank_tolerance = 1e-7;
// LTS fits concentrated to convergence.
constexpr std::size_t lts_refined = 10;
// Concentration steps: this many from every elemental fit, then at most
// lts_max_steps for each of the `lts_refined` best.
constexpr int lts_first_steps = 2;
constexpr int lts_max_steps = 100;
// Nested LTS start: above this many rows, in groups of this many, at most
// this many groups, for at most this many columns.
constexpr std::size_t nested_min_rows = 600;
constexpr std::size_t nested_group_rows = 300;
constexpr std::size_t nested_groups = 5;
constexpr std::size_t nested_max_p = 30;
// A C-step's fit by Cholesky when every pivot is above this share of the
// largest diagonal element of the cross-products, by Householder otherwise.
constexpr double gram_pivot_floor = 1e-8;
// Rows leaving the subset are removed from its factor (downdated) when their
// leverage in it is at most this and at most `downdate_rows` leave at once;
// otherwise the subset is factorised afresh.
constexpr double downdate_leverage = 0.5;
constexpr std::size_t downdate_rows = 4;

// Trimmed size of the robust start.
inline std::size_t search_half(std::size_t n, std::size_t p) { return (n + p + 1) / 2; }

// C(n, p) capped at `cap` + 1, without overflow.
inline double capped_binomial(std::size_t n, std::size_t p, double cap) {
  double count = 1.0;
  for (std::size_t k = 0; k < p; ++k) {
    count = count * static_cast<double>(n - k) / static_cast<double>(k + 1);
    if (count > cap) return cap + 1.0;
  }
  return std::floor(count + 0.5);
}

// The design as the search reads it: row after row (each padded with zeros
// to a multiple of four columns, for vector loops), with each row's squared
// norm. `orthonormal` says the columns are orthonormal (X'X = I), which gives
// a sharper bound on the leverages and so skips more of them.
struct SearchDesign {
  std::size_t n;
  std::size_t p;
  std::size_t stride;  // p rounded up to a multiple of 4
  bool orthonormal;
  std::vector<double> rows;
  std::vector<double> columns;
  std::vector<double> row_norm2;
  SearchDesign(const double* X, std::size_t n_rows, std::size_t n_cols,
               bool columns_orthonormal)
      : n(n_rows), p(n_cols), stride((n_cols + 3) / 4 * 4), orthonormal(columns_orthonormal),
        rows(n_rows * stride, 0.0), columns(X, X + n_rows * n_cols), row_norm2(n_rows, 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      double norm2 = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        const double x = X[i + j * n];
        rows[i * stride + j] = x;
        norm2 += x * x;
      }
      row_norm2[i] = norm2;
    }
  }
  const double* row(std::size_t i) const { return rows.data() + i * stride; }
  const double* column(std::size_t j) const { return columns.data() + j * n; }
};

// Least squares on a subset: the upper triangular R (row-major, p x p) and
// Q'y, and the squared norms of the design's columns over the subset's rows
// for the rank test. A subset is factorised by Householder reflections; a row
// joining it is appended by Givens rotations.
class GivensFit {
 public:
  GivensFit(std::size_t n, std::size_t p)
      : p_(p), R_(p * p, 0.0), z_(p, 0.0), norm2_(p, 0.0), work_(p, 0.0),
        cosines_(p, 0.0), panel_(n * p, 0.0), response_(n, 0.0) {}

  // Householder QR of the rows `rows[0 .. m)` of the design (m >= p).
  void factor(const SearchDesign& design, const std::uint32_t* rows, std::size_t m,
              const double* y) {
    const std::size_t p = p_;
    double* A = panel_.data();
    double* b = response_.data();
    for (std::size_t j = 0; j < p; ++j) {
      const double* x = design.column(j);
      double* a = A + j * m;
      double norm2 = 0.0;
      for (std::size_t k = 0; k < m; ++k) {
        a[k] = x[rows[k]];
        norm2 += a[k] * a[k];
      }
      norm2_[j] = norm2;
    }
    for (std::size_t k = 0; k < m; ++k) b[k] = y[rows[k]];
    std::fill(R_.begin(), R_.end(), 0.0);
    for (std::size_t k = 0; k < p; ++k) {
      double* v = A + k * m;
      double below2 = 0.0;
      for (std::size_t i = k + 1; i < m; ++i) below2 += v[i] * v[i];
      const double head = v[k];
      const double norm = std::sqrt(head * head + below2);
      if (norm == 0.0) continue;  // a zero column: R_kk = 0, singular
      const double alpha = head >= 0.0 ? -norm : norm;
      const double v_head = head - alpha;
      const double vtv = v_head * v_head + below2;
      v[k] = v_head;
      if (vtv > 0.0) {
        const double scale = 2.0 / vtv;
        for (std::size_t j = k + 1; j < p; ++j) reflect(v, A + j * m, k, m, scale);
        reflect(v, b, k, m, scale);
      }
      double* Rk = R_.data() + k * p;
      Rk[k] = alpha;
      for (std::size_t j = k + 1; j < p; ++j) Rk[j] = A[j * m + k];
    }
    for (std::size_t k = 0; k < p; ++k) z_[k] = b[k];
  }

  void add_row(const double* x, double y) {
    const std::size_t p = p_;
    for (std::size_t j = 0; j < p; ++j) {
      work_[j] = x[j];
      norm2_[j] += x[j] * x[j];
    }
    double t = y;
    for (std::size_t k = 0; k < p; ++k) {
      const double b = work_[k];
      if (b == 0.0) continue;
      double* Rk = R_.data() + k * p;
      const double a = Rk[k];
      const double inverse = 1.0 / std::sqrt(a * a + b * b);
      const double c = a * inverse;
      const double s = b * inverse;
      for (std::size_t j = k; j < p; ++j) {
        const double rkj = Rk[j];
        const double wj = work_[j];
        Rk[j] = c * rkj + s * wj;
        work_[j] = c * wj - s * rkj;
      }
      const double zk = z_[k];
      z_[k] = c * zk + s * t;
      t = c * t - s * zk;
    }
  }

  // Removes a row taken earlier (LINPACK's dchdd: the rotations that undo
  // its addition). Refused, leaving the factor unusable, when the row's
  // leverage in the subset exceeds `downdate_leverage`: the downdate would
  // lose too many digits, and the caller factorises afresh.
  bool remove_row(const double* x, double y) {
    const std::size_t p = p_;
    double* a = work_.data();
    double leverage = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      double sum = x[k];
      for (std::size_t i = 0; i < k; ++i) sum -= R_[i * p + k] * a[i];
      a[k] = sum / R_[k * p + k];
      leverage += a[k] * a[k];
    }
    if (!(leverage <= downdate_leverage)) return false;
    double alpha = std::sqrt(1.0 - leverage);
    for (std::size_t i = p; i-- > 0;) {
      const double scale = alpha + std::fabs(a[i]);
      const double u = alpha / scale;
      const double v = a[i] / scale;
      const double norm = std::sqrt(u * u + v * v);
      cosines_[i] = u / norm;
      a[i] = v / norm;
      alpha = scale * norm;
    }
    for (std::size_t j = 0; j < p; ++j) {
      double carried = 0.0;
      for (std::size_t i = j + 1; i-- > 0;) {
        const double rij = R_[i * p + j];
        const double t = cosines_[i] * carried + a[i] * rij;
        R_[i * p + j] = cosines_[i] * rij - a[i] * carried;
        carried = t;
      }
    }
    double zeta = y;
    for (std::size_t i = 0; i < p; ++i) {
      z_[i] = (z_[i] - a[i] * zeta) / cosines_[i];
      zeta = cosines_[i] * zeta - a[i] * z_[i];
    }
    for (std::size_t j = 0; j < p; ++j) norm2_[j] -= x[j] * x[j];
    return true;
  }

  bool full_rank() const {
    for (std::size_t k = 0; k < p_; ++k) {
      // Negated so that NaN counts as singular.
      if (!(std::fabs(R_[k * p_ + k]) > search_rank_tolerance * std::sqrt(norm2_[k]))) {
        return false;
      }
    }
    return true;
  }

  // Coefficients by back-substitution; needs full_rank().
  void solve(double* beta) const {
    const std::size_t p = p_;
    for (std::size_t k = p; k-- > 0;) {
      const double* Rk = R_.data() + k * p;
      double sum = z_[k];
      for (std::size_t j = k + 1; j < p; ++j) sum -= Rk[j] * beta[j];
      beta[k] = sum / Rk[k];
    }
  }

  // R^-1 (upper triangular, row-major) into `inverse`; returns a bound on
  // its squared spectral norm, the largest eigenvalue of (X'X)^-1: the
  // smaller of its squared Frobenius norm and the product of its 1- and
  // infinity-norms.
  double invert(double* inverse) const {
    const std::size_t p = p_;
    std::fill(inverse, inverse + p * p, 0.0);
    double frobenius2 = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      // Column j of R^-1: solve R v = e_j, v_k = 0 for k > j.
      inverse[j * p + j] = 1.0 / R_[j * p + j];
      for (std::size_t k = j; k-- > 0;) {
        const double* Rk = R_.data() + k * p;
        double sum = 0.0;
        for (std::size_t l = k + 1; l <= j; ++l) sum -= Rk[l] * inverse[l * p + j];
        inverse[k * p + j] = sum / Rk[k];
      }
    }
    double largest_row = 0.0;
    double largest_column = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      double row = 0.0;
      double column = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        const double value = inverse[i * p + j];
        frobenius2 += value * value;
        row += std::fabs(value);
        column += std::fabs(inverse[j * p + i]);
      }
      largest_row = std::max(largest_row, row);
      largest_column = std::max(largest_column, column);
    }
    return std::min(frobenius2, largest_row * largest_column);
  }

 private:
  std::size_t p_;
  std::vector<double> R_;
  std::vector<double> z_;
  std::vector<double> norm2_;
  std::vector<double> work_;
  std::vector<double> cosines_;
  std::vector<double> panel_;
  std::vector<double> response_;

  // c -= scale (v'c) v over elements k .. m - 1.
  static void reflect(const double* v, double* c, std::size_t k, std::size_t m,
                      double scale) {
    double dot = 0.0;
    for (std::size_t i = k; i < m; ++i) dot += v[i] * c[i];
    const double f = scale * dot;
    for (std::size_t i = k; i < m; ++i) c[i] -= f * v[i];
  }
};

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

// What a search on data records besides r_min (null replicates record none
// of it). Matrices are column-major with n rows and one column per subset
// size m = p, ..., n.
struct SearchRecord {
  double* residuals = nullptr;      // e_i of the fit on the subset of size m
  double* scale = nullptr;          // s_m (NaN for m = p)
  int* members = nullptr;           // 1 when row i is in the subset of size m
  int* entered = nullptr;           // per row: the m at which it last joined
};

// The robust start's outcome.
struct StartResult {
  bool found = false;               // some elemental subset was nonsingular
  double criterion = 0.0;
  std::size_t nonsingular = 0;      // elemental subsets fitted
};

// Rows the LTS start works on: all n rows, a group of them or the merged
// groups (nested FAST-LTS). Its rows are in increasing order, so that ties
// by position in the block are ties by row.
struct StartBlock {
  std::size_t count = 0;
  std::size_t half = 0;                   // the block's trimmed size
  const std::uint32_t* rows = nullptr;    // design rows; nullptr: rows 0 .. count
  const double* columns = nullptr;        // count x p, column-major
  const double* y = nullptr;              // count responses
  std::uint32_t row(std::size_t position) const {
    return rows ? rows[position] : static_cast<std::uint32_t>(position);
  }
};

// The fits with the smallest criteria, best first; NaN never enters and an
// equal criterion keeps the earlier fit.
class StartCandidates {
 public:
  StartCandidates(std::size_t capacity, std::size_t p)
      : p_(p), capacity_(capacity), betas_(capacity * p), criteria_(capacity),
        settled_(capacity) {}
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  const double* beta(std::size_t k) const { return betas_.data() + k * p_; }
  double criterion(std::size_t k) const { return criteria_[k]; }
  bool settled(std::size_t k) const { return settled_[k] != 0; }

  void offer(const double* beta, double value, bool settled) {
    if (std::isnan(value)) return;
    if (!(size_ < capacity_ || value < criteria_[size_ - 1])) return;
    std::size_t slot = size_ < capacity_ ? size_++ : capacity_ - 1;
    while (slot > 0 && value < criteria_[slot - 1]) {
      criteria_[slot] = criteria_[slot - 1];
      settled_[slot] = settled_[slot - 1];
      std::copy_n(betas_.data() + (slot - 1) * p_, p_, betas_.data() + slot * p_);
      --slot;
    }
    criteria_[slot] = value;
    settled_[slot] = settled;
    std::copy_n(beta, p_, betas_.data() + slot * p_);
  }

 private:
  std::size_t p_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::vector<double> betas_;
  std::vector<double> criteria_;
  std::vector<unsigned char> settled_;
};

// How nested FAST-LTS splits n rows: `groups` groups of `rows_in(g)` rows
// each, drawn from `drawn` rows (all n, or 1500 of them).
struct StartGroups {
  std::size_t groups = 0;
  std::size_t drawn = 0;
  std::size_t first(std::size_t g) const {
    return g * (drawn / groups) + std::min(g, drawn % groups);
  }
  std::size_t rows_in(std::size_t g) const {
    return drawn / groups + (g < drawn % groups ? 1 : 0);
  }
};

inline StartGroups start_groups(std::size_t n) {
  StartGroups split;
  split.groups = std::min(nested_groups, n / nested_group_rows);
  split.drawn = split.groups == nested_groups ? nested_groups * nested_group_rows : n;
  return split;
}

// Whether the LTS start of n rows and p columns from `nsamp` subsets is nested.
inline bool nested_start(std::size_t n, std::size_t p, bool enumerated) {
  return !enumerated && n > nested_min_rows && p <= nested_max_p;
}

// One member's search: every buffer sized once from the design.
class ForwardSearch {
 public:
  ForwardSearch(const SearchDesign& design, std::size_t nsamp, RobustStart kind)
      : design_(design), nsamp_(nsamp), kind_(kind),
        half_(search_half(design.n, design.p)),
        enumerate_(capped_binomial(design.n, design.p, static_cast<double>(nsamp)) <=
                   static_cast<double>(nsamp)),
        nested_(kind == RobustStart::lts && nested_start(design.n, design.p, enumerate_)),
        split_(nested_ ? start_groups(design.n) : StartGroups()),
        fit_(design.n, design.p), beta_(design.p), best_beta_(design.p), inverse_(design.p * design.p),
        leverage_work_(design.p), basis_(design.p * design.p), candidate_(design.p),
        gram_(design.p * design.stride), gram_rhs_(design.stride),
        elemental_(design.p), e_(design.n), e2_(design.n), scratch_(design.n + 4),
        spare_(design.n + 4), spare2_(design.n + 4),
        order_(design.n), in_subset_(design.n), next_members_(design.n), subset_rows_(design.n),
        chosen_(design.n + 4),
        start_rows_(design.p), best_rows_(design.p),
        candidates_(lts_refined, design.p), merged_candidates_(lts_refined, design.p) {
    if (nested_) {
      group_candidates_.assign(split_.groups, StartCandidates(lts_refined, design.p));
      partition_.resize(design.n);
      block_rows_.resize(2 * split_.drawn);
      block_columns_.resize(2 * split_.drawn * design.p);
      block_y_.resize(2 * split_.drawn);
    }
  }

  std::size_t trajectory_length() const { return design_.n - design_.p - 1; }
  const std::vector<std::uint32_t>& start_rows() const { return start_rows_; }

  // The robust start from `y`: the start subset into start_rows().
  StartResult robust_start(ThreadStream& stream, const double* y) {
    StartResult result;
    y_ = y;
    full_.count = design_.n;
    full_.half = half_;
    full_.rows = nullptr;
    full_.columns = design_.columns.data();
    full_.y = y;
    if (kind_ == RobustStart::lms) {
      lms_start(stream, y, result);
    } else if (nested_) {
      nested_lts_start(stream, result);
    } else {
      lts_start(stream, result);
    }
    if (result.found) choose_start_subset(y);
    return result;
  }

  // The forward search from the rows `start` (p of them, nonsingular):
  // r_min(m) for m = p + 1, ..., n - 1 into r_min[(m - p - 1) * stride].
  void search(const double* y, const std::uint32_t* start, double* r_min,
              std::size_t stride, const SearchRecord& record = SearchRecord()) {
    const std::size_t n = design_.n;
    const std::size_t p = design_.p;
    std::fill(in_subset_.begin(), in_subset_.end(), static_cast<unsigned char>(0));
    std::size_t m = p;
    for (std::size_t k = 0; k < p; ++k) {
      subset_rows_[k] = start[k];
      in_subset_[start[k]] = 1;
      if (record.entered) record.entered[start[k]] = static_cast<int>(p);
    }
    fit_rows(subset_rows_.data(), m, y);
    for (;; ++m) {
      fit_.solve(beta_.data());
      residuals(y, beta_.data());
      double scale = std::numeric_limits<double>::quiet_NaN();
      if (m > p) {
        double rss = 0.0;
        for (std::size_t k = 0; k < m; ++k) rss += e2_[subset_rows_[k]];
        scale = std::sqrt(rss / static_cast<double>(m - p));
      }
      if (record.residuals) {
        const std::size_t column = m - p;
        std::copy(e_.begin(), e_.end(), record.residuals + column * n);
        record.scale[column] = scale;
        for (std::size_t i = 0; i < n; ++i) record.members[column * n + i] = in_subset_[i];
      }
      if (m == n) break;
      find_boundary();
      if (m > p) r_min[(m - p - 1) * stride] = smallest_deletion_residual(scale);
      if (m == n - 1 && !record.residuals) break;
      next_subset(m, y, record);
    }
  }

 private:
  // Squared residuals with ties broken by row: the order of the subsets.
  bool closer(std::uint32_t a, std::uint32_t b) const {
    return e2_[a] < e2_[b] || (e2_[a] == e2_[b] && a < b);
  }

  // Residuals of all n rows into e_ and e2_.
  bool residuals(const double* y, const double* beta) {
    return block_residuals(design_.columns.data(), design_.n, design_.p, y, beta, e_.data(),
                           e2_.data());
  }

  // Rows with a squared residual below `limit`.
  std::size_t count_below(double limit) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < design_.n; ++i) count += e2_[i] < limit;
    return count;
  }

  void fit_rows(const std::uint32_t* rows, std::size_t count, const double* y) {
    fit_.factor(design_, rows, count, y);
  }

  // --- robust start -------------------------------------------------------

  bool next_combination() {
    const std::size_t n = design_.n;
    const std::size_t p = design_.p;
    std::size_t k = p;
    while (k-- > 0) {
      if (elemental_[k] < n - p + k) {
        ++elemental_[k];
        for (std::size_t j = k + 1; j < p; ++j) elemental_[j] = elemental_[j - 1] + 1;
        return true;
      }
    }
    return false;
  }

  // A uniform integer below `bound` from 32-bit words, by rejection.
  static std::uint32_t uniform_below(ThreadStream& stream, std::uint32_t bound) {
    const std::uint64_t limit = 4294967296ull - (4294967296ull % bound);
    for (;;) {
      const std::uint32_t word = next_word(stream);
      if (word < limit) return static_cast<std::uint32_t>(word % bound);
    }
  }

  // p distinct rows of the block, as design rows into elemental_.
  void draw_elemental(ThreadStream& stream, const StartBlock& block) {
    const std::uint32_t count = static_cast<std::uint32_t>(block.count);
    for (std::size_t k = 0; k < design_.p;) {
      const std::uint32_t row = block.row(uniform_below(stream, count));
      bool taken = false;
      for (std::size_t j = 0; j < k; ++j) taken = taken || elemental_[j] == row;
      if (taken) continue;
      elemental_[k++] = row;
    }
  }

  // The elemental fit of the rows in elemental_ into beta_; false when they
  // are singular.
  bool fit_elemental(StartResult& result) {
    fit_rows(elemental_.data(), design_.p, y_);
    if (!fit_.full_rank()) return false;
    ++result.nonsingular;
    fit_.solve(beta_.data());
    return true;
  }

  // --- LMS ----------------------------------------------------------------

  void lms_start(ThreadStream& stream, const double* y, StartResult& result) {
    const std::size_t p = design_.p;
    bool kept = false;
    if (enumerate_) {
      for (std::size_t j = 0; j < p; ++j) elemental_[j] = static_cast<std::uint32_t>(j);
      do {
        consider_lms(result, kept);
      } while (next_combination());
    } else {
      for (std::size_t draw = 0; draw < nsamp_; ++draw) {
        draw_elemental(stream, full_);
        consider_lms(result, kept);
      }
    }
    if (!kept) return;
    result.found = true;
    fit_rows(best_rows_.data(), p, y);
    fit_.solve(best_beta_.data());
    result.criterion = lms_best_;
  }

  // LMS criterion of the fit in e2_: the h-th smallest squared residual.
  double lms_criterion() {
    std::copy(e2_.begin(), e2_.end(), scratch_.begin());
    const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(half_ - 1);
    std::nth_element(scratch_.begin(), middle, scratch_.begin() + static_cast<std::ptrdiff_t>(design_.n));
    return *middle;
  }

  void consider_lms(StartResult& result, bool& kept) {
    if (!fit_elemental(result)) return;
    if (!residuals(y_, beta_.data())) return;
    // Fewer than h squared residuals below the best criterion: this fit's
    // is at least as large, found by counting rather than selecting.
    if (kept && count_below(lms_best_) < half_) return;
    const double value = lms_criterion();
    // An equal criterion keeps the earlier subset.
    if (kept && !(value < lms_best_)) return;
    kept = true;
    lms_best_ = value;
    std::copy_n(elemental_.data(), design_.p, best_rows_.data());
  }

  // --- LTS ----------------------------------------------------------------

  void lts_start(ThreadStream& stream, StartResult& result) {
    const std::size_t p = design_.p;
    candidates_.clear();
    if (enumerate_) {
      for (std::size_t j = 0; j < p; ++j) elemental_[j] = static_cast<std::uint32_t>(j);
      do {
        consider_lts(full_, candidates_, result);
      } while (next_combination());
    } else {
      for (std::size_t draw = 0; draw < nsamp_; ++draw) {
        draw_elemental(stream, full_);
        consider_lts(full_, candidates_, result);
      }
    }
    if (candidates_.size() == 0) return;
    result.found = true;
    result.criterion = converge(candidates_, true);
  }

  // Nested FAST-LTS (Rousseeuw and Van Driessen 2006, for large n): the
  // elemental fits of each group take their two C-steps within the group,
  // the best of every group two more on the merged groups, and the best of
  // those converge on all n rows.
  void nested_lts_start(ThreadStream& stream, StartResult& result) {
    draw_groups(stream);
    for (std::size_t g = 0; g < split_.groups; ++g) {
      const StartBlock group = group_block(g);
      StartCandidates& list = group_candidates_[g];
      list.clear();
      const std::size_t draws = nsamp_ / split_.groups + (g < nsamp_ % split_.groups ? 1 : 0);
      for (std::size_t draw = 0; draw < draws; ++draw) {
        draw_elemental(stream, group);
        consider_lts(group, list, result);
      }
    }
    const bool merged_is_all = split_.drawn == design_.n;
    const StartBlock merged = merged_is_all ? full_ : merged_block();
    merged_candidates_.clear();
    for (const StartCandidates& list : group_candidates_) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        std::copy_n(list.beta(k), design_.p, beta_.data());
        bool settled = false;
        const double value = concentrate(merged, lts_first_steps, settled);
        merged_candidates_.offer(beta_.data(), value, settled);
      }
    }
    if (merged_candidates_.size() == 0) return;
    result.found = true;
    result.criterion = converge(merged_candidates_, merged_is_all);
  }

  // A random permutation's first `drawn` rows (Fisher-Yates, by words of
  // the stream), cut into the groups, each in increasing row order; with
  // its design rows and responses copied alongside.
  void draw_groups(ThreadStream& stream) {
    const std::size_t n = design_.n;
    const std::size_t drawn = split_.drawn;
    std::iota(partition_.begin(), partition_.end(), 0u);
    for (std::size_t i = 0; i < drawn; ++i) {
      const std::size_t j = i + uniform_below(stream, static_cast<std::uint32_t>(n - i));
      std::swap(partition_[i], partition_[j]);
    }
    for (std::size_t g = 0; g < split_.groups; ++g) {
      const std::size_t first = split_.first(g);
      std::uint32_t* rows = block_rows_.data() + first;
      std::copy_n(partition_.data() + first, split_.rows_in(g), rows);
      std::sort(rows, rows + split_.rows_in(g));
      copy_block(rows, split_.rows_in(g), first);
    }
    if (drawn < n) {
      std::uint32_t* rows = block_rows_.data() + drawn;
      std::copy_n(partition_.data(), drawn, rows);
      std::sort(rows, rows + drawn);
      copy_block(rows, drawn, drawn);
    }
  }

  // The design's columns and the responses of `count` rows into the block
  // storage at `offset`.
  void copy_block(const std::uint32_t* rows, std::size_t count, std::size_t offset) {
    const std::size_t p = design_.p;
    double* columns = block_columns_.data() + offset * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double* x = design_.column(j);
      for (std::size_t k = 0; k < count; ++k) columns[j * count + k] = x[rows[k]];
    }
    for (std::size_t k = 0; k < count; ++k) block_y_[offset + k] = y_[rows[k]];
  }

  StartBlock group_block(std::size_t g) const {
    return stored_block(split_.first(g), split_.rows_in(g));
  }
  StartBlock merged_block() const { return stored_block(split_.drawn, split_.drawn); }

  // A block's trimmed size keeps h's share of the rows.
  StartBlock stored_block(std::size_t offset, std::size_t count) const {
    StartBlock block;
    block.count = count;
    block.half = count * half_ / design_.n;
    block.rows = block_rows_.data() + offset;
    block.columns = block_columns_.data() + offset * design_.p;
    block.y = block_y_.data() + offset;
    return block;
  }

  void consider_lts(const StartBlock& block, StartCandidates& list, StartResult& result) {
    if (!fit_elemental(result)) return;
    bool settled = false;
    const double value = concentrate(block, lts_first_steps, settled);
    list.offer(beta_.data(), value, settled);
  }

  // Each candidate concentrated on all rows until its criterion stops
  // decreasing (unless its steps already stopped there); the best into
  // best_beta_ (the earlier on a tie), its criterion returned.
  double converge(const StartCandidates& list, bool settled_here) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < list.size(); ++k) {
      std::copy_n(list.beta(k), design_.p, beta_.data());
      double value = list.criterion(k);
      if (!(settled_here && list.settled(k))) {
        bool settled = false;
        value = concentrate(full_, lts_max_steps, settled);
      }
      if (k == 0 || value < best) {
        best = value;
        best_beta_ = beta_;
      }
    }
    return best;
  }

  // Up to `steps` concentration steps on the block from the fit beta_:
  // least squares on its h closest rows while that lowers the criterion,
  // which is returned (NaN when beta_'s residuals are not all defined).
  // `settled` says whether the steps stopped lowering it. Each criterion
  // comes with the rows of the next step, from one selection.
  double concentrate(const StartBlock& block, int steps, bool& settled) {
    settled = false;
    if (!block_residuals(block.columns, block.count, design_.p, block.y, beta_.data(),
                         e_.data(), e2_.data())) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    double current = select_closest(block);
    for (int step = 0; step < steps; ++step) {
      if (!fit_chosen(block) ||
          !block_residuals(block.columns, block.count, design_.p, block.y,
                           candidate_.data(), e_.data(), e2_.data())) {
        settled = true;
        break;
      }
      const double next = select_closest(block);
      if (!(next < current)) {
        // No decrease: the previous fit stands (equal criteria keep it too).
        settled = true;
        break;
      }
      std::swap(beta_, candidate_);
      current = next;
    }
    return current;
  }

  // The block's h rows closest to the fit in e2_ (ties by position) into
  // chosen_[0 .. h); returns their LTS criterion, the sum of their squared
  // residuals (in four partial sums by position, then added pairwise).
  double select_closest(const StartBlock& block) {
    const std::size_t count = block.count;
    const std::size_t h = block.half;
    const double* e2 = e2_.data();
    std::copy_n(e2, count, scratch_.data());
    const double limit =
        kth_smallest(scratch_.data(), spare_.data(), spare2_.data(), count, h - 1);
    std::uint32_t* chosen = chosen_.data();
    std::size_t below = 0;
#if defined(TARVENIX_AVX2_DISPATCH)
    if (simd::cpu_has_avx2()) {
      below = search_kernels::positions_below_avx2(e2, count, limit, chosen);
    } else
#endif
    {
      for (std::size_t i = 0; i < count; ++i) {
        chosen[below] = static_cast<std::uint32_t>(i);
        below += e2[i] < limit;
      }
    }
    // below < h, and at least h - below rows are at the limit: the first of
    // them complete it.
    for (std::size_t i = 0, taken = below; taken < h; ++i) {
      if (e2[i] == limit) chosen[taken++] = static_cast<std::uint32_t>(i);
    }
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (; k + 4 <= h; k += 4) {
      sums[0] += e2[chosen[k]];
      sums[1] += e2[chosen[k + 1]];
      sums[2] += e2[chosen[k + 2]];
      sums[3] += e2[chosen[k + 3]];
    }
    for (; k < h; ++k) sums[k & 3] += e2[chosen[k]];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
  }

  // Least squares on the rows chosen_[0 .. h) of the block into candidate_:
  // by the Cholesky factor of their cross-products when each pivot is above
  // gram_pivot_floor times the largest diagonal element (the subset is then
  // far from singular, and the fit accurate to about 1e-8 relative), else by
  // Householder with the search's rank test. False when singular.
  bool fit_chosen(const StartBlock& block) {
    const std::size_t p = design_.p;
    const std::size_t q = design_.stride;
    double* G = gram_.data();
    double* rhs = gram_rhs_.data();
    cross_products(design_.rows.data(), p, q, block.rows, chosen_.data(), block.half, block.y,
                   G, rhs);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = std::max(largest, G[j * q + j]);
    const double floor = gram_pivot_floor * largest;
    // G = U'U in place, U upper triangular.
    for (std::size_t k = 0; k < p; ++k) {
      double pivot = G[k * q + k];
      for (std::size_t i = 0; i < k; ++i) pivot -= G[i * q + k] * G[i * q + k];
      if (!(pivot > floor)) return householder_chosen(block);
      const double diagonal = std::sqrt(pivot);
      G[k * q + k] = diagonal;
      for (std::size_t l = k + 1; l < p; ++l) {
        double sum = G[k * q + l];
        for (std::size_t i = 0; i < k; ++i) sum -= G[i * q + k] * G[i * q + l];
        G[k * q + l] = sum / diagonal;
      }
    }
    double* beta = candidate_.data();
    for (std::size_t k = 0; k < p; ++k) {
      double sum = rhs[k];
      for (std::size_t i = 0; i < k; ++i) sum -= G[i * q + k] * beta[i];
      beta[k] = sum / G[k * q + k];
    }
    for (std::size_t k = p; k-- > 0;) {
      double sum = beta[k];
      for (std::size_t l = k + 1; l < p; ++l) sum -= G[k * q + l] * beta[l];
      beta[k] = sum / G[k * q + k];
    }
    return true;
  }

  bool householder_chosen(const StartBlock& block) {
    for (std::size_t k = 0; k < block.half; ++k) order_[k] = block.row(chosen_[k]);
    fit_rows(order_.data(), block.half, y_);
    if (!fit_.full_rank()) return false;
    fit_.solve(candidate_.data());
    return true;
  }

  // The p rows closest to best_beta_ that are linearly independent: the
  // closest few in order first, the rest sorted only if they are needed.
  void choose_start_subset(const double* y) {
    const std::size_t n = design_.n;
    const std::size_t p = design_.p;
    residuals(y, best_beta_.data());
    std::iota(order_.begin(), order_.end(), 0u);
    const auto by_distance = [this](std::uint32_t a, std::uint32_t c) { return closer(a, c); };
    const std::size_t sorted = std::min(n, 2 * p + 8);
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(sorted),
                      order_.end(), by_distance);
    std::size_t taken = 0;
    for (std::size_t k = 0; k < n && taken < p; ++k) {
      if (k == sorted) std::sort(order_.begin() + static_cast<std::ptrdiff_t>(k), order_.end(), by_distance);
      const std::uint32_t row = order_[k];
      if (independent_row(design_.row(row), taken)) start_rows_[taken++] = row;
    }
  }

  // Gram-Schmidt against the rows taken so far (orthonormal in basis_); the
  // row joins the basis when what is left of it is not negligible.
  bool independent_row(const double* x, std::size_t taken) {
    const std::size_t p = design_.p;
    double* v = leverage_work_.data();
    double norm2 = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      v[j] = x[j];
      norm2 += x[j] * x[j];
    }
    for (std::size_t b = 0; b < taken; ++b) {
      const double* u = basis_.data() + b * p;
      double dot = 0.0;
      for (std::size_t j = 0; j < p; ++j) dot += u[j] * v[j];
      for (std::size_t j = 0; j < p; ++j) v[j] -= dot * u[j];
    }
    double left2 = 0.0;
    for (std::size_t j = 0; j < p; ++j) left2 += v[j] * v[j];
    if (!(left2 > search_rank_tolerance * search_rank_tolerance * norm2)) return false;
    const double inv = 1.0 / std::sqrt(left2);
    double* u = basis_.data() + taken * p;
    for (std::size_t j = 0; j < p; ++j) u[j] = v[j] * inv;
    return true;
  }

  // --- forward steps ------------------------------------------------------

  double leverage(const double* x) {
    const std::size_t p = design_.p;
    double* w = leverage_work_.data();
    std::fill(w, w + p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      const double xj = x[j];
      const double* inverse_row = inverse_.data() + j * p;
      for (std::size_t k = j; k < p; ++k) w[k] += xj * inverse_row[k];
    }
    double h = 0.0;
    for (std::size_t k = 0; k < p; ++k) h += w[k] * w[k];
    return h;
  }

  // `value` when `keep`, else `otherwise`, by masking bits: no branch.
  static double pick(bool keep, double value, double otherwise) {
    std::uint64_t a, b;
    std::memcpy(&a, &value, sizeof a);
    std::memcpy(&b, &otherwise, sizeof b);
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(keep);
    const std::uint64_t bits = (a & mask) | (b & ~mask);
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
  }

  // Where the subset meets the rest, from the residuals in e2_, in a pass
  // without unpredictable branches (four interleaved lanes, merged at the
  // end): the closest outside row, whether more than it among the outside
  // rows are closer than the subset's farthest row, and the sum of the
  // outside rows' squared norms (a bound on the leverages, see below).
  void find_boundary() {
    const std::size_t n = design_.n;
    const double* e2 = e2_.data();
    const unsigned char* in = in_subset_.data();
    const double* norm2 = design_.row_norm2.data();
    const double infinity = std::numeric_limits<double>::infinity();
    double farthest[4], first[4], second[4], outside[4];
    for (int lane = 0; lane < 4; ++lane) {
      farthest[lane] = -infinity;
      first[lane] = infinity;
      second[lane] = infinity;
      outside[lane] = 0.0;
    }
    const auto take = [&](std::size_t i, int lane) {
      const bool inside = in[i] != 0;
      const double value = e2[i];
      farthest[lane] = std::max(farthest[lane], pick(inside, value, -infinity));
      const double out = pick(inside, infinity, value);
      second[lane] = std::min(second[lane], std::max(first[lane], out));
      first[lane] = std::min(first[lane], out);
      outside[lane] += pick(inside, 0.0, norm2[i]);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      take(i, 0);
      take(i + 1, 1);
      take(i + 2, 2);
      take(i + 3, 3);
    }
    for (int lane = 0; i < n; ++i, ++lane) take(i, lane);
    double farthest_value = farthest[0];
    double smallest[8];
    for (int lane = 0; lane < 4; ++lane) {
      farthest_value = std::max(farthest_value, farthest[lane]);
      smallest[2 * lane] = first[lane];
      smallest[2 * lane + 1] = second[lane];
    }
    std::partial_sort(smallest, smallest + 2, smallest + 8);
    const double first_value = smallest[0];
    const double second_value = smallest[1];
    // Earlier rows are closer on ties.
    std::size_t closest = 0;
    while (closest < n && !(!in[closest] && e2[closest] == first_value)) ++closest;
    first_outside_ = static_cast<std::uint32_t>(closest);
    outside_norm2_ = (outside[0] + outside[1]) + (outside[2] + outside[3]);
    if (second_value != farthest_value) {
      few_closer_ = second_value > farthest_value;
      return;
    }
    // A tie: count by rows (later rows are farther on ties).
    std::size_t row = n;
    while (row-- > 0 && !(in[row] && e2[row] == farthest_value)) {
    }
    std::size_t closer_outside = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double value = e2[k];
      closer_outside += (in[k] == 0) &
                        ((value < farthest_value) | ((value == farthest_value) & (k < row)));
    }
    few_closer_ = closer_outside <= 1;
  }

  // min over rows outside of |e_i| / (s sqrt(1 + h_i)). A row whose lower
  // bound |e_i| / (s sqrt(1 + |x_i|^2 lambda)), lambda >= the largest
  // eigenvalue of (X_m'X_m)^-1, is above the smallest value found is skipped:
  // the minimum is the same, computed the same way. Needs find_boundary().
  double smallest_deletion_residual(double scale) {
    const std::size_t n = design_.n;
    double lambda = fit_.invert(inverse_.data());
    if (design_.orthonormal) {
      // X_m'X_m = I - X_out'X_out, whose eigenvalues are at least
      // 1 - trace(X_out'X_out).
      const double outside = outside_norm2_;
      if (outside < 1.0) lambda = std::min(lambda, 1.0 / (1.0 - outside));
    }
    const bool prune = scale > 0.0 && std::isfinite(lambda);
    double best = std::numeric_limits<double>::infinity();
    // The bound's test squared, without roots or divisions: skip row i when
    // e_i^2 > (best (1 + 1e-9) s)^2 (1 + |x_i|^2 lambda). Without pruning the
    // limit stays infinite and every outside row is computed.
    double skip_above = std::numeric_limits<double>::infinity();
    const double* e2 = e2_.data();
    const double* norm2 = design_.row_norm2.data();
    const unsigned char* in = in_subset_.data();
    const auto consider = [&](std::uint32_t i) {
      const double h = leverage(design_.row(i));
      const double r = std::fabs(e_[i]) / (scale * std::sqrt(1.0 + h));
      if (r < best) {
        best = r;
        if (prune) {
          const double margin = best * (1.0 + 1e-9) * scale;
          skip_above = margin * margin;
        }
      }
    };
    // The closest outside row first, so that the bound prunes early.
    const std::uint32_t first = first_outside_;
    consider(first);
    for (std::uint32_t i = 0; i < n; ++i) {
      const bool skip = (in[i] != 0) | (i == first) |
                        (e2[i] > skip_above * (1.0 + norm2[i] * lambda));
      if (!skip) consider(i);
    }
    return best;
  }

  // From the subset of size m to m + 1. Needs find_boundary().
  void next_subset(std::size_t m, const double* y, const SearchRecord& record) {
    const std::size_t n = design_.n;
    // Usually the closest outside row joins and none leaves: at most that
    // row is closer than the subset's farthest one.
    if (few_closer_) {
      const std::uint32_t first = first_outside_;
      join(first, m, record);
      fit_.add_row(design_.row(first), y[first]);
      return;
    }
    std::iota(order_.begin(), order_.end(), 0u);
    const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(m + 1);
    std::nth_element(order_.begin(), middle - 1, order_.end(),
                     [this](std::uint32_t a, std::uint32_t c) { return closer(a, c); });
    std::size_t stayed = 0;
    for (std::size_t k = 0; k <= m; ++k) stayed += in_subset_[order_[k]];
    if (stayed == m) {
      // One row joins, none leaves: append it to the factorisation.
      for (std::size_t k = 0; k <= m; ++k) {
        const std::uint32_t row = order_[k];
        if (in_subset_[row]) continue;
        join(row, m, record);
        fit_.add_row(design_.row(row), y[row]);
      }
      return;
    }
    refit_next(m, y);
    if (!fit_.full_rank()) {
      // The current subset and its closest outside row.
      std::uint32_t closest = 0;
      bool found = false;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!in_subset_[i] && (!found || closer(i, closest))) {
          closest = i;
          found = true;
        }
      }
      join(closest, m, record);
      fit_rows(subset_rows_.data(), m + 1, y);
      return;
    }
    for (std::size_t k = 0; k <= m; ++k) {
      const std::uint32_t row = order_[k];
      if (!in_subset_[row] && record.entered) record.entered[row] = static_cast<int>(m + 1);
    }
    std::fill(in_subset_.begin(), in_subset_.end(), static_cast<unsigned char>(0));
    for (std::size_t k = 0; k <= m; ++k) {
      subset_rows_[k] = order_[k];
      in_subset_[order_[k]] = 1;
    }
  }

  // The factor of the m + 1 rows order_[0 .. m]: the joining rows appended and
  // the leaving ones removed when few leave, else a new factorisation.
  void refit_next(std::size_t m, const double* y) {
    const std::size_t n = design_.n;
    std::fill(next_members_.begin(), next_members_.end(), static_cast<unsigned char>(0));
    for (std::size_t k = 0; k <= m; ++k) next_members_[order_[k]] = 1;
    std::size_t leaving = 0;
    for (std::size_t i = 0; i < n; ++i) leaving += in_subset_[i] && !next_members_[i];
    if (leaving <= downdate_rows) {
      for (std::size_t k = 0; k <= m; ++k) {
        const std::uint32_t row = order_[k];
        if (!in_subset_[row]) fit_.add_row(design_.row(row), y[row]);
      }
      bool removed = true;
      for (std::uint32_t i = 0; i < n && removed; ++i) {
        if (in_subset_[i] && !next_members_[i]) removed = fit_.remove_row(design_.row(i), y[i]);
      }
      if (removed) return;
    }
    fit_rows(order_.data(), m + 1, y);
  }

  void join(std::uint32_t row, std::size_t m, const SearchRecord& record) {
    subset_rows_[m] = row;
    in_subset_[row] = 1;
    if (record.entered) record.entered[row] = static_cast<int>(m + 1);
  }

  const SearchDesign& design_;
  std::size_t nsamp_;
  RobustStart kind_;
  std::size_t half_;
  bool enumerate_;
  bool nested_;
  StartGroups split_;
  GivensFit fit_;
  const double* y_ = nullptr;     // the responses of the current start
  StartBlock full_;               // all rows, for the current start
  std::vector<double> beta_;
  std::vector<double> best_beta_;
  std::vector<double> inverse_;
  std::vector<double> leverage_work_;
  std::vector<double> basis_;
  std::vector<double> candidate_;
  std::vector<double> gram_;
  std::vector<double> gram_rhs_;
  std::vector<std::uint32_t> elemental_;
  std::vector<double> e_;
  std::vector<double> e2_;
  std::vector<double> scratch_;
  std::vector<double> spare_;
  std::vector<double> spare2_;
  std::vector<std::uint32_t> order_;
  std::vector<unsigned char> in_subset_;
  std::vector<unsigned char> next_members_;
  std::vector<std::uint32_t> subset_rows_;
  std::uint32_t first_outside_ = 0;          // find_boundary()'s findings
  bool few_closer_ = false;
  double outside_norm2_ = 0.0;
  std::vector<std::uint32_t> chosen_;        // a C-step's rows, block positions
  std::vector<std::uint32_t> start_rows_;
  std::vector<std::uint32_t> best_rows_;     // LMS: the best elemental subset
  double lms_best_ = 0.0;
  StartCandidates candidates_;               // LTS: the best fits after two C-steps
  StartCandidates merged_candidates_;        // nested: after two more on the merged groups
  std::vector<StartCandidates> group_candidates_;
  std::vector<std::uint32_t> partition_;     // nested: a permutation of the rows
  std::vector<std::uint32_t> block_rows_;    // nested: the groups', then the merged rows
  std::vector<double> block_columns_;
  std::vector<double> block_y_;
};

// The whole search, robust start included, on standard normal responses: one
// replicate draws its n responses (fill_normals), then its elemental subsets
// from the same stream, and gives r_min(m) for m = p + 1, ..., n - 1 (all NaN
// when no elemental subset drawn is nonsingular).
class ForwardSearchProcedure {
 public:
  ForwardSearchProcedure(const SearchDesign& design, std::size_t nsamp, RobustStart kind)
      : design_(design), nsamp_(nsamp), kind_(kind) {}
  std::size_t width() const { return design_.n - design_.p - 1; }
  std::size_t batch() const { return 1; }

  class Member {
   public:
    explicit Member(const ForwardSearchProcedure& procedure)
        : search_(procedure.design_, procedure.nsamp_, procedure.kind_),
          y_(procedure.design_.n), width_(procedure.width()) {}
    void run(ThreadStream& stream, std::size_t count, double* out, std::size_t stride) {
      for (std::size_t r = 0; r < count; ++r) {
        fill_normals(stream, y_.data(), y_.size());
        const StartResult start = search_.robust_start(stream, y_.data());
        if (!start.found) {
          for (std::size_t j = 0; j < width_; ++j) {
            out[r + j * stride] = std::numeric_limits<double>::quiet_NaN();
          }
          continue;
        }
        search_.search(y_.data(), search_.start_rows().data(), out + r, stride);
      }
    }

   private:
    ForwardSearch search_;
    std::vector<double> y_;
    std::size_t width_;
  };

 private:
  const SearchDesign& design_;
  std::size_t nsamp_;
  RobustStart kind_;
};

}  // namespace tarvenix

#endif
