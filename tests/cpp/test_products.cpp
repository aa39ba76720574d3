// Checks the batched kernels of products.h element by element against one
// replicate at a time as the package computed it before batching: dgemv of
// the reference BLAS for Q'y and Q(Q'y), the matrix library's dot product for
// the residual sum of squares, and the element-wise steps of studentized.h.
// Every value must agree bit for bit (NaN only with NaN), on the processor's
// AVX2 build and on the baseline build alike.
#define ARMA_DONT_USE_WRAPPER
#include <armadillo>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "products.h"
#include "studentized.h"

namespace {

using tarvenix::BatchKernels;

bool same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;  // payloads never reach R
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What one replicate got before batching.
struct Replicate {
  arma::vec y, Qty, yhat, e, s2, t;
  double rss = 0.0;
  double statistic = 0.0;
};

void blas_product(const arma::mat& Q, bool transposed, const arma::vec& x,
                  arma::vec& out) {
  const arma::blas_int rows = static_cast<arma::blas_int>(Q.n_rows);
  const arma::blas_int cols = static_cast<arma::blas_int>(Q.n_cols);
  const arma::blas_int unit = 1;
  const double one = 1.0, zero = 0.0;
  arma::blas::gemv<double>(transposed ? "T" : "N", &rows, &cols, &one,
                           Q.memptr(), &rows, x.memptr(), &unit, &zero,
                           out.memptr(), &unit);
}

Replicate one_replicate(const arma::mat& Q, const arma::vec& one_minus_h,
                        double inv_df, const arma::vec& y) {
  const arma::uword n = Q.n_rows;
  Replicate r;
  r.y = y;
  r.Qty.zeros(Q.n_cols);
  r.yhat.zeros(n);
  r.e.zeros(n);
  r.s2.zeros(n);
  r.t.zeros(n);
  blas_product(Q, true, r.y, r.Qty);
  blas_product(Q, false, r.Qty, r.yhat);
  tarvenix::residuals(r.y.memptr(), r.yhat.memptr(), r.e.memptr(), n);
  r.rss = arma::dot(r.e, r.e);
  tarvenix::studentize(r.e.memptr(), one_minus_h.memptr(), r.rss * inv_df,
                       inv_df, r.s2.memptr(), r.t.memptr(), n);
  r.statistic = -std::numeric_limits<double>::infinity();
  for (arma::uword i = 0; i < n; ++i) {
    if (std::fabs(r.t[i]) > r.statistic) r.statistic = std::fabs(r.t[i]);
  }
  return r;
}

// Kinds of entries: ordinary normals, many signed zeros, values whose
// products are subnormal, and huge values whose sums overflow.
enum class Entries { normal, signed_zeros, subnormal, huge };

const char* entries_name(Entries kind) {
  switch (kind) {
    case Entries::normal: return "normal";
    case Entries::signed_zeros: return "signed zeros";
    case Entries::subnormal: return "subnormal";
    case Entries::huge: return "huge";
  }
  return "?";
}

double draw_entry(Entries kind, std::mt19937_64& engine) {
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 3);
  const double x = normal(engine);
  switch (kind) {
    case Entries::normal: return x;
    case Entries::signed_zeros: return pick(engine) == 0 ? x : (x < 0 ? -0.0 : 0.0);
    case Entries::subnormal: return pick(engine) == 0 ? x * 1e-310 : x * 1e-160;
    case Entries::huge: return pick(engine) == 0 ? x * 1e300 : x;
  }
  return x;
}

struct ProductCase {
  std::size_t n, p, count, width;
  Entries entries;
  std::string label() const {
    return "n = " + std::to_string(n) + ", p = " + std::to_string(p) +
           ", replicates " + std::to_string(count) + " of width " +
           std::to_string(width) + ", " + entries_name(entries);
  }
};

// Batches one or two register tiles wide.
std::size_t width_for(std::size_t count) { return count <= 16 ? 16 : 32; }

// n: 1 to 3, odd, around the lane (4) and register-tile widths, around the
// 32-element switch of the dot product and the row blocks of Q'Y (128).
// p: 1 to past 32, including the column-tile remainders; n = p + 1 too.
std::vector<ProductCase> shape_table() {
  const std::size_t ns[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 32, 33,
                            64, 127, 128, 129, 131, 257, 300};
  const std::size_t ps[] = {1, 2, 3, 4, 5, 6, 7, 8, 31, 32, 33, 40};
  const std::size_t counts[] = {1, 5, 16, 17, 31, 32};
  const Entries kinds[] = {Entries::normal, Entries::signed_zeros,
                           Entries::subnormal, Entries::huge};
  std::vector<ProductCase> cases;
  std::size_t k = 0;
  for (std::size_t n : ns) {
    for (std::size_t p : ps) {
      if (p > n) continue;
      const std::size_t count = counts[k % 6];
      cases.push_back({n, p, count, width_for(count), kinds[k % 4]});
      ++k;
    }
    if (n >= 2) {  // n = p + 1: the smallest residual degrees of freedom
      const std::size_t count = counts[k % 6];
      cases.push_back({n, n - 1, count, width_for(count), kinds[k % 4]});
      ++k;
    }
  }
  for (Entries kind : kinds) {  // every kind of entry on a few shapes
    cases.push_back({33, 3, 17, 32, kind});
    cases.push_back({129, 40, 32, 32, kind});
    cases.push_back({5, 2, 3, 16, kind});
  }
  return cases;
}

