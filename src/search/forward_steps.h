// The forward steps of ForwardSearch (forward_search.h describes them): the
// fit on the subset, r_min(m) and the next subset. Included by
// forward_search.h only.
#ifndef TARVENIX_SEARCH_FORWARD_STEPS_H
#define TARVENIX_SEARCH_FORWARD_STEPS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace tarvenix {

inline void ForwardSearch::search(const double* y, const std::uint32_t* start, double* r_min,
                                  std::size_t stride, const SearchRecord& record) {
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

inline double ForwardSearch::leverage(const double* x) {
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
inline double ForwardSearch::pick(bool keep, double value, double otherwise) {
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
inline void ForwardSearch::find_boundary() {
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
inline double ForwardSearch::smallest_deletion_residual(double scale) {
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
inline void ForwardSearch::next_subset(std::size_t m, const double* y, const SearchRecord& record) {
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
inline void ForwardSearch::refit_next(std::size_t m, const double* y) {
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

inline void ForwardSearch::join(std::uint32_t row, std::size_t m, const SearchRecord& record) {
  subset_rows_[m] = row;
  in_subset_[row] = 1;
  if (record.entered) record.entered[row] = static_cast<int>(m + 1);
}

}  // namespace tarvenix

#endif
