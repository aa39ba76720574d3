#' Which observations are outliers, and what kind: one report calibrated as a whole
#'
#' Answers with one decision what [outlier_test()], [outlier_scan()] and
#' [outlier_search()] each answer in part, and classifies every observation
#' as regular, a vertical outlier, a good leverage point or a bad leverage
#' point (Rousseeuw and van Zomeren 1990), with the three procedures' own
#' verdicts beside the report's and, for every row any of them flags, why
#' they agree or differ.
#'
#' @section The decision: a closed sequence along one order:
#' * **Order.** The forward search is run on the data; its deciding m is the
#'   monitored subset size of the largest standardised
#'   \eqn{\log r_{min}(m)}{log r_min(m)}. The rows are ordered by descending
#'   absolute deletion residual from the least-squares fit on the search's
#'   subset at that m: \eqn{|e_i| / (s \sqrt{1 + h_i})}{|e_i| / (s sqrt(1 +
#'   h_i))} for a row outside it, \eqn{|e_i| / (s_{(i)} \sqrt{1 -
#'   h_i})}{|e_i| / (s_(i) sqrt(1 - h_i))} for a row inside, the scale
#'   \eqn{s_{(i)}}{s_(i)} leaving the row out (the search's deciding order,
#'   see [outlier_search()]). When no monitored step counts (tied data), the
#'   order is that of the absolute studentized residuals.
#' * **Local test of H_0, "no outlier".** `nsim` standard normal responses
#'   are simulated for the design, and each gives both the scan's
#'   trajectory (its first `max_outliers` steps) and the search's, robust
#'   start included. The scan's statistic is its smallest Bonferroni-t
#'   p-value over the steps (the scan's closed test's local statistic, see
#'   [outlier_scan()]), \eqn{\min_j f_j(t_j)}{min over j of f_j(t_j)},
#'   \eqn{f_j(t) = \min(1, 2 (n - j + 1) P(T_{n - p - j} > t))}{f_j(t) =
#'   min(1, 2 (n - j + 1) P(T_{n-p-j} > t))}; the search's is the largest of
#'   \eqn{\log r_{min}(m)}{log r_min(m)} standardised at each monitored m by
#'   Huber's location and scale of the data's and the simulated trajectories
#'   together (see [outlier_search()]). Each gets its p-value by the same rank among the N + 1
#'   responses (the data's and the N simulated), and the local test's
#'   p-value \eqn{P_0} is the share of the N + 1 whose smaller p-value is at
#'   most the data's. The N + 1 are exchangeable when there is no outlier,
#'   so this is an exact level-`alpha` Monte-Carlo test for any design.
#' * **Local test of H_i, "at most i outliers".** The same test with the
#'   first i rows of the order removed, simulated on that reduced design
#'   with `nsim_local` responses (a reduced design's rule is that of
#'   [outlier_scan()]'s refits: columns that no longer carry information are
#'   dropped, then rows fitted exactly).
#' * **Declared.** The first k rows of the order, where \eqn{P_0, \ldots,
#'   P_{k-1}}{P_0, ..., P_(k-1)} are all at most `alpha`; a row's adjusted
#'   p-value is the largest of the P's up to its own. The sequence stops at
#'   the first local test above `alpha`, or when the rows left are too few
#'   for a search (2p + 2) or half the data would be removed.
#'
#' With no outliers, the chance of declaring any row is at most `alpha`
#' (measured at `alpha = 0.05` on five designs of 15 to 200 rows, with and
#' without high-leverage rows, 1,000 samples each: 0.039 to 0.057, standard
#' error 0.007). With outliers, each local test assumes the rows already
#' removed are the outliers; when the first rows of the order are the real
#' outliers, the chance of declaring a clean row is about `alpha` (0.039 to
#' 0.066 measured with planted vertical outliers, a cluster of bad leverage
#' points and a single one, n = 50). A model that does not fit the clean
#' rows (a curved trend fitted by a line) is also rejected, by the rows it
#' fits worst. The union of the three procedures' rows, their intersection
#' or the rows of whichever procedure rejects are not used: the union takes
#' in rows that a masked cluster makes look outlying, the intersection
#' misses what only one procedure sees.
#'
#' @section Every row: residual, leverage and class:
#' S is the clean subset: the rows not declared. From the least-squares fit
#' on S, a row's robust residual is \eqn{e_i / s_S}{e_i / s_S}, and its
#' leverage on one scale for rows in and out of S is
#' \eqn{h^*_i = x_i'(X_S'X_S)^{-1}x_i}{h*_i = x_i'(X_S'X_S)^-1 x_i} for a row
#' in S and \eqn{h^*_i / (1 + h^*_i)}{h*_i / (1 + h*_i)} for a row outside
#' (the leverage it would have if it joined S), which needs no robust
#' distance and works with factor columns. A row has high leverage when its
#' leverage exceeds the descriptive cutoff \eqn{2p/|S|}{2p/|S|}, twice the
#' average leverage in S. The class is a **vertical outlier** (declared, low
#' leverage), a **bad leverage point** (declared, high leverage), a **good
#' leverage point** (not declared, high leverage) or **regular**. The
#' least-squares studentized residual and leverage of the fit are given
#' beside them.
#'
#' @section Each procedure's own verdict:
#' Each procedure's first simulation is the report's H_0 responses: the
#' single test (the scan's first step: its Monte-Carlo p-value at `alpha`),
#' the scan with its default closed test (see [outlier_scan()]; its later
#' local tests simulate `nsim` trajectories on the data's reduced designs)
#' and the forward search, its rows from its own closed sequence of local
#' tests with `nsim_local` null searches each (see [outlier_search()]). They
#' are shown beside the report's decision, **not adjusted for the choice
#' among procedures**: reading off whichever procedure flags a row has no
#' level. Each row any of them flags gets one sentence saying why they agree
#' or differ: a cluster at high leverage masking its members from deletion
#' one row at a time, good leverage points made to look outlying by such a
#' cluster, a single bad leverage point that the search's one envelope over
#' every subset size does not reach, a family-wise level stricter than one
#' test's.
#'
#' @section Reproducibility and cost:
#' Every simulation goes through the package's replicate pipeline, so
#' [set.seed()] reproduces the report whatever `threads`, `chunk_size`,
#' `block_size` and `cluster` (a \pkg{parallel} cluster or `"future"`). The
#' joint responses cost about one null search each: the report costs about
#' `nsim + k nsim_local` null searches (k rows declared), plus the later
#' local tests of the search's own verdict (`nsim_local` null searches for
#' each row it declares).
#'
#' @inheritParams outlier_search
#' @param alpha Level of the report's decision: the chance that a fit
#'   without outliers has any row declared is at most `alpha`.
#' @param nsim Number of joint null responses of the first local test, with
#'   `floor(alpha * (nsim + 1)) >= 1`.
#' @param nsim_local Number of joint null responses of each later local test
#'   (and of the null searches of each later local test of the search's own
#'   verdict), with `floor(alpha * (nsim_local + 1)) >= 1`.
#' @param max_outliers Steps of the scan in every local test (fewer on a
#'   reduced design with fewer rows), from 1 to n - p - 1.
#' @param ... Not used: `outlier_report()` refuses arguments it does not
#'   know.
#' @return A list of class `"tarvenix_outlier_report"`:
#'   \item{outliers}{the positions in `residuals(fit)` of the declared rows,
#'     named by their observations, in the order of the sequence.}
#'   \item{rows}{a data frame, one row per observation of the fit:
#'     `observation`, `index` (position in `residuals(fit)`), `rstudent` and
#'     `hat` (of the least-squares fit), `robust.residual`, `leverage` (on
#'     the one scale above), `in.subset` (in S), `class`, `outlier` (declared
#'     by the report), `p.value` (the declared rows' adjusted p-value, `NA`
#'     for the others), `test`, `scan` and `search` (each procedure's own
#'     verdict) and `reason` (the sentence, `NA` for rows no procedure
#'     flags).}
#'   \item{sequence}{a data frame, one row per local test run:
#'     `hypothesis` (i), `removed` (the row of the order removed for it),
#'     `n` (rows of its design), `p.value` (\eqn{P_i}), `p.scan` and
#'     `p.search` (the two p-values whose smaller it ranks, the data's own)
#'     and `nsim`.}
#'   \item{order}{every row's position in `residuals(fit)`, named by its
#'     observation, in the order of the sequence.}
#'   \item{verdicts}{a data frame, one row per procedure: `procedure`,
#'     `p.value` (its own, on the report's H_0 responses), `n_outliers`.}
#'   \item{deciding_m, leverage.cutoff, truncated, alpha, max_outliers, nsim,
#'     nsim_local, n, p, method, data.name}{the deciding m, the leverage
#'     cutoff, whether the sequence stopped with every local test at most
#'     `alpha` (more rows may be outliers), the arguments, the fit's rows
#'     and rank, the procedure's name and the fit's.}
#' @references
#' Rousseeuw, P. J. and van Zomeren, B. C. (1990). Unmasking multivariate
#' outliers and leverage points. *Journal of the American Statistical
#' Association*, 85, 633--639.
#'
#' Marcus, R., Peritz, E. and Gabriel, K. R. (1976). On closed testing
#' procedures with special reference to ordered analysis of variance.
#' *Biometrika*, 63, 655--660.
#' @seealso [outlier_test()], [outlier_scan()] and [outlier_search()], the
#'   parts the report is made of; [plot.tarvenix_outlier_report()] for the
#'   diagnostic plot.
#' @examples
#' fit <- lm(stack.loss ~ ., stackloss)
#' set.seed(1)
#' report <- outlier_report(fit, nsim = 199, nsim_local = 99, nsamp = 200, threads = 1)
#' report
#' plot(report)
#' @export
outlier_report <- function(fit, ...) UseMethod("outlier_report")

