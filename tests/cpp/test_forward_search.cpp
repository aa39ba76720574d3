// Checks of the forward search's pieces against direct computations: the
// subset least squares (Householder, then rows appended by Givens), r_min(m)
// and the subsets from brute-force formulas, the robust start on data with
// planted outliers, singular subsets, and replicates that reproduce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "search/procedure.h"

namespace {

using tarvenix::ForwardSearch;
using tarvenix::GivensFit;
using tarvenix::RobustStart;
using tarvenix::SearchDesign;

// Regression data shared by the tests here. Element (i, j) of the design is X[i + j * n], so X
// must hold n * p values and y must hold n; the reference solvers below index it that way without
// checks.
struct Problem {
  std::size_t n, p;
  std::vector<double> X;  // column-major
  std::vector<double> y;
};

// Column 0 is the constant, so p must be at least 1. The responses are noise unrelated to the
// covariates. Each row draws its p - 1 covariates and then its response, so for one seed and p a
// larger n only appends rows.
Problem random_problem(std::size_t n, std::size_t p, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  Problem problem{n, p, std::vector<double>(n * p), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    problem.X[i] = 1.0;
    for (std::size_t j = 1; j < p; ++j) problem.X[i + j * n] = normal(engine);
    problem.y[i] = normal(engine);
  }
  return problem;
}

// Least squares on `rows` by the normal equations, solved by Gaussian
// elimination in long double: the reference for small, well-conditioned fits.
std::vector<double> normal_equations(const Problem& problem,
                                     const std::vector<std::uint32_t>& rows) {
  const std::size_t p = problem.p;
  // Augmented matrix [X'X | X'y], stored by rows with p + 1 entries each, unlike the column-major
  // X. With p = 3, row 1 starts at index 4 and its right-hand side is at index 7.
  std::vector<long double> A(p * (p + 1), 0.0L);
  for (std::uint32_t r : rows) {
    for (std::size_t a = 0; a < p; ++a) {
      const long double xa = problem.X[r + a * problem.n];
      for (std::size_t b = 0; b < p; ++b) A[a * (p + 1) + b] += xa * problem.X[r + b * problem.n];
      A[a * (p + 1) + p] += xa * problem.y[r];
    }
  }
  // Elimination without pivoting is enough because X'X is positive definite when the chosen rows
  // have full column rank, which keeps every pivot positive. A rank-deficient subset would divide
  // by a zero or meaningless pivot, so callers must not pass one.
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = k + 1; i < p; ++i) {
      const long double f = A[i * (p + 1) + k] / A[k * (p + 1) + k];
      for (std::size_t j = k; j <= p; ++j) A[i * (p + 1) + j] -= f * A[k * (p + 1) + j];
    }
  }
  std::vector<double> beta(p);
  // The test comes before the decrement, so the body sees k from p - 1 down to 0 and the unsigned
  // index is never used after wrapping.
  for (std::size_t k = p; k-- > 0;) {
    long double sum = A[k * (p + 1) + p];
    for (std::size_t j = k + 1; j < p; ++j) sum -= A[k * (p + 1) + j] * beta[j];
    beta[k] = static_cast<double>(sum / A[k * (p + 1) + k]);
  }
  return beta;
}

