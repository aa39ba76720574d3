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
// squared residuals, the second from the first's fit; a step that does not
// lower the criterion is undone and ends the steps); the `lts_refined` fits
// with the smallest criteria after those steps are concentrated until their
// criterion stops decreasing (at most 100 steps each), and the best of them
// is the start. Ranking the raw elemental fits instead misses the LTS fit
// when clean high-leverage rows make a poor raw fit look good. For LMS the
// best elemental fit is the start.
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
#include <limits>
#include <numeric>
#include <vector>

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

// The design as the search reads it: row after row, with each row's squared
// norm. `orthonormal` says the columns are orthonormal (X'X = I), which gives
// a sharper bound on the leverages and so skips more of them.
struct SearchDesign {
  std::size_t n;
  std::size_t p;
  bool orthonormal;
  std::vector<double> rows;
  std::vector<double> columns;
  std::vector<double> row_norm2;
  SearchDesign(const double* X, std::size_t n_rows, std::size_t n_cols,
               bool columns_orthonormal)
      : n(n_rows), p(n_cols), orthonormal(columns_orthonormal),
        rows(n_rows * n_cols), columns(X, X + n_rows * n_cols), row_norm2(n_rows, 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      double norm2 = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        const double x = X[i + j * n];
        rows[i * p + j] = x;
        norm2 += x * x;
      }
      row_norm2[i] = norm2;
    }
  }
  const double* row(std::size_t i) const { return rows.data() + i * p; }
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

// One member's search: every buffer sized once from the design.
class ForwardSearch {
 public:
  ForwardSearch(const SearchDesign& design, std::size_t nsamp, RobustStart kind)
      : design_(design), nsamp_(nsamp), kind_(kind),
        half_(search_half(design.n, design.p)),
        enumerate_(capped_binomial(design.n, design.p, static_cast<double>(nsamp)) <=
                   static_cast<double>(nsamp)),
        fit_(design.n, design.p), beta_(design.p), best_beta_(design.p), inverse_(design.p * design.p),
        leverage_work_(design.p), basis_(design.p * design.p), candidate_(design.p),
        elemental_(design.p), e_(design.n), e2_(design.n), scratch_(design.n),
        order_(design.n), in_subset_(design.n), next_members_(design.n), subset_rows_(design.n),
        start_rows_(design.p), best_rows_(design.p), best_betas_(lts_refined * design.p),
        best_criteria_(lts_refined), best_settled_(lts_refined) {}

  std::size_t trajectory_length() const { return design_.n - design_.p - 1; }
  const std::vector<std::uint32_t>& start_rows() const { return start_rows_; }

