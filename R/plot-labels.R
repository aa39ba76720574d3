# Labels that do not overlap, for the base and ggplot2 plots alike, without a
# package to repel them: labels beside each other are put at staggered
# heights, labels stacked at one x are spread apart.

# For labels centred at `x`, each `width` wide (in the units of x), the row
# each goes in (0, 1, 2, ...): the lowest row in which it clears the labels
# already there, taken from left to right.
label_rows <- function(x, width) {
  width <- rep_len(width, length(x))
  rows <- integer(length(x))
  ends <- numeric(0)
  for (i in order(x)) {
    free <- which(ends < x[i] - width[i] / 2)
    row <- if (length(free)) free[1L] else length(ends) + 1L
    ends[row] <- x[i] + width[i] / 2
    rows[i] <- row - 1L
  }
  rows
}

# Positions as close as may be to `y`, in the same order, at least `gap`
# apart: labels that would touch form a run, centred on the mean of their
# wishes and spaced by `gap`; runs that then touch merge, until none do
# (runs only merge, so this ends within length(y) rounds).
spread_apart <- function(y, gap) {
  if (length(y) < 2L) return(y)
  up <- order(y)
  wish <- y[up]
  run <- seq_along(wish)
  repeat {
    centre <- tapply(wish, run, mean)
    size <- tabulate(run)
    first <- unname(centre - (size - 1) * gap / 2)
    last <- unname(centre + (size - 1) * gap / 2)
    touching <- which(utils::head(last, -1L) + gap > utils::tail(first, -1L) + 1e-9 * gap)
    if (length(touching) == 0L) break
    # Merge the first touching pair of runs.
    run[run == touching[1L] + 1L] <- touching[1L]
    run <- match(run, unique(run))
  }
  at <- first[run] + (seq_along(run) - match(run, run)) * gap
  spread <- numeric(length(y))
  spread[up] <- at
  spread
}
