// Design preparation against the matrix library's own economy QR (the path
// the engine took before it called LAPACK itself): Q, 1 - h and 1/df equal to
// the last bit, the failures in their order, and the kept design. The QR by
// rows against LAPACK's dgeqrf and dorgqr, and its passes against their
// column-at-a-time reference.
#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "design.h"
#include "householder.h"
#include "test_support.h"

extern "C" {
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau,
             double* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda,
             const double* tau, double* work, const int* lwork, int* info);
}

namespace {

// What the engine computed through Armadillo: qr_econ, the leverages as sums
// of squares in column order, 1 - h and 1/(n - 1 - p) in 32-bit arithmetic.
struct Reference {
  arma::mat Q;
  arma::vec one_minus_h;
  double inv_df;
};

Reference armadillo_reference(const arma::mat& X) {
  Reference ref;
  arma::mat R;
  EXPECT_TRUE(arma::qr_econ(ref.Q, R, X));
  arma::vec h = arma::square(ref.Q.col(0));
  for (arma::uword j = 1; j < ref.Q.n_cols; ++j) {
    const double* column = ref.Q.colptr(j);
    for (arma::uword i = 0; i < ref.Q.n_rows; ++i) h[i] += column[i] * column[i];
  }
  ref.one_minus_h = 1.0 - h;
  const std::uint32_t df = static_cast<std::uint32_t>(X.n_rows) - 1u -
                           static_cast<std::uint32_t>(X.n_cols);
  ref.inv_df = 1.0 / static_cast<double>(df);
  return ref;
}

using test_support::same_bits;

arma::mat random_design(std::size_t n, std::size_t p, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat X(n, p);
  for (std::size_t i = 0; i < n; ++i) X(i, 0) = 1.0;
  for (std::size_t j = 1; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) X(i, j) = normal(engine) * (j % 3 == 0 ? 1e4 : 1.0);
  }
  return X;
}

TEST(Design, PreparedValuesEqualTheMatrixLibrarysToTheLastBit) {
  struct Shape {
    std::size_t n, p;
  };
  // Factorised by rows (up to 128 columns) and by LAPACK (wider, square).
  for (Shape shape : {Shape{5, 1}, Shape{10, 3}, Shape{33, 3}, Shape{200, 31},
                      Shape{300, 33}, Shape{129, 64}, Shape{1000, 70}, Shape{4, 3},
                      Shape{5000, 50}, Shape{300, 128}, Shape{300, 129}}) {
    const arma::mat X = random_design(shape.n, shape.p, 17u + shape.n);
    const Reference ref = armadillo_reference(X);
    const auto design = tarvenix::prepare_design(
        X.memptr(), static_cast<std::uint32_t>(shape.n), static_cast<std::uint32_t>(shape.p));
    const std::string label = std::to_string(shape.n) + " x " + std::to_string(shape.p);
    ASSERT_EQ(design->n, ref.Q.n_rows) << label;
    ASSERT_EQ(design->k, ref.Q.n_cols) << label;
    EXPECT_TRUE(same_bits(design->Q.data(), ref.Q.memptr(), ref.Q.n_elem)) << label;
    const arma::mat Qt = ref.Q.t();
    EXPECT_TRUE(same_bits(design->Q_by_rows.data(), Qt.memptr(), Qt.n_elem)) << label;
    EXPECT_TRUE(same_bits(design->one_minus_h.data(), ref.one_minus_h.memptr(),
                          ref.one_minus_h.n_elem)) << label;
    EXPECT_TRUE(same_bits(&design->inv_df, &ref.inv_df, 1)) << label;
  }
}

