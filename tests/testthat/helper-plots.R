# Every character string a base plot drew (titles, labels, legend).
drawn_text <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  operations <- grDevices::recordPlot()[[1L]]
  unique(unlist(lapply(operations, function(op) Filter(is.character, op[[2L]][-1L]))))
}

# The arguments of each call of graphics' C routine `routine` that a base
# plot made, with the device left open for measuring.
drawn_calls <- function(draw, routine) {
  grDevices::dev.control("enable")
  draw()
  calls <- Filter(function(op) {
    first <- op[[2L]][[1L]]
    is.list(first) && identical(first$name, routine)
  }, grDevices::recordPlot()[[1L]])
  lapply(calls, function(op) op[[2L]][-1L])
}
