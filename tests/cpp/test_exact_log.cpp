// Checks that exact_log returns the double of the extended logarithm rounded
// once, (double) logl(x), on a few million inputs of the kinds the polar
// method produces and on edge cases; that its double-double evaluation is as
// accurate as the rounding test assumes; and that the four-lane version agrees
// with the scalar one. The full 10^9-input verification is
// bench/verify_exact_log.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exact_log.h"
#include "thread_stream.h"
#include "test_support.h"

namespace {

using tarvenix::exact_log;

using test_support::same_bits;

double reference_log(double x) {
  return static_cast<double>(std::log(static_cast<long double>(x)));
}

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

bool extended_is_wider() {
  return std::numeric_limits<long double>::digits >
         std::numeric_limits<double>::digits;
}

// Inputs of each kind, generated from a fixed seed.
std::vector<double> uniform_inputs(int count) {  // multiples of 2^-53 in (0, 1]
  std::mt19937_64 bits(11);
  std::vector<double> x(count);
  for (double& v : x) v = static_cast<double>((bits() >> 11) + 1) * 0x1p-53;
  return x;
}

std::vector<double> bit_pattern_inputs(int count) {  // every binade, subnormals too
  std::mt19937_64 bits(12);
  std::vector<double> x(count);
  for (double& v : x) v = from_bits(bits() % 0x3FF0000000000000ull + 1);
  return x;
}

std::vector<double> polar_inputs(int count) {  // accepted r2 of a real stream
  tarvenix::ThreadStream s = tarvenix::make_thread_stream(13u, 0);
  std::vector<double> x;
  while (static_cast<int>(x.size()) < count) {
    const double u1 = tarvenix::next_unit_uniform(s);
    const double u2 = tarvenix::next_unit_uniform(s);
    const double a = (u1 + u1) - 1.0, b = (u2 + u2) - 1.0;
    const double r2 = a * a + b * b;
    if (r2 <= 1.0 && r2 != 0.0) x.push_back(r2);
  }
  return x;
}

std::vector<double> edge_inputs() {
  std::vector<double> x;
  double below_one = 1.0;
  for (int j = 0; j < 100000; ++j) {  // 1 and the doubles just below it
    x.push_back(below_one);
    below_one = std::nextafter(below_one, 0.0);
  }
  for (int e = 1; e <= 1074; ++e) {  // powers of two and neighbours
    const double p = std::ldexp(1.0, -e);
    x.push_back(p);
    x.push_back(std::nextafter(p, 0.0));
    if (e > 1) x.push_back(std::nextafter(p, 1.0));
  }
  for (int e = 1; e <= 60; ++e) x.push_back(1.0 - std::ldexp(1.0, -e));
  // Boundaries of the reduction table, where the factor c changes.
  for (int i = 0; i < 256; ++i) {
    const double b = from_bits(0x3FE6000000000000ull + (std::uint64_t(i) << 44));
    for (double v : {std::nextafter(b, 0.0), b, std::nextafter(b, 2.0)}) {
      if (v <= 1.0) x.push_back(v);
      x.push_back(v * 0x1p-7);
    }
  }
  return x;
}

TEST(ExactLog, EqualsRoundedExtendedLogarithm) {
  // With a plain double long double, logl is the double logarithm, which
  // exact_log is not meant to match.
  if (!extended_is_wider()) GTEST_SKIP() << "long double is plain double here";
  struct Kind {
    const char* name;
    std::vector<double> inputs;
  };
  const Kind kinds[] = {
      {"uniform multiples of 2^-53", uniform_inputs(1500000)},
      {"uniform bit patterns", bit_pattern_inputs(500000)},
      {"polar r2", polar_inputs(1500000)},
      {"edge cases", edge_inputs()},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    int mismatches = 0;
    for (double x : kind.inputs) {
      const double got = exact_log(x), want = reference_log(x);
      if (!same_bits(got, want) && ++mismatches <= 3) {
        ADD_FAILURE() << std::hexfloat << "x = " << x << ": " << got
                      << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ExactLog, OutsideTheFastDomainDefersToTheExtendedLogarithm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0, -0.0, -1.0, 1.5, 2.0, 1e300, inf,
                          0x1p-1074, 0x1.ffffffffffffep-1023};
  for (double x : cases) {
    EXPECT_TRUE(same_bits(exact_log(x), reference_log(x))) << x;
  }
  EXPECT_TRUE(std::isnan(exact_log(-inf)));
  EXPECT_TRUE(std::isnan(exact_log(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(same_bits(exact_log(1.0), 0.0));  // +0, as logl gives
}

// The rounding test is sound only if the double-double value is within a
// small fraction of the 2^-60 margin of the true logarithm; compare it with
// logl, itself within about 2^-63.
TEST(ExactLog, DoubleDoubleValueIsFarInsideTheMargin) {
  if (!extended_is_wider()) GTEST_SKIP() << "long double is plain double here";
  long double worst = 0;
  int undecided = 0;
  const std::vector<double> inputs = uniform_inputs(1000000);
  for (double x : inputs) {
    double hi, lo;
    tarvenix::exact_log_detail::log_double_double(x, hi, lo);
    const long double err =
        std::fabs(((std::log(static_cast<long double>(x)) - hi) - lo) / hi);
    if (err > worst) worst = err;
    const double y = tarvenix::exact_log_detail::rounded_if_safe(hi, lo);
    undecided += y != y;
  }
  EXPECT_LT(worst, 0x1p-62L);
  // About 1% of inputs lie within the margin of a rounding midpoint; many
  // more would mean a loss of accuracy pushing work to the slow path.
  EXPECT_GT(undecided, 0);
  EXPECT_LT(undecided, static_cast<int>(inputs.size()) / 40);
}

TEST(ExactLog, ReductionTableKeepsArgumentsSmallAndProductsExact) {
  using tarvenix::exact_log_detail::table;
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    const double c = table[i].c;
    // At most 20 significant bits, so z_hi c and z_lo c are exact.
    const double scaled = std::ldexp(c, 19 - std::ilogb(c));
    EXPECT_EQ(scaled, std::floor(scaled));
    // Next to 1 the factor is exactly 1 and log(c) exactly 0.
    if (i == 159 || i == 160) {
      EXPECT_EQ(c, 1.0);
      EXPECT_EQ(table[i].minus_log_c_hi, 0.0);
      EXPECT_EQ(table[i].minus_log_c_lo, 0.0);
    }
    // Over the whole interval |z c - 1| <= 2^-8, the series' design range.
    const double lo = from_bits(0x3FE6000000000000ull + (std::uint64_t(i) << 44));
    const double hi = std::nextafter(
        from_bits(0x3FE6000000000000ull + (std::uint64_t(i + 1) << 44)), 0.0);
    for (double z : {lo, hi}) {
      EXPECT_LE(std::fabs(static_cast<long double>(z) * c - 1.0L), 0x1p-8L) << z;
    }
    // -log(c), at least to long double accuracy.
    const long double want = -std::log(static_cast<long double>(c));
    const long double got = static_cast<long double>(table[i].minus_log_c_hi) +
                            table[i].minus_log_c_lo;
    EXPECT_LE(std::fabs(got - want), 0x1p-62L * std::fabs(want) + 0x1p-120L);
  }
}

#ifdef TARVENIX_VECTOR_LANES
TEST(ExactLog, FourLanesAgreeWithScalar) {
  std::vector<double> inputs = polar_inputs(400000);
  const std::vector<double> edges = edge_inputs();
  for (double x : edges) {
    if (x >= 0x1p-1022) inputs.push_back(x);  // the lanes' domain
  }
  while (inputs.size() % 4 != 0) inputs.push_back(0.5);
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); i += 4) {
    tarvenix::simd::f64x4 x, y;
    std::memcpy(&x, &inputs[i], sizeof x);
    tarvenix::exact_log_4(x, y);
    for (int j = 0; j < 4; ++j) {
      if (!same_bits(y[j], exact_log(inputs[i + j])) && ++mismatches <= 3) {
        ADD_FAILURE() << std::hexfloat << inputs[i + j];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
