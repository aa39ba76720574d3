// Least squares on a subset of rows, updated as rows join and leave: the
// forward search's fits (see forward_search.h).
#ifndef TARVENIX_SEARCH_GIVENS_FIT_H
#define TARVENIX_SEARCH_GIVENS_FIT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "search_design.h"

namespace tarvenix {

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

}  // namespace tarvenix

#endif
