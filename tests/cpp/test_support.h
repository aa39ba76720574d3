// Helpers shared by the C++ tests.
#ifndef TARVENIX_TEST_SUPPORT_H
#define TARVENIX_TEST_SUPPORT_H

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace test_support {

// The engine promises doubles equal to the last bit: compared as bytes, so
// that -0.0 differs from 0.0 and a NaN equals the same NaN.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// A column-major n x p design: an intercept and standard normal columns
// from std::mt19937 (a reference generator, independent of the engine's).
inline std::vector<double> random_design(std::size_t n, std::size_t p, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  std::vector<double> X(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    X[i] = 1.0;
    for (std::size_t j = 1; j < p; ++j) X[i + j * n] = normal(engine);
  }
  return X;
}

}  // namespace test_support

#endif
