// Floating-point contraction fuses a * b + c into one rounding; it changes
// the last bits of the simulated values, which set.seed() must reproduce, so
// it is turned off here for every function that follows, whatever flags the
// build was given: R puts a user's CXX17FLAGS (say -ffp-contract=fast) after
// the package's own -ffp-contract=off. GCC honours its optimize pragma over
// the command line; clang honours the standard pragma except under
// -ffp-contract=fast, which fused_multiply_add_seen() detects at run time.
// Fast-math reorders and approximates everywhere, so it is refused outright.
//
// Included first by simd.h, hence by every header with floating-point code.
// Free of R so that the standalone C++ tests can include it.
#ifndef TARVENIX_FP_EXACT_H
#define TARVENIX_FP_EXACT_H

#if defined(__FAST_MATH__)
#error "tarvenix cannot be built with -ffast-math (or -Ofast): it changes the simulated values; remove it from CXXFLAGS/CXX17FLAGS (~/.R/Makevars)."
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace tarvenix {

// True when this translation unit fuses a * b + c: (1 + 2^-30)(1 - 2^-30)
// rounds to 1, so two roundings give 0 and one gives -2^-60. The operands
// are volatile so that no constant folding answers in the compiler's stead.
inline bool fused_multiply_add_seen() {
  volatile double a = 1 + 0x1p-30, b = 1 - 0x1p-30, c = -1;
  double x = a, y = b, z = c;
  return x * y + z != 0;
}

}  // namespace tarvenix

#endif
