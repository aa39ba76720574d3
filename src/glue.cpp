#include "glue.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending

#include <algorithm>

namespace glue {

namespace {

// R's check for a pending interrupt (Ctrl-C) under a top-level context, so
// that R's long jump ends there instead of crossing C++ frames. The interrupt
// is consumed; the caller raises it again once the engine has stopped. The
// same check raises R's errors of the moment, such as a time limit set by
// setTimeLimit() running out: those must reach the caller as errors (which
// tryCatch() handles), not as an interrupt, which ends a script.
void check_interrupt(void* /* unused */) { R_CheckUserInterrupt(); }

SEXP allocate_numeric(void* length) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(length));
}

}  // namespace

bool stopped_by_error = false;

bool interrupt_pending() {
  const bool interrupted = R_interrupts_pending != 0;
  if (R_ToplevelExec(check_interrupt, nullptr) != FALSE) return false;
  stopped_by_error = !interrupted;
  return true;
}

// The message of the error that stopped a run (already printed by R at its
// top-level context), without R's "Error in <call> : " prefix.
std::string error_that_stopped_run() {
  Rcpp::Function last_message("geterrmessage");
  std::string message = Rcpp::as<std::string>(last_message());
  const std::size_t colon = message.find(" : ");
  if (message.rfind("Error", 0) == 0 && colon != std::string::npos) {
    message.erase(0, colon + 3);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// The output, all +0.0. R refuses a vector it cannot allocate with a long
// jump, which would skip the release of everything the call holds (the matrix
// argument would stay preserved for the rest of the session). Under unwind
// protection the refusal unwinds the C++ frames first, then R's error carries
// on.
Rcpp::NumericVector allocate_zeroed_output(std::uint32_t nsim) {
  R_xlen_t length = static_cast<R_xlen_t>(nsim);
  Rcpp::NumericVector output(Rcpp::unwindProtect(allocate_numeric, &length));
  std::fill(output.begin(), output.end(), 0.0);
  return output;
}

Rcpp::NumericMatrix allocate_zeroed_matrix(std::uint32_t nsim, int columns) {
  if (nsim > 2147483647u) {
    Rcpp::stop("tarvenix_cpp: at most 2147483647 replicates per call.");
  }
  R_xlen_t length = static_cast<R_xlen_t>(nsim) * columns;
  Rcpp::NumericVector output(Rcpp::unwindProtect(allocate_numeric, &length));
  std::fill(output.begin(), output.end(), 0.0);
  output.attr("dim") = Rcpp::Dimension(static_cast<int>(nsim), columns);
  return Rcpp::NumericMatrix(output);
}

std::shared_ptr<const tarvenix::PreparedDesign> design_of(const arma::mat& X) {
  return engine_step([&] {
    return tarvenix::prepared_design(X.memptr(), static_cast<std::uint32_t>(X.n_rows),
                                     static_cast<std::uint32_t>(X.n_cols));
  });
}

}  // namespace glue