struct Batch {
  arma::mat Q;
  arma::vec one_minus_h;
  double inv_df;
  std::vector<double> draws;  // replicate-major, count * n
  std::vector<Replicate> replicates;
};

Batch make_batch(const ProductCase& c, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  Batch batch;
  batch.Q.set_size(c.n, c.p);
  for (double& q : batch.Q) q = draw_entry(c.entries, engine);
  std::uniform_real_distribution<double> leverage(0.05, 1.0);
  batch.one_minus_h.set_size(c.n);
  for (double& h : batch.one_minus_h) h = leverage(engine);
  batch.inv_df = 1.0 / static_cast<double>(static_cast<std::uint32_t>(c.n - 1 - c.p));
  batch.draws.resize(c.count * c.n);
  for (double& y : batch.draws) y = draw_entry(c.entries, engine);
  for (std::size_t b = 0; b < c.count; ++b) {
    const arma::vec y(batch.draws.data() + b * c.n, c.n);
    batch.replicates.push_back(
        one_replicate(batch.Q, batch.one_minus_h, batch.inv_df, y));
  }
  return batch;
}

// Reports at most a few differences per case; returns how many there were.
class Mismatches {
 public:
  explicit Mismatches(std::string where) : where_(std::move(where)) {}
  void check(double got, double want, const std::string& what) {
    if (same_value(got, want)) return;
    if (++count_ <= 3) {
      ADD_FAILURE() << where_ << ": " << what << ": " << std::hexfloat << got
                    << " != " << want;
    }
  }
  int count() const { return count_; }

 private:
  std::string where_;
  int count_ = 0;
};

std::string element(const char* name, std::size_t i, std::size_t b) {
  return std::string(name) + "[" + std::to_string(i) + "] of replicate " +
         std::to_string(b);
}

// Each kernel fed the reference's own inputs, so that one wrong step does not
// hide behind another; then the whole batch from the draws.
int compare_case(const BatchKernels& kernels, const ProductCase& c, std::uint64_t seed) {
  const Batch batch = make_batch(c, seed);
  const std::size_t n = c.n, p = c.p, w = c.width;
  Mismatches bad(c.label());
  std::vector<double> Qt(n * p);
  tarvenix::row_major_copy(batch.Q.memptr(), n, p, Qt.data());
  const tarvenix::DesignView design{batch.Q.memptr(), Qt.data(),
                                    batch.one_minus_h.memptr(), n, p,
                                    batch.inv_df};
  std::vector<double> panel(n * w), Qty(p * w), rss(w), maxima(w);

  // Q'Y.
  kernels.fill_panel(batch.draws.data(), c.count, n, w, panel.data());
  kernels.project(batch.Q.memptr(), n, p, panel.data(), w, Qty.data());
  for (std::size_t b = 0; b < c.count; ++b) {
    for (std::size_t j = 0; j < p; ++j) {
      bad.check(Qty[j * w + b], batch.replicates[b].Qty[j], element("Qty", j, b));
    }
  }

  // Q(Q'Y) alone: subtracted from zero responses, which is exact.
  for (std::size_t b = 0; b < w; ++b) {
    for (std::size_t j = 0; j < p; ++j) {
      Qty[j * w + b] = b < c.count ? batch.replicates[b].Qty[j] : 0.0;
    }
  }
  std::fill(panel.begin(), panel.end(), 0.0);
  kernels.residuals(Qt.data(), n, p, Qty.data(), w, panel.data());
  for (std::size_t b = 0; b < c.count; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      bad.check(panel[i * w + b], 0.0 - batch.replicates[b].yhat[i],
                element("-yhat", i, b));
    }
  }

  // Residuals y - Q(Q'Y).
  kernels.fill_panel(batch.draws.data(), c.count, n, w, panel.data());
  kernels.residuals(Qt.data(), n, p, Qty.data(), w, panel.data());
  for (std::size_t b = 0; b < c.count; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      bad.check(panel[i * w + b], batch.replicates[b].e[i], element("e", i, b));
    }
  }

  // Sums of squares and maxima from the reference residuals.
  std::vector<double> residuals(w * n, 0.0);
  for (std::size_t b = 0; b < c.count; ++b) {
    std::copy(batch.replicates[b].e.begin(), batch.replicates[b].e.end(),
              residuals.begin() + b * n);
  }
  kernels.fill_panel(residuals.data(), c.count, n, w, panel.data());
  kernels.residual_sums(panel.data(), n, w, rss.data());
  for (std::size_t b = 0; b < c.count; ++b) {
    bad.check(rss[b], batch.replicates[b].rss, element("rss", 0, b));
    rss[b] = batch.replicates[b].rss;
  }
  kernels.maxima(panel.data(), batch.one_minus_h.memptr(), n, w, rss.data(),
                 batch.inv_df, maxima.data());
  for (std::size_t b = 0; b < c.count; ++b) {
    bad.check(maxima[b], batch.replicates[b].statistic, element("max |t|", 0, b));
  }

  // The whole batch.
  std::fill(maxima.begin(), maxima.end(), 12345.0);
  tarvenix::batch_maxima(kernels, design, batch.draws.data(), c.count,
                         {panel.data(), Qty.data(), rss.data(), maxima.data(), w});
  for (std::size_t b = 0; b < c.count; ++b) {
    bad.check(maxima[b], batch.replicates[b].statistic,
              element("whole batch: max |t|", 0, b));
  }
  return bad.count();
}

