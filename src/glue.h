// What the glue files share: the interrupt poll on R's thread, the results
// (zero-filled in pieces, so that a huge one can be interrupted), the seeds
// from R's uniforms, and the two ways failures reach R. The registered
// routine raises R conditions with its specified messages; the internal
// entries return their failures as data (a "tarvenix_engine_failure" list of
// kind, team, bytes, reason and detail) for R's layer to word. Only the glue
// (glue*.cpp) includes R's headers; the engine (engine.h, design.h,
// openmp_team.h and the headers they include) is free of R.
#ifndef TARVENIX_GLUE_H
#define TARVENIX_GLUE_H

#include "fp_exact.h"  // first: no contraction in anything below
#include "tarvenix_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "design.h"
#include "engine.h"
#include "openmp_team.h"
#include "replicate_driver.h"
#include "search/search_design.h"
#include "stream_blocks.h"

namespace glue {

// --- interrupts ----------------------------------------------------------

// R's check for a pending interrupt, made so that neither R's long jump nor
// an error it raises crosses C++ frames; true when the run should stop. An
// error raised by the check itself (a setTimeLimit() limit running out) is
// caught as a condition, which caught_condition() then holds.
bool interrupt_pending();

// The condition the poll caught since the entry began, R_NilValue if none.
Rcpp::RObject caught_condition();

// Forgets the caught condition (at the start of every entry).
void forget_caught_condition();

// --- results -------------------------------------------------------------

// A result of `length` doubles, all +0.0, allocated by R under unwind
// protection: R's refusal unwinds the C++ frames, then R's error carries on.
// For the registered routine.
Rcpp::NumericVector zeroed_result(R_xlen_t length);

// The same for the internal entries: R's refusal to allocate is a failure of
// kind "output_memory". A matrix when `columns` > 0.
Rcpp::NumericVector zeroed_result_or_failure(R_xlen_t rows, int columns = 0);

// The result with the size of the team that ran (attribute "team") and the
// call's replicates per stream block (attribute "block_size").
SEXP with_team_and_blocks(Rcpp::RObject result, std::uint32_t team,
                          std::uint32_t block_size);

// --- arguments -----------------------------------------------------------

// The seed of a call from one uniform in [0, 1) drawn by R's layer.
std::uint32_t seed_from_one_uniform(SEXP uniform);

// Replicates [first, first + count) of a call: `first` a whole number, the
// range within the 4294967295 replicates a call may have, and at most
// 2147483647 of them in one result.
tarvenix::ReplicateRange replicate_range(double first, std::uint32_t count);

// A team request from 1 to max_threads.
int team_request(int threads);

std::shared_ptr<const tarvenix::PreparedDesign> prepare(const arma::mat& X);

// --- the designs of the scan and the search --------------------------------

// The scan's buffers are sized by max_outliers, up to the n - p - 1 steps a
// design has.
void check_scan_steps(const arma::mat& X, int max_outliers);

// The search's buffers need a column and one step (n >= p + 2); a non-finite
// value would make residuals NaN, which breaks the orderings it sorts by.
// Whether the search is worth running on so few rows is R's to decide.
void check_search_design(const arma::mat& X);

// The elemental subsets of the search's start, a whole number from 1 to
// 4294967295, and its kind, 0 (LTS) or 1 (LMS).
std::size_t search_sample_count(double nsamp);
tarvenix::RobustStart search_start_kind(int init);

// The search is invariant to a change of basis of the design's columns, so it
// runs on the orthonormal Q of X = QR: leverages are then bounded sharply
// enough to skip most of them.
arma::mat search_basis(const arma::mat& X);

// --- failures ------------------------------------------------------------

// A failure that the glue finds itself: an invariant that guards memory
// ("invalid"), R's refusal to allocate the result ("output_memory"), the
// search's start that found no nonsingular subset ("singular_start").
struct EntryFailure {
  std::string kind;
  std::string detail;
  double bytes;
};

[[noreturn]] void fail_invalid(const std::string& detail);

// The failure in flight (called from a catch block) as data; an interrupt
// is rethrown as R's.
SEXP failure_of_current_exception();

// Runs the body of an internal entry: its value, or its failure as data.
template <class Body>
SEXP run_entry(Body body) {
  forget_caught_condition();
  try {
    return body();
  } catch (...) {
    return failure_of_current_exception();
  }
}

// The failure in flight raised as the registered routine's condition: the
// engine's checks as Rcpp's stop error with their message, a condition the
// poll caught as itself, an interrupt as R's. Other errors pass unchanged.
[[noreturn]] void raise_current_exception();

// Runs `step` of the registered routine, raising its failures as
// raise_current_exception() does.
template <class Step>
auto registered_step(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    raise_current_exception();
  }
}

// The team that ran a run by stream blocks and the replicates per block.
struct BlockRun {
  std::uint32_t team;
  std::uint32_t block_size;
};

// Replicates `range` of `procedure` by its stream blocks, on a team checked
// first, noticing R's interrupts while the team works.
template <class Procedure>
BlockRun run_polled_blocks(const Procedure& procedure,
                           const tarvenix::StreamBlocks& streams,
                           const tarvenix::ReplicateRange& range, int n_threads,
                           double* out) {
  tarvenix::check_thread_count(n_threads);
  const tarvenix::InterruptPoll poll(interrupt_pending);
  return {
      tarvenix::run_stream_blocks(procedure, streams, range, n_threads, out),
      streams.size};
}

}  // namespace glue

#endif
