// Per-thread random streams: a 32-bit Mersenne Twister seeded by two-word
// seed-sequence mixing, double uniforms built from two outputs, and standard
// normal variates by the Marsaglia polar method. next_normal is the reference
// one variate at a time; fill_normals gives the same variates in batches,
// four polar attempts per vector operation.
//
// Every number produced here is fixed to the last bit by (seed, thread index):
// that is what makes a simulation reproducible from R's set.seed(). The code
// is deliberately free of R and of its C++ binding so that a standalone C++
// test program can check it against known answers.
#ifndef TARVENIX_THREAD_STREAM_H
#define TARVENIX_THREAD_STREAM_H

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>

#include "exact_log.h"
#include "simd.h"

namespace tarvenix {

constexpr int mt_state_words = 624;
constexpr int mt_middle_distance = 397;
constexpr std::uint32_t mt_upper_mask = 0x80000000u;
constexpr std::uint32_t mt_lower_mask = 0x7FFFFFFFu;
constexpr std::uint32_t mt_twist_constant = 0x9908B0DFu;

struct ThreadStream {
  std::uint32_t state[mt_state_words];
  // Index of the next state word to output; mt_state_words means "used up".
  unsigned position;
  double mean;
  double deviation;
  // Second variate of the last accepted polar pair, not yet returned.
  double cached_value;
  bool has_cached_value;
};

// Two-word seed-sequence mixing (input: seed, thread index) into the 624-word
// initial state. The thread index is an input word so that equal seeds under
// different indices still give unrelated streams.
inline void mix_seed_words(std::uint32_t seed, std::uint32_t thread_index,
                           std::uint32_t out[mt_state_words]) {
  const std::uint32_t words[2] = {seed, thread_index};
  const std::uint32_t s = 2;
  const std::uint32_t n = mt_state_words;
  const std::uint32_t t = 11;
  const std::uint32_t p = (n - t) / 2;
  const std::uint32_t q = p + t;
  const std::uint32_t m = n;  // max(s + 1, n)
  auto scramble = [](std::uint32_t x) { return x ^ (x >> 27); };

  std::memset(out, 0x8B, sizeof(std::uint32_t) * n);

  // out[k - 1 mod n] is always the word the step before wrote last: kept in a
  // register, it spares each step of the serial chain a reload of a word just
  // stored (a block's stream is set up this way once per stream block).
  std::uint32_t previous = out[n - 1];
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::uint32_t kn = k % n, kp = (k + p) % n, kq = (k + q) % n;
    const std::uint32_t r1 = 1664525u * scramble(out[kn] ^ out[kp] ^ previous);
    std::uint32_t r2 = r1;
    if (k == 0) {
      r2 += s;
    } else if (k <= s) {
      r2 += kn + words[k - 1];
    } else {
      r2 += kn;
    }
    out[kp] += r1;
    out[kq] += r2;
    out[kn] = r2;
    previous = r2;
  }
  for (std::uint32_t k = m; k < m + n; ++k) {
    const std::uint32_t kn = k % n, kp = (k + p) % n, kq = (k + q) % n;
    const std::uint32_t r3 =
        1566083941u * scramble(out[kn] + out[kp] + previous);
    const std::uint32_t r4 = r3 - kn;
    out[kp] ^= r3;
    out[kq] ^= r4;
    out[kn] = r4;
    previous = r4;
  }
}

// The stream of (seed, index word). The index word is a team member's thread
// index (make_thread_stream) or a stream block's index (make_block_stream).
inline ThreadStream make_indexed_stream(std::uint32_t seed,
                                        std::uint32_t index) {
  ThreadStream stream;
  mix_seed_words(seed, index, stream.state);
  // An all-zero state (ignoring the low 31 bits of word 0) never leaves zero.
  bool rest_zero = (stream.state[0] & mt_upper_mask) == 0;
  for (int i = 1; rest_zero && i < mt_state_words; ++i) {
    rest_zero = stream.state[i] == 0;
  }
  if (rest_zero) stream.state[0] = mt_upper_mask;
  stream.position = mt_state_words;
  stream.mean = 0.0;
  stream.deviation = 1.0;
  stream.cached_value = 0.0;
  stream.has_cached_value = false;
  return stream;
}

