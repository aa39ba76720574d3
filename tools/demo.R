# Main job: a Monte-Carlo outlier test on a dataset shipped with R. Is the
# largest studentized residual of a regression of ozone on weather an
# outlier, or what chance gives among 111 residuals?
.libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB", ".lib")), .libPaths()))
library(tarvenix)

set.seed(2026)
elapsed <- system.time(
  test <- outlier_test(lm(Ozone ~ Solar.R + Wind + Temp, data = airquality),
                       nsim = 100000, progress = FALSE)
)[["elapsed"]]

print(test)
cat("The observation:\n")
print(airquality[test$observation, ])
cat("\n")
print(summary(test$null.distribution))
sim <- test$null.distribution
cat(sprintf("\n%s replicates on %d threads in %.2f s\n",
            format(attr(sim, "nsim"), big.mark = ",", scientific = FALSE),
            attr(sim, "threads"), elapsed))
