# Labels that do not overlap, for the base and ggplot2 plots alike, without a
# package to repel them: labels beside each other are put at staggered
# heights, labels stacked at one x are spread apart.

# For labels centred at `x`, each `width` wide (in the units of x) and
# `height` tall (in the units of y), the row each goes in (0, 1, 2, ...):
# a label of row k starts k * 1.1 * height away from its own `y`, upwards
# where `up` and downwards elsewhere, and takes the lowest row in which it
# clears the labels already placed, taken from left to right, and covers
# none of the points at (`avoid_x`, `avoid_y`) (a point within half a label
# of it, its own point excepted). Labels of points at different heights are
# thus kept apart too.
label_rows <- function(x, width, y = 0, height = 1, up = TRUE,
                       avoid_x = numeric(), avoid_y = numeric()) {
  n <- length(x)
  width <- rep_len(width, n)
  y <- rep_len(y, n)
  up <- rep_len(up, n)
  rows <- integer(n)
  bottom <- numeric(n)
  placed <- integer(0)
  for (i in order(x)) {
    beside <- placed[abs(x[placed] - x[i]) < (width[placed] + width[i]) / 2]
    under <- avoid_y[abs(avoid_x - x[i]) < width[i] / 2]
    row <- 0L
    repeat {
      at <- label_bottom(y[i], up[i], row, height)
      clear <- !any(abs(bottom[beside] - at) < height) &&
        !any(under > at - 0.45 * height & under < at + 1.45 * height)
      if (clear) break
      row <- row + 1L
    }
    rows[i] <- row
    bottom[i] <- at
    placed <- c(placed, i)
  }
  rows
}

# Where a label of `row` starts (its lower edge), `height` tall, beside a
# point at `y`, above it when `up`.
label_bottom <- function(y, up, row, height) {
  away <- row * 1.1 * height
  ifelse(up, y + away, y - away - height)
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