#' @rdname outlier_report
#' @export
outlier_report.lm <- function(fit, alpha = 0.05, nsim = 1000, nsim_local = 199,
                              max_outliers = 5, init = c("lts", "lms"), nsamp = 1000,
                              threads = tarvenix_threads(), chunk_size = 100,
                              progress = interactive(), cluster = NULL, block_size = NULL,
                              ...) {
  keep_random_state_on_failure()
  call <- generic_call("outlier_report")
  check_no_extra_arguments(..., call = call)
  check_least_squares_fit(fit, call, "fit")
  data <- checked_fit(fit, call)
  check_probability(alpha, "alpha", call)
  for (count in list(list(nsim, "nsim"), list(nsim_local, "nsim_local"))) {
    check_whole_number(count[[1L]], count[[2L]], 1, max_rows, call)
    check_search_nsim(count[[1L]], alpha, call, name = count[[2L]])
  }
  check_max_outliers(max_outliers, nrow(data$X) - ncol(data$X) - 1, call)
  runner <- checked_search_runner(nsim, init, nsamp, threads, chunk_size, progress, cluster,
                                  call, block_size)
  check_search_design(data$X, call)
  if (is.null(cluster)) runner$threads <- cap_threads(runner$threads)
  local_runner <- runner
  local_runner$nsim <- nsim_local
  report_checked_fit(data, deparse_name(substitute(fit)), alpha, as.integer(max_outliers),
                     runner, local_runner)
}

