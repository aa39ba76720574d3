# Demonstration: the simulated null distribution of the largest absolute
# studentized residual for a small design, beside the Bonferroni bound.
.libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB", ".lib")), .libPaths()))
library(tarvenix)
X <- cbind(1, datasets::cars$speed)
n <- nrow(X); p <- ncol(X)
nsim <- 100000L; threads <- 2L
set.seed(2026)
elapsed <- system.time(sims <- tarvenix:::tarvenix_cpp(X, nsim, threads))[["elapsed"]]
alpha <- c(0.10, 0.05, 0.01)
table <- data.frame(alpha = alpha,
                    simulated = unname(quantile(sims, 1 - alpha)),
                    bonferroni = qt(1 - alpha / (2 * n), n - p - 1))
cat(sprintf("Design: cars, intercept + speed (n = %d, p = %d)\n", n, p))
cat(sprintf("%d replicates on %d threads in %.2f s\n\n", nsim, threads, elapsed))
print(table, digits = 4, row.names = FALSE)
