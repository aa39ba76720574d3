/*
 * Bridges R and the C++ engine: it checks arguments, allocates zeroed results, polls for
 * interrupts and turns C++ exceptions into R values or R errors. Polling runs R's check inside its
 * own context and parks an R error raised there in one shared slot, caught. The caller then throws
 * TeamInterrupted, and either failure translator empties the slot while handling it. An empty slot
 * at that point means a plain user interrupt. The polling, allocation and translation code calls
 * R's API, so it belongs on R's main thread.
 */
#include "glue.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

namespace glue {

namespace {

using namespace tarvenix;

// --- interrupts ----------------------------------------------------------

// Preserved while held.
SEXP caught = R_NilValue;

// The caller must keep condition protected, since releasing the old one comes first. One condition
// at most is held, so each preserve is matched by one release.
void keep_condition(SEXP condition) {
  forget_caught_condition();
  R_PreserveObject(condition);
  caught = condition;
}

SEXP check_user_interrupt(void* /* unused */) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP the_condition(SEXP condition, void* /* unused */) { return condition; }

// Under a top-level context, so that an interrupt's long jump ends there;
// errors are caught before R's default handler would print them.
void check_interrupt(void* /* unused */) {
  const SEXP condition =
      PROTECT(R_tryCatchError(check_user_interrupt, nullptr, the_condition, nullptr));
  // R_NilValue is what a quiet check returns, so anything else is the condition passed through by
  // the_condition.
  if (condition != R_NilValue) keep_condition(condition);
  UNPROTECT(1);
}

// --- results -------------------------------------------------------------

SEXP allocate_numeric(void* length) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(length));
}

// Turns an allocation error into R_NilValue, which a numeric vector can never be, so the caller
// can test for it.
SEXP refused(SEXP /* condition */, void* /* unused */) { return R_NilValue; }

// Zeroes written between two looks for an interrupt: 16 MB, a few
// milliseconds even when every page is touched for the first time.
constexpr R_xlen_t zeroes_per_piece = R_xlen_t{1} << 21;

void zero_fill(double* values, R_xlen_t length) {
  for (R_xlen_t start = 0; start < length; start += zeroes_per_piece) {
    // The first piece is written without a look, so results of up to 2097152 values never poll. A
    // length of 5000000 makes three pieces and two looks.
    if (start > 0 && interrupt_pending()) throw TeamInterrupted();
    const R_xlen_t end = std::min(length, start + zeroes_per_piece);
    std::fill(values + start, values + end, 0.0);
  }
}

// --- failures ------------------------------------------------------------

struct Facts {
  std::string kind;
  std::string detail;
  // The NA defaults reach R unchanged for kinds of failure that do not set the field.
  int team = NA_INTEGER;
  double bytes = NA_REAL;
  Rcpp::String reason = NA_STRING;
  Rcpp::RObject condition;
};

SEXP failure_object(const Facts& facts) {
  Rcpp::List failure = Rcpp::List::create(
      Rcpp::Named("kind") = facts.kind, Rcpp::Named("team") = facts.team,
      Rcpp::Named("bytes") = facts.bytes, Rcpp::Named("reason") = facts.reason,
      Rcpp::Named("detail") = facts.detail);
  // The element exists only for this kind; other failures have no condition entry at all.
  if (facts.kind == "condition") failure["condition"] = facts.condition;
  failure.attr("class") = "tarvenix_engine_failure";
  return failure;
}

SEXP resignal(void* condition) {
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("stop"), static_cast<SEXP>(condition)));
  return Rf_eval(call, R_BaseEnv);
}

}  // namespace

// FALSE means a long jump ended the context, as an interrupt does. A held condition keeps the
// answer true on later calls until it is forgotten.
bool interrupt_pending() {
  if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) return true;
  return caught != R_NilValue;
}

Rcpp::RObject caught_condition() { return Rcpp::RObject(caught); }

