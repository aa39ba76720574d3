#include "fp_exact.h"  // first: no contraction in anything below
#include "design.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

// LAPACK as R supplies it (no character arguments, so no hidden lengths).
extern "C" {
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau,
             double* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda,
             const double* tau, double* work, const int* lwork, int* info);
}

namespace tarvenix {

namespace {

// NaN-skipping reductions: an element replaces the running value only when it
// compares strictly smaller (larger), so NaN never enters.
double nan_skipping_min(const double* x, std::size_t n) {
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] < lowest) lowest = x[i];
  }
  return lowest;
}

double nan_skipping_max(const double* x, std::size_t n) {
  double highest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] > highest) highest = x[i];
  }
  return highest;
}

struct Factors {
  std::vector<double> Q;  // q_rows x q_cols
  std::size_t q_rows = 0, q_cols = 0;
  std::vector<double> R;  // r_rows x r_cols, zero below the diagonal
  std::size_t r_rows = 0, r_cols = 0;
};

// dgeqrf on the m x n matrix a, with the workspace the matrix library asks
// for: the size LAPACK proposes, at least max(1, m, n) (enough for dorgqr
// too). Returns false on a nonzero status.
bool householder(int m, int n, double* a, std::vector<double>& tau,
                 std::vector<double>& work, int& lwork) {
  tau.assign(static_cast<std::size_t>(std::min(m, n)), 0.0);
  double query[2] = {0.0, 0.0};
  int lwork_query = -1;
  int info = 0;
  dgeqrf_(&m, &n, a, &m, tau.data(), query, &lwork_query, &info);
  if (info != 0) return false;
  lwork = std::max(static_cast<int>(query[0]), std::max(1, std::max(m, n)));
  work.assign(static_cast<std::size_t>(lwork), 0.0);
  dgeqrf_(&m, &n, a, &m, tau.data(), work.data(), &lwork, &info);
  return info == 0;
}

// Unpivoted economy QR with Q formed explicitly, so that replicates never
// refit. n > p: Q is n x p, R p x p; otherwise Q is n x n and R n x p. A
// failed factorisation leaves both empty, which the rank test reports.
Factors factorise(const double* X, std::size_t n, std::size_t p) {
  Factors f;
  if (n > INT_MAX || p > INT_MAX) {
    throw std::runtime_error(
        "integer overflow: matrix dimensions are too large for integer type "
        "used by BLAS and LAPACK");
  }
  const int m = static_cast<int>(n);
  const int c = static_cast<int>(p);
  std::vector<double> tau;
  std::vector<double> work;
  int lwork = 0;
  int info = 0;
  if (n > p) {
    if (p == 0) {
      f.q_rows = n;
      return f;
    }
    f.Q.assign(X, X + n * p);
    f.q_rows = n;
    f.q_cols = p;
    if (!householder(m, c, f.Q.data(), tau, work, lwork)) return Factors{};
    f.R.assign(p * p, 0.0);
    f.r_rows = f.r_cols = p;
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i <= j; ++i) f.R[i + j * p] = f.Q[i + j * n];
    }
    dorgqr_(&m, &c, &c, f.Q.data(), &m, tau.data(), work.data(), &lwork, &info);
  } else {
    if (n == 0 || p == 0) return f;
    f.R.assign(X, X + n * p);
    f.r_rows = n;
    f.r_cols = p;
    if (!householder(m, c, f.R.data(), tau, work, lwork)) return Factors{};
    f.Q.assign(f.R.begin(), f.R.begin() + static_cast<std::ptrdiff_t>(n * n));
    f.q_rows = f.q_cols = n;
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = j + 1; i < n; ++i) f.R[i + j * n] = 0.0;
    }
    const int k = m;
    dorgqr_(&m, &m, &k, f.Q.data(), &m, tau.data(), work.data(), &lwork, &info);
  }
  if (info != 0) return Factors{};
  return f;
}

