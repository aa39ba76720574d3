# Every link inside the built site resolves: for each HTML page of the site
# directory (argument 1), each local href and src names an existing file, and
# a #fragment names an element id of the page it points to. Links to other
# sites are counted, not followed (the check runs offline). Prints one line
# per broken link, then "links: N local links checked, M broken".
site <- normalizePath(commandArgs(TRUE)[1L], mustWork = TRUE)
pages <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
ids <- new.env()
page_ids <- function(path) {
  if (is.null(ids[[path]])) {
    ids[[path]] <- xml2::xml_attr(xml2::xml_find_all(xml2::read_html(path), "//*[@id]"), "id")
  }
  ids[[path]]
}
checked <- 0L
external <- 0L
broken <- character()
for (page in pages) {
  document <- xml2::read_html(page)
  links <- c(xml2::xml_attr(xml2::xml_find_all(document, "//a[@href]|//link[@href]"), "href"),
             xml2::xml_attr(xml2::xml_find_all(document, "//img[@src]|//script[@src]"), "src"))
  for (link in links) {
    if (grepl("^[a-zA-Z][a-zA-Z0-9+.-]*:", link) || startsWith(link, "//")) {
      external <- external + 1L
      next
    }
    checked <- checked + 1L
    target <- sub("[?#].*$", "", link)
    fragment <- if (grepl("#", link, fixed = TRUE)) sub("^[^#]*#", "", link) else ""
    path <- if (nzchar(target)) file.path(dirname(page), utils::URLdecode(target)) else page
    if (dir.exists(path)) path <- file.path(path, "index.html")
    where <- sub(paste0(site, "/"), "", page, fixed = TRUE)
    if (!file.exists(path)) {
      broken <- c(broken, sprintf("%s: %s (no such file)", where, link))
    } else if (nzchar(fragment) && grepl("[.]html$", path) &&
               !(utils::URLdecode(fragment) %in% page_ids(normalizePath(path)))) {
      broken <- c(broken, sprintf("%s: %s (no element with that id)", where, link))
    }
  }
}
if (length(broken) > 0L) cat(paste0("broken link: ", broken, "\n"), sep = "")
cat(sprintf("links: %d pages, %d local links checked, %d broken; %d links to other sites not followed\n",
            length(pages), checked, length(broken), external))
quit(status = if (length(broken) > 0L) 1L else 0L)