// Solves X_S'X_S b = rhs in long double (Gaussian elimination).
std::vector<double> gram_solve(const Problem& problem, const std::vector<std::uint32_t>& rows,
                               const std::vector<double>& rhs) {
  const std::size_t n = problem.n, p = problem.p;
  std::vector<long double> A(p * (p + 1), 0.0L);
  for (std::uint32_t r : rows) {
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        // The cast makes the whole product long double; multiplying two doubles first would round
        // before the sum.
        A[a * (p + 1) + b] += static_cast<long double>(problem.X[r + a * n]) * problem.X[r + b * n];
      }
    }
  }
  // The right-hand side is the caller's vector, not X'y. A unit vector therefore yields a column
  // of the inverse, and a row x_i yields the vector whose product with x_i is the leverage.
  for (std::size_t a = 0; a < p; ++a) A[a * (p + 1) + p] = rhs[a];
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t q = k + 1; q < p; ++q) {
      const long double f = A[q * (p + 1) + k] / A[k * (p + 1) + k];
      for (std::size_t j = k; j <= p; ++j) A[q * (p + 1) + j] -= f * A[k * (p + 1) + j];
    }
  }
  std::vector<double> b(p);
  // Back substitution reads the long double x, and only the returned b is rounded to double, so
  // rounding of one coefficient does not feed into the next.
  std::vector<long double> x(p);
  for (std::size_t k = p; k-- > 0;) {
    long double sum = A[k * (p + 1) + p];
    for (std::size_t j = k + 1; j < p; ++j) sum -= A[k * (p + 1) + j] * x[j];
    x[k] = sum / A[k * (p + 1) + k];
    b[k] = static_cast<double>(x[k]);
  }
  return b;
}

// Six rows are factored together and three more appended one at a time. The list rows grows along
// with the fit, so the reference solves for the same nine rows.
TEST(ForwardSearchFit, HouseholderThenGivensMatchesTheNormalEquations) {
  const Problem problem = random_problem(40, 4, 1);
  const SearchDesign design(problem.X.data(), problem.n, problem.p, false);
  GivensFit fit(problem.n, problem.p);
  std::vector<std::uint32_t> rows = {3, 17, 5, 30, 8, 22};
  fit.factor(design, rows.data(), rows.size(), problem.y.data());
  for (std::uint32_t extra : {0u, 39u, 11u}) {
    fit.add_row(design.row(extra), problem.y[extra]);
    rows.push_back(extra);
  }
  ASSERT_TRUE(fit.full_rank());
  std::vector<double> beta(problem.p);
  fit.solve(beta.data());
  const std::vector<double> want = normal_equations(problem, rows);
  for (std::size_t j = 0; j < problem.p; ++j) EXPECT_NEAR(beta[j], want[j], 1e-12);
  // The bound on the largest eigenvalue of (X'X)^-1 lies between its largest
  // diagonal element and its trace.
  std::vector<double> inverse(problem.p * problem.p);
  const double bound = fit.invert(inverse.data());
  double trace = 0.0;
  double largest_diagonal = 0.0;
  for (std::size_t j = 0; j < problem.p; ++j) {
    std::vector<double> unit(problem.p, 0.0);
    unit[j] = 1.0;
    // Solving with unit vector j gives column j of (X'X)^-1, and its entry j is the diagonal
    // element. The reference thus never uses the inverse that fit.invert writes.
    const double diagonal = gram_solve(problem, rows, unit)[j];
    trace += diagonal;
    largest_diagonal = std::max(largest_diagonal, diagonal);
  }
  EXPECT_LE(bound, trace * (1 + 1e-12));
  EXPECT_GE(bound, largest_diagonal * (1 - 1e-12));
}

TEST(ForwardSearchFit, ASubsetMissingAColumnIsSingular) {
  // Column 2 is an indicator of rows 0 and 1 only.
  Problem problem = random_problem(12, 3, 2);
  // Rows 4 to 7 all have zero in column 2, so their rank is at most 2 although there are four of
  // them for three columns. Row 1 has a one there, and adding it alone restores full rank.
  for (std::size_t i = 0; i < problem.n; ++i) problem.X[i + 2 * problem.n] = i < 2 ? 1.0 : 0.0;
  const SearchDesign design(problem.X.data(), problem.n, problem.p, false);
  GivensFit fit(problem.n, problem.p);
  const std::vector<std::uint32_t> without = {4, 5, 6, 7};
  fit.factor(design, without.data(), without.size(), problem.y.data());
  EXPECT_FALSE(fit.full_rank());
  fit.add_row(design.row(1), problem.y[1]);
  EXPECT_TRUE(fit.full_rank());
}

// The search from a start, by brute force: every step refits the subset from
// scratch and computes every leverage.
struct BruteForce {
  // r_min starts one size later than subsets: r_min[k] belongs to size p + 1 + k, that is to
  // subsets[k + 1]. For n = 25 and p = 3 there are 21 values and 22 subsets.
  std::vector<double> r_min;
  std::vector<std::vector<std::uint32_t>> subsets;
};

