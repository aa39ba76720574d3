// Checks of the per-thread random streams against independent references:
// libstdc++'s std::mt19937 / std::seed_seq / std::generate_canonical, and a
// small polar-method reference written here. The library itself must not use
// <random>; the test does, precisely because it is a separate implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "thread_stream.h"
#include "test_support.h"

namespace {

using tarvenix::ThreadStream;

struct SeedIndex {
  std::uint32_t seed;
  int index;
};

std::string describe(const SeedIndex& c) {
  std::ostringstream out;
  out << "seed " << c.seed << ", index " << c.index;
  return out.str();
}

// Every seed/index combination the word-level checks run over: the extremes
// of the seed range and more than one index, so both input words matter.
std::vector<SeedIndex> seed_index_grid() {
  const std::uint32_t seeds[] = {0u, 1u, 123456789u, 4294967295u};
  const int indices[] = {0, 1, 7};
  std::vector<SeedIndex> grid;
  for (std::uint32_t s : seeds)
    for (int i : indices) grid.push_back({s, i});
  return grid;
}

std::mt19937 reference_engine(std::uint32_t seed, int index) {
  std::seed_seq mixing{seed, static_cast<std::uint32_t>(index)};
  return std::mt19937(mixing);
}

double reference_uniform(std::mt19937& engine) {
  return std::generate_canonical<double, 64>(engine);
}

// Polar method written independently of the library, with the logarithm
// taken in long double and rounded once: this is the rounding the streams
// promise, so comparisons against it are bit-exact.
struct ReferencePolar {
  bool has_saved = false;
  double saved = 0.0;

  template <class Uniform>
  double operator()(Uniform&& uniform) {
    if (has_saved) {
      has_saved = false;
      return saved;
    }
    double x, y, r2;
    for (;;) {
      x = 2.0 * uniform() - 1.0;
      y = 2.0 * uniform() - 1.0;
      r2 = x * x + y * y;
      if (!(r2 > 1.0) && r2 != 0.0) break;
    }
    const double log_r2 =
        static_cast<double>(std::log(static_cast<long double>(r2)));
    const double f = std::sqrt(-2.0 * log_r2 / r2);
    saved = x * f;
    has_saved = true;
    return y * f;
  }
};

using test_support::same_bits;

// Feeds chosen uniforms to polar_normal and counts how many were taken.
class ScriptedUniforms {
 public:
  explicit ScriptedUniforms(std::vector<double> values)
      : values_(std::move(values)) {}
  double operator()() {
    if (used_ == values_.size()) {
      ADD_FAILURE() << "more uniforms requested than scripted";
      return 0.25;  // with any partner this ends the rejection loop
    }
    return values_[used_++];
  }
  std::size_t used() const { return used_; }

