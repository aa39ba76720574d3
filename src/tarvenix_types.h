// Glue: the conversions of the routines' arguments that Rcpp has no rule for
// (the replicate count, the thread seeds). Included by the generated exports.
#ifndef TARVENIX_TYPES_H
#define TARVENIX_TYPES_H

// First, so that the matrix library's arithmetic is built without contraction
// too.
#include "fp_exact.h"

#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine.h"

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

// Thread seeds given by R: a numeric vector of whole numbers from 0 to
// 4294967295, one per thread, as R's layer draws them (see draw_thread_seeds()
// in R/simulate.R, which gives the seeds the engine would draw itself). The
// vector's length is the requested thread count.
struct ThreadSeeds {
  std::vector<std::uint32_t> values;
  explicit ThreadSeeds(SEXP x) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
      throw ::Rcpp::not_compatible("Expecting a numeric vector of thread seeds.");
    }
    ::Rcpp::Shield<SEXP> numbers(::Rcpp::r_cast<REALSXP>(x));
    const R_xlen_t count = ::Rf_xlength(numbers);
    if (count < 1 || count > tarvenix::max_threads) {
      throw ::Rcpp::not_compatible("Expecting 1 to 1024 thread seeds.");
    }
    values.reserve(static_cast<std::size_t>(count));
    for (R_xlen_t k = 0; k < count; ++k) {
      const double seed = REAL(numbers)[k];
      if (!(seed >= 0.0 && seed <= 4294967295.0 && seed == std::trunc(seed))) {
        throw ::Rcpp::not_compatible(
            "Expecting thread seeds that are whole numbers from 0 to 4294967295.");
      }
      values.push_back(static_cast<std::uint32_t>(seed));
    }
  }
};

namespace Rcpp {
namespace traits {
template <>
struct input_parameter<ReplicateCount> {
  typedef ReplicateCount type;
};
template <>
struct input_parameter<ThreadSeeds> {
  typedef ThreadSeeds type;
};
}  // namespace traits
}  // namespace Rcpp

#endif
