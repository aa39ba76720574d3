#include "fp_exact.h"  // first: no contraction in anything below
#include "design.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "householder.h"

// LAPACK as R supplies it. ilaenv's two character arguments take their
// lengths after the others, as gfortran passes them.
extern "C" {
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau,
             double* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda,
             const double* tau, double* work, const int* lwork, int* info);
int ilaenv_(const int* ispec, const char* name, const char* opts, const int* n1,
            const int* n2, const int* n3, const int* n4, std::size_t name_length,
            std::size_t opts_length);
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

const char* const no_empty_factor = "Mat::min(): object has no elements";

void check_dimensions(std::size_t n, std::size_t p) {
  if (n > INT_MAX || p > INT_MAX) {
    throw std::runtime_error(
        "integer overflow: matrix dimensions are too large for integer type "
        "used by BLAS and LAPACK");
  }
}

// The rank test on the diagonal of R (k elements).
void check_full_rank(const double* r_diagonal, std::size_t k, std::size_t n_rows) {
  if (k == 0) throw std::logic_error(no_empty_factor);
  std::vector<double> d(k);
  for (std::size_t j = 0; j < k; ++j) d[j] = std::abs(r_diagonal[j]);
  const double d_min = nan_skipping_min(d.data(), k);
  const double d_max = nan_skipping_max(d.data(), k);
  // The tolerance scales with the row count of X, not of R.
  const double tol =
      (d_max * std::numeric_limits<double>::epsilon()) * static_cast<double>(n_rows);
  if (d_min <= tol) {
    throw DesignError(DesignError::Kind::rank_deficient, "tarvenix_cpp: X is rank-deficient.");
  }
}

// The transpose of the column-major rows x cols matrix `from` into `to` (so
// `to` holds it by rows), in tiles that stay in the first-level cache.
void transpose(const double* from, std::size_t rows, std::size_t cols, double* to) {
  constexpr std::size_t tile = 32;
  for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
    const std::size_t i1 = std::min(rows, i0 + tile);
    for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
      const std::size_t j1 = std::min(cols, j0 + tile);
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t j = j0; j < j1; ++j) to[i * cols + j] = from[i + j * rows];
      }
    }
  }
}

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

// Unpivoted economy QR through LAPACK, Q formed explicitly (column-major, n x
// min(n, p)) in Q, then the rank test. n > p: R is p x p; otherwise Q is n x n
// and R n x p. A failed factorisation is an empty factor.
void lapack_orthonormal_factor(const double* X, std::size_t n, std::size_t p,
                               DesignBuffer& Q) {
  const int m = static_cast<int>(n);
  const int c = static_cast<int>(p);
  std::vector<double> tau;
  std::vector<double> work;
  std::vector<double> r_diagonal;
  int lwork = 0;
  int info = 0;
  if (n > p) {
    Q.assign(X, X + n * p);
    if (!householder(m, c, Q.data(), tau, work, lwork)) throw std::logic_error(no_empty_factor);
    r_diagonal.resize(p);
    for (std::size_t j = 0; j < p; ++j) r_diagonal[j] = Q[j + j * n];
    dorgqr_(&m, &c, &c, Q.data(), &m, tau.data(), work.data(), &lwork, &info);
  } else {
    std::vector<double> R(X, X + n * p);
    if (!householder(m, c, R.data(), tau, work, lwork)) throw std::logic_error(no_empty_factor);
    r_diagonal.resize(n);
    for (std::size_t j = 0; j < n; ++j) r_diagonal[j] = R[j + j * n];
    Q.assign(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(n * n));
    const int k = m;
    dorgqr_(&m, &m, &k, Q.data(), &m, tau.data(), work.data(), &lwork, &info);
  }
  if (info != 0) throw std::logic_error(no_empty_factor);
  check_full_rank(r_diagonal.data(), r_diagonal.size(), n);
}

bool any_nan(const double* x, std::size_t n) {
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan = nan || std::isnan(x[i]);
  return nan;
}

