# Makes the site built by pkgdown work offline (argument 1: the site's
# directory): every script and style sheet the pages load from a CDN or from
# a file:// path of the build machine is replaced by a copy shipped in
# site/deps/offline: KaTeX (Debian's libjs-katex and fonts-katex) typesets
# the mathematics, Font Awesome 4.7 (Debian's fonts-font-awesome, the names
# of pkgdown's v4 shims) draws the icons, and tools/site-assets/offline.js
# builds the table of contents and stands in for the rest.
site <- normalizePath(commandArgs(TRUE)[1L], mustWork = TRUE)
assets <- file.path(site, "deps", "offline")
sources <- c(katex = "/usr/share/javascript/katex",
             `font-awesome` = "/usr/share/fonts-font-awesome")
missing <- sources[!dir.exists(sources)]
if (length(missing)) {
  stop("localise-site: missing ", paste(missing, collapse = ", "),
       " (Debian: libjs-katex fonts-katex fonts-font-awesome)", call. = FALSE)
}
unlink(assets, recursive = TRUE)
dir.create(assets, recursive = TRUE)
copy_tree <- function(from, to) {
  # cp -L: Debian's asset directories are links into the font packages.
  status <- system2("cp", c("-RL", shQuote(from), shQuote(to)))
  if (status != 0L) stop("localise-site: could not copy ", from, call. = FALSE)
}
dir.create(file.path(assets, "katex"))
for (part in c("katex.min.js", "katex.min.css", "fonts")) {
  copy_tree(file.path(sources[["katex"]], part), file.path(assets, "katex"))
}
dir.create(file.path(assets, "katex", "contrib"))
# Debian ships the extension unminified.
file.copy(file.path(sources[["katex"]], "contrib", "auto-render.js"),
          file.path(assets, "katex", "contrib"))
dir.create(file.path(assets, "font-awesome"))
for (part in c("css", "fonts")) copy_tree(file.path(sources[["font-awesome"]], part),
                                          file.path(assets, "font-awesome"))
file.copy("tools/site-assets/offline.js", assets)

external_script <- "<script src=\"(https?:|file:|//)[^\"]*\"[^>]*>\\s*</script>"
external_style <- "<link rel=\"stylesheet\" href=\"(https?:|file:|//)[^\"]*\"[^>]*>"
ie_only <- "<!--\\[if lt IE 9\\]>.*?<!\\[endif\\]-->"
pages <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
for (page in pages) {
  html <- paste(readLines(page, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
  prefix <- regmatches(html, regexec("<script src=\"((\\.\\./)*)pkgdown[.]js\"", html))[[1L]][2L]
  # Pages without pkgdown's script, or already done, are left as they are.
  if (is.na(prefix) || grepl("deps/offline/offline.js", html, fixed = TRUE)) next
  html <- gsub(ie_only, "", html, perl = TRUE)
  html <- gsub(external_script, "", html, perl = TRUE)
  html <- gsub(external_style, "", html, perl = TRUE)
  local <- paste0(
    "<link rel=\"stylesheet\" href=\"", prefix,
    "deps/offline/font-awesome/css/font-awesome.min.css\">",
    "<link rel=\"stylesheet\" href=\"", prefix, "deps/offline/katex/katex.min.css\">",
    "<script src=\"", prefix, "deps/offline/katex/katex.min.js\"></script>",
    "<script src=\"", prefix, "deps/offline/katex/contrib/auto-render.js\"></script>",
    "<script src=\"", prefix, "deps/offline/offline.js\"></script>")
  tag <- paste0("<script src=\"", prefix, "pkgdown.js\"")
  html <- sub(tag, paste0(local, tag), html, fixed = TRUE)
  writeLines(enc2utf8(html), page, useBytes = TRUE)
}
cat(sprintf("localise-site: %d pages load their scripts and styles from deps/offline\n",
            length(pages)))