TEST(Design, FailuresComeInTheirOrderWithTheirMessages) {
  const std::string rank = "tarvenix_cpp: X is rank-deficient.";
  const std::string leverage =
      "tarvenix_cpp: leverage of at least one observation is ~1; studentized "
      "residuals are undefined.";
  const std::string empty = "Mat::min(): object has no elements";
  arma::mat spike = arma::join_horiz(arma::ones(6), arma::zeros(6));
  spike(2, 1) = 5.0;
  struct Case {
    arma::mat X;
    std::string message;
  };
  const std::vector<Case> cases = {
      {arma::mat(0, 3), empty},
      {arma::mat(5, 0), empty},
      {arma::mat(0, 0), empty},
      {arma::zeros(4, 1), rank},  // d_min == tol == 0: equality is deficient
      {arma::join_horiz(arma::ones(5), arma::ones(5)), rank},
      {random_design(4, 4, 3), leverage},  // square: every h is 1
      {random_design(3, 5, 4), leverage},  // wide
      {spike, leverage},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.X.n_rows) + " x " + std::to_string(c.X.n_cols);
    try {
      tarvenix::prepare_design(c.X.memptr(), static_cast<std::uint32_t>(c.X.n_rows),
                               static_cast<std::uint32_t>(c.X.n_cols));
      ADD_FAILURE() << "no failure for " << label;
    } catch (const tarvenix::DesignError& e) {
      EXPECT_NE(c.message, empty) << label;
      EXPECT_EQ(e.what(), c.message) << label;
      // The kind, which R words, agrees with the message.
      EXPECT_EQ(e.kind() == tarvenix::DesignError::Kind::rank_deficient, c.message == rank)
          << label;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(c.message, empty) << label;
      EXPECT_EQ(e.what(), c.message) << label;
    }
  }
  // n = p + 1 passes with an infinite 1/df.
  const arma::mat X = random_design(4, 3, 9);
  const auto design = tarvenix::prepare_design(X.memptr(), 4, 3);
  EXPECT_EQ(design->inv_df, std::numeric_limits<double>::infinity());
}

TEST(Design, TheKeptDesignServesTheSameBytesOnly) {
  arma::mat X = random_design(50, 4, 1);
  const auto first = tarvenix::prepared_design(X.memptr(), 50, 4);
  EXPECT_EQ(tarvenix::prepared_design(X.memptr(), 50, 4), first);
  // A copy elsewhere in memory is the same design.
  const arma::mat copy = X;
  EXPECT_EQ(tarvenix::prepared_design(copy.memptr(), 50, 4), first);
  // One bit changed, or the same bytes read with other dimensions: prepared anew.
  X(49, 3) = std::nextafter(X(49, 3), 1e300);
  const auto changed = tarvenix::prepared_design(X.memptr(), 50, 4);
  EXPECT_NE(changed, first);
  EXPECT_FALSE(same_bits(changed->Q.data(), first->Q.data(), first->Q.size()));
  const auto reshaped = tarvenix::prepared_design(X.memptr(), 100, 2);
  EXPECT_EQ(reshaped->n, 100u);
  // -0.0 and +0.0 are different bytes, so different keys.
  arma::mat zeros = random_design(20, 2, 2);
  zeros(3, 1) = 0.0;
  const auto positive = tarvenix::prepared_design(zeros.memptr(), 20, 2);
  zeros(3, 1) = -0.0;
  EXPECT_NE(tarvenix::prepared_design(zeros.memptr(), 20, 2), positive);
  // A failing design is not kept: it fails again.
  const arma::mat bad = arma::zeros(4, 1);
  EXPECT_THROW(tarvenix::prepared_design(bad.memptr(), 4, 1), tarvenix::DesignError);
  EXPECT_THROW(tarvenix::prepared_design(bad.memptr(), 4, 1), tarvenix::DesignError);
  tarvenix::forget_prepared_design();
}

TEST(Design, ANewDesignReusesTheKeptBuffersOnlyWhenNobodyHoldsThem) {
  tarvenix::forget_prepared_design();
  const arma::mat A = random_design(400, 7, 5), B = random_design(400, 7, 6),
                  C = random_design(400, 7, 7);
  const auto fresh_B = tarvenix::prepare_design(B.memptr(), 400, 7);
  const auto fresh_C = tarvenix::prepare_design(C.memptr(), 400, 7);
  const auto held = tarvenix::prepared_design(A.memptr(), 400, 7);
  const std::vector<double> held_Q(held->Q.begin(), held->Q.end());
  const double* held_buffer = held->Q.data();
  // A is still held here: B gets buffers of its own, A's values stay.
  const double* b_buffer = nullptr;
  {
    const auto b = tarvenix::prepared_design(B.memptr(), 400, 7);
    b_buffer = b->Q.data();
    EXPECT_NE(b_buffer, held_buffer);
    EXPECT_TRUE(same_bits(b->Q.data(), fresh_B->Q.data(), fresh_B->Q.size()));
    EXPECT_TRUE(same_bits(held->Q.data(), held_Q.data(), held_Q.size()));
  }
  // B is kept and no longer held: C is prepared in its buffers, to C's values.
  const auto c = tarvenix::prepared_design(C.memptr(), 400, 7);
  EXPECT_EQ(c->Q.data(), b_buffer);
  EXPECT_TRUE(same_bits(c->Q.data(), fresh_C->Q.data(), fresh_C->Q.size()));
  EXPECT_TRUE(same_bits(c->Q_by_rows.data(), fresh_C->Q_by_rows.data(),
                        fresh_C->Q_by_rows.size()));
  EXPECT_TRUE(same_bits(c->one_minus_h.data(), fresh_C->one_minus_h.data(),
                        fresh_C->one_minus_h.size()));
  // B is prepared anew (C took its place), to B's values.
  EXPECT_NE(tarvenix::prepared_design(B.memptr(), 400, 7), c);
  tarvenix::forget_prepared_design();
}