// The start must hold p rows of full rank. Each pass fits the current subset, records it, and then
// picks the next one from all n rows, so a row can leave again as the subset grows.
BruteForce brute_force(const Problem& problem, std::vector<std::uint32_t> subset) {
  const std::size_t n = problem.n, p = problem.p;
  BruteForce out;
  // The last size is n - 1, since the minimum needs at least one row outside the subset. The full
  // set chosen at the end of that pass is not recorded.
  for (std::size_t m = p; m < n; ++m) {
    std::sort(subset.begin(), subset.end());
    out.subsets.push_back(subset);
    const std::vector<double> beta = normal_equations(problem, subset);
    std::vector<double> e(n);
    for (std::size_t i = 0; i < n; ++i) {
      double fitted = 0.0;
      for (std::size_t j = 0; j < p; ++j) fitted += problem.X[i + j * n] * beta[j];
      e[i] = problem.y[i] - fitted;
    }
    // With m = p the fit passes through its points and m - p is zero, so the scale is undefined
    // and no minimum is recorded.
    if (m > p) {
      // (X'X)^-1 column by column through the normal equations of unit responses.
      double rss = 0.0;
      for (std::uint32_t r : subset) rss += e[r] * e[r];
      const double s = std::sqrt(rss / static_cast<double>(m - p));
      double best = INFINITY;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::find(subset.begin(), subset.end(), i) != subset.end()) continue;
        // h_i = x_i'b with X_S'X_S b = x_i.
        std::vector<double> x(p);
        for (std::size_t a = 0; a < p; ++a) x[a] = problem.X[i + a * n];
        const std::vector<double> b = gram_solve(problem, subset, x);
        double h = 0.0;
        for (std::size_t a = 0; a < p; ++a) h += b[a] * x[a];
        // For a row outside the subset the prediction error has variance sigma^2 (1 + h), hence
        // the plus sign; a row inside would need 1 - h.
        best = std::min(best, std::fabs(e[i]) / (s * std::sqrt(1.0 + h)));
      }
      out.r_min.push_back(best);
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // The order starts as 0 to n - 1 and the sort is stable, so equal squared residuals are
    // resolved in favour of the lower row number.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return e[a] * e[a] < e[b] * e[b]; });
    subset.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m + 1));
  }
  return out;
}

TEST(ForwardSearch, StepsMatchABruteForceSearch) {
  for (unsigned seed : {3u, 4u, 5u}) {
    Problem problem = random_problem(25, 3, seed);
    problem.y[24] += 6.0;
    problem.y[23] -= 5.0;
    const SearchDesign design(problem.X.data(), problem.n, problem.p, false);
    ForwardSearch search(design, 100, RobustStart::lts);
    const std::vector<std::uint32_t> start = {0, 1, 2};
    std::vector<double> r_min(problem.n - problem.p - 1);
    // One block of n flags for each subset size from p to n, hence n - p + 1 blocks. The flag of
    // row i at size m is at (m - p) * n + i.
    std::vector<int> members(problem.n * (problem.n - problem.p + 1));
    std::vector<double> residuals(members.size()), scale(problem.n - problem.p + 1);
    tarvenix::SearchRecord record;
    record.residuals = residuals.data();
    record.scale = scale.data();
    record.members = members.data();
    std::vector<int> entered(problem.n);
    record.entered = entered.data();
    search.search(problem.y.data(), start.data(), r_min.data(), 1, record);
    const BruteForce want = brute_force(problem, start);
    ASSERT_EQ(want.r_min.size(), r_min.size());
    for (std::size_t k = 0; k < r_min.size(); ++k) {
      EXPECT_NEAR(r_min[k], want.r_min[k], 1e-9 * want.r_min[k]) << "seed " << seed << " step " << k;
    }
    for (std::size_t step = 0; step < want.subsets.size(); ++step) {
      std::vector<std::uint32_t> got;
      for (std::uint32_t i = 0; i < problem.n; ++i) {
        if (members[step * problem.n + i]) got.push_back(i);
      }
      EXPECT_EQ(got, want.subsets[step]) << "seed " << seed << " m " << step + problem.p;
    }
    // Each row's entry is the last subset size from which it stays in.
    for (std::uint32_t i = 0; i < problem.n; ++i) {
      // Walks back from size n, where every row is in. With n = 25 and p = 3, a row present at
      // sizes 20 to 24 but absent at 19 stops at 20; one absent at 24 stays at 25; one that never
      // leaves reaches 3.
      std::size_t joined = problem.n;
      while (joined > problem.p && members[(joined - 1 - problem.p) * problem.n + i]) --joined;
      EXPECT_EQ(entered[i], static_cast<int>(joined)) << "row " << i;
    }
  }
}