inline ThreadStream make_thread_stream(std::uint32_t seed, int thread_index) {
  return make_indexed_stream(seed, static_cast<std::uint32_t>(thread_index));
}

// Block indices take all 32 bits: a call of up to 2^32 - 1 replicates has as
// many blocks when a block holds one replicate.
inline ThreadStream make_block_stream(std::uint32_t seed, std::uint32_t block) {
  return make_indexed_stream(seed, block);
}

TARVENIX_ALWAYS_INLINE std::uint32_t twist(std::uint32_t upper_from,
                                           std::uint32_t lower_from,
                                           std::uint32_t far_word) {
  const std::uint32_t y =
      (upper_from & mt_upper_mask) | (lower_from & mt_lower_mask);
  // Branch-free, as in twist_8: 0 - (odd bit) selects the constant.
  return far_word ^ (y >> 1) ^ ((0u - (y & 1u)) & mt_twist_constant);
}

// In-place renewal of the whole block, in increasing k. The loops split the
// index wrap-around out of the hot path and take eight words at a time where
// the compiler offers vectors; the values are those of the single loop
// "state[k] = twist(state[k], state[k+1 mod N], state[k+397 mod N])". A group
// of eight reads its words before writing any, and the words 397 ahead (first
// loop) are untouched while those 227 behind (second loop) are all renewed,
// exactly as one word at a time.
#ifdef TARVENIX_VECTOR_LANES
TARVENIX_ALWAYS_INLINE void twist_8(std::uint32_t* word,
                                    const std::uint32_t* far) {
  simd::u32x8 upper_from, lower_from, far_word;
  std::memcpy(&upper_from, word, sizeof upper_from);
  std::memcpy(&lower_from, word + 1, sizeof lower_from);
  std::memcpy(&far_word, far, sizeof far_word);
  const simd::u32x8 y =
      (upper_from & mt_upper_mask) | (lower_from & mt_lower_mask);
  const simd::u32x8 renewed =
      far_word ^ (y >> 1) ^ ((0u - (y & 1u)) & mt_twist_constant);
  std::memcpy(word, &renewed, sizeof renewed);
}
#endif

TARVENIX_ALWAYS_INLINE void regenerate_words(std::uint32_t* mt) {
  constexpr int n = mt_state_words;
  constexpr int m = mt_middle_distance;
  int k = 0;
#ifdef TARVENIX_VECTOR_LANES
  for (; k + 8 <= n - m; k += 8) twist_8(mt + k, mt + k + m);
#endif
  for (; k < n - m; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + m]);
#ifdef TARVENIX_VECTOR_LANES
  for (; k + 8 <= n - 1; k += 8) twist_8(mt + k, mt + k + m - n);
#endif
  for (; k < n - 1; ++k) mt[k] = twist(mt[k], mt[k + 1], mt[k + m - n]);
  mt[n - 1] = twist(mt[n - 1], mt[0], mt[m - 1]);
}

inline void regenerate_block(ThreadStream& stream) {
  regenerate_words(stream.state);
  stream.position = 0;
}

inline std::uint32_t temper(std::uint32_t z) {
  z ^= z >> 11;
  z ^= (z << 7) & 0x9D2C5680u;
  z ^= (z << 15) & 0xEFC60000u;
  z ^= z >> 18;
  return z;
}

inline std::uint32_t next_word(ThreadStream& stream) {
  if (stream.position >= static_cast<unsigned>(mt_state_words)) {
    regenerate_block(stream);
  }
  return temper(stream.state[stream.position++]);
}

// A double in [0, 1) from two 32-bit outputs, the first being the low half.
// The sum is rounded to nearest; when it rounds up to 2^64 the result is
// clamped to the largest double below 1.
inline double unit_uniform_from_words(std::uint32_t low, std::uint32_t high) {
  const double two_32 = 4294967296.0;
  const double two_minus_64 = 5.421010862427522e-20;  // 2^-64, exact
  const double sum = static_cast<double>(low) + static_cast<double>(high) * two_32;
  const double u = sum * two_minus_64;
  return u >= 1.0 ? 1.0 - 1.0 / 9007199254740992.0 : u;  // 1 - 2^-53
}

