// Glue: the conversion of the routines' arguments that Rcpp has no rule for
// (the replicate count). Included by the generated exports.
#ifndef TARVENIX_TYPES_H
#define TARVENIX_TYPES_H

// First, so that the matrix library's arithmetic is built without contraction
// too.
#include "fp_exact.h"

#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>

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

namespace Rcpp {
namespace traits {
template <>
struct input_parameter<ReplicateCount> {
  typedef ReplicateCount type;
};
}  // namespace traits
}  // namespace Rcpp

#endif
