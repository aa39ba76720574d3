// What the forward search records and the bookkeeping of its robust start:
// blocks of rows, the best candidate fits, the groups of nested FAST-LTS.
#ifndef TARVENIX_SEARCH_START_BOOKKEEPING_H
#define TARVENIX_SEARCH_START_BOOKKEEPING_H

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

}  // namespace tarvenix

#endif
