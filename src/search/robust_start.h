// The robust start of ForwardSearch (forward_search.h describes it): LMS,
// LTS with its concentration steps, nested FAST-LTS, the start subset.
// Included by forward_search.h only.
#ifndef TARVENIX_SEARCH_ROBUST_START_H
#define TARVENIX_SEARCH_ROBUST_START_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace tarvenix {

inline StartResult ForwardSearch::robust_start(ThreadStream& stream, const double* y) {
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

inline bool ForwardSearch::next_combination() {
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
inline std::uint32_t ForwardSearch::uniform_below(ThreadStream& stream, std::uint32_t bound) {
  const std::uint64_t limit = 4294967296ull - (4294967296ull % bound);
  for (;;) {
    const std::uint32_t word = next_word(stream);
    if (word < limit) return static_cast<std::uint32_t>(word % bound);
  }
}

// p distinct rows of the block, as design rows into elemental_.
inline void ForwardSearch::draw_elemental(ThreadStream& stream, const StartBlock& block) {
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
inline bool ForwardSearch::fit_elemental(StartResult& result) {
  fit_rows(elemental_.data(), design_.p, y_);
  if (!fit_.full_rank()) return false;
  ++result.nonsingular;
  fit_.solve(beta_.data());
  return true;
}

// --- LMS ----------------------------------------------------------------

inline void ForwardSearch::lms_start(ThreadStream& stream, const double* y, StartResult& result) {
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
inline double ForwardSearch::lms_criterion() {
  std::copy(e2_.begin(), e2_.end(), scratch_.begin());
  const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(half_ - 1);
  std::nth_element(scratch_.begin(), middle, scratch_.begin() + static_cast<std::ptrdiff_t>(design_.n));
  return *middle;
}

inline void ForwardSearch::consider_lms(StartResult& result, bool& kept) {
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

inline void ForwardSearch::lts_start(ThreadStream& stream, StartResult& result) {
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
inline void ForwardSearch::nested_lts_start(ThreadStream& stream, StartResult& result) {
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
inline void ForwardSearch::draw_groups(ThreadStream& stream) {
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
inline void ForwardSearch::copy_block(const std::uint32_t* rows, std::size_t count, std::size_t offset) {
  const std::size_t p = design_.p;
  double* columns = block_columns_.data() + offset * p;
  for (std::size_t j = 0; j < p; ++j) {
    const double* x = design_.column(j);
    for (std::size_t k = 0; k < count; ++k) columns[j * count + k] = x[rows[k]];
  }
  for (std::size_t k = 0; k < count; ++k) block_y_[offset + k] = y_[rows[k]];
}

inline StartBlock ForwardSearch::group_block(std::size_t g) const {
  return stored_block(split_.first(g), split_.rows_in(g));
}

inline StartBlock ForwardSearch::merged_block() const { return stored_block(split_.drawn, split_.drawn); }

// A block's trimmed size keeps h's share of the rows.
inline StartBlock ForwardSearch::stored_block(std::size_t offset, std::size_t count) const {
  StartBlock block;
  block.count = count;
  block.half = count * half_ / design_.n;
  block.rows = block_rows_.data() + offset;
  block.columns = block_columns_.data() + offset * design_.p;
  block.y = block_y_.data() + offset;
  return block;
}

inline void ForwardSearch::consider_lts(const StartBlock& block, StartCandidates& list, StartResult& result) {
  if (!fit_elemental(result)) return;
  bool settled = false;
  const double value = concentrate(block, lts_first_steps, settled);
  list.offer(beta_.data(), value, settled);
}

// Each candidate concentrated on all rows until its criterion stops
// decreasing (unless its steps already stopped there); the best into
// best_beta_ (the earlier on a tie), its criterion returned.
inline double ForwardSearch::converge(const StartCandidates& list, bool settled_here) {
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
inline double ForwardSearch::concentrate(const StartBlock& block, int steps, bool& settled) {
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
inline double ForwardSearch::select_closest(const StartBlock& block) {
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
inline bool ForwardSearch::fit_chosen(const StartBlock& block) {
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

inline bool ForwardSearch::householder_chosen(const StartBlock& block) {
  for (std::size_t k = 0; k < block.half; ++k) order_[k] = block.row(chosen_[k]);
  fit_rows(order_.data(), block.half, y_);
  if (!fit_.full_rank()) return false;
  fit_.solve(candidate_.data());
  return true;
}

// The p rows closest to best_beta_ that are linearly independent: the
// closest few in order first, the rest sorted only if they are needed.
inline void ForwardSearch::choose_start_subset(const double* y) {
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
inline bool ForwardSearch::independent_row(const double* x, std::size_t taken) {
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

}  // namespace tarvenix

#endif