void forget_caught_condition() {
  if (caught == R_NilValue) return;
  R_ReleaseObject(caught);
  caught = R_NilValue;
}

// An allocation error goes on as R's own error once the C++ frames have unwound;
// zeroed_result_or_failure reports it as an EntryFailure instead.
Rcpp::NumericVector zeroed_result(R_xlen_t length) {
  Rcpp::NumericVector result(Rcpp::unwindProtect(allocate_numeric, &length));
  zero_fill(result.begin(), length);
  return result;
}

Rcpp::NumericVector zeroed_result_or_failure(R_xlen_t rows, int columns) {
  // Zero columns asks for a plain vector without dim. With 1000 rows and 3 columns the length is
  // 3000, and a refusal reports 24000 bytes.
  R_xlen_t length = columns > 0 ? rows * columns : rows;
  const SEXP allocated = R_tryCatchError(allocate_numeric, &length, refused, nullptr);
  if (Rf_isNull(allocated)) {
    throw EntryFailure{"output_memory", "cannot allocate the result",
                       8.0 * static_cast<double>(length)};
  }
  // The fresh vector is unprotected until this wrapper owns it, so nothing that allocates in R may
  // come between.
  Rcpp::NumericVector result(allocated);
  zero_fill(result.begin(), length);
  if (columns > 0) {
    result.attr("dim") = Rcpp::Dimension(static_cast<int>(rows), columns);
  }
  return result;
}

SEXP with_team_and_blocks(Rcpp::RObject result, std::uint32_t team,
                          std::uint32_t block_size) {
  result.attr("team") = static_cast<int>(team);
  // Stored as a double because a 32-bit unsigned value can exceed R's integer range.
  result.attr("block_size") = static_cast<double>(block_size);
  return result;
}

std::uint32_t seed_from_one_uniform(SEXP uniform) {
  const char* const rule = "uniform must be one number in [0, 1).";
  if (TYPEOF(uniform) != REALSXP || Rf_xlength(uniform) != 1) fail_invalid(rule);
  const double u = REAL(uniform)[0];
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(u >= 0.0 && u < 1.0)) fail_invalid(rule);
  return seed_from_uniform(u);
}

ReplicateRange replicate_range(double first, std::uint32_t count) {
  // The sum is taken in double, where it is exact and cannot wrap as 32-bit arithmetic would. With
  // first 4294967290, a count of 5 passes and 6 is refused.
  if (!(first >= 0.0 && first <= 4294967295.0 && first == std::trunc(first)) ||
      first + count > 4294967295.0) {
    fail_invalid("first must be a whole number, and first + nsim at most 4294967295.");
  }
  if (count > 2147483647u) fail_invalid("at most 2147483647 replicates per call.");
  return ReplicateRange{static_cast<std::uint32_t>(first), count};
}

int team_request(int threads) {
  if (threads < 1 || threads > max_threads) {
    fail_invalid("threads must be a whole number from 1 to 1024.");
  }
  return threads;
}

std::shared_ptr<const PreparedDesign> prepare(const arma::mat& X) {
  return prepared_design(X.memptr(), static_cast<std::uint32_t>(X.n_rows),
                         static_cast<std::uint32_t>(X.n_cols));
}

void check_scan_steps(const arma::mat& X, int max_outliers) {
  // Testing below 1 first keeps a negative value from wrapping in the unsigned cast. With n = 20
  // and p = 3, 16 passes as 16 + 1 + 3 = 20, and 17 fails.
  if (X.n_cols == 0 || max_outliers < 1 ||
      static_cast<arma::uword>(max_outliers) + 1u + X.n_cols > X.n_rows) {
    fail_invalid("max_outliers must be from 1 to n - p - 1, for X of at least one column.");
  }
}

void check_search_design(const arma::mat& X) {
  if (X.n_cols == 0 || X.n_rows < X.n_cols + 2 || !X.is_finite()) {
    fail_invalid("X must have at least one column and n >= p + 2 rows, all finite.");
  }
}