// --- the QR by rows against LAPACK -------------------------------------------

TEST(HouseholderByRows, TallDesignsUpToLapacksCrossoverAreFactorisedByRows) {
  // The reference LAPACK blocks from 129 columns on (ilaenv's crossover 128);
  // square and wide designs stay with LAPACK.
  EXPECT_TRUE(tarvenix::factorised_by_rows(5000, 50));
  EXPECT_TRUE(tarvenix::factorised_by_rows(2, 1));
  EXPECT_TRUE(tarvenix::factorised_by_rows(300, 128));
  EXPECT_FALSE(tarvenix::factorised_by_rows(300, 129));
  EXPECT_FALSE(tarvenix::factorised_by_rows(6, 6));
  EXPECT_FALSE(tarvenix::factorised_by_rows(3, 5));
  EXPECT_FALSE(tarvenix::factorised_by_rows(5, 0));
}

struct LapackQr {
  std::vector<double> tau, r_diagonal, reflectors, Q;  // column-major
};

LapackQr lapack_qr(const arma::mat& X) {
  const int m = static_cast<int>(X.n_rows), n = static_cast<int>(X.n_cols);
  LapackQr out;
  out.reflectors.assign(X.begin(), X.end());
  out.tau.resize(X.n_cols);
  int info = 0, lwork = -1;
  double query = 0.0;
  dgeqrf_(&m, &n, out.reflectors.data(), &m, out.tau.data(), &query, &lwork, &info);
  lwork = std::max(static_cast<int>(query), std::max(1, m));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&m, &n, out.reflectors.data(), &m, out.tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  for (int j = 0; j < n; ++j) out.r_diagonal.push_back(out.reflectors[j + j * m]);
  out.Q = out.reflectors;
  dorgqr_(&m, &n, &n, out.Q.data(), &m, out.tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  return out;
}

// Designs that reach every branch of dlarf and dger: exact zeros in the
// products (integer and indicator columns, unit rows), zero rows at the
// bottom (lastv), zero columns (tau = 0, lastc), signed zeros, NaN and
// infinities, extreme scales, nearly collinear columns.
std::vector<std::pair<std::string, arma::mat>> hostile_designs() {
  std::vector<std::pair<std::string, arma::mat>> designs;
  auto add = [&](const std::string& name, const arma::mat& X) { designs.emplace_back(name, X); };
  std::mt19937 engine(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  add("2 x 1", random_design(2, 1, 1));
  add("intercept only", arma::ones(17, 1));
  add("n = p + 1", random_design(8, 7, 2));
  add("33 x 3", random_design(33, 3, 3));
  add("tall 5000 x 50", random_design(5000, 50, 4));
  add("300 x 128", random_design(300, 128, 5));
  add("200 x 31", random_design(200, 31, 6));
  arma::mat integers(60, 17);
  for (arma::uword j = 0; j < integers.n_cols; ++j) {
    for (arma::uword i = 0; i < integers.n_rows; ++i) integers(i, j) = double((i * (j + 3)) % 5);
  }
  add("small integers", integers);
  arma::mat indicators = arma::zeros(40, 6);
  indicators.col(0).ones();
  for (arma::uword i = 0; i < 40; ++i) indicators(i, 1 + i % 5) = 1.0;
  add("indicators (collinear)", indicators);
  arma::mat units = arma::zeros(30, 5);
  for (arma::uword j = 0; j < 5; ++j) units(j, j) = 1.0;
  units(20, 4) = 2.0;
  add("unit rows", units);
  arma::mat bottom = random_design(70, 5, 7);
  bottom.rows(50, 69).zeros();
  add("zero rows at the bottom", bottom);
  arma::mat zero_column = random_design(40, 6, 8);
  zero_column.col(3).zeros();
  add("zero column", zero_column);
  arma::mat zero_last = random_design(40, 6, 9);
  zero_last.col(5).zeros();
  add("zero last column", zero_last);
  arma::mat lower_zero = random_design(25, 4, 10);
  lower_zero.submat(2, 2, 24, 2).zeros();  // zero below row 1: tau = 0 at step 2
  add("column zero below the diagonal", lower_zero);
  arma::mat signed_zeros = random_design(25, 4, 11);
  for (arma::uword i = 0; i < 25; i += 3) signed_zeros(i, 2) = -0.0;
  signed_zeros.col(3).fill(-0.0);
  add("signed zeros", signed_zeros);
  arma::mat nan = random_design(20, 3, 12);
  nan(7, 1) = std::numeric_limits<double>::quiet_NaN();
  add("NaN", nan);
  arma::mat inf = random_design(20, 3, 13);
  inf(4, 2) = std::numeric_limits<double>::infinity();
  add("infinity", inf);
  arma::mat scales = random_design(80, 5, 14);
  scales.col(1) *= 1e150;
  scales.col(2) *= 1e-150;
  scales.col(4) *= 1e-300;
  add("extreme scales", scales);
  arma::mat collinear = random_design(50, 6, 15);
  for (arma::uword i = 0; i < 50; ++i) collinear(i, 5) = collinear(i, 4) + 1e-12 * normal(engine);
  add("nearly collinear", collinear);
  return designs;
}

// Equal bits, or NaN in both: which NaN an operation on two NaNs passes on
// depends on the compiled operand order (the design falls back to LAPACK).
bool same_values(const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(a + i, b + i, sizeof(double)) != 0) return false;
  }
  return true;
}