// The same values through householder.h (n > p >= 1, factorised_by_rows()):
// X by rows into Q_by_rows, the reflectors into Q, the rank test before Q is
// formed, Q by rows and then by columns. Returns false, before the rank test
// or after Q, when a NaN reaches R's diagonal or Q: which NaN an operation
// gives when both operands are NaN follows the compiled code's operand order,
// so the bits of NaNs are LAPACK's only when LAPACK computes them.
bool orthonormal_factor_by_rows(const double* X, std::size_t n, std::size_t p,
                                DesignBuffer& Q, DesignBuffer& Q_by_rows) {
  Q_by_rows.resize(n * p);
  Q.resize(n * p);
  std::vector<double> tau(p), r_diagonal(p);
  transpose(X, n, p, Q_by_rows.data());
  householder_factorise_by_rows(Q_by_rows.data(), n, p, Q.data(), tau.data(),
                                r_diagonal.data());
  if (any_nan(r_diagonal.data(), p)) return false;
  check_full_rank(r_diagonal.data(), p, n);
  householder_form_q_by_rows(Q_by_rows.data(), n, p, Q.data(), tau.data());
  transpose(Q_by_rows.data(), p, n, Q.data());
  return !any_nan(Q.data(), n * p);
}

// Whether dgeqrf and dorgqr (k = n) block an m x n matrix: only where ilaenv's
// block size nb satisfies 1 < nb < k and its crossover nx is below k.
bool lapack_blocks(int m, int n) {
  const int k = std::min(m, n);
  const int unused = -1;
  auto blocks = [&](const char* name, int n3) {
    const int block_size = 1, crossover = 3;
    const int nb = ilaenv_(&block_size, name, " ", &m, &n, &n3, &unused, 6, 1);
    if (!(nb > 1 && nb < k)) return false;
    const int nx = ilaenv_(&crossover, name, " ", &m, &n, &n3, &unused, 6, 1);
    return std::max(0, nx) < k;
  };
  return blocks("DGEQRF", -1) || blocks("DORGQR", k);
}

