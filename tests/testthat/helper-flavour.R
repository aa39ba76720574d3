# CI runs the suite once plainly (under R CMD check) and again in secondary
# flavours that check something else: memory safety under the sanitizers,
# independence from the BLAS on OpenBLAS. Their scripts name the flavour in
# TARVENIX_TEST_FLAVOUR. A measurement of size or power over many replicates
# says nothing more there than in the plain suite, so it runs once, in the
# plain suite; the code it drives runs in the flavours through cheaper tests.
skip_if_measurement_in_flavour <- function() {
  flavour <- Sys.getenv("TARVENIX_TEST_FLAVOUR")
  if (nzchar(flavour)) {
    skip(sprintf("a size or power measurement: runs in the plain suite, not again under %s",
                 flavour))
  }
}
