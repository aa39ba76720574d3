// Records shared by the simulation engine and the conversion of the replicate
// count at the call entry.
#ifndef TARVENIX_TYPES_H
#define TARVENIX_TYPES_H

#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "products.h"
#include "replicate_blocks.h"
#include "thread_stream.h"

namespace tarvenix {

// Largest thread count accepted. Far above real core counts, and the same on
// every machine so that a seed and a thread count reproduce anywhere; much
// larger requests make the OpenMP runtime overflow its stack or exit the
// process while it starts the team.
constexpr int max_threads = 1024;

// Low 32 bits of d truncated toward zero to a signed 64-bit integer; the most
// negative 64-bit value (low bits 0) stands for NaN, infinities and values out
// of range. Computed without an out-of-range cast, which C++ leaves undefined.
inline std::uint32_t low32_of_truncation(double d) {
  const double two_63 = 9223372036854775808.0;
  if (!(d > -two_63 && d < two_63)) return 0u;  // NaN fails both comparisons
  const std::int64_t whole = static_cast<std::int64_t>(std::trunc(d));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// Work buffers of one team member, sized once and reused by every batch:
// the variates as drawn (replicate after replicate), the panel of responses
// and then residuals (row after row), Q'Y, and per replicate the residual
// sum of squares and the statistic.
struct ReplicateWorkspace {
  std::vector<double> draws;
  std::vector<double> panel;
  std::vector<double> Qty;
  std::vector<double> rss;
  std::vector<double> maxima;
  ReplicateWorkspace(std::size_t n, std::size_t k)
      : draws(replicate_batch * n, 0.0), panel(n * replicate_batch, 0.0),
        Qty(k * replicate_batch, 0.0), rss(replicate_batch, 0.0),
        maxima(replicate_batch, 0.0) {}
  BatchBuffers buffers() {
    return BatchBuffers{panel.data(), Qty.data(), rss.data(), maxima.data(),
                        replicate_batch};
  }
};

// Read-only inputs of the parallel team; only the elements of `output` inside
// a member's own block are written, by that member alone.
struct ReplicateContext {
  double* output;
  const arma::mat& Q;
  double inv_df;
  const arma::vec& one_minus_h;
  const std::vector<std::uint32_t>& thread_seeds;
  std::uint32_t nsim;
  std::uint32_t n;
  std::uint32_t p;
  const arma::mat& Q_by_rows;  // Q's transpose, for the fitted values
};

}  // namespace tarvenix

// Number of replicates as received from R: a single number, whose truncation
// keeps its low 32 bits (so -1 becomes 4294967295 and NA becomes 0). Users
// meet the validated R interface; this is the routine's raw contract.
// Converted as soon as the entry declares it, so the arguments are converted
// in their order (the matrix, then this, then the thread count).
struct ReplicateCount {
  std::uint32_t value;
  explicit ReplicateCount(SEXP x) : value(0) {
    if (::Rf_length(x) != 1) {
      throw ::Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                                   ::Rf_length(x));
    }
    ::Rcpp::Shield<SEXP> number(::Rcpp::r_cast<REALSXP>(x));
    value = tarvenix::low32_of_truncation(REAL(number)[0]);
  }
};

namespace Rcpp {
namespace traits {
template <>
struct input_parameter<ReplicateCount> {
  typedef ReplicateCount type;
};
}  // namespace traits
}  // namespace Rcpp

#endif
