// Four-lane vectors for the hot loops, through GNU vector extensions (GCC 12+
// and clang): pairs of SSE2 registers on baseline x86-64, one AVX2 register in
// functions built for AVX2, NEON pairs on ARM. Lane arithmetic is IEEE double
// arithmetic, each operation rounded on its own exactly as in scalar code, so
// vector and scalar loops give the same bits. Vectors travel by reference
// only, so no function's calling convention depends on the instruction set.
//
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_SIMD_H
#define TARVENIX_SIMD_H

#include "fp_exact.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define TARVENIX_ALWAYS_INLINE inline __attribute__((always_inline))
// TARVENIX_SCALAR_ONLY keeps only the scalar loops, as older compilers get;
// CI builds the C++ tests so, which must then give the same values.
#if !defined(TARVENIX_SCALAR_ONLY)
#define TARVENIX_VECTOR_LANES 4
#endif
#else
#define TARVENIX_ALWAYS_INLINE inline
#endif

// x86-64 builds carry a second, AVX2 copy of each kernel, chosen at run time.
#if defined(TARVENIX_VECTOR_LANES) && defined(__x86_64__) && \
    (defined(__linux__) || defined(__APPLE__))
#define TARVENIX_AVX2_DISPATCH 1
#endif

namespace tarvenix {
namespace simd {

#ifdef TARVENIX_VECTOR_LANES
typedef double f64x4 __attribute__((vector_size(32)));
typedef std::uint64_t u64x4 __attribute__((vector_size(32)));
typedef std::int64_t i64x4 __attribute__((vector_size(32)));
typedef std::uint32_t u32x4 __attribute__((vector_size(16)));
typedef std::uint32_t u32x8 __attribute__((vector_size(32)));

// Correctly rounded square roots, two lanes per SSE2 instruction ...
inline void square_root_4(f64x4& v) {
#if defined(__SSE2__)
  __m128d halves[2];
  std::memcpy(halves, &v, sizeof v);
  halves[0] = _mm_sqrt_pd(halves[0]);
  halves[1] = _mm_sqrt_pd(halves[1]);
  std::memcpy(&v, halves, sizeof v);
#else
  for (int j = 0; j < 4; ++j) v[j] = std::sqrt(v[j]);
#endif
}

#if defined(TARVENIX_AVX2_DISPATCH)
// ... or four per AVX instruction, at twice the throughput. Called only from
// AVX2 builds of the kernels, into which it is inlined.
__attribute__((target("avx2"))) inline void square_root_4_wide(f64x4& v) {
  v = (f64x4)_mm256_sqrt_pd((__m256d)v);
}

inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// Wide is true only inside functions built for AVX2.
template <bool Wide>
TARVENIX_ALWAYS_INLINE void square_root_lanes(f64x4& v) {
#if defined(TARVENIX_AVX2_DISPATCH)
  if constexpr (Wide) {
    square_root_4_wide(v);
    return;
  }
#endif
  square_root_4(v);
}
#endif

}  // namespace simd
}  // namespace tarvenix

#endif
