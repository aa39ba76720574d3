# Monte-Carlo p-values and critical values: counts of replicates reaching a
# statistic, the p-values, their standard errors and upper bounds, the
# critical values with their Monte-Carlo intervals and the Bonferroni bound
# beside them, and how all of them are written.

# For each threshold, how many values are at least as large. The values are
# taken a block at a time, so the count needs no second vector as long as
# the sample (which can be most of the memory R may use).
count_at_least <- function(values, thresholds, block = 2^16) {
  order_up <- order(thresholds)
  sorted <- thresholds[order_up]
  counts <- numeric(length(thresholds) + 1L)
  total <- length(values)
  start <- 0
  while (start < total) {
    end <- min(total, start + block)
    # Number of thresholds at or below each value, 0 to length(thresholds).
    below <- findInterval(values[(start + 1):end], sorted)
    counts <- counts + tabulate(below + 1L, nbins = length(sorted) + 1L)
    start <- end
  }
  # A value is at least sorted[k] when k thresholds or more are at or below it.
  at_least <- rev(cumsum(rev(counts)))[-1L]
  result <- numeric(length(thresholds))
  result[order_up] <- at_least
  result
}

# The Monte-Carlo p-value when `reached` of `nsim` replicates are at least
# the statistic: the data count as one more replicate.
mc_p_value <- function(reached, nsim) (1 + reached) / (nsim + 1)

# The Monte-Carlo p-value of the largest statistic at each of `statistics`,
# from the simulated sample `sim`: the single-step adjusted p-values.
adjusted_p_values <- function(sim, statistics) {
  mc_p_value(count_at_least(sim, statistics), length(sim))
}

# Whether a p-value is the smallest there is, 1 / (nsim + 1) (with room for
# rounding): no replicate reached the statistic.
no_replicate_reached <- function(p, nsim) p * (nsim + 1) < 1.5

# Monte-Carlo standard error of a p-value estimated from nsim replicates.
mc_std_error <- function(p, nsim) sqrt(p * (1 - p) / nsim)

# One-sided upper confidence bound (Clopper-Pearson) for the probability that
# a replicate reaches the statistic, from `reached` of `nsim`: about 3 / nsim
# at the 95% level when none did.
p_value_upper_bound <- function(reached, nsim, level = 0.95) {
  ifelse(reached >= nsim, 1, stats::qbeta(level, reached + 1, nsim - reached))
}

# A distribution-free 95% confidence interval for each upper quantile of the
# law from the order statistics of the sample: the ranks whose binomial
# probabilities leave 2.5% on each side. Shows how far a simulated critical
# value may be from the exact one by Monte-Carlo error alone.
quantile_interval <- function(sim, probs, level = 0.95) {
  values <- as.vector(unclass(sim))
  nsim <- length(values)
  bounds <- lapply(probs, function(prob) {
    if (nsim == 0L) return(c(NA_real_, NA_real_))
    low <- stats::qbinom((1 - level) / 2, nsim, prob)
    high <- stats::qbinom(1 - (1 - level) / 2, nsim, prob) + 1
    ranks <- c(low, high)
    ranks <- ranks[ranks >= 1 & ranks <= nsim]
    found <- if (length(ranks)) sort(values, partial = unique(ranks))[ranks] else numeric()
    c(if (low >= 1) found[1L] else -Inf, if (high <= nsim) found[length(found)] else Inf)
  })
  data.frame(lower.95 = vapply(bounds, `[`, numeric(1), 1L),
             upper.95 = vapply(bounds, `[`, numeric(1), 2L))
}

# The simulated critical value at level G / (N + 1): the G-th largest value
# (NaN left out), which a statistic exceeds exactly when its Monte-Carlo
# p-value is at most that level. Inf when G is 0 (nothing can count), -Inf
# when G exceeds the values.
largest_at_rank <- function(values, G) {
  values <- values[!is.na(values)]
  if (G < 1) return(Inf)
  if (G > length(values)) return(-Inf)
  at <- length(values) - G + 1L
  sort(values, partial = at)[at]
}

# The critical value of the largest of n studentized residuals with
# n - p - 1 degrees of freedom that the Bonferroni inequality gives at level
# alpha: at or above the exact one.
bonferroni_bound <- function(alpha, n, p) {
  stats::qt(1 - alpha / (2 * n), n - p - 1)
}

# ---------------------------------------------------------------------------
# How they are written.

# The Monte-Carlo p-value to the precision its standard error supports: to
# the decimal of the standard error's first significant digit. When no
# replicate reached the statistic, the estimate is its smallest possible
# value, and only the bound is worth saying.
format_mc_p <- function(p, se = mc_std_error(p, nsim), nsim, short = FALSE) {
  if (no_replicate_reached(p, nsim)) {
    bound <- format(nsim + 1, scientific = FALSE)
    return(if (short) paste0("<= 1/", bound) else paste0("<= 1/(nsim + 1) = 1/", bound))
  }
  if (!is.finite(se) || se <= 0) return(paste("=", format(p)))
  decimals <- min(15L, max(1L, ceiling(-log10(se))))
  paste("=", formatC(p, format = "f", digits = decimals))
}

# A p-value to the precision of its Monte-Carlo standard error, with more
# decimals when rounding would put it on the other side of alpha, so that a
# reader comparing the printed value with alpha finds the decision.
format_decided_p <- function(p, nsim, alpha) {
  if (is.na(p)) return("-")
  shown <- sub("^= ", "", format_mc_p(p, nsim = nsim, short = TRUE))
  if (startsWith(shown, "<=")) return(shown)
  decimals <- nchar(sub("^[^.]*\\.?", "", shown))
  while ((as.numeric(shown) <= alpha) != (p <= alpha) && decimals < 15L) {
    decimals <- decimals + 1L
    shown <- formatC(p, format = "f", digits = decimals)
  }
  shown
}

# "Monte-Carlo p-value from 1,000 replicates, standard error 0.0012". When
# no replicate reached the statistic the standard error estimate is 0, which
# says nothing; the one-sided 95% upper confidence bound of the true p-value
# says how small the evidence shows it to be.
describe_mc_p <- function(x) {
  replicates <- format_count(x$nsim, "replicate")
  if (no_replicate_reached(x$p.value, x$nsim)) {
    return(sprintf(paste("Monte-Carlo p-value from %s: no replicate reached the",
                         "statistic; one-sided 95%% upper confidence bound for the",
                         "true p-value %s"),
                   replicates, format(p_value_upper_bound(0, x$nsim), digits = 2L)))
  }
  sprintf("Monte-Carlo p-value from %s, standard error %s", replicates,
          format(x$std.error, digits = 2L))
}

# A p-value computed exactly (the Bonferroni one), as print.htest() writes it.
format_p <- function(p, digits) {
  formatted <- format.pval(p, digits = max(1L, digits - 3L))
  if (startsWith(formatted, "<")) formatted else paste("=", formatted)
}

# "1 replicate", "10,000 replicates", "2 simulated trajectories".
format_count <- function(count, noun) {
  plural <- if (grepl("y$", noun)) sub("y$", "ies", noun) else paste0(noun, "s")
  paste(format(count, big.mark = ",", scientific = FALSE), if (count == 1) noun else plural)
}

# A level as people write it: 0.05 as "5%", a level on the Monte-Carlo grid
# such as 0.00999001 as "1%" (two significant digits).
format_percent <- function(level) {
  paste0(format(signif(100 * level, 2L), scientific = FALSE, trim = TRUE), "%")
}
