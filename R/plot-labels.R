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
# apart: runs of labels that would touch are centred on their mean and
# spaced by `gap`, until no two touch.
spread_apart <- function(y, gap) {
  if (length(y) < 2L) return(y)
  up <- order(y)
  at <- y[up]
  repeat {
    groups <- cumsum(c(TRUE, diff(at) >= gap - 1e-12 * gap))
    moved <- unlist(lapply(split(seq_along(at), groups), function(run) {
      centre <- mean(y[up][run])
      centre + (seq_along(run) - (length(run) + 1) / 2) * gap
    }), use.names = FALSE)
    if (all(abs(moved - at) < 1e-12 * gap)) break
    at <- moved
    if (all(diff(at) >= gap - 1e-12 * gap)) break
  }
  spread <- numeric(length(y))
  spread[up] <- at
  spread
}