#' @rdname outlier_report
#' @export
outlier_report.glm <- outlier_report.lm

#' @rdname outlier_report
#' @export
outlier_report.default <- function(fit, ...) {
  call <- generic_call("outlier_report")
  check_least_squares_fit(fit, call, "fit")
}

report_checked_fit <- function(data, data_name, alpha, max_outliers, runner, local_runner) {
  sequence <- closed_sequence(data, max_outliers, alpha, runner, local_runner)
  verdicts <- own_verdicts(data, sequence$first, alpha, runner, local_runner)
  rows <- report_rows(data, sequence, verdicts, alpha)
  declared <- sequence$rows
  structure(class = "tarvenix_outlier_report", list(
    outliers = stats::setNames(data$positions[declared], observation_names(data)[declared]),
    rows = rows,
    sequence = sequence$table,
    order = stats::setNames(data$positions[sequence$decision$rows],
                            observation_names(data)[sequence$decision$rows]),
    verdicts = verdicts$table,
    deciding_m = sequence$decision$m,
    leverage.cutoff = attr(rows, "cutoff"),
    truncated = sequence$truncated,
    alpha = alpha,
    max_outliers = max_outliers,
    nsim = runner$nsim,
    nsim_local = local_runner$nsim,
    n = nrow(data$X),
    p = ncol(data$X),
    method = "Outlier report: one closed sequence of the scan and the forward search",
    data.name = data_name,
    diagnostics = observation_diagnostics(data, leverages(data$X))))
}

# Each procedure's own verdict, its first simulation being the report's H_0
# responses: the rows (of the design) it declares and its p-value. The
# scan's later local tests simulate its trajectories on the data's reduced
# designs with `runner`'s nsim, the search's with nsim_local, as the
# procedures themselves do.
own_verdicts <- function(data, first, alpha, runner, local_runner) {
  X <- data$X
  n <- nrow(X)
  p <- ncol(X)
  steps <- first$steps
  null <- first$null
  design_row <- function(index) match(index, data$positions)
  test_p <- adjusted_p_values(null$scan[, 1L], steps$statistic[1L])
  scan <- closed_scan_law(steps, alpha, null$scan, ncol(null$scan), n, n - p, runner,
                          runner$call)
  rule <- search_rule(first$observed$r_min, null$search, n, p, alpha, first$observed$tied,
                      runner$call)
  order <- search_deciding_order(X, scaled_to_unit(data$response), first$observed$members,
                                 full_steps(rule$z_monitored, rule$monitored))
  search <- refine_outliers(X, data$response, order$rows, rule$p.value, rule$nsim,
                            local_runner, alpha, n - order$m)
  rows <- list(test = if (test_p <= alpha) design_row(steps$index[1L]) else integer(),
               scan = design_row(steps$index[seq_len(scan_count(scan, alpha))]),
               search = search$rows)
  list(rows = rows, table = data.frame(
    procedure = c("test", "scan", "search"),
    p.value = c(test_p, scan$p.value[1L], rule$p.value),
    n_outliers = lengths(rows, use.names = FALSE), stringsAsFactors = FALSE))
}