inline double next_unit_uniform(ThreadStream& stream) {
  const std::uint32_t low = next_word(stream);
  const std::uint32_t high = next_word(stream);
  return unit_uniform_from_words(low, high);
}

// Natural logarithm with a 64-bit significand, rounded once to double. On
// x86-64 the C library's extended logarithm switches to ln(1 + d), d = r - 1,
// close to 1, which keeps full accuracy where the polar method needs it most;
// exact_log returns the same double without the slow x87 path on all but about
// one input in a hundred. Where long double is plain double this is an
// ordinary double logarithm and the last bit of some variates can differ from
// the x86-64 reference.
inline double polar_log(double r) { return exact_log(r); }

// Marsaglia polar method over any source of [0, 1) uniforms. The variate made
// from the second uniform is returned first; the other is cached.
template <class UniformSource>
inline double polar_normal(ThreadStream& stream, UniformSource&& next_uniform) {
  if (stream.has_cached_value) {
    stream.has_cached_value = false;
    return stream.cached_value * stream.deviation + stream.mean;
  }
  double x, y, r2;
  do {
    const double u1 = next_uniform();
    x = (u1 + u1) - 1.0;
    const double u2 = next_uniform();
    y = (u2 + u2) - 1.0;
    const double xx = x * x;
    const double yy = y * y;
    r2 = xx + yy;
  } while (r2 > 1.0 || r2 == 0.0);
  const double minus_two_log = -2.0 * polar_log(r2);
  const double f = std::sqrt(minus_two_log / r2);
  stream.cached_value = x * f;
  stream.has_cached_value = true;
  const double scaled = (y * f) * stream.deviation;
  return scaled + stream.mean;
}

inline double next_normal(ThreadStream& stream) {
  return polar_normal(stream, [&stream] { return next_unit_uniform(stream); });
}