  // The robust start from `y`: the start subset into start_rows().
  StartResult robust_start(ThreadStream& stream, const double* y) {
    StartResult result;
    const std::size_t p = design_.p;
    std::size_t kept = 0;
    if (enumerate_) {
      for (std::size_t j = 0; j < p; ++j) elemental_[j] = static_cast<std::uint32_t>(j);
      do {
        consider_elemental(y, result, kept);
      } while (next_combination());
    } else {
      for (std::size_t draw = 0; draw < nsamp_; ++draw) {
        draw_elemental(stream);
        consider_elemental(y, result, kept);
      }
    }
    if (kept == 0) return result;
    result.found = true;
    if (kind_ == RobustStart::lms) {
      fit_rows(best_rows_.data(), p, y);
      fit_.solve(best_beta_.data());
      result.criterion = best_criteria_[0];
    } else {
      result.criterion = concentrate_best(y, kept);
    }
    choose_start_subset(y);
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

  // Column by column, so that the loops run over rows; each fitted value is
  // still summed in the order of the columns.
  void residuals(const double* y, const double* beta) {
    const std::size_t n = design_.n;
    double* fitted = scratch_.data();
    std::fill(fitted, fitted + n, 0.0);
    for (std::size_t j = 0; j < design_.p; ++j) {
      const double* x = design_.column(j);
      const double b = beta[j];
      for (std::size_t i = 0; i < n; ++i) fitted[i] += x[i] * b;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double e = y[i] - fitted[i];
      e_[i] = e;
      e2_[i] = e * e;
    }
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

  void draw_elemental(ThreadStream& stream) {
    const std::uint64_t n = design_.n;
    const std::uint64_t limit = 4294967296ull - (4294967296ull % n);
    for (std::size_t k = 0; k < design_.p;) {
      const std::uint32_t word = next_word(stream);
      if (word >= limit) continue;
      const std::uint32_t row = static_cast<std::uint32_t>(word % n);
      bool taken = false;
      for (std::size_t j = 0; j < k; ++j) taken = taken || elemental_[j] == row;
      if (taken) continue;
      elemental_[k++] = row;
    }
  }

  // LMS criterion of the fit in e2_: the h-th smallest squared residual.
  double lms_criterion() {
    std::copy(e2_.begin(), e2_.end(), scratch_.begin());
    const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(half_ - 1);
    std::nth_element(scratch_.begin(), middle, scratch_.end());
    return *middle;
  }

  // Whether the LMS fit in e2_ certainly has a criterion of at least `worst`,
  // found by counting rather than selecting: fewer than h squared residuals
  // below it.
  bool cannot_improve(double worst) const { return count_below(worst) < half_; }

  void consider_elemental(const double* y, StartResult& result, std::size_t& kept) {
    const std::size_t p = design_.p;
    fit_rows(elemental_.data(), p, y);
    if (!fit_.full_rank()) return;
    ++result.nonsingular;
    fit_.solve(beta_.data());
    residuals(y, beta_.data());
    if (kind_ == RobustStart::lms) {
      if (kept == 1 && cannot_improve(best_criteria_[0])) return;
      const double value = lms_criterion();
      // NaN never enters; an equal criterion keeps the earlier subset.
      if (std::isnan(value) || (kept == 1 && !(value < best_criteria_[0]))) return;
      kept = 1;
      best_criteria_[0] = value;
      std::copy_n(elemental_.data(), p, best_rows_.data());
      return;
    }
    bool settled = false;
    const double value = concentrate(y, lts_first_steps, settled);
    if (std::isnan(value)) return;
    // Keep the best few, in order; NaN never enters. An equal criterion keeps
    // the earlier fit.
    const std::size_t capacity = lts_refined;
    if (!(kept < capacity || value < best_criteria_[kept - 1])) return;
    std::size_t slot = kept < capacity ? kept++ : capacity - 1;
    while (slot > 0 && value < best_criteria_[slot - 1]) {
      best_criteria_[slot] = best_criteria_[slot - 1];
      best_settled_[slot] = best_settled_[slot - 1];
      std::copy_n(best_betas_.data() + (slot - 1) * p, p, best_betas_.data() + slot * p);
      --slot;
    }
    best_criteria_[slot] = value;
    best_settled_[slot] = settled;
    std::copy_n(beta_.data(), p, best_betas_.data() + slot * p);
  }

  // Each kept fit (already two C-steps from its elemental subset) concentrated
  // until its criterion stops decreasing; the best into best_beta_ (the
  // earlier on a tie), its criterion returned.
  double concentrate_best(const double* y, std::size_t kept) {
    const std::size_t p = design_.p;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < kept; ++b) {
      std::copy_n(best_betas_.data() + b * p, p, beta_.data());
      double value = best_criteria_[b];
      if (!best_settled_[b]) {
        residuals(y, beta_.data());
        bool settled = false;
        value = concentrate(y, lts_max_steps, settled);
      }
      if (b == 0 || value < best) {
        best = value;
        best_beta_ = beta_;
      }
    }
    return best;
  }

  // The h rows closest to the fit in e2_ into order_[0 .. h) (ties by row);
  // returns its LTS criterion, the sum of their squared residuals.
  double select_closest() {
    std::iota(order_.begin(), order_.end(), 0u);
    const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(half_);
    std::nth_element(order_.begin(), middle - 1, order_.end(),
                     [this](std::uint32_t a, std::uint32_t c) { return closer(a, c); });
    double sum = 0.0;
    for (auto it = order_.begin(); it != middle; ++it) sum += e2_[*it];
    return sum;
  }

  // Up to `steps` concentration steps from the fit beta_ (residuals in e2_):
  // least squares on its h closest rows while that lowers the criterion,
  // which is returned. `settled` says whether it stopped lowering. Each
  // criterion comes with the rows of the next step, from one selection.
  double concentrate(const double* y, int steps, bool& settled) {
    settled = false;
    double current = select_closest();
    for (int step = 0; step < steps; ++step) {
      // The h rows of the last step, in in_subset_, change little once the
      // steps settle: their factor is updated rather than made anew.
      if (step == 0) {
        fit_rows(order_.data(), half_, y);
      } else {
        refit_next(half_ - 1, y);
      }
      std::fill(in_subset_.begin(), in_subset_.end(), static_cast<unsigned char>(0));
      for (std::size_t k = 0; k < half_; ++k) in_subset_[order_[k]] = 1;
      if (!fit_.full_rank()) {
        settled = true;
        break;
      }
      fit_.solve(candidate_.data());
      std::swap(beta_, candidate_);
      residuals(y, beta_.data());
      const double next = select_closest();
      if (!(next < current)) {
        // No decrease: the previous fit stands (equal criteria keep it too).
        std::swap(beta_, candidate_);
        residuals(y, beta_.data());
        settled = true;
        break;
      }
      current = next;
    }
    return current;
  }

  // The p rows closest to best_beta_ that are linearly independent.
  void choose_start_subset(const double* y) {
    const std::size_t n = design_.n;
    const std::size_t p = design_.p;
    residuals(y, best_beta_.data());
    std::iota(order_.begin(), order_.end(), 0u);
    std::sort(order_.begin(), order_.end(),
              [this](std::uint32_t a, std::uint32_t c) { return closer(a, c); });
    std::size_t taken = 0;
    for (std::size_t k = 0; k < n && taken < p; ++k) {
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

  // min over rows outside of |e_i| / (s sqrt(1 + h_i)). A row whose lower
  // bound |e_i| / (s sqrt(1 + |x_i|^2 lambda)), lambda >= the largest
  // eigenvalue of (X_m'X_m)^-1, is above the smallest value found is skipped:
  // the minimum is the same, computed the same way.
  double smallest_deletion_residual(double scale) {
    const std::size_t n = design_.n;
    double lambda = fit_.invert(inverse_.data());
    if (design_.orthonormal) {
      // X_m'X_m = I - X_out'X_out, whose eigenvalues are at least
      // 1 - trace(X_out'X_out).
      double outside = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!in_subset_[i]) outside += design_.row_norm2[i];
      }
      if (outside < 1.0) lambda = std::min(lambda, 1.0 / (1.0 - outside));
    }
    const bool prune = scale > 0.0 && std::isfinite(lambda);
    double best = std::numeric_limits<double>::infinity();
    // The closest outside row first, so that the bound prunes early.
    std::uint32_t first = 0;
    bool have_first = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (in_subset_[i]) continue;
      if (!have_first || closer(i, first)) {
        first = i;
        have_first = true;
      }
    }
    // The bound's test squared, without roots or divisions: skip row i when
    // e_i^2 > (best (1 + 1e-9) s)^2 (1 + |x_i|^2 lambda).
    double skip_above = std::numeric_limits<double>::infinity();
    auto consider = [&](std::uint32_t i) {
      if (prune && e2_[i] > skip_above * (1.0 + design_.row_norm2[i] * lambda)) return;
      const double h = leverage(design_.row(i));
      const double r = std::fabs(e_[i]) / (scale * std::sqrt(1.0 + h));
      if (r < best) {
        best = r;
        const double margin = best * (1.0 + 1e-9) * scale;
        skip_above = margin * margin;
      }
    };
    consider(first);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!in_subset_[i] && i != first) consider(i);
    }
    return best;
  }

  // From the subset of size m to m + 1.
  void next_subset(std::size_t m, const double* y, const SearchRecord& record) {
    const std::size_t n = design_.n;
    // Usually the closest outside row joins and none leaves: the subset's
    // farthest row then comes before the second closest outside row.
    std::uint32_t farthest = 0, first = 0, second = 0;
    bool have_farthest = false, have_first = false, have_second = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (in_subset_[i]) {
        if (!have_farthest || closer(farthest, i)) {
          farthest = i;
          have_farthest = true;
        }
      } else if (!have_first || closer(i, first)) {
        second = first;
        have_second = have_first;
        first = i;
        have_first = true;
      } else if (!have_second || closer(i, second)) {
        second = i;
        have_second = true;
      }
    }
    if (!have_second || closer(farthest, second)) {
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
  GivensFit fit_;
  std::vector<double> beta_;
  std::vector<double> best_beta_;
  std::vector<double> inverse_;
  std::vector<double> leverage_work_;
  std::vector<double> basis_;
  std::vector<double> candidate_;
  std::vector<std::uint32_t> elemental_;
  std::vector<double> e_;
  std::vector<double> e2_;
  std::vector<double> scratch_;
  std::vector<std::uint32_t> order_;
  std::vector<unsigned char> in_subset_;
  std::vector<unsigned char> next_members_;
  std::vector<std::uint32_t> subset_rows_;
  std::vector<std::uint32_t> start_rows_;
  std::vector<std::uint32_t> best_rows_;     // LMS: the best elemental subset
  std::vector<double> best_betas_;          // LTS: the best fits after two C-steps
  std::vector<double> best_criteria_;
  std::vector<unsigned char> best_settled_;  // whose C-steps already stopped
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