TEST(HouseholderByRows, EqualsLapacksDgeqrfAndDorgqrToTheLastBit) {
  for (const auto& [name, X] : hostile_designs()) {
    const std::size_t m = X.n_rows, n = X.n_cols;
    ASSERT_TRUE(tarvenix::factorised_by_rows(static_cast<std::uint32_t>(m),
                                             static_cast<std::uint32_t>(n))) << name;
    const LapackQr ref = lapack_qr(X);
    const arma::mat Xt = X.t();
    std::vector<double> A(Xt.begin(), Xt.end()), V(m * n), tau(n), diagonal(n);
    tarvenix::householder_factorise_by_rows(A.data(), m, n, V.data(), tau.data(),
                                            diagonal.data());
    EXPECT_TRUE(same_values(tau.data(), ref.tau.data(), n)) << name;
    EXPECT_TRUE(same_values(diagonal.data(), ref.r_diagonal.data(), n)) << name;
    bool reflectors_equal = true;
    for (std::size_t j = 0; j < n; ++j) {
      reflectors_equal = reflectors_equal &&
                         same_values(V.data() + j * m + j + 1,
                                     ref.reflectors.data() + j * m + j + 1, m - j - 1);
    }
    EXPECT_TRUE(reflectors_equal) << name;
    // A's contents are scratch now: Q must not depend on them.
    std::fill(A.begin(), A.end(), std::numeric_limits<double>::quiet_NaN());
    tarvenix::householder_form_q_by_rows(A.data(), m, n, V.data(), tau.data());
    const arma::mat Q_by_rows = arma::mat(ref.Q.data(), m, n).t();
    EXPECT_TRUE(same_values(A.data(), Q_by_rows.memptr(), m * n)) << name;
  }
}