#ifdef TARVENIX_VECTOR_LANES
namespace stream_detail {

using namespace simd;

// Attempts examined per round of fill_normals: enough for many pairs, few
// enough that the look-ahead past the last pair needed costs little.
constexpr int round_attempts = 64;
constexpr int round_groups = round_attempts / 4;

// One round: the accepted attempts in stream order.
// The accepted ones are packed by whole-vector stores, so every array has
// room for one vector past the last attempt.
struct PolarRound {
  alignas(32) double x[round_attempts + 4];
  alignas(32) double y[round_attempts + 4];
  alignas(32) double r2[round_attempts + 4];
  alignas(32) std::int64_t undecided[round_attempts + 4];  // all ones if so
  unsigned char accepted_attempts[round_groups];  // bit k: attempt 4g + k
  int accepted;
};

TARVENIX_ALWAYS_INLINE void temper_8(u32x8& z) {
  z ^= z >> 11;
  z ^= (z << 7) & 0x9D2C5680u;
  z ^= (z << 15) & 0xEFC60000u;
  z ^= z >> 18;
}

// Within a 64-bit lane of tempered words, the one output first.
constexpr bool words_little_endian =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// 2 u - 1 for the four uniforms u made of the word pairs in `words` (output
// order: words 2k and 2k + 1 make uniform k, the first being the low half),
// with unit_uniform_from_words's arithmetic and clamp. The words go into
// doubles by their bits: the high one under the exponent of 2^84 (its value
// times 2^32 plus 2^84) and the low one under that of 2^52, so that one
// rounded addition gives high 2^32 + low, as unit_uniform_from_words's does.
// Scaling by 2^-63 is exact and gives 2 u directly; the clamp at 2 u >= 2 is
// a bit select (SSE2 has no vector blend that compilers would use for ?:).
TARVENIX_ALWAYS_INLINE void signed_uniforms(const u32x8& words, f64x4& out) {
  const u64x4 lanes = (u64x4)words;
  const u64x4 high_words = words_little_endian ? lanes >> 32 : lanes;
  const u64x4 low_words = words_little_endian ? lanes : lanes >> 32;
  const f64x4 high_times_2_32 =
      (f64x4)((high_words & 0xFFFFFFFFull) | 0x4530000000000000ull) -
      0x1.00000001p84;  // less 2^84 + 2^52: exact
  const f64x4 low_plus_2_52 =
      (f64x4)((low_words & 0xFFFFFFFFull) | 0x4330000000000000ull);
  const f64x4 sum = high_times_2_32 + low_plus_2_52;
  const f64x4 twice_u = sum * 0x1p-63;
  const u64x4 over = (u64x4)(twice_u >= 2.0);
  const std::uint64_t twice_below_one = 0x3FFFFFFFFFFFFFFFull;  // 2 - 2^-52
  const f64x4 v =
      (f64x4)(((u64x4)twice_u & ~over) | (over & twice_below_one));
  out = v - 1.0;
}

// Four consecutive attempts t .. t + 3 from their 16 untempered words: x, y,
// r2 and the acceptance test of next_normal. The lanes hold the attempts in
// the order t, t + 2, t + 1, t + 3 (attempt_lane), which one unpack of the
// uniforms gives without moving words across lanes.
constexpr int attempt_lane[4] = {0, 2, 1, 3};

TARVENIX_ALWAYS_INLINE void four_attempts(const std::uint32_t* words, f64x4& x,
                                          f64x4& y, f64x4& r2,
                                          i64x4& accept) {
  u32x8 a, b;
  std::memcpy(&a, words, sizeof a);
  std::memcpy(&b, words + 8, sizeof b);
  temper_8(a);
  temper_8(b);
  f64x4 first, second;  // x, y of attempts t, t + 1; then of t + 2, t + 3
  signed_uniforms(a, first);
  signed_uniforms(b, second);
  x = __builtin_shufflevector(first, second, 0, 4, 2, 6);
  y = __builtin_shufflevector(first, second, 1, 5, 3, 7);
  const f64x4 xx = x * x;
  const f64x4 yy = y * y;
  r2 = xx + yy;
  accept = (r2 <= 1.0) & (r2 != 0.0);
}

// SSE2 builds build the attempts from one word per lane instead: their
// 64-bit lane arithmetic splits into more instructions than the
// deinterleaving costs. Exact double of each 32-bit word: its bits under the
// exponent of 2^52.
TARVENIX_ALWAYS_INLINE void word_values(const u32x4& w, f64x4& out) {
  const u64x4 wide = __builtin_convertvector(w, u64x4);
  out = (f64x4)(wide | 0x4330000000000000ull) - 0x1p52;
}

// 2 u - 1 for the uniforms u made of (low, high) word pairs, with
// unit_uniform_from_words's arithmetic and clamp.
TARVENIX_ALWAYS_INLINE void signed_uniforms_by_word(const u32x4& low,
                                                    const u32x4& high,
                                                    f64x4& out) {
  f64x4 lo, hi;
  word_values(low, lo);
  word_values(high, hi);
  const f64x4 sum = lo + hi * 4294967296.0;
  const f64x4 u = sum * 0x1p-64;
  const u64x4 over = (u64x4)(u >= 1.0);
  const std::uint64_t below_one = 0x3FEFFFFFFFFFFFFFull;  // 1 - 2^-53
  const f64x4 v = (f64x4)(((u64x4)u & ~over) | (over & below_one));
  out = (v + v) - 1.0;
}

// Attempts t .. t + 3 in lane order, stored with their acceptance.
TARVENIX_ALWAYS_INLINE void four_attempts_by_word(const std::uint32_t* words,
                                                  double* x_out, double* y_out,
                                                  double* r2_out,
                                                  std::int64_t* accept_out) {
  u32x8 a, b;
  std::memcpy(&a, words, sizeof a);
  std::memcpy(&b, words + 8, sizeof b);
  temper_8(a);
  temper_8(b);
  // Word j of every attempt: attempt t's words are 4t .. 4t + 3.
  const u32x4 w0 = __builtin_shufflevector(a, b, 0, 4, 8, 12);
  const u32x4 w1 = __builtin_shufflevector(a, b, 1, 5, 9, 13);
  const u32x4 w2 = __builtin_shufflevector(a, b, 2, 6, 10, 14);
  const u32x4 w3 = __builtin_shufflevector(a, b, 3, 7, 11, 15);
  f64x4 x, y;
  signed_uniforms_by_word(w0, w1, x);
  signed_uniforms_by_word(w2, w3, y);
  const f64x4 xx = x * x;
  const f64x4 yy = y * y;
  const f64x4 r2 = xx + yy;
  const i64x4 accept = (r2 <= 1.0) & (r2 != 0.0);
  std::memcpy(x_out, &x, sizeof x);
  std::memcpy(y_out, &y, sizeof y);
  std::memcpy(r2_out, &r2, sizeof r2);
  std::memcpy(accept_out, &accept, sizeof accept);
}

// For each 4-bit set of accepted lanes: the 32-bit lane indices that move
// those doubles, in stream order, to the front of a vector; their number;
// and the same set by attempt (bit k: attempt t + k).
struct LeftPackTable {
  alignas(32) std::uint32_t order[16][8];
  unsigned char count[16];
  unsigned char attempts[16];
};

constexpr LeftPackTable make_left_pack_table() {
  LeftPackTable t{};
  for (int lanes = 0; lanes < 16; ++lanes) {
    int k = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int lane = attempt_lane[attempt];
      if (lanes & (1 << lane)) {
        t.order[lanes][2 * k] = static_cast<std::uint32_t>(2 * lane);
        t.order[lanes][2 * k + 1] = static_cast<std::uint32_t>(2 * lane + 1);
        t.attempts[lanes] |= static_cast<unsigned char>(1 << attempt);
        ++k;
      }
    }
    t.count[lanes] = static_cast<unsigned char>(k);
  }
  return t;
}

