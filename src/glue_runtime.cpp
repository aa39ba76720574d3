// The glue of the runtime: the build's arithmetic, the OpenMP runtime's view,
// and the library's load and unload hooks.
#include "glue.h"

#include <R_ext/Rdynload.h>

// Whether this build fuses a * b + c after all: clang under
// -ffp-contract=fast ignores the pragma of fp_exact.h. The package refuses
// to load such a build (R/build-checks.R), whose values would not be the
// ones set.seed() promises.
// [[Rcpp::export(rng = false)]]
bool tarvenix_fuses_multiply_add() {
  return tarvenix::fused_multiply_add_seen();
}

// The OpenMP runtime's own view, as the calling thread sees it: whether the
// package was built with OpenMP, the thread limit, the nesting limit and
// level, dynamic adjustment, the calling thread's default team size
// (omp_get_max_threads(), which only the registered routine changes) and
// whether teams start from the package's own master thread (kept for the
// process and made anew after a fork; see openmp_team.cpp). The team of a
// run comes with its values. Leaves R's random state alone (no
// RNG scope).
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector tarvenix_openmp_state() {
  const tarvenix::OpenMPState state = tarvenix::openmp_state();
  return Rcpp::IntegerVector::create(
      Rcpp::Named("openmp") = state.openmp,
      Rcpp::Named("thread_limit") = state.thread_limit,
      Rcpp::Named("max_active_levels") = state.max_active_levels,
      Rcpp::Named("active_level") = state.active_level,
      Rcpp::Named("dynamic") = state.dynamic,
      Rcpp::Named("max_threads") = state.max_threads,
      Rcpp::Named("fresh_master") = state.fresh_master);
}

// The team the OpenMP runtime will start for `threads` (at least 1) and what
// lowers it: NA, "thread_limit", "inside_region" or "no_active_levels". The
// dynamic adjustment, which only the start of a run decides, is left out.
// The rule lives in openmp_team.cpp; R words it.
// [[Rcpp::export(rng = false)]]
Rcpp::List engine_team(int threads) {
  const tarvenix::TeamPlan plan = tarvenix::team_plan(threads);
  Rcpp::String limit = NA_STRING;
  switch (plan.limit) {
    case tarvenix::TeamLimit::none: break;
    case tarvenix::TeamLimit::thread_limit: limit = "thread_limit"; break;
    case tarvenix::TeamLimit::inside_region: limit = "inside_region"; break;
    case tarvenix::TeamLimit::no_active_levels: limit = "no_active_levels"; break;
  }
  return Rcpp::List::create(Rcpp::Named("team") = static_cast<int>(plan.team),
                            Rcpp::Named("limit") = limit);
}

// Registered at load: the runtime's stack size for the threads the package
// creates.
// [[Rcpp::init]]
void tarvenix_watch_forks(DllInfo* dll) {
  (void)dll;
  tarvenix::watch_forks();
}

// Before the library is unloaded: no thread of ours may outlive its code.
extern "C" void R_unload_tarvenix(DllInfo* dll) {
  (void)dll;
  tarvenix::stop_master_thread();
  tarvenix::forget_prepared_design();
}
