// Checks, input by input, that tarvenix::exact_log returns the very double of
// the extended logarithm rounded once, (double) logl(x), and reports how often
// the fast path had to defer to it and how close the extended logarithm came
// to the safety margin.
//
// Build and run (about two minutes per 10^9 inputs on one core):
//   cmake -S tests/cpp -B tests/cpp/build/g++ &&
//     cmake --build tests/cpp/build/g++ --target verify_exact_log &&
//     tests/cpp/build/g++/verify_exact_log [millions] [seed]
// The default checks 1000 million inputs of each random kind plus the edge
// cases. Exit status 1 on the first mismatch. Needs an x86 long double to
// mean anything: where long double is double the comparison is trivial.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "exact_log.h"
#include "thread_stream.h"

namespace {

using tarvenix::exact_log_detail::log_double_double;
using tarvenix::exact_log_detail::rounded_if_safe;

struct Tally {
  const char* name;
  std::uint64_t checked = 0;
  std::uint64_t deferred = 0;       // fast path undecided, logl used
  long double worst_error = 0.0L;   // max |logl(x) - dd(x)| / |dd(x)|
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check(Tally& tally, double x) {
  ++tally.checked;
  const long double extended = std::log(static_cast<long double>(x));
  const double want = static_cast<double>(extended);
  const double got = tarvenix::exact_log(x);
  if (!same_bits(got, want)) {
    std::printf("MISMATCH (%s): x = %a: exact_log %a, (double) logl %a\n",
                tally.name, x, got, want);
    std::exit(1);
  }
  if (x >= 0x1p-1022 && x < 1.0) {
    double hi, lo;
    log_double_double(x, hi, lo);
    const double y = rounded_if_safe(hi, lo);
    if (y != y) ++tally.deferred;
    const long double err =
        std::fabs(((extended - hi) - lo) / static_cast<long double>(hi));
    if (err > tally.worst_error) tally.worst_error = err;
  } else if (x >= 0x1p-1022 && x <= 1.0) {
    double hi, lo;
    log_double_double(x, hi, lo);
    if (rounded_if_safe(hi, lo) != rounded_if_safe(hi, lo)) ++tally.deferred;
  }
}

void report(const Tally& t) {
  std::printf("%-34s %14" PRIu64 " checked, %11" PRIu64
              " deferred (%.4f%%), worst |logl - dd| = 2^%.2f relative\n",
              t.name, t.checked, t.deferred,
              t.checked ? 100.0 * t.deferred / t.checked : 0.0,
              t.worst_error > 0 ? static_cast<double>(std::log2(t.worst_error)) : -INFINITY);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t millions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::uint32_t seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20240611u;
  const std::uint64_t count = millions * 1000000ull;

  // 1. r2 exactly as the polar method forms it from the package's stream.
  Tally polar{"polar r2 (accepted attempts)"};
  {
    tarvenix::ThreadStream stream = tarvenix::make_thread_stream(seed, 0);
    while (polar.checked < count) {
      const double u1 = tarvenix::next_unit_uniform(stream);
      const double u2 = tarvenix::next_unit_uniform(stream);
      const double x = (u1 + u1) - 1.0, y = (u2 + u2) - 1.0;
      const double xx = x * x, yy = y * y;
      const double r2 = xx + yy;
      if (r2 > 1.0 || r2 == 0.0) continue;
      check(polar, r2);
    }
  }
  report(polar);

  // 2. Uniform doubles on (0, 1]: every multiple of 2^-53, and separately
  // uniform bit patterns, which spread over all binades down to subnormals.
  std::mt19937_64 bits(seed);
  Tally uniform{"uniform on (0, 1], step 2^-53"};
  while (uniform.checked < count) {
    check(uniform, static_cast<double>((bits() >> 11) + 1) * 0x1p-53);
  }
  report(uniform);
  Tally patterns{"uniform bit patterns in (0, 1]"};
  const std::uint64_t one_bits = 0x3FF0000000000000ull;
  while (patterns.checked < count / 4) {
    const std::uint64_t b = bits() % one_bits + 1;  // 1 .. bits of 1.0
    double x;
    std::memcpy(&x, &b, sizeof x);
    check(patterns, x);
  }
  report(patterns);

  // 3. Edge cases.
  Tally edges{"edge cases"};
  double x = 1.0;
  for (int j = 0; j < 2000000; ++j) {  // 1 and the two million doubles below it
    check(edges, x);
    x = std::nextafter(x, 0.0);
  }
  for (int e = 1; e <= 1074; ++e) {  // powers of two and their neighbours
    const double p = std::ldexp(1.0, -e);
    double below = p, above = p;
    check(edges, p);
    for (int j = 0; j < 64; ++j) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1.0);
      if (below > 0) check(edges, below);
      check(edges, above);
    }
  }
  for (int e = 1; e <= 60; ++e) {  // 1 - 2^-e, 1 - 3 * 2^-e, ...
    check(edges, 1.0 - std::ldexp(1.0, -e));
    check(edges, 1.0 - 3.0 * std::ldexp(1.0, -e - 1));
  }
  // Every table interval boundary (and its neighbours) in several binades.
  for (int e = 0; e <= 60; e += 3) {
    for (int i = 0; i < 256; ++i) {
      const std::uint64_t offset_bits = 0x3FE6000000000000ull +
          (static_cast<std::uint64_t>(i) << 44) -
          (static_cast<std::uint64_t>(e) << 52);
      double b;
      std::memcpy(&b, &offset_bits, sizeof b);
      if (!(b > 0.0 && b <= 1.0)) continue;
      double lo = b, hi = b;
      check(edges, b);
      for (int j = 0; j < 16; ++j) {
        lo = std::nextafter(lo, 0.0);
        hi = std::nextafter(hi, 2.0);
        check(edges, lo);
        if (hi <= 1.0) check(edges, hi);
      }
    }
  }
  // Smallest r2 the polar method can form, and outside the fast domain.
  const double specials[] = {0x1p-106, 0x1p-107, 0x1.8p-106, 0x1p-1022,
                             0x1p-1074, 0x1.ffffffffffffep-1023, 0.0, -0.0,
                             -1.0, 1.5, 2.0, INFINITY, -INFINITY, NAN};
  for (double s : specials) check(edges, s);
  report(edges);
  std::printf("all %" PRIu64 " inputs give identical doubles\n",
              polar.checked + uniform.checked + patterns.checked + edges.checked);
  return 0;
}