inline constexpr LeftPackTable left_pack = make_left_pack_table();

#if defined(TARVENIX_AVX2_DISPATCH)
// The accepted attempts' x, y and r2 stored in stream order from position
// `kept` on, by one lane permutation each; returns the set of accepted lanes.
__attribute__((target("avx2"))) inline int keep_accepted_wide(
    const f64x4& x, const f64x4& y, const f64x4& r2, const i64x4& accept,
    PolarRound& round, int kept) {
  const int lanes = _mm256_movemask_pd((__m256d)accept);
  const __m256i order = _mm256_load_si256(
      reinterpret_cast<const __m256i*>(left_pack.order[lanes]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(round.x + kept),
                      _mm256_permutevar8x32_epi32((__m256i)x, order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(round.y + kept),
                      _mm256_permutevar8x32_epi32((__m256i)y, order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(round.r2 + kept),
                      _mm256_permutevar8x32_epi32((__m256i)r2, order));
  return lanes;
}
#endif

// Examines `attempts` attempts whose words start at `words`, all inside the
// state block, and lines up the accepted ones in stream order: AVX2 builds
// pack each vector of attempts by one lane permutation, SSE2 builds (which
// have none) store all attempts and pick the accepted ones in a scalar loop.
template <bool Wide>
TARVENIX_ALWAYS_INLINE void examine_attempts(const std::uint32_t* words,
                                             int attempts, PolarRound& round) {
  int kept = 0;
#if defined(TARVENIX_AVX2_DISPATCH)
  if constexpr (Wide) {
    for (int g = 0; 4 * g < attempts; ++g) {
      const int t = 4 * g;
      f64x4 x, y, r2;
      i64x4 accept;
      if (t + 4 <= attempts) {
        four_attempts(words + 4 * t, x, y, r2, accept);
      } else {
        // Zero words give x = y = -1 and so a rejected r2 = 2 in unused lanes.
        std::uint32_t padded[16] = {};
        std::memcpy(padded, words + 4 * t,
                    sizeof(std::uint32_t) * 4 * (attempts - t));
        four_attempts(padded, x, y, r2, accept);
      }
      const int lanes = keep_accepted_wide(x, y, r2, accept, round, kept);
      round.accepted_attempts[g] = left_pack.attempts[lanes];
      kept += left_pack.count[lanes];
    }
    round.accepted = kept;
    return;
  }
#endif
  alignas(32) double all_x[round_attempts];
  alignas(32) double all_y[round_attempts];
  alignas(32) double all_r2[round_attempts];
  alignas(32) std::int64_t all_accept[round_attempts];
  const int whole = attempts & ~3;
  for (int t = 0; t < whole; t += 4) {
    four_attempts_by_word(words + 4 * t, all_x + t, all_y + t, all_r2 + t,
                          all_accept + t);
  }
  if (whole < attempts) {
    // Zero words give x = y = -1 and so a rejected r2 = 2 in unused lanes.
    std::uint32_t padded[16] = {};
    std::memcpy(padded, words + 4 * whole,
                sizeof(std::uint32_t) * 4 * (attempts - whole));
    four_attempts_by_word(padded, all_x + whole, all_y + whole,
                          all_r2 + whole, all_accept + whole);
  }
  for (int g = 0; 4 * g < attempts; ++g) round.accepted_attempts[g] = 0;
  for (int t = 0; t < attempts; ++t) {  // branch-free
    round.x[kept] = all_x[t];
    round.y[kept] = all_y[t];
    round.r2[kept] = all_r2[t];
    const int taken = static_cast<int>(all_accept[t] & 1);
    kept += taken;
    round.accepted_attempts[t >> 2] |=
        static_cast<unsigned char>(taken << (t & 3));
  }
  round.accepted = kept;
}

// Words of the round used up to and including its `pair`-th accepted attempt
// (1-based; pair <= round.accepted).
inline unsigned words_through_pair(const PolarRound& round, int pair) {
  for (int g = 0;; ++g) {
    const int attempts = round.accepted_attempts[g];
    for (int k = 0; k < 4; ++k) {
      if ((attempts >> k) & 1) {
        if (--pair == 0) return 4u * static_cast<unsigned>(4 * g + k + 1);
      }
    }
  }
}

// One pair's (y f, x f), scaled and shifted as returned, with the x87
// logarithm: the scalar twin of a lane of polar_variates, for the lanes whose
// rounding the fast logarithm leaves undecided. Returns x f, unscaled.
inline double redo_pair(const PolarRound& round, int k, double deviation,
                        double mean, double* out, std::size_t room) {
  const double r2 = round.r2[k];
  const double minus_two_log = -2.0 * exact_log_detail::extended_log(r2);
  const double f = std::sqrt(minus_two_log / r2);
  const double xf = round.x[k] * f;
  const double yf = round.y[k] * f;
  const std::size_t at = 2 * static_cast<std::size_t>(k);
  if (at < room) out[at] = (yf * deviation) + mean;
  if (at + 1 < room) out[at + 1] = (xf * deviation) + mean;
  return xf;
}

// The variates of the first `pairs` accepted attempts, (y f, x f) per pair,
// scaled and shifted as returned, into out[0 .. room) with
// 2 pairs - 1 <= room <= 2 pairs; returns x f of the last pair, unscaled, as
// next_normal caches it. Four pairs at a time; in AVX2 builds with the fast
// logarithm alone, the few lanes it leaves undecided being redone
// afterwards, which keeps the loop free of branches that depend on the data.
template <bool Wide>
TARVENIX_ALWAYS_INLINE double polar_variates(PolarRound& round, int pairs,
                                             double deviation, double mean,
                                             double* out, std::size_t room) {
  for (int j = pairs; j < ((pairs + 3) & ~3); ++j) {
    round.x[j] = 0.0;
    round.y[j] = 0.0;
    round.r2[j] = 0.5;
  }
  i64x4 any_undecided = {0, 0, 0, 0};
  double last_partner = 0.0;
  for (int j = 0; j < pairs; j += 4) {
    f64x4 x, y, r2, log_r2;
    std::memcpy(&x, round.x + j, sizeof x);
    std::memcpy(&y, round.y + j, sizeof y);
    std::memcpy(&r2, round.r2 + j, sizeof r2);
    if constexpr (Wide) {
      i64x4 undecided;
      exact_log_4_fast(r2, log_r2, undecided);
      std::memcpy(round.undecided + j, &undecided, sizeof undecided);
      any_undecided |= undecided;
    } else {
      // Short of registers, SSE2 builds fix undecided lanes on the spot.
      exact_log_4(r2, log_r2);
    }
    const f64x4 minus_two_log = -2.0 * log_r2;
    f64x4 f = minus_two_log / r2;
    square_root_lanes<Wide>(f);
    const f64x4 xf = x * f;
    const f64x4 yf = y * f;
    const f64x4 first = (yf * deviation) + mean;
    const f64x4 second = (xf * deviation) + mean;
    const f64x4 pairs_01 = __builtin_shufflevector(first, second, 0, 4, 1, 5);
    const f64x4 pairs_23 = __builtin_shufflevector(first, second, 2, 6, 3, 7);
    const std::size_t at = 2 * static_cast<std::size_t>(j);
    if (at + 8 <= room) {
      std::memcpy(out + at, &pairs_01, sizeof pairs_01);
      std::memcpy(out + at + 4, &pairs_23, sizeof pairs_23);
    } else {
      alignas(32) double tail[8];
      std::memcpy(tail, &pairs_01, sizeof pairs_01);
      std::memcpy(tail + 4, &pairs_23, sizeof pairs_23);
      std::memcpy(out + at, tail, (room - at) * sizeof(double));
    }
    if (j + 4 >= pairs) last_partner = xf[pairs - 1 - j];
  }
  if (any_undecided[0] | any_undecided[1] | any_undecided[2] |
      any_undecided[3]) {
    for (int k = 0; k < pairs; ++k) {
      if (round.undecided[k]) {
        const double xf = redo_pair(round, k, deviation, mean, out, room);
        if (k == pairs - 1) last_partner = xf;
      }
    }
  }
  return last_partner;
}

template <bool Wide>
TARVENIX_ALWAYS_INLINE void fill_normals_body(ThreadStream& stream, double* out,
                                              std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    if (stream.has_cached_value) {
      out[i++] = next_normal(stream);
      continue;
    }
    if (stream.position >= static_cast<unsigned>(mt_state_words)) {
      regenerate_words(stream.state);  // inlined, so in the AVX2 build too
      stream.position = 0;
    }
    const int attempts_left =
        (mt_state_words - static_cast<int>(stream.position)) / 4;
    if (attempts_left == 0) {  // an attempt straddling two blocks
      out[i++] = next_normal(stream);
      continue;
    }
    const std::size_t pairs_wanted = (count - i + 1) / 2;
    // About 4/pi attempts per pair; a few spare avoid a second round.
    const std::size_t guess =
        (pairs_wanted + pairs_wanted / 4 + 4) & ~std::size_t{3};
    int attempts =
        attempts_left < round_attempts ? attempts_left : round_attempts;
    if (guess < static_cast<std::size_t>(attempts)) {
      attempts = static_cast<int>(guess);
    }

    PolarRound round;
    examine_attempts<Wide>(stream.state + stream.position, attempts, round);
    const std::size_t pairs =
        static_cast<std::size_t>(round.accepted) < pairs_wanted
            ? static_cast<std::size_t>(round.accepted)
            : pairs_wanted;
    const std::size_t returned = 2 * pairs < count - i ? 2 * pairs : count - i;
    if (pairs > 0) {
      // Like next_normal, leave the last partner there even once returned.
      stream.cached_value =
          polar_variates<Wide>(round, static_cast<int>(pairs),
                               stream.deviation, stream.mean, out + i,
                               returned);
      stream.has_cached_value = returned < 2 * pairs;
    }
    i += returned;
    // Attempts after the last pair used stay unread unless more pairs follow,
    // which would consume (and reject) them anyway.
    stream.position +=
        pairs == pairs_wanted
            ? words_through_pair(round, static_cast<int>(pairs))
            : 4u * static_cast<unsigned>(attempts);
  }
}

inline void fill_normals_baseline(ThreadStream& stream, double* out,
                                  std::size_t count) {
  fill_normals_body<false>(stream, out, count);
}

#if defined(TARVENIX_AVX2_DISPATCH)
__attribute__((target("avx2"))) inline void fill_normals_avx2(
    ThreadStream& stream, double* out, std::size_t count) {
  fill_normals_body<true>(stream, out, count);
}
#endif

}  // namespace stream_detail
#endif

// The next `count` variates of next_normal(stream) into out[0 .. count), the
// stream left exactly as that many calls would leave it. Attempts are
// examined and their logarithms taken four at a time.
inline void fill_normals(ThreadStream& stream, double* out, std::size_t count) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if (simd::cpu_has_avx2()) {
    stream_detail::fill_normals_avx2(stream, out, count);
    return;
  }
#endif
#if defined(TARVENIX_VECTOR_LANES)
  stream_detail::fill_normals_baseline(stream, out, count);
#else
  for (std::size_t i = 0; i < count; ++i) out[i] = next_normal(stream);
#endif
}

}  // namespace tarvenix

#endif