// Both routes on a fixed 300 x 8 matrix (an intercept and pseudo-random
// columns): bit for bit the same Q and R, or householder.h is not used.
bool lapack_agrees_with_rows() {
  constexpr std::size_t n = 300, p = 8;
  if (lapack_blocks(static_cast<int>(n), static_cast<int>(p))) return false;
  std::vector<double> X(n * p, 1.0);
  std::uint64_t state = 20261217u;
  for (std::size_t i = n; i < n * p; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    X[i] = static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
  }
  DesignBuffer lapack_Q, rows_Q, rows_by_rows;
  try {
    lapack_orthonormal_factor(X.data(), n, p, lapack_Q);
    if (!orthonormal_factor_by_rows(X.data(), n, p, rows_Q, rows_by_rows)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return lapack_Q.size() == rows_Q.size() &&
         std::memcmp(lapack_Q.data(), rows_Q.data(), rows_Q.size() * sizeof(double)) == 0;
}

// Q of X (column-major, n x min(n, p)) after the rank test, and Q by rows
// when asked for.
void orthonormal_factors(const double* X, std::size_t n, std::size_t p, DesignBuffer& Q,
                         DesignBuffer* Q_by_rows) {
  check_dimensions(n, p);
  if (n == 0 || p == 0) throw std::logic_error(no_empty_factor);
  if (factorised_by_rows(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(p))) {
    DesignBuffer scratch;
    if (orthonormal_factor_by_rows(X, n, p, Q, Q_by_rows != nullptr ? *Q_by_rows : scratch)) {
      return;
    }
  }
  lapack_orthonormal_factor(X, n, p, Q);
  if (Q_by_rows != nullptr) {
    const std::size_t k = Q.size() / n;
    Q_by_rows->resize(Q.size());
    transpose(Q.data(), n, k, Q_by_rows->data());
  }
}

// Prepares X into `design`, whose buffers may hold a previous design's.
void prepare_into(PreparedDesign& design, const double* X, std::uint32_t n_rows,
                  std::uint32_t n_cols) {
  orthonormal_factors(X, n_rows, n_cols, design.Q, &design.Q_by_rows);
  const std::size_t n = n_rows;
  const std::size_t k = design.Q.size() / n;
  design.n = n;
  design.k = k;
  // Leverages: h_i = Q_i0^2, then Q_ij^2 added in increasing j.
  DesignBuffer& h = design.one_minus_h;
  h.resize(n);
  const double* Q = design.Q.data();
  for (std::size_t i = 0; i < n; ++i) h[i] = Q[i] * Q[i];
  for (std::size_t j = 1; j < k; ++j) {
    const double* column = Q + j * n;
    for (std::size_t i = 0; i < n; ++i) h[i] += column[i] * column[i];
  }
  // Unsigned on purpose: n = p + 1 gives 0 and so an infinite inv_df, which
  // the replicates turn into NaN statistics rather than a rejected design.
  const std::uint32_t df = n_rows - 1u - n_cols;
  design.inv_df = 1.0 / static_cast<double>(df);
  for (std::size_t i = 0; i < n; ++i) h[i] = 1.0 - h[i];
  if (nan_skipping_min(h.data(), n) < 1e-10) {
    throw DesignError(
        DesignError::Kind::leverage_one,
        "tarvenix_cpp: leverage of at least one observation is ~1; "
        "studentized residuals are undefined.");
  }
}

}  // namespace

bool factorised_by_rows(std::uint32_t n_rows, std::uint32_t n_cols) {
  if (!(n_rows > n_cols && n_cols >= 1 && n_rows <= INT_MAX)) return false;
  if (lapack_blocks(static_cast<int>(n_rows), static_cast<int>(n_cols))) return false;
  static const bool agrees = lapack_agrees_with_rows();
  return agrees;
}

std::shared_ptr<const PreparedDesign> prepare_design(const double* X,
                                                     std::uint32_t n_rows,
                                                     std::uint32_t n_cols) {
  auto design = std::make_shared<PreparedDesign>();
  prepare_into(*design, X, n_rows, n_cols);
  return design;
}

std::vector<double> orthonormal_factor(const double* X, std::uint32_t n_rows,
                                       std::uint32_t n_cols) {
  DesignBuffer Q;
  orthonormal_factors(X, n_rows, n_cols, Q, nullptr);
  return std::vector<double>(Q.begin(), Q.end());
}

namespace {

// The last design prepared through prepared_design(), with the bytes of X it
// was prepared from. Kept mutable: once nothing else holds it, its buffers
// serve the next design.
struct KeptDesign {
  std::mutex mutex;
  std::uint32_t n_rows = 0, n_cols = 0;
  DesignBuffer X;
  std::shared_ptr<PreparedDesign> design;
};

KeptDesign& kept() {
  static KeptDesign* const kept_design = new KeptDesign();  // never destroyed
  return *kept_design;
}

void forget(KeptDesign& last) {
  last.design.reset();
  last.X.clear();
  last.X.shrink_to_fit();
}

}  // namespace

std::shared_ptr<const PreparedDesign> prepared_design(const double* X,
                                                      std::uint32_t n_rows,
                                                      std::uint32_t n_cols) {
  const std::size_t cells = static_cast<std::size_t>(n_rows) * n_cols;
  KeptDesign& last = kept();
  std::shared_ptr<PreparedDesign> design;
  {
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.design && last.n_rows == n_rows && last.n_cols == n_cols &&
        (cells == 0 || std::memcmp(last.X.data(), X, cells * sizeof(double)) == 0)) {
      return last.design;
    }
    // Held by the keeper alone (a count of one cannot rise without the lock).
    if (last.design && last.design.use_count() == 1) design = std::move(last.design);
  }
  if (!design) design = std::make_shared<PreparedDesign>();
  prepare_into(*design, X, n_rows, n_cols);
  std::lock_guard<std::mutex> lock(last.mutex);
  if (3 * cells * sizeof(double) <= kept_design_bytes) {
    last.X.assign(X, X + cells);
    last.n_rows = n_rows;
    last.n_cols = n_cols;
    last.design = design;
  } else {
    forget(last);
  }
  return design;
}

void forget_prepared_design() {
  KeptDesign& last = kept();
  std::lock_guard<std::mutex> lock(last.mutex);
  forget(last);
}

}  // namespace tarvenix
