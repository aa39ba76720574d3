// What the glue files share: the interrupt poll on R's thread, the conversion
// of the engine's exceptions into R conditions, the zero-filled outputs and
// the prepared design. Only the glue (glue*.cpp) includes R's headers; the
// engine (engine.h, design.h, openmp_team.h and the headers they include) is
// free of R.
#ifndef TARVENIX_GLUE_H
#define TARVENIX_GLUE_H

#include "fp_exact.h"  // first: no contraction in anything below
#include "tarvenix_types.h"

#include <cstdint>
#include <memory>
#include <string>

#include "design.h"
#include "engine.h"
#include "openmp_team.h"
#include "replicate_driver.h"

namespace glue {

// R's check for a pending interrupt (see glue.cpp); true when the run should
// stop.
bool interrupt_pending();

// Whether the last stop came from an R error rather than an interrupt, and
// that error's message.
extern bool stopped_by_error;
std::string error_that_stopped_run();

// Runs `step` and raises the engine's failures as R knows them: the engine's
// own checks as Rcpp's stop error (class "Rcpp::exception"), an interrupted
// run as R's interrupt. Standard errors (logic, length, runtime, memory) pass
// unchanged.
template <class Step>
auto engine_step(Step step) -> decltype(step()) {
  using namespace tarvenix;
  try {
    return step();
  } catch (const DesignError& e) {
    Rcpp::stop(e.what());
  } catch (const ThreadCountError& e) {
    Rcpp::stop(e.what());
  } catch (const TeamRefused& e) {
    Rcpp::stop(e.what());
  } catch (const MemberBuffersRefused& e) {
    Rcpp::stop(e.what());
  } catch (const TeamInterrupted&) {
    if (stopped_by_error) {
      stopped_by_error = false;
      Rcpp::stop(error_that_stopped_run());
    }
    throw Rcpp::internal::InterruptedException();
  }
}

// The output, all +0.0, allocated under unwind protection (see glue.cpp).
Rcpp::NumericVector allocate_zeroed_output(std::uint32_t nsim);

// An nsim x columns matrix of +0.0, allocated as allocate_zeroed_output()
// does.
Rcpp::NumericMatrix allocate_zeroed_matrix(std::uint32_t nsim, int columns);

std::shared_ptr<const tarvenix::PreparedDesign> design_of(const arma::mat& X);

}  // namespace glue

#endif
