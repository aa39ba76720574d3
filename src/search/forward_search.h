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
#ifndef TARVENIX_SEARCH_FORWARD_SEARCH_H
#define TARVENIX_SEARCH_FORWARD_SEARCH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "../simd.h"
#include "../thread_stream.h"
#include "givens_fit.h"
#include "search_design.h"
#include "selection.h"
#include "start_bookkeeping.h"

namespace tarvenix {

// One member's search: every buffer sized once from the design. Its members
// are defined in robust_start.h and forward_steps.h.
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
  StartResult robust_start(ThreadStream& stream, const double* y);

  // The forward search from the rows `start` (p of them, nonsingular):
  // r_min(m) for m = p + 1, ..., n - 1 into r_min[(m - p - 1) * stride].
  void search(const double* y, const std::uint32_t* start, double* r_min,
              std::size_t stride, const SearchRecord& record = SearchRecord());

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

  // The robust start (robust_start.h).
  bool next_combination();
  static std::uint32_t uniform_below(ThreadStream& stream, std::uint32_t bound);
  void draw_elemental(ThreadStream& stream, const StartBlock& block);
  bool fit_elemental(StartResult& result);
  // LMS.
  void lms_start(ThreadStream& stream, const double* y, StartResult& result);
  double lms_criterion();
  void consider_lms(StartResult& result, bool& kept);
  // LTS.
  void lts_start(ThreadStream& stream, StartResult& result);
  void nested_lts_start(ThreadStream& stream, StartResult& result);
  void draw_groups(ThreadStream& stream);
  void copy_block(const std::uint32_t* rows, std::size_t count, std::size_t offset);
  StartBlock group_block(std::size_t g) const;
  StartBlock merged_block() const;
  StartBlock stored_block(std::size_t offset, std::size_t count) const;
  void consider_lts(const StartBlock& block, StartCandidates& list, StartResult& result);
  double converge(const StartCandidates& list, bool settled_here);
  double concentrate(const StartBlock& block, int steps, bool& settled);
  double select_closest(const StartBlock& block);
  bool fit_chosen(const StartBlock& block);
  bool householder_chosen(const StartBlock& block);
  void choose_start_subset(const double* y);
  bool independent_row(const double* x, std::size_t taken);

  // The forward steps (forward_steps.h).
  double leverage(const double* x);
  static double pick(bool keep, double value, double otherwise);
  void find_boundary();
  double smallest_deletion_residual(double scale);
  void next_subset(std::size_t m, const double* y, const SearchRecord& record);
  void refit_next(std::size_t m, const double* y);
  void join(std::uint32_t row, std::size_t m, const SearchRecord& record);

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

}  // namespace tarvenix

#include "robust_start.h"
#include "forward_steps.h"

#endif
