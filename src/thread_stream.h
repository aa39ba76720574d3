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

}  // namespace tarvenix

// fill_normals(), the same variates in batches.
#include "normal_batches.h"

#endif