# The per-row table (see the help's sections on rows and verdicts), with
# the leverage cutoff as attribute "cutoff".
report_rows <- function(data, sequence, verdicts, alpha) {
  n <- nrow(data$X)
  p <- ncol(data$X)
  declared <- seq_len(n) %in% sequence$rows
  fit <- subset_fit(data$X, data$response, !declared)
  leverage <- ifelse(declared, fit$h / (1 + fit$h), fit$h)
  cutoff <- 2 * p / sum(!declared)
  high <- leverage > cutoff
  class <- ifelse(declared, ifelse(high, "bad leverage point", "vertical outlier"),
                  ifelse(high, "good leverage point", "regular"))
  adjusted <- rep(NA_real_, n)
  adjusted[sequence$rows] <- cummax(sequence$table$p.value)[seq_along(sequence$rows)]
  rows <- data.frame(
    observation = observation_names(data), index = as.integer(data$positions),
    rstudent = data$rstudent, hat = leverages(data$X),
    robust.residual = fit$residuals / sqrt(fit$variance), leverage = leverage,
    in.subset = !declared, class = class, outlier = declared, p.value = adjusted,
    test = seq_len(n) %in% verdicts$rows$test, scan = seq_len(n) %in% verdicts$rows$scan,
    search = seq_len(n) %in% verdicts$rows$search, stringsAsFactors = FALSE)
  rows$reason <- verdict_reasons(rows, verdicts$table, alpha)
  structure(rows, cutoff = cutoff)
}

# Why the report and the procedures agree or differ, one sentence per row
# that any of them flags (NA for the others); rows for the same reason get
# the same sentence, which the print shows once.
verdict_reasons <- function(rows, verdicts, alpha) {
  p_of <- stats::setNames(verdicts$p.value, verdicts$procedure)
  vapply(seq_len(nrow(rows)), function(i) {
    row <- rows[i, ]
    by_deletion <- row$test || row$scan
    if (!(row$outlier || by_deletion || row$search)) return(NA_character_)
    if (row$outlier && by_deletion && row$search) return("Every procedure declares it.")
    if (row$outlier && row$search && !by_deletion) {
      return(paste(
        "Masked: the other outlying rows pull the least-squares fit towards it, so",
        "deleting one row at a time (test, scan) misses it; the search grows its fit",
        "from a clean subset and sees it."))
    }
    if (row$outlier && by_deletion && !row$search) {
      return(sprintf(paste(
        "A %s that deletion one row at a time sees but the search's one envelope",
        "over every subset size does not reach (search p %s): against a single",
        "outlier the test is the sharper tool."), row$class, format_p(p_of[["search"]], 4)))
    }
    if (!row$outlier && by_deletion && row$class == "good leverage point") {
      return(paste(
        "A good leverage point: far out in the design but close to the clean fit;",
        "the least-squares fit, pulled by the outlying rows, makes it look outlying",
        "to deletion one row at a time."))
    }
    if (!row$outlier && row$test && !row$scan) {
      return(sprintf(paste(
        "The single test alone declares it (p %s): the scan's family-wise level over",
        "its steps, and the report's, are stricter than one test's."),
        format_p(p_of[["test"]], 4)))
    }
    if (!row$outlier) {
      return(sprintf(paste(
        "Declared by %s, not by the report's closed sequence, whose",
        "local test stopped before it: the procedures' own verdicts are not",
        "adjusted for the choice among them."),
        paste(c("the test", "the scan", "the search")[c(row$test, row$scan, row$search)],
              collapse = " and ")))
    }
    sprintf(paste(
      "Declared by the report's closed sequence (adjusted p %s), whose local tests",
      "combine the scan and the search; no single procedure reaches alpha = %s for",
      "it on its own."), format_p(row$p.value, 4), format(alpha))
  }, character(1))
}
