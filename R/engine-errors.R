# Engine failures in the user's words. The engine reports a failure as data
# (class "tarvenix_engine_failure": its kind, the team, the bytes asked for,
# the system's reason and a detail); R words it here, once, from those
# fields. The engine's own detail stays in the condition, as
# `engine_message`, for those who look.

# Evaluates an engine call `expr` and returns its values, or stops with the
# package's error for its failure. `result_message` words a refusal to
# allocate the call's result (see result_memory_message()).
explain_engine_errors <- function(expr, call, result_message = NULL) {
  value <- tryCatch(expr, error = function(e) {
    if (inherits(e, "tarvenix_error")) stop(e)
    # Only what R itself raises reaches here (an argument it could not
    # convert): its message as it is, in the package's class.
    stop_tarvenix("engine", conditionMessage(e), call, engine_message = conditionMessage(e))
  })
  if (inherits(value, "tarvenix_engine_failure")) {
    stop_engine_failure(value, call, result_message)
  }
  value
}

# The package's error for an engine failure, by its kind.
stop_engine_failure <- function(failure, call, result_message = NULL) {
  if (identical(failure$kind, "condition")) stop(failure$condition)
  explained <- engine_failure_message(failure, result_message)
  stop_tarvenix(explained$kind, explained$message, call, engine_message = failure$detail)
}

engine_failure_message <- function(failure, result_message) {
  switch(failure$kind,
    rank_deficient = list(kind = "design", message = paste(
      "the design is not of full column rank: some columns are linear",
      "combinations of others, so the fit is not unique. Drop or combine",
      "the collinear columns.")),
    leverage_one = list(kind = "design", message = leverage_one_hint),
    singular_start = list(kind = "design", message = paste(
      "every elemental subset the robust start drew gives a singular design",
      "(the design has columns, such as indicators of rare factor levels,",
      "that few rows determine); increase nsamp.")),
    team_refused = list(kind = "thread", message = sprintf(paste(
      "cannot run %d threads: the system refused to create more threads (%s).",
      "Ask for fewer threads, or raise the limits on memory or processes."),
      failure$team, failure$reason)),
    buffers_refused = list(kind = "memory", message = buffers_memory_message(failure)),
    output_memory = list(kind = "memory", message = if (is.null(result_message)) {
      memory_message("the result", failure$bytes, "Lower nsim, or raise the memory R may use.")
    } else {
      result_message
    }),
    invalid = list(kind = "engine",
                   message = paste("the simulation engine failed:", failure$detail)),
    list(kind = "engine", message = failure$detail))
}

# The threads' work buffers: per thread when the engine knows it.
buffers_memory_message <- function(failure) {
  lower <- "Ask for fewer threads, or raise the memory limit."
  if (is.na(failure$bytes) || failure$bytes <= 0) {
    return(sprintf("not enough memory for the work buffers of %d threads. %s",
                   failure$team, lower))
  }
  memory_message(sprintf("the work buffers of %d threads (%s each)", failure$team,
                         format(structure(failure$bytes, class = "object_size"),
                                units = "auto")),
                 failure$team * failure$bytes, lower)
}

# What a run asked for when memory ran out, and what to lower: the same words
# for the result and for the threads' work buffers.
memory_message <- function(what, bytes, lower) {
  sprintf("not enough memory: %s need %s. %s", what,
          format(structure(bytes, class = "object_size"), units = "auto"), lower)
}
