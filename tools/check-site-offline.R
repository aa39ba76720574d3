# The built site (argument 1) loads nothing from elsewhere: no script, style
# sheet, image or frame from another site or from a file:// path, and no
# file:// anywhere in a page. Prints one line per fault, then
# "offline: N pages, M faults".
site <- normalizePath(commandArgs(TRUE)[1L], mustWork = TRUE)
pages <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
faults <- character()
for (page in pages) {
  where <- sub(paste0(site, "/"), "", page, fixed = TRUE)
  text <- paste(readLines(page, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  if (grepl("file://", text, fixed = TRUE)) faults <- c(faults, paste0(where, ": a file:// path"))
  document <- xml2::read_html(page)
  loaded <- c(
    xml2::xml_attr(xml2::xml_find_all(document, "//script[@src]|//img[@src]|//iframe[@src]"),
                   "src"),
    xml2::xml_attr(xml2::xml_find_all(document, "//link[@href and not(@rel='canonical')]"),
                   "href"))
  outside <- loaded[grepl("^([a-zA-Z][a-zA-Z0-9+.-]*:|//)", loaded) & !startsWith(loaded, "data:")]
  if (length(outside)) faults <- c(faults, paste0(where, ": loads ", outside))
}
if (length(faults)) cat(paste0("not offline: ", faults, "\n"), sep = "")
cat(sprintf("offline: %d pages, %d faults\n", length(pages), length(faults)))
quit(status = if (length(faults)) 1L else 0L)
