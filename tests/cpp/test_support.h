// Helpers shared by the C++ tests.
#ifndef TARVENIX_TEST_SUPPORT_H
#define TARVENIX_TEST_SUPPORT_H

#include <cstddef>
#include <cstring>

namespace test_support {

// The engine promises doubles equal to the last bit: compared as bytes, so
// that -0.0 differs from 0.0 and a NaN equals the same NaN.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

}  // namespace test_support

#endif