 private:
  std::vector<double> values_;
  std::size_t used_ = 0;
};

// ---------------------------------------------------------------------------
// Raw words and seeding

TEST(ThreadStreamWords, MatchSeedSeqSeededMt19937OverSeveralBlocks) {
  // 2000 words span four 624-word blocks (3 * 624 = 1872), so the wrap-around
  // parts of the twist are exercised, not just the first block.
  constexpr int n_words = 2000;
  for (const SeedIndex& c : seed_index_grid()) {
    SCOPED_TRACE(describe(c));
    ThreadStream stream = tarvenix::make_thread_stream(c.seed, c.index);
    std::mt19937 ref = reference_engine(c.seed, c.index);
    int mismatches = 0;
    for (int k = 0; k < n_words; ++k) {
      const std::uint32_t got = tarvenix::next_word(stream);
      const std::uint32_t want = static_cast<std::uint32_t>(ref());
      if (got != want && ++mismatches <= 3)
        ADD_FAILURE() << "word " << k << ": " << got << " != " << want;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ThreadStreamSeeding, MixedStateMatchesSeedSeqGenerate) {
  for (const SeedIndex& c : seed_index_grid()) {
    SCOPED_TRACE(describe(c));
    std::uint32_t mixed[tarvenix::mt_state_words];
    tarvenix::mix_seed_words(c.seed, static_cast<std::uint32_t>(c.index),
                             mixed);
    std::seed_seq mixing{c.seed, static_cast<std::uint32_t>(c.index)};
    std::vector<std::uint32_t> want(tarvenix::mt_state_words);
    mixing.generate(want.begin(), want.end());
    EXPECT_EQ(std::vector<std::uint32_t>(mixed, mixed + tarvenix::mt_state_words),
              want);
  }
}

TEST(ThreadStreamSeeding, FirstMixingStepConstant) {
  // With every word still at the 0x8B fill, the first step XORs three equal
  // words (giving the fill back), scrambles and multiplies. The mixing code
  // relies on this arithmetic; the state comparison above checks the code.
  const std::uint32_t fill = 0x8B8B8B8Bu;
  const std::uint32_t x = fill ^ fill ^ fill;
  ASSERT_EQ(x, fill);
  const std::uint32_t scrambled = x ^ (x >> 27);
  EXPECT_EQ(scrambled, 0x8B8B8B9Au);  // top five bits 10001b fold into the low byte
  const std::uint32_t r1 =
      static_cast<std::uint32_t>(1664525ull * scrambled % 4294967296ull);
  EXPECT_EQ(r1, 1371501266u);
}

TEST(ThreadStreamSeeding, EqualSeedsUnderDifferentIndicesAreUnrelated) {
  // Two unrelated 32-bit streams agree at a given position with probability
  // 2^-32, so over 1000 positions even one coincidence is unlikely.
  struct Pair {
    SeedIndex a, b;
  };
  const Pair pairs[] = {
      {{0u, 0}, {0u, 1}},
      {{123456789u, 0}, {123456789u, 1}},
      {{123456789u, 1}, {123456789u, 7}},
      {{4294967295u, 0}, {4294967295u, 7}},
      {{1u, 3}, {2u, 3}},  // neighbouring seeds, same index
  };
  constexpr int n_words = 1000;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(describe(p.a) + " vs " + describe(p.b));
    ThreadStream a = tarvenix::make_thread_stream(p.a.seed, p.a.index);
    ThreadStream b = tarvenix::make_thread_stream(p.b.seed, p.b.index);
    int equal = 0;
    for (int k = 0; k < n_words; ++k)
      equal += tarvenix::next_word(a) == tarvenix::next_word(b);
    EXPECT_LE(equal, 1);
  }
}

TEST(ThreadStreamSeeding, SameSeedAndIndexRebuildTheSameStream) {
  for (const SeedIndex& c : seed_index_grid()) {
    SCOPED_TRACE(describe(c));
    ThreadStream a = tarvenix::make_thread_stream(c.seed, c.index);
    ThreadStream b = tarvenix::make_thread_stream(c.seed, c.index);
    for (int k = 0; k < 700; ++k)
      ASSERT_EQ(tarvenix::next_word(a), tarvenix::next_word(b)) << "word " << k;
    for (int k = 0; k < 700; ++k)
      ASSERT_TRUE(same_bits(tarvenix::next_normal(a), tarvenix::next_normal(b)))
          << "normal " << k;
  }
}

// ---------------------------------------------------------------------------
// Uniforms

TEST(ThreadStreamUniforms, MatchGenerateCanonical64) {
  constexpr int n_uniforms = 2000;  // 4000 words, six state renewals
  for (const SeedIndex& c : seed_index_grid()) {
    SCOPED_TRACE(describe(c));
    ThreadStream stream = tarvenix::make_thread_stream(c.seed, c.index);
    std::mt19937 ref = reference_engine(c.seed, c.index);
    for (int k = 0; k < n_uniforms; ++k) {
      const double got = tarvenix::next_unit_uniform(stream);
      const double want = reference_uniform(ref);
      ASSERT_TRUE(same_bits(got, want))
          << "uniform " << k << ": " << got << " != " << want;
      ASSERT_GE(got, 0.0);
      ASSERT_LT(got, 1.0);
    }
  }
}

TEST(ThreadStreamUniforms, WordPairsWithExactResults) {
  struct Case {
    std::uint32_t low, high;
    double want;
    const char* why;
  };
  const double below_one = 0x1.fffffffffffffp-1;  // 1 - 2^-53
  const Case cases[] = {
      {0u, 0u, 0.0, "zero"},
      {0u, 1u, 0x1p-32, "high word carries 2^32"},
      {1u, 0u, 0x1p-64, "low word carries 1"},
      {0x80000000u, 0u, 0x1p-33, "top bit of the low word"},
      {0u, 0x80000000u, 0.5, "top bit of the high word"},
      {0x80000000u, 0x80000000u, 0x1p-1 + 0x1p-33, "both top bits"},
      {0xFFFFFFFFu, 0u, 0x1p-32 - 0x1p-64, "full low word, exact"},
      {0u, 0xFFFFFFFFu, 1.0 - 0x1p-32, "full high word, exact"},
      // Near 2^63 the sum's spacing is 2^11: these round, ties to even.
      {1u, 0x80000000u, 0.5, "rounds down"},
      {0x400u, 0x80000000u, 0.5, "tie, to the even neighbour below"},
      {0x401u, 0x80000000u, 0.5 + 0x1p-53, "just above a tie, up"},
      {0xC00u, 0x80000000u, 0.5 + 0x1p-52, "tie, to the even neighbour above"},
      // Near 2^64: the sum rounds to 2^64 - 2^11 or to 2^64; both must come
      // out as the largest double below 1.
      {0xFFFFFBFFu, 0xFFFFFFFFu, below_one, "rounds down to 2^64 - 2^11"},
      {0xFFFFFC00u, 0xFFFFFFFFu, below_one, "tie rounding up to 2^64"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, below_one, "largest words, rounds to 2^64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const double got = tarvenix::unit_uniform_from_words(c.low, c.high);
    EXPECT_TRUE(same_bits(got, c.want))
        << std::hexfloat << got << " != " << c.want;
  }
}

TEST(ThreadStreamUniforms, SumReachingTwoToThe64IsClampedBelowOne) {
  // These inputs really do round to 2^64, so the clamp (not the arithmetic)
  // is what keeps the result below 1.
  const double two_32 = 4294967296.0;
  const std::uint32_t lows[] = {0xFFFFFC00u, 0xFFFFFE00u, 0xFFFFFFFFu};
  for (std::uint32_t low : lows) {
    SCOPED_TRACE(low);
    ASSERT_EQ(static_cast<double>(low) + 4294967295.0 * two_32, 0x1p64);
    const double got = tarvenix::unit_uniform_from_words(low, 0xFFFFFFFFu);
    EXPECT_LT(got, 1.0);
    EXPECT_TRUE(same_bits(got, std::nextafter(1.0, 0.0)));
  }
}

TEST(ThreadStreamUniforms, AgreeWithSingleRoundingOfTheWordPair) {
  // A broad sweep against an independent formulation: the 64-bit integer
  // converted to double (one rounding) and scaled by 2^-64, then clamped.
  std::mt19937_64 pick(987654321u);
  for (int k = 0; k < 200000; ++k) {
    std::uint64_t v = pick();
    if (k % 4 == 1) v |= 0xFFFFFFFF00000000ull;  // just below 1: widest spacing
    if (k % 4 == 2) v &= 0x00000000FFFFFFFFull;  // and tiny results
    const std::uint32_t low = static_cast<std::uint32_t>(v);
    const std::uint32_t high = static_cast<std::uint32_t>(v >> 32);
    double want = std::ldexp(static_cast<double>(v), -64);
    if (want >= 1.0) want = std::nextafter(1.0, 0.0);
    ASSERT_TRUE(same_bits(tarvenix::unit_uniform_from_words(low, high), want))
        << std::hex << "low " << low << " high " << high;
  }
}

// ---------------------------------------------------------------------------
// Polar normals through the uniform-source seam

TEST(PolarNormal, ScriptedUniformsRejectAcceptAndOrder) {
  struct Case {
    const char* why;
    std::vector<double> uniforms;  // all consumed by the first call
    double first, second;          // closed-form values
  };
  const double sqrt_ln2 = std::sqrt(std::log(2.0));
  // u = 0.9 gives y = 0.8 up to rounding; compute its closed form from the
  // y actually produced so the check tests the formula, not the rounding.
  const double y08 = 2.0 * 0.9 - 1.0;
  const double f08 = std::sqrt(-2.0 * std::log(y08 * y08) / (y08 * y08));
  const double tiny = 0x1p-21;
  const std::vector<Case> cases = {
      {"accepted, y variate returned first", {0.25, 0.75}, sqrt_ln2, -sqrt_ln2},
      {"mirror image", {0.75, 0.25}, -sqrt_ln2, sqrt_ln2},
      {"x = 0 makes the cached partner zero", {0.5, 0.9}, y08 * f08, 0.0},
      {"r2 = 0 rejected", {0.5, 0.5, 0.25, 0.75}, sqrt_ln2, -sqrt_ln2},
      {"r2 = 1 (x = -1) accepted", {0.0, 0.5}, 0.0, 0.0},
      {"r2 = 1 (y = -1) accepted", {0.5, 0.0}, 0.0, 0.0},
      {"r2 = 2 rejected", {0.0, 0.0, 0.25, 0.75}, sqrt_ln2, -sqrt_ln2},
      {"r2 = 1 + 2^-40 rejected", {0.0, 0.5 + tiny, 0.25, 0.75}, sqrt_ln2,
       -sqrt_ln2},
      {"two rejections in a row",
       {0.5, 0.5, 0.0, 0.0, 0.25, 0.75},
       sqrt_ln2,
       -sqrt_ln2},
  };
  const std::vector<double> tail = {0.75, 0.25};  // for a third call
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<double> script = c.uniforms;
    script.insert(script.end(), tail.begin(), tail.end());
    ScriptedUniforms source(script);
    ScriptedUniforms ref_source(script);
    ReferencePolar ref;
    ThreadStream stream = tarvenix::make_thread_stream(1u, 0);

    // "+ 0.0" folds -0 into +0: the library adds the mean (0), the
    // reference does not, and zero's sign is not part of the contract.
    const double first = tarvenix::polar_normal(stream, source);
    EXPECT_EQ(source.used(), c.uniforms.size());
    EXPECT_NEAR(first, c.first, 1e-15);
    EXPECT_TRUE(same_bits(first + 0.0, ref(ref_source) + 0.0));

    const double second = tarvenix::polar_normal(stream, source);
    EXPECT_EQ(source.used(), c.uniforms.size()) << "cached value consumed";
    EXPECT_NEAR(second, c.second, 1e-15);
    EXPECT_TRUE(same_bits(second + 0.0, ref(ref_source) + 0.0));

    // The cache is spent: the next call draws a fresh pair.
    const double third = tarvenix::polar_normal(stream, source);
    EXPECT_EQ(source.used(), script.size());
    EXPECT_NEAR(third, -sqrt_ln2, 1e-15);
  }
}

TEST(PolarNormal, RadiusJustBelowOneIsAcceptedAndAccurate) {
  // r2 = (1 - 2^-29)^2, rounded, is just below 1: accepted, and -log(r2) is
  // tiny (about 2^-28), where the logarithm's rounding matters most.
  ScriptedUniforms source({0x1p-30, 0.5});
  ScriptedUniforms ref_source({0x1p-30, 0.5});
  ReferencePolar ref;
  ThreadStream stream = tarvenix::make_thread_stream(7u, 7);
  const double first = tarvenix::polar_normal(stream, source);
  const double second = tarvenix::polar_normal(stream, source);
  EXPECT_EQ(source.used(), 2u);
  EXPECT_EQ(first, 0.0);  // y = 0
  const double ref_first = ref(ref_source);
  EXPECT_EQ(ref_first, 0.0);
  EXPECT_TRUE(same_bits(second, ref(ref_source)));
  // Closed form from the double r2 the method actually sees; r2 - 1 is exact.
  const double x = 2.0 * 0x1p-30 - 1.0;
  const double r2 = x * x;
  ASSERT_LT(r2, 1.0);
  const long double exact =
      x * std::sqrt(-2.0L * std::log1p(static_cast<long double>(r2) - 1.0L) / r2);
  EXPECT_NEAR(second, static_cast<double>(exact), 4e-16 * std::fabs(second));
  EXPECT_LT(second, -1e-5);
}

TEST(PolarNormal, MeanAndDeviationApplyOnReturnIncludingCachedValue) {
  // The partner is cached unscaled and scaled when returned, so changing the
  // scale between the two calls affects the second value too.
  ThreadStream stream = tarvenix::make_thread_stream(5u, 1);
  ScriptedUniforms source({0.25, 0.75});
  stream.mean = 2.5;
  stream.deviation = 0.75;
  const double first = tarvenix::polar_normal(stream, source);
  stream.mean = -1.0;
  stream.deviation = 3.0;
  const double second = tarvenix::polar_normal(stream, source);
  const double z = std::sqrt(std::log(2.0));
  EXPECT_NEAR(first, z * 0.75 + 2.5, 1e-15);
  EXPECT_NEAR(second, -z * 3.0 - 1.0, 1e-15);
}

// ---------------------------------------------------------------------------
// Polar normals over the real stream

const SeedIndex normal_cases[] = {
    {0u, 0}, {1u, 7}, {123456789u, 1}, {4294967295u, 3}, {20240611u, 15},
};

TEST(ThreadStreamNormals, BitExactAgainstLongDoubleLogReference) {
  // 5000 variates use at least 10000 words, many state renewals.
  constexpr int n = 5000;
  for (const SeedIndex& c : normal_cases) {
    SCOPED_TRACE(describe(c));
    ThreadStream stream = tarvenix::make_thread_stream(c.seed, c.index);
    std::mt19937 engine = reference_engine(c.seed, c.index);
    ReferencePolar ref;
    auto uniform = [&engine] { return reference_uniform(engine); };
    for (int k = 0; k < n; ++k) {
      const double got = tarvenix::next_normal(stream);
      const double want = ref(uniform);
      ASSERT_TRUE(same_bits(got, want))
          << "variate " << k << ": " << std::hexfloat << got << " != " << want;
    }
    // Rejected pairs must consume their words just like the reference.
    EXPECT_EQ(tarvenix::next_word(stream), static_cast<std::uint32_t>(engine()));
  }
}

TEST(ThreadStreamNormals, CloseToLibstdcxxNormalDistribution) {
  // std::normal_distribution is the same polar method with a double log, so
  // variates agree to rounding and all but a handful agree exactly.
  constexpr int n = 20000;
  const bool wide_long_double = std::numeric_limits<long double>::digits >
                                std::numeric_limits<double>::digits;
  for (const SeedIndex& c : normal_cases) {
    SCOPED_TRACE(describe(c));
    ThreadStream stream = tarvenix::make_thread_stream(c.seed, c.index);
    std::mt19937 engine = reference_engine(c.seed, c.index);
    std::normal_distribution<double> normal(0.0, 1.0);
    int exact = 0;
    for (int k = 0; k < n; ++k) {
      const double got = tarvenix::next_normal(stream);
      const double want = normal(engine);
      ASSERT_LE(std::fabs(got - want), 1e-15 * std::fabs(want))
          << "variate " << k << ": " << std::hexfloat << got << " vs " << want;
      exact += same_bits(got, want);
    }
    EXPECT_GE(exact, n * 99 / 100);
    // With a wider long double some logs round differently, which shows the
    // sample is large enough for the bit-exact test above to pin that rounding.
    if (wide_long_double) {
      EXPECT_LT(exact, n);
    }
  }
}

TEST(ThreadStreamNormals, CachedPartnerConsumesNoWords) {
  for (const SeedIndex& c : normal_cases) {
    SCOPED_TRACE(describe(c));
    ThreadStream stream = tarvenix::make_thread_stream(c.seed, c.index);
    std::mt19937 engine = reference_engine(c.seed, c.index);
    ReferencePolar ref;
    auto uniform = [&engine] { return reference_uniform(engine); };
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      // Draw number 2 * round + 1 (odd) needs fresh words ...
      const ThreadStream fresh_before = stream;
      ASSERT_TRUE(same_bits(tarvenix::next_normal(stream), ref(uniform)));
      EXPECT_TRUE(stream.position != fresh_before.position ||
                  std::memcmp(stream.state, fresh_before.state,
                              sizeof stream.state) != 0);
      // ... and the even draw after it must not touch the words.
      const ThreadStream before = stream;
      const double partner = tarvenix::next_normal(stream);
      EXPECT_TRUE(same_bits(partner, ref(uniform)));
      EXPECT_EQ(stream.position, before.position);
      EXPECT_EQ(std::memcmp(stream.state, before.state, sizeof stream.state), 0);
      ThreadStream after_copy = stream, before_copy = before;
      EXPECT_EQ(tarvenix::next_word(after_copy), tarvenix::next_word(before_copy));
    }
    // Word-level agreement with the reference engine after the whole run.
    EXPECT_EQ(tarvenix::next_word(stream), static_cast<std::uint32_t>(engine()));
  }
}

}  // namespace
