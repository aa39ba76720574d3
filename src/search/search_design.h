// The forward search's settings and its design as the search reads it (see
// forward_search.h for the procedure).
#ifndef TARVENIX_SEARCH_SEARCH_DESIGN_H
#define TARVENIX_SEARCH_SEARCH_DESIGN_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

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

}  // namespace tarvenix

#endif
