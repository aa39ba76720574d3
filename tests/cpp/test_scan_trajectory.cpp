// Checks the scan's replicate procedure: step 1 against the single statistic's
// procedure on the same stream (bit for bit), and every step against an
// independent refit by Householder QR (written here, not the procedure's
// Gram-Schmidt) that applies the scan's rules on its own: a column is dropped when its
// diagonal element of R is below 1e-7 times its norm, rows with leverage
// above 1 - 1e-8 are dropped, and both are repeated.
#define ARMA_DONT_USE_WRAPPER
#include <armadillo>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "max_statistic.h"
#include "scan_trajectory.h"
#include "thread_stream.h"
#include "test_support.h"

namespace {

double norm2(const arma::vec& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

// Economy QR of A (m x k, m >= k) by Householder reflections: Q m x k with
// orthonormal columns, R k x k upper triangular.
void householder_qr(const arma::mat& A, arma::mat& Q, arma::mat& R) {
  const arma::uword m = A.n_rows, k = A.n_cols;
  arma::mat W = A;
  std::vector<arma::vec> reflectors;
  for (arma::uword j = 0; j < k; ++j) {
    arma::vec v = W.col(j).tail(m - j);
    const double alpha = (v[0] >= 0 ? -1.0 : 1.0) * norm2(v);
    v[0] -= alpha;
    const double vv = arma::dot(v, v);
    if (vv > 0) {
      for (arma::uword c = j; c < k; ++c) {
        arma::vec col = W.col(c).tail(m - j);
        col -= v * (2.0 * arma::dot(v, col) / vv);
        W.col(c).tail(m - j) = col;
      }
    }
    reflectors.push_back(v);
  }
  R = W.head_rows(k);
  Q.eye(m, k);
  for (arma::uword jj = k; jj-- > 0;) {
    const arma::vec& v = reflectors[jj];
    const double vv = arma::dot(v, v);
    if (vv == 0) continue;
    for (arma::uword c = 0; c < k; ++c) {
      arma::vec col = Q.col(c).tail(m - jj);
      col -= v * (2.0 * arma::dot(v, col) / vv);
      Q.col(c).tail(m - jj) = col;
    }
  }
}

// The prepared full design, as the glue prepares it.
struct Prepared {
  arma::mat Q, Qt;
  arma::vec one_minus_h;
  double inv_df = 0.0;
  tarvenix::DesignView view() const {
    return tarvenix::DesignView{Q.memptr(), Qt.memptr(), one_minus_h.memptr(),
                                Q.n_rows, Q.n_cols, inv_df};
  }
};

Prepared prepare(const arma::mat& X) {
  Prepared d;
  arma::mat R;
  householder_qr(X, d.Q, R);
  d.Qt = d.Q.t();
  d.one_minus_h = 1.0 - arma::sum(arma::square(d.Q), 1);
  d.inv_df = 1.0 / static_cast<double>(X.n_rows - 1 - X.n_cols);
  return d;
}

// The scan's rules, refitted by Householder QR one column at a time.
std::vector<double> reference_trajectory(const arma::mat& X, const arma::vec& y,
                                         std::size_t steps) {
  std::vector<arma::uword> rows;
  for (arma::uword i = 0; i < X.n_rows; ++i) rows.push_back(i);
  std::vector<double> out;
  for (std::size_t step = 0; step < steps; ++step) {
    arma::mat Q;
    arma::vec h;
    for (;;) {
      const arma::uvec r(rows);
      arma::mat kept(r.n_elem, 0);
      for (arma::uword j = 0; j < X.n_cols; ++j) {
        arma::vec column = X.submat(r, arma::uvec{j});
        const double norm = norm2(column);
        arma::mat trial = arma::join_rows(kept, column);
        arma::mat Qt, Rt;
        householder_qr(trial, Qt, Rt);
        const double diagonal = std::fabs(Rt(Rt.n_rows - 1, Rt.n_cols - 1));
        if (diagonal >= 1e-7 * (norm == 0.0 ? 1.0 : norm)) kept = trial;
      }
      arma::mat R;
      householder_qr(kept, Q, R);
      h = arma::sum(arma::square(Q), 1);
      std::vector<arma::uword> left;
      for (arma::uword i = 0; i < rows.size(); ++i) {
        if (!(h[i] > 1.0 - 1e-8)) left.push_back(rows[i]);
      }
      if (left.size() == rows.size()) break;
      rows = left;
    }
    const arma::vec yr = y.elem(arma::uvec(rows));
    const arma::vec e = yr - Q * (Q.t() * yr);
    const double df = static_cast<double>(rows.size() - Q.n_cols);
    const double rss = arma::dot(e, e);
    double largest = -1.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double s2 = (rss - e[i] * e[i] / (1.0 - h[i])) / (df - 1.0);
      const double t = std::fabs(e[i] / std::sqrt(s2 * (1.0 - h[i])));
      if (t > largest) {
        largest = t;
        at = i;
      }
    }
    out.push_back(largest);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

arma::mat factor_design(const std::vector<int>& level, int levels, const arma::vec& x) {
  arma::mat X(level.size(), levels + (x.n_elem ? 1 : 0), arma::fill::zeros);
  for (std::size_t i = 0; i < level.size(); ++i) {
    X(i, 0) = 1.0;
    if (level[i] > 0) X(i, level[i]) = 1.0;
    if (x.n_elem) X(i, levels) = x[i];
  }
  return X;
}

struct ScanCase {
  std::string name;
  arma::mat X;
  std::size_t steps;
};

std::vector<ScanCase> cases() {
  std::vector<ScanCase> out;
  arma::mat line(10, 2);
  for (int i = 0; i < 10; ++i) line.row(i) = arma::rowvec{1.0, i + 1.0};
  out.push_back({"line, n = 10", line, 5});
  // Pairs: deleting one of a pair leaves the other fitted exactly, and then
  // its level's column without information.
  std::vector<int> pairs;
  for (int i = 0; i < 16; ++i) pairs.push_back(i / 2);
  out.push_back({"8 levels of 2", factor_design(pairs, 8, arma::vec()), 5});
  std::vector<int> groups;
  for (int i = 0; i < 17; ++i) groups.push_back(i < 15 ? i / 5 : 3);
  arma::vec covariate = arma::linspace(1, 17, 17);
  out.push_back({"3 groups of 5, a pair, a slope", factor_design(groups, 4, covariate), 6});
  arma::mat leverage(13, 2);
  for (int i = 0; i < 13; ++i) leverage.row(i) = arma::rowvec{1.0, i < 12 ? i + 1.0 : 40.0};
  out.push_back({"one high-leverage point", leverage, 4});
  // Two indicators that coincide once row 2 is deleted.
  arma::mat nested(12, 4, arma::fill::zeros);
  for (int i = 0; i < 12; ++i) {
    nested(i, 0) = 1.0;
    nested(i, 1) = i + 1.0;
    nested(i, 2) = i < 3 ? 1.0 : 0.0;
    nested(i, 3) = i < 2 || i == 5 ? 1.0 : 0.0;
  }
  out.push_back({"nested indicators", nested, 6});
  arma::mat wide(40, 6);
  arma::arma_rng::set_seed(7);
  wide.randn();
  wide.col(0).ones();
  out.push_back({"n = 40, p = 6", wide, 8});
  return out;
}

using test_support::same_bits;

// Runs `count` replicates, in batches of up to replicate_batch, through a
// member of `Procedure` on the stream of (seed, 0).
template <class Procedure>
std::vector<double> run(const Procedure& procedure, std::size_t count,
                        std::uint32_t seed) {
  tarvenix::ThreadStream stream = tarvenix::make_thread_stream(seed, 0);
  typename Procedure::Member member(procedure);
  std::vector<double> out(count * procedure.width(), -1.0);
  for (std::size_t b = 0; b < count; b += tarvenix::replicate_batch) {
    const std::size_t size = std::min(tarvenix::replicate_batch, count - b);
    member.run(stream, size, out.data() + b, count);
  }
  return out;
}

TEST(ScanTrajectory, FirstStepIsTheSingleStatisticBitForBit) {
  for (const ScanCase& c : cases()) {
    const Prepared d = prepare(c.X);
    const tarvenix::ScanDesign design{d.view(), c.X.memptr(), c.steps};
    const tarvenix::ScanTrajectoryProcedure scan(design, tarvenix::best_kernels());
    const tarvenix::MaxStudentizedProcedure single(d.view(), tarvenix::best_kernels());
    const std::size_t count = 203;
    const std::vector<double> trajectories = run(scan, count, 12345u);
    const std::vector<double> maxima = run(single, count, 12345u);
    for (std::size_t r = 0; r < count; ++r) {
      ASSERT_TRUE(same_bits(trajectories[r], maxima[r]))
          << c.name << ", replicate " << r;
    }
  }
}

TEST(ScanTrajectory, EveryStepAgreesWithAHouseholderRefit) {
  for (const ScanCase& c : cases()) {
    const Prepared d = prepare(c.X);
    const tarvenix::ScanDesign design{d.view(), c.X.memptr(), c.steps};
    const tarvenix::ScanTrajectoryProcedure scan(design, tarvenix::best_kernels());
    const std::size_t count = 120;
    const std::vector<double> trajectories = run(scan, count, 99u);
    // The same variates, replicate after replicate.
    tarvenix::ThreadStream stream = tarvenix::make_thread_stream(99u, 0);
    std::vector<double> draws(count * c.X.n_rows);
    for (std::size_t b = 0; b < count; b += tarvenix::replicate_batch) {
      const std::size_t size = std::min(tarvenix::replicate_batch, count - b);
      tarvenix::fill_normals(stream, draws.data() + b * c.X.n_rows, size * c.X.n_rows);
    }
    for (std::size_t r = 0; r < count; ++r) {
      const arma::vec y(draws.data() + r * c.X.n_rows, c.X.n_rows);
      const std::vector<double> want = reference_trajectory(c.X, y, c.steps);
      for (std::size_t j = 0; j < c.steps; ++j) {
        const double got = trajectories[r + j * count];
        ASSERT_NEAR(got, want[j], 1e-10 * want[j])
            << c.name << ", replicate " << r << ", step " << j + 1;
      }
    }
  }
}

// The factor pairs lose a row and a column together: the trajectory's
// statistics stay finite, and the residual degrees of freedom fall by one per
// step, as on the data.
TEST(ScanTrajectory, StatisticsStayFiniteUpToTheLastStep) {
  for (const ScanCase& c : cases()) {
    const Prepared d = prepare(c.X);
    const std::size_t steps = c.X.n_rows - c.X.n_cols - 1;
    const tarvenix::ScanDesign design{d.view(), c.X.memptr(), steps};
    const tarvenix::ScanTrajectoryProcedure scan(design, tarvenix::best_kernels());
    const std::vector<double> trajectories = run(scan, 50, 3u);
    for (double value : trajectories) {
      ASSERT_TRUE(std::isfinite(value) && value > 0.0) << c.name;
    }
  }
}

}  // namespace

// The deletion updates alone, from a fit of the full design: on a design of
// ordinary leverage they follow the refits step after step; where a deletion
// would leave a row fitted exactly (one of a factor's pair), they step aside.
TEST(ScanTrajectory, DeletionUpdatesFollowTheRefitsAndStepAsideNearExactFits) {
  arma::arma_rng::set_seed(11);
  arma::mat ordinary(30, 3);
  ordinary.randn();
  ordinary.col(0).ones();
  std::vector<int> pairs;
  for (int i = 0; i < 16; ++i) pairs.push_back(i / 2);
  struct UpdateCase {
    const char* name;
    arma::mat X;
    bool updated;
  };
  const std::vector<UpdateCase> update_cases = {
      {"n = 30, p = 3", ordinary, true},
      {"8 levels of 2", factor_design(pairs, 8, arma::vec()), false}};
  for (const UpdateCase& c : update_cases) {
    arma::mat Q, R;
    arma::qr_econ(Q, R, c.X);
    const arma::mat Qt = Q.t();  // column-major p x n: row i of Q at Qt + i * p
    const arma::vec one_minus_h = 1.0 - arma::sum(arma::square(Q), 1);
    arma::vec y(c.X.n_rows);
    y.randn();
    const arma::vec e = y - Q * (Q.t() * y);
    const tarvenix::DesignView view{Q.memptr(), Qt.memptr(), one_minus_h.memptr(),
                                    c.X.n_rows, c.X.n_cols,
                                    1.0 / static_cast<double>(c.X.n_rows - c.X.n_cols - 1)};
    const std::size_t steps = 4;
    const std::vector<double> want = reference_trajectory(c.X, y, steps);
    arma::uword first = 0;
    const arma::vec t = arma::abs(e / arma::sqrt(
        (arma::accu(arma::square(e)) - arma::square(e) / one_minus_h) /
        static_cast<double>(c.X.n_rows - c.X.n_cols - 1) % one_minus_h));
    t.max(first);
    tarvenix::DeletionUpdate update(c.X.n_rows, c.X.n_cols);
    ASSERT_EQ(update.start(view, e.memptr(), 1, 0, first), c.updated) << c.name;
    if (!c.updated) continue;
    for (std::size_t j = 1; j < steps; ++j) {
      bool updated = false;
      const double got = update.next_step(j + 1 == steps, updated);
      ASSERT_TRUE(updated) << c.name << ", step " << j + 1;
      ASSERT_NEAR(got, want[j], 1e-12 * want[j]) << c.name << ", step " << j + 1;
    }
  }
}