int compare_table(const BatchKernels& kernels) {
  int bad_cases = 0;
  std::uint64_t seed = 1;
  for (const ProductCase& c : shape_table()) bad_cases += compare_case(kernels, c, seed++) > 0;
  return bad_cases;
}

TEST(BatchedProducts, BaselineBuildMatchesOneReplicateAtATime) {
  EXPECT_EQ(compare_table(tarvenix::baseline_kernels()), 0);
}

TEST(BatchedProducts, Avx2BuildMatchesOneReplicateAtATime) {
  if (!tarvenix::have_wide_kernels()) GTEST_SKIP() << "no AVX2 build or processor";
  EXPECT_EQ(compare_table(tarvenix::wide_kernels()), 0);
}

// One running sum in order, and the two interleaved ones (even and odd
// positions, then their sum).
double one_running_sum(const arma::vec& e) {
  double sum = 0.0;
  for (double x : e) sum = sum + x * x;
  return sum;
}
double two_running_sums(const arma::vec& e) {
  double even = 0.0, odd = 0.0;
  for (arma::uword i = 0; i < e.n_elem; ++i) {
    (i % 2 == 0 ? even : odd) += e[i] * e[i];
  }
  return even + odd;
}

// The dot product switches from two running sums to one past 32 elements.
// Inputs of widely spread magnitudes make the two orders differ, so a kernel
// with the wrong one on either side fails here.
TEST(BatchedProducts, SumOfSquaresFollowsTheDotProductOnBothSidesOf32) {
  const BatchKernels builds[] = {tarvenix::baseline_kernels(),
                                 tarvenix::best_kernels()};
  std::mt19937_64 engine(99);
  std::normal_distribution<double> normal;
  int orders_differ_short = 0, orders_differ_long = 0;
  for (std::size_t n : {2u, 3u, 5u, 31u, 32u, 33u, 34u, 100u}) {
    const std::size_t w = 32;
    std::vector<double> panel(n * w), rss(w);
    for (double& x : panel) {
      x = normal(engine) * std::ldexp(1.0, static_cast<int>(engine() % 40) - 20);
    }
    for (std::size_t b = 0; b < w; ++b) {
      arma::vec e(n);
      for (std::size_t i = 0; i < n; ++i) e[i] = panel[i * w + b];
      const bool differ = !same_value(one_running_sum(e), two_running_sums(e));
      (n <= 32 ? orders_differ_short : orders_differ_long) += differ;
      EXPECT_TRUE(same_value(arma::dot(e, e),
                             n <= 32 ? two_running_sums(e) : one_running_sum(e)))
          << "the matrix library's dot product changed its order, n = " << n;
    }
    for (const BatchKernels& kernels : builds) {
      kernels.residual_sums(panel.data(), n, w, rss.data());
      for (std::size_t b = 0; b < w; ++b) {
        arma::vec e(n);
        for (std::size_t i = 0; i < n; ++i) e[i] = panel[i * w + b];
        EXPECT_TRUE(same_value(rss[b], arma::dot(e, e)))
            << "n = " << n << ", replicate " << b;
      }
    }
  }
  EXPECT_GT(orders_differ_short, 0);
  EXPECT_GT(orders_differ_long, 0);
}

// The panel holds the draws transposed, and zeros in the columns past the
// last replicate, for every shape of the 4 x 4 blocks and their remainders.
TEST(BatchedProducts, PanelHoldsTheDrawsAndZerosPastTheLastReplicate) {
  std::vector<BatchKernels> builds = {tarvenix::baseline_kernels()};
  if (tarvenix::have_wide_kernels()) builds.push_back(tarvenix::wide_kernels());
  for (const BatchKernels& kernels : builds) {
    for (std::size_t n : {1u, 3u, 4u, 5u, 9u}) {
      for (std::size_t count : {1u, 3u, 4u, 6u, 16u, 17u, 32u}) {
        const std::size_t width = width_for(count);
        std::vector<double> draws(count * n);
        for (std::size_t k = 0; k < draws.size(); ++k) draws[k] = 1.0 + k;
        std::vector<double> panel(n * width, -1.0);
        kernels.fill_panel(draws.data(), count, n, width, panel.data());
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t b = 0; b < width; ++b) {
            const double want = b < count ? draws[b * n + i] : 0.0;
            EXPECT_TRUE(same_value(panel[i * width + b], want))
                << "n = " << n << ", count = " << count << ", row " << i
                << ", column " << b;
          }
        }
      }
    }
  }
}

}  // namespace
