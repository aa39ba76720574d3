# Every character string a base plot drew (titles, labels, legend).
drawn_text <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  operations <- grDevices::recordPlot()[[1L]]
  unique(unlist(lapply(operations, function(op) Filter(is.character, op[[2L]][-1L]))))
}