std::size_t search_sample_count(double nsamp) {
  if (!(nsamp >= 1.0 && nsamp <= 4294967295.0 && nsamp == std::trunc(nsamp))) {
    fail_invalid("nsamp must be a whole number from 1 to 4294967295.");
  }
  return static_cast<std::size_t>(nsamp);
}

RobustStart search_start_kind(int init) {
  if (init != 0 && init != 1) fail_invalid("init must be 0 (LTS) or 1 (LMS).");
  return init == 0 ? RobustStart::lts : RobustStart::lms;
}

arma::mat search_basis(const arma::mat& X) {
  const std::vector<double> Q = orthonormal_factor(
      X.memptr(), static_cast<std::uint32_t>(X.n_rows), static_cast<std::uint32_t>(X.n_cols));
  // The column count comes from the factor's size, not from X: 40 values over 10 rows give 4
  // columns. Zero rows are handled apart to avoid dividing by zero.
  const arma::uword columns = X.n_rows == 0 ? 0 : Q.size() / X.n_rows;
  return arma::mat(Q.data(), X.n_rows, columns);
}

void fail_invalid(const std::string& detail) {
  throw EntryFailure{"invalid", detail, NA_REAL};
}

// Call only inside a catch block: the bare rethrow ends the program when no exception is active.
// The std::exception handler stays last so that it cannot shadow the specific ones.
SEXP failure_of_current_exception() {
  Facts facts;
  try {
    throw;
  } catch (const EntryFailure& e) {
    facts.kind = e.kind;
    facts.detail = e.detail;
    facts.bytes = e.bytes;
  } catch (const DesignError& e) {
    facts.kind =
        e.kind() == DesignError::Kind::rank_deficient ? "rank_deficient" : "leverage_one";
    facts.detail = e.what();
  } catch (const TeamRefused& e) {
    facts.kind = "team_refused";
    facts.team = static_cast<int>(e.team());
    facts.reason = e.reason();
    facts.detail = e.what();
  } catch (const MemberBuffersRefused& e) {
    facts.kind = "buffers_refused";
    facts.team = static_cast<int>(e.team());
    facts.bytes = static_cast<double>(e.bytes());
    facts.detail = e.what();
  } catch (const TeamInterrupted&) {
    // The local RObject protects the condition before the slot releases it, and clearing the slot
    // stops the next call from seeing a stale interrupt.
    facts.condition = caught_condition();
    forget_caught_condition();
    // Thrown from within a handler, this leaves the function rather than reaching the handlers
    // below, so a user interrupt is not returned as a failure object.
    if (facts.condition.isNULL()) throw Rcpp::internal::InterruptedException();
    facts.kind = "condition";
    facts.detail = Rcpp::as<std::string>(Rcpp::Function("conditionMessage")(facts.condition));
  } catch (const std::exception& e) {
    facts.kind = "other";
    facts.detail = e.what();
  }
  return failure_object(facts);
}

// Also needs an active exception. Types without a handler here pass through to the caller
// unchanged.
void raise_current_exception() {
  try {
    throw;
  } catch (const DesignError& e) {
    Rcpp::stop(e.what());
  } catch (const ThreadCountError& e) {
    Rcpp::stop(e.what());
  } catch (const TeamRefused& e) {
    Rcpp::stop(e.what());
  } catch (const MemberBuffersRefused& e) {
    Rcpp::stop(e.what());
  } catch (const TeamInterrupted&) {
    Rcpp::RObject condition = caught_condition();
    forget_caught_condition();
    if (condition.isNULL()) throw Rcpp::internal::InterruptedException();
    // R's own error, raised as R raised it; the C++ frames unwind first.
    Rcpp::unwindProtect(resignal, static_cast<void*>(condition));
    throw;  // not reached: R's error carries on from the unwind
  }
}

}  // namespace glue