// The engine needs only n >= p + 2 (one step); fewer rows than the 2p + 2 that
// R asks of a search must still give the brute force's steps from the robust
// start, enumerated or drawn, and fill every slot of a replicate.
TEST(ForwardSearch, FewRowsAboveOneStepFollowTheBruteForce) {
  for (std::size_t p = 1; p <= 4; ++p) {
    for (std::size_t n = p + 2; n <= 2 * p + 1; ++n) {
      for (RobustStart kind : {RobustStart::lts, RobustStart::lms}) {
        // The largest case has C(9, 4) = 126 elemental subsets, so 1000 exceeds the number
        // available in every design here.
        for (std::size_t nsamp : {3u, 1000u}) {
          const std::string label = "n " + std::to_string(n) + " p " + std::to_string(p) +
                                    (kind == RobustStart::lts ? " lts" : " lms") + " nsamp " +
                                    std::to_string(nsamp);
          // The seed depends only on n and p, so both criteria and both values of nsamp see the
          // same data.
          const Problem problem = random_problem(n, p, static_cast<unsigned>(10 * n + p));
          const SearchDesign design(problem.X.data(), n, p, false);
          ForwardSearch search(design, nsamp, kind);
          tarvenix::ThreadStream stream = tarvenix::make_thread_stream(5u, 0);
          ASSERT_TRUE(search.robust_start(stream, problem.y.data()).found) << label;
          std::vector<double> r_min(n - p - 1);
          search.search(problem.y.data(), search.start_rows().data(), r_min.data(), 1);
          // The reference begins from the rows the robust start chose, so this compares the steps
          // that follow and says nothing about the quality of the start.
          const BruteForce want = brute_force(problem, search.start_rows());
          ASSERT_EQ(want.r_min.size(), r_min.size()) << label;
          for (std::size_t k = 0; k < r_min.size(); ++k) {
            EXPECT_NEAR(r_min[k], want.r_min[k], 1e-7 * want.r_min[k]) << label << " step " << k;
          }
          const tarvenix::ForwardSearchProcedure procedure(design, nsamp, kind);
          tarvenix::ForwardSearchProcedure::Member member(procedure);
          // A marker that no statistic can equal, because the minima are ratios of absolute
          // residuals to a positive scale. A NaN would also differ from it, so the loop below
          // proves that slots were written, not that they are finite.
          const double unwritten = -1.0;
          std::vector<double> out(3 * procedure.width(), unwritten);
          member.run(stream, 3, out.data(), 3);
          for (double value : out) EXPECT_NE(value, unwritten) << label;
        }
      }
    }
  }
}