TEST(HouseholderByRows, DesignsThatMeetANanGetLapacksBits) {
  // R's NA is a NaN with its own payload; NaNs and overflows made inside the
  // factorisation too must leave exactly the NaNs LAPACK leaves.
  double na;
  const std::uint64_t na_bits = 0x7FF00000000007A2u;
  std::memcpy(&na, &na_bits, sizeof na);
  std::vector<std::pair<std::string, arma::mat>> designs;
  arma::mat X = random_design(30, 4, 21);
  X(5, 2) = na;
  X(9, 1) = std::numeric_limits<double>::quiet_NaN();
  designs.emplace_back("NA and NaN", X);
  X = random_design(30, 4, 22);
  X(3, 1) = std::numeric_limits<double>::infinity();
  X(8, 3) = -std::numeric_limits<double>::infinity();
  designs.emplace_back("infinities", X);
  X = random_design(30, 4, 23);
  X.cols(1, 3) *= 1e308;
  designs.emplace_back("overflow inside", X);
  for (const auto& [name, design] : designs) {
    const LapackQr ref = lapack_qr(design);
    std::vector<double> Q;
    try {
      Q = tarvenix::orthonormal_factor(design.memptr(), 30, 4);
    } catch (const tarvenix::DesignError& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(std::any_of(ref.Q.begin(), ref.Q.end(), [](double q) { return std::isnan(q); }))
        << name;
    EXPECT_TRUE(same_bits(Q.data(), ref.Q.data(), ref.Q.size())) << name;
  }
}

TEST(HouseholderByRows, PassesEqualTheirColumnAtATimeReference) {
  using tarvenix::householder_detail::Sweep;
  std::mt19937 engine(8);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t rows = 150, ld = 41;
  std::vector<double> start(rows * ld), v(rows), u(rows), t(ld), w0(ld);
  for (double& a : start) a = normal(engine);
  for (std::size_t i = 0; i < start.size(); i += 7) start[i] = -0.0;  // masked lanes keep -0
  for (double& x : v) x = normal(engine);
  for (double& x : u) x = normal(engine);
  for (double& x : t) x = normal(engine);
  for (double& x : w0) x = normal(engine);
  std::vector<std::uint64_t> keep(ld, ~std::uint64_t{0});
  for (std::size_t c = 0; c < ld; c += 3) keep[c] = 0;
  struct Case {
    std::size_t col_begin, update_col, col_end, update_row, update_row_end, dot_row,
        dot_row_end;
    bool keep_all;
  };
  const std::vector<Case> cases = {
      {0, 0, 41, 0, 150, 1, 150, true},     // dgeqr2: products start a row later
      {3, 4, 41, 5, 150, 4, 150, true},     // dorg2r: and a column earlier
      {3, 4, 41, 5, 150, 4, 150, false},
      {7, 7, 40, 10, 90, 20, 150, false},   // updates end first
      {1, 1, 18, 30, 150, 0, 60, true},     // products end first
      {5, 5, 22, 0, 150, 0, 0, false},      // update only
      {9, 9, 41, 0, 0, 3, 140, true},       // products only
      {40, 40, 41, 0, 150, 1, 150, false},  // one column
      {39, 40, 41, 0, 150, 1, 150, true},   // one column updated, two multiplied
      {2, 2, 5, 0, 149, 1, 150, true},      // fewer columns than lanes
      {2, 3, 6, 0, 149, 1, 150, false},     // one column multiplied, three updated
      {0, 3, 41, 0, 150, 0, 150, false},    // three columns only multiplied
  };
  for (const Case& k : cases) {
    const std::string label = std::to_string(k.col_begin) + ".." + std::to_string(k.col_end) +
                              " rows " + std::to_string(k.update_row) + ".." +
                              std::to_string(k.update_row_end) + " / " +
                              std::to_string(k.dot_row) + ".." + std::to_string(k.dot_row_end);
    auto run = [&](void (*pass)(const Sweep&), std::vector<double>& A, std::vector<double>& w) {
      A = start;
      w = w0;
      Sweep s;
      s.A = A.data();
      s.ld = ld;
      s.col_begin = k.col_begin;
      s.update_col = k.update_col;
      s.col_end = k.col_end;
      s.update_row = k.update_row;
      s.update_row_end = k.update_row_end;
      s.update_v = v.data();
      s.t = t.data();
      s.keep = keep.data();
      s.keep_all = k.keep_all;
      s.dot_row = k.dot_row;
      s.dot_row_end = k.dot_row_end;
      s.dot_v = u.data();
      s.w = w.data();
      pass(s);
    };
    std::vector<double> ref_A, ref_w, A, w;
    run(tarvenix::householder_detail::sweep_reference, ref_A, ref_w);
    EXPECT_FALSE(same_bits(ref_A.data(), start.data(), start.size()) &&
                 same_bits(ref_w.data(), w0.data(), w0.size())) << label;
    for (auto pass : {tarvenix::householder_detail::sweep_baseline,
                      tarvenix::householder_detail::sweep}) {
      run(pass, A, w);
      EXPECT_TRUE(same_bits(A.data(), ref_A.data(), A.size())) << label;
      EXPECT_TRUE(same_bits(w.data(), ref_w.data(), w.size())) << label;
    }
  }
}

}  // namespace
