// Design preparation against the matrix library's own economy QR (the path
// the engine took before it called LAPACK itself): Q, 1 - h and 1/df equal to
// the last bit, the failures in their order, and the kept design.
#include <gtest/gtest.h>

#include <armadillo>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "design.h"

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

bool same_bits(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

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
  // Small and blocked factorisations (LAPACK blocks from 32 columns on).
  for (Shape shape : {Shape{5, 1}, Shape{10, 3}, Shape{33, 3}, Shape{200, 31},
                      Shape{300, 33}, Shape{129, 64}, Shape{1000, 70}, Shape{4, 3}}) {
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

}  // namespace