void check_full_rank(const Factors& f, std::size_t n_rows) {
  const std::size_t k = std::min(f.r_rows, f.r_cols);
  if (k == 0) throw std::logic_error("Mat::min(): object has no elements");
  std::vector<double> d(k);
  for (std::size_t j = 0; j < k; ++j) d[j] = std::abs(f.R[j + j * f.r_rows]);
  const double d_min = nan_skipping_min(d.data(), k);
  const double d_max = nan_skipping_max(d.data(), k);
  // The tolerance scales with the row count of X, not of R.
  const double tol =
      (d_max * std::numeric_limits<double>::epsilon()) * static_cast<double>(n_rows);
  if (d_min <= tol) throw DesignError("tarvenix_cpp: X is rank-deficient.");
}

}  // namespace

std::shared_ptr<const PreparedDesign> prepare_design(const double* X,
                                                     std::uint32_t n_rows,
                                                     std::uint32_t n_cols) {
  const std::size_t n = n_rows;
  const std::size_t p = n_cols;
  Factors f = factorise(X, n, p);
  check_full_rank(f, n);
  auto design = std::make_shared<PreparedDesign>();
  const std::size_t k = f.q_cols;
  design->n = f.q_rows;
  design->k = k;
  // Leverages: h_i = Q_i0^2, then Q_ij^2 added in increasing j.
  std::vector<double> h(f.q_rows);
  for (std::size_t i = 0; i < f.q_rows; ++i) h[i] = f.Q[i] * f.Q[i];
  for (std::size_t j = 1; j < k; ++j) {
    const double* column = f.Q.data() + j * f.q_rows;
    for (std::size_t i = 0; i < f.q_rows; ++i) h[i] += column[i] * column[i];
  }
  design->Q_by_rows.resize(f.Q.size());
  row_major_copy(f.Q.data(), f.q_rows, k, design->Q_by_rows.data());
  // Unsigned on purpose: n = p + 1 gives 0 and so an infinite inv_df, which
  // the replicates turn into NaN statistics rather than a rejected design.
  const std::uint32_t df = n_rows - 1u - n_cols;
  design->inv_df = 1.0 / static_cast<double>(df);
  design->one_minus_h.resize(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) design->one_minus_h[i] = 1.0 - h[i];
  if (nan_skipping_min(design->one_minus_h.data(), n) < 1e-10) {
    throw DesignError(
        "tarvenix_cpp: leverage of at least one observation is ~1; "
        "studentized residuals are undefined.");
  }
  design->Q = std::move(f.Q);
  return design;
}

std::vector<double> orthonormal_factor(const double* X, std::uint32_t n_rows,
                                       std::uint32_t n_cols) {
  Factors f = factorise(X, n_rows, n_cols);
  check_full_rank(f, n_rows);
  return std::move(f.Q);
}

namespace {

// The last design prepared through prepared_design(), with the bytes of X it
// was prepared from.
struct KeptDesign {
  std::mutex mutex;
  std::uint32_t n_rows = 0, n_cols = 0;
  std::vector<double> X;
  std::shared_ptr<const PreparedDesign> design;
};

KeptDesign& kept() {
  static KeptDesign* const kept_design = new KeptDesign();  // never destroyed
  return *kept_design;
}

}  // namespace

std::shared_ptr<const PreparedDesign> prepared_design(const double* X,
                                                      std::uint32_t n_rows,
                                                      std::uint32_t n_cols) {
  const std::size_t cells = static_cast<std::size_t>(n_rows) * n_cols;
  KeptDesign& last = kept();
  {
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.design && last.n_rows == n_rows && last.n_cols == n_cols &&
        (cells == 0 || std::memcmp(last.X.data(), X, cells * sizeof(double)) == 0)) {
      return last.design;
    }
  }
  std::shared_ptr<const PreparedDesign> design = prepare_design(X, n_rows, n_cols);
  std::lock_guard<std::mutex> lock(last.mutex);
  last.design.reset();
  last.X.clear();
  last.X.shrink_to_fit();
  if (3 * cells * sizeof(double) <= kept_design_bytes) {
    last.X.assign(X, X + cells);
    last.n_rows = n_rows;
    last.n_cols = n_cols;
    last.design = design;
  }
  return design;
}

void forget_prepared_design() {
  KeptDesign& last = kept();
  std::lock_guard<std::mutex> lock(last.mutex);
  last.design.reset();
  last.X.clear();
  last.X.shrink_to_fit();
}

}  // namespace tarvenix
