// Checks that fill_normals, which examines polar attempts and takes their
// logarithms four at a time, gives exactly the variates of one next_normal
// call after another and leaves the stream in exactly the same state, for
// every way of cutting the stream into batches; and that the element-wise
// studentization steps agree with their scalar formulas bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "studentized.h"
#include "thread_stream.h"
#include "test_support.h"

namespace {

using tarvenix::ThreadStream;

using test_support::same_bits;

// Everything next_normal leaves behind, including the stale partner.
void expect_same_state(const ThreadStream& a, const ThreadStream& b) {
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(a.has_cached_value, b.has_cached_value);
  EXPECT_TRUE(same_bits(a.cached_value, b.cached_value));
  EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
}

using Filler = void (*)(ThreadStream&, double*, std::size_t);

// Draws the batches from `batched` with `fill` and one by one from `single`;
// returns the number of differing variates.
int compare_batches(ThreadStream& batched, ThreadStream& single,
                    const std::vector<std::size_t>& batches, Filler fill) {
  int mismatches = 0;
  std::vector<double> buffer;
  for (std::size_t count : batches) {
    buffer.assign(count + 1, -7.0);
    fill(batched, buffer.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const double want = tarvenix::next_normal(single);
      if (!same_bits(buffer[i], want) && ++mismatches <= 3) {
        ADD_FAILURE() << "batch of " << count << ", variate " << i << ": "
                      << std::hexfloat << buffer[i] << " != " << want;
      }
    }
    EXPECT_EQ(buffer[count], -7.0) << "wrote past the batch";
    expect_same_state(batched, single);
  }
  return mismatches;
}

std::vector<std::size_t> batch_plan(const std::string& kind) {
  std::vector<std::size_t> plan;
  std::mt19937 pick(5);
  if (kind == "ones") plan.assign(700, 1);
  if (kind == "twos") plan.assign(700, 2);
  if (kind == "n = 20") plan.assign(300, 20);
  if (kind == "n = 101 (odd)") plan.assign(60, 101);
  if (kind == "one block's words") plan.assign(10, 624);
  if (kind == "n = 5000") plan.assign(3, 5000);
  if (kind == "mixed, with empty batches") {
    for (int k = 0; k < 400; ++k) plan.push_back(pick() % 70);
  }
  return plan;
}

const char* const plan_kinds[] = {"ones", "twos", "n = 20", "n = 101 (odd)",
                                  "one block's words", "n = 5000",
                                  "mixed, with empty batches"};

TEST(FillNormals, SameVariatesAndStateAsOneCallAtATime) {
  const struct {
    std::uint32_t seed;
    int index;
  } streams[] = {{0u, 0}, {123456789u, 1}, {4294967295u, 7}};
  for (const auto& st : streams) {
    for (const char* kind : plan_kinds) {
      SCOPED_TRACE(std::string(kind) + ", seed " + std::to_string(st.seed));
      ThreadStream batched = tarvenix::make_thread_stream(st.seed, st.index);
      ThreadStream single = batched;
      EXPECT_EQ(compare_batches(batched, single, batch_plan(kind),
                                tarvenix::fill_normals),
                0);
    }
  }
}

TEST(FillNormals, WordDrawsBetweenBatchesAndScaledStreams) {
  // Single words leave the position off the four-word grid of attempts, so
  // some attempts straddle two blocks; mean and deviation apply on return.
  ThreadStream batched = tarvenix::make_thread_stream(42u, 3);
  batched.mean = 2.5;
  batched.deviation = 0.75;
  ThreadStream single = batched;
  std::mt19937 pick(9);
  int mismatches = 0;
  for (int round = 0; round < 300; ++round) {
    for (int w = static_cast<int>(pick() % 4); w > 0; --w) {
      ASSERT_EQ(tarvenix::next_word(batched), tarvenix::next_word(single));
    }
    mismatches += compare_batches(batched, single, {pick() % 40}, tarvenix::fill_normals);
  }
  EXPECT_EQ(mismatches, 0);
}

// Inverse of the tempering, so that a test can place chosen outputs.
std::uint32_t untemper(std::uint32_t z) {
  z ^= z >> 18;
  z ^= (z << 15) & 0xEFC60000u;
  std::uint32_t x = z;
  for (int k = 0; k < 4; ++k) x = z ^ ((x << 7) & 0x9D2C5680u);
  z = x;
  x = z;
  for (int k = 0; k < 2; ++k) x = z ^ (x >> 11);
  return x;
}

TEST(FillNormals, ChosenWordsHitRejectionAcceptanceAndClamp) {
  ASSERT_EQ(tarvenix::temper(untemper(0x12345678u)), 0x12345678u);
  // Output words (low, high) per uniform: u = 0 -> 0, 0; u = 1/2 -> 0, 2^31;
  // a sum rounding to 2^64 -> clamped below 1.
  const std::uint32_t half = 0x80000000u, full = 0xFFFFFFFFu;
  const std::vector<std::uint32_t> outputs = {
      0, half, 0, half,        // x = y = 0: r2 = 0, rejected
      0, 0, 0, half,           // x = -1, y = 0: r2 = 1, accepted (zeros)
      full, full, 0, half,     // x = 1 - 2^-52 (clamp), y = 0: accepted
      full, full, full, full,  // both clamped: r2 > 1, rejected
      0, 0, 0, 0,              // x = y = -1: r2 = 2, rejected
      0x9E3779B9u, 0x7F4A7C15u, 0x3C6EF372u, 0x6A09E667u,
  };
  for (std::size_t offset : {std::size_t{0}, std::size_t{600}, std::size_t{608}}) {
    SCOPED_TRACE(offset);  // 600, 608: the chosen attempts end a block
    ThreadStream batched = tarvenix::make_thread_stream(1u, 0);
    tarvenix::regenerate_block(batched);
    for (std::size_t k = 0; k < outputs.size() && offset + k < 624; ++k) {
      batched.state[offset + k] = untemper(outputs[k]);
    }
    batched.position = static_cast<unsigned>(offset);
    ThreadStream single = batched;
    EXPECT_EQ(compare_batches(batched, single, {1, 2, 5, 64}, tarvenix::fill_normals), 0);
  }
}

#ifdef TARVENIX_VECTOR_LANES
TEST(FillNormals, BaselineAndDispatchedKernelsAgree) {
  // Where the processor has AVX2 the dispatched kernel is the AVX2 build:
  // both must give the same bits.
  ThreadStream a = tarvenix::make_thread_stream(77u, 2);
  ThreadStream b = a;
  std::vector<double> x(5000), y(5000);
  for (std::size_t count : {5000u, 17u, 1u, 999u}) {
    tarvenix::fill_normals(a, x.data(), count);
    tarvenix::stream_detail::fill_normals_baseline(b, y.data(), count);
    EXPECT_EQ(std::memcmp(x.data(), y.data(), count * sizeof(double)), 0) << count;
    expect_same_state(a, b);
  }
}
#endif

#ifdef TARVENIX_VECTOR_LANES
TEST(FillNormals, EachBuildMatchesOneCallAtATimeOverLongRuns) {
  // The AVX2 build packs accepted attempts by lane permutation and redoes
  // undecided logarithms after each round; the SSE2 build picks them one by
  // one. Long runs from many streams, cut at random odd and even sizes with
  // stray words in between, reach every remainder of both and many
  // undecided logarithms (about one pair in ninety).
  std::vector<std::pair<const char*, Filler>> builds = {
      {"baseline", tarvenix::stream_detail::fill_normals_baseline}};
#if defined(TARVENIX_AVX2_DISPATCH)
  if (tarvenix::simd::cpu_has_avx2()) {
    builds.push_back({"avx2", tarvenix::stream_detail::fill_normals_avx2});
  }
#endif
  for (const auto& build : builds) {
    std::mt19937 pick(11);
    for (int s = 0; s < 8; ++s) {
      const std::uint32_t seed = pick();
      SCOPED_TRACE(std::string(build.first) + ", seed " + std::to_string(seed));
      ThreadStream batched = tarvenix::make_thread_stream(seed, s);
      ThreadStream single = batched;
      int mismatches = 0;
      for (std::size_t drawn = 0; drawn < 40000 && mismatches == 0;) {
        if (pick() % 16 == 0) {
          ASSERT_EQ(tarvenix::next_word(batched), tarvenix::next_word(single));
        }
        const std::size_t count =
            pick() % 4 == 0 ? pick() % 9 : 1 + pick() % 700;
        mismatches += compare_batches(batched, single, {count}, build.second);
        drawn += count;
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// Element-wise steps of a replicate

TEST(Studentize, LanesMatchTheScalarFormulaIncludingNaNAndInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 bits(3);
  std::normal_distribution<double> normal;
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 37u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<double> y(n), yhat(n), omh(n), e(n), s2(n), t(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = normal(bits);
      yhat[i] = 0.3 * normal(bits);
      omh[i] = 0.05 + 0.9 * static_cast<double>(bits() >> 11) * 0x1p-53;
    }
    if (n >= 8) {  // zero and negative products, NaN and infinite inputs
      y[1] = yhat[1];
      omh[2] = 0.0;
      omh[3] = -0.5;
      y[4] = nan;
      omh[5] = inf;
    }
    tarvenix::residuals(y.data(), yhat.data(), e.data(), n);
    double rss = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(same_bits(e[i], y[i] - yhat[i]));
      if (e[i] == e[i]) rss += e[i] * e[i];
    }
    const double inv_df = 1.0 / 7.0;
    for (double c : {rss * inv_df, 0.0, inf}) {
      tarvenix::studentize(e.data(), omh.data(), c, inv_df, s2.data(), t.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const double want_s2 = c - ((e[i] * e[i]) / omh[i]) * inv_df;
        const double want_t = e[i] / std::sqrt(want_s2 * omh[i]);
        EXPECT_TRUE(same_bits(s2[i], want_s2) || (s2[i] != s2[i] && want_s2 != want_s2))
            << i << ": " << s2[i] << " vs " << want_s2;
        EXPECT_TRUE(same_bits(t[i], want_t) || (t[i] != t[i] && want_t != want_t))
            << i << ": " << t[i] << " vs " << want_t;
      }
    }
  }
}

}  // namespace