TEST(ForwardSearch, RobustStartAvoidsPlantedOutliers) {
  // A line through 20 points and 6 gross outliers at high leverage.
  Problem problem{26, 2, std::vector<double>(52), std::vector<double>(26)};
  for (std::size_t i = 0; i < 26; ++i) {
    // The clean rows have x from 0 to 19 and the outliers from 60 to 65. At x = 60 the line gives
    // 31 while the response is -30, a gap of 61 that would pull an ordinary fit strongly.
    const double x = i < 20 ? static_cast<double>(i) : 40.0 + static_cast<double>(i);
    problem.X[i] = 1.0;
    problem.X[i + 26] = x;
    // The sine term keeps the clean residuals within about 0.01 but not all zero, so the subsets
    // of clean rows do not all fit perfectly.
    problem.y[i] = i < 20 ? 1.0 + 0.5 * x + 0.01 * std::sin(static_cast<double>(i)) : -30.0;
  }
  const SearchDesign design(problem.X.data(), problem.n, problem.p, false);
  for (RobustStart kind : {RobustStart::lts, RobustStart::lms}) {
    for (std::size_t nsamp : {50u, 1000u}) {  // drawn, then all 325 enumerated
      ForwardSearch search(design, nsamp, kind);
      tarvenix::ThreadStream stream = tarvenix::make_thread_stream(7u, 0);
      const tarvenix::StartResult result = search.robust_start(stream, problem.y.data());
      ASSERT_TRUE(result.found);
      for (std::uint32_t row : search.start_rows()) EXPECT_LT(row, 20u);
      if (nsamp == 1000u) {
        // All 26 values of x differ, so every pair of rows determines a line and none of the C(26,
        // 2) = 325 subsets is singular.
        EXPECT_EQ(result.nonsingular, 325u);
      }
    }
  }
}

TEST(ForwardSearch, NestedStartSplitsAsDocumented) {
  struct Case {
    // largest and smallest are the sizes of the first and last group. For 1499 rows, three groups
    // of 375 and one of 374 make up the total.
    std::size_t n, groups, drawn, largest, smallest;
  };
  for (const Case& c : {Case{601, 2, 601, 301, 300}, Case{1499, 4, 1499, 375, 374},
                        Case{1500, 5, 1500, 300, 300}, Case{5000, 5, 1500, 300, 300}}) {
    const tarvenix::StartGroups split = tarvenix::start_groups(c.n);
    EXPECT_EQ(split.groups, c.groups) << c.n;
    EXPECT_EQ(split.drawn, c.drawn) << c.n;
    EXPECT_EQ(split.rows_in(0), c.largest) << c.n;
    EXPECT_EQ(split.rows_in(split.groups - 1), c.smallest) << c.n;
    // The last group must end exactly at the number of drawn rows; otherwise rows would be left
    // out or read past the end.
    EXPECT_EQ(split.first(split.groups - 1) + split.rows_in(split.groups - 1), c.drawn) << c.n;
  }
  // These pin both sides of the switch: 600 rows do not nest and 601 do, but raising the second
  // argument from 30 to 31 turns it off again. With the flag true, even 5000 rows do not nest.
  EXPECT_FALSE(tarvenix::nested_start(600, 3, false));
  EXPECT_TRUE(tarvenix::nested_start(601, 30, false));
  EXPECT_FALSE(tarvenix::nested_start(601, 31, false));
  EXPECT_FALSE(tarvenix::nested_start(5000, 1, true));
}

// Large n: the nested start still avoids a cluster of outliers at high
// leverage, and its criterion is at most that of least squares on the clean
// rows (the LTS fit is at least as good).
TEST(ForwardSearch, NestedStartAvoidsPlantedOutliers) {
  for (std::size_t n : {800u, 1600u}) {
    const std::size_t p = 3;
    const std::size_t planted = n / 10;
    Problem problem = random_problem(n, p, 21);
    for (std::size_t i = n - planted; i < n; ++i) {
      // The last tenth of the rows sits in a tight cluster, with column 1 between 6.00 and 6.06
      // where the other rows are standard normal, and its responses are shifted down by 25.
      problem.X[i + problem.n] = 6.0 + 0.01 * static_cast<double>(i % 7);
      problem.y[i] -= 25.0;
    }
    const SearchDesign design(problem.X.data(), n, p, false);
    ForwardSearch search(design, 500, RobustStart::lts);
    tarvenix::ThreadStream stream = tarvenix::make_thread_stream(3u, 0);
    const tarvenix::StartResult result = search.robust_start(stream, problem.y.data());
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.nonsingular, 500u);
    for (std::uint32_t row : search.start_rows()) EXPECT_LT(row, n - planted) << n;
    std::vector<std::uint32_t> clean(n - planted);
    std::iota(clean.begin(), clean.end(), 0u);
    const std::vector<double> beta = normal_equations(problem, clean);
    std::vector<double> e2(n);
    for (std::size_t i = 0; i < n; ++i) {
      double fitted = 0.0;
      for (std::size_t j = 0; j < p; ++j) fitted += problem.X[i + j * n] * beta[j];
      e2[i] = (problem.y[i] - fitted) * (problem.y[i] - fitted);
    }
    const std::size_t h = tarvenix::search_half(n, p);
    // This moves the h smallest squared residuals to the front in no particular order, which is
    // enough for their sum. They are taken over all n rows, planted ones included, as the
    // criterion requires.
    std::nth_element(e2.begin(), e2.begin() + static_cast<std::ptrdiff_t>(h - 1), e2.end());
    const double clean_criterion = std::accumulate(e2.begin(), e2.begin() + static_cast<std::ptrdiff_t>(h), 0.0);
    EXPECT_LE(result.criterion, clean_criterion * (1 + 1e-9)) << n;
  }
}

