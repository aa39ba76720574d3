# A build whose compiler fused multiply-adds despite the package's pragmas
# (clang given -ffp-contract=fast by the user's flags) would simulate other
# values than set.seed() promises, so it is refused when loaded.
.onLoad <- function(libname, pkgname) {
  if (tarvenix_fuses_multiply_add()) {
    stop_tarvenix("build", paste(
      "tarvenix was compiled with fused multiply-adds (-ffp-contract=fast in",
      "the compiler flags, e.g. CXX17FLAGS in ~/.R/Makevars), which changes",
      "its simulated values; reinstall it without that flag."))
  }
}