TEST(ForwardSearch, KthSmallestMatchesNthElement) {
  std::mt19937 engine(5);
  std::normal_distribution<double> normal;
  for (std::size_t n : {1u, 7u, 33u, 75u, 500u, 2001u}) {
    std::vector<double> values(n);
    for (double& v : values) v = normal(engine) * normal(engine);
    // Ties: a quarter of the values repeated.
    for (std::size_t i = 0; i < n / 4; ++i) values[i] = values[n - 1 - i];
    for (std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
      // Each k gets fresh copies because selection may reorder its input, as nth_element does to
      // want. The rank k counts from zero, so the three cases are the minimum, the middle and the
      // maximum.
      std::vector<double> v(values), w(n), want(values);
      std::nth_element(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(k), want.end());
      EXPECT_EQ(tarvenix::kth_smallest(v.data(), w.data(), n, k), want[k]) << n << " " << k;
      // With a third buffer (four at a time where AVX2 is there).
      std::vector<double> v3(values), w3(n + 4), u3(n + 4);
      // The four added elements are zeros beyond the n values. The normal products have both
      // signs, so counting this padding as data could shift the rank and change the answer.
      v3.resize(n + 4);
      EXPECT_EQ(tarvenix::kth_smallest(v3.data(), w3.data(), u3.data(), n, k), want[k])
          << n << " " << k;
    }
  }
  // With all values equal, no pivot separates smaller from larger, so the selection must still
  // finish and return the value. The buffers hold 104 for n = 100, the same four spare elements as
  // above.
  std::vector<double> equal(104, 2.5), w(104), u(104);
  EXPECT_EQ(tarvenix::kth_smallest(equal.data(), w.data(), 100, 50), 2.5);
  EXPECT_EQ(tarvenix::kth_smallest(equal.data(), w.data(), u.data(), 100, 50), 2.5);
}

TEST(ForwardSearchProcedure, ReplicatesReproduceAndDependOnTheStream) {
  const Problem problem = random_problem(30, 3, 9);
  const SearchDesign design(problem.X.data(), problem.n, problem.p, false);
  const tarvenix::ForwardSearchProcedure procedure(design, 200, RobustStart::lts);
  const std::size_t width = procedure.width();
  // Every call builds a new member and a new stream, so equal output for equal seeds cannot come
  // from state left by an earlier call. Three replicates are written with stride 3, which fills
  // the whole of out.
  auto run = [&](std::uint32_t seed) {
    std::vector<double> out(3 * width);
    tarvenix::ForwardSearchProcedure::Member member(procedure);
    tarvenix::ThreadStream stream = tarvenix::make_thread_stream(seed, 0);
    member.run(stream, 3, out.data(), 3);
    return out;
  };
  const std::vector<double> first = run(11u);
  EXPECT_EQ(first, run(11u));
  EXPECT_NE(first, run(12u));
  for (double value : first) {
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_GT(value, 0.0);
  }
}

}  // namespace
