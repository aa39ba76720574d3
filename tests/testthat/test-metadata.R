# What a new user reads about the package itself: no invented person,
# address or web site, and no version that does not exist.

test_that("the maintainer is the authors' role at a reserved address, with no web site", {
  description <- utils::packageDescription("tarvenix")
  expect_match(description$Maintainer, "^tarvenix authors <[^@>]+@[^>]+[.]invalid>$")
  expect_null(description$URL)
  expect_null(description$BugReports)
  authors <- eval(parse(text = description$`Authors@R`))
  expect_identical(format(authors, include = c("given", "family")), "tarvenix authors")
  cited <- utils::citation("tarvenix")
  expect_identical(format(cited$author, include = c("given", "family")), "tarvenix authors")
  expect_match(format(cited, style = "text"), description$Version, fixed = TRUE)
})

test_that("no help page cites a version other than the package's", {
  version <- as.character(utils::packageVersion("tarvenix"))
  pages <- tools::Rd_db("tarvenix")
  for (name in names(pages)) {
    text <- paste(utils::capture.output(tools::Rd2txt(pages[[name]])), collapse = " ")
    cited <- regmatches(text, gregexpr("version [0-9]+[.][0-9]+[.0-9]*", text))[[1L]]
    expect_true(all(cited == paste("version", version)), info = name)
  }
})

test_that("news() tells what the package offers, under its own version only", {
  # R reads a NEWS.md with these two.
  skip_if_not_installed("commonmark")
  skip_if_not_installed("xml2")
  news <- utils::news(package = "tarvenix")
  expect_gt(NROW(news), 0L)
  expect_identical(unique(news$Version), as.character(utils::packageVersion("tarvenix")))
})

# The help pages and the vignette cite no file of the repository that the
# tarball leaves out (benchmarks, tools, the C++ tests, CI): a user who has
# installed the package cannot open one.
unshipped_citations <- function(text) {
  pattern <- "(?<![[:alnum:]_./-])(bench|tools|tests/cpp|[.]ci)/[[:alnum:]_./-]*"
  unlist(regmatches(text, gregexpr(pattern, text, perl = TRUE)))
}

test_that("no help page cites a file the tarball does not ship", {
  expect_identical(
    unshipped_citations("see `bench/scan-size-power.R`; sh tools/test.sh; mytools/x"),
    c("bench/scan-size-power.R", "tools/test.sh"))
  pages <- tools::Rd_db("tarvenix")
  for (name in names(pages)) {
    text <- paste(utils::capture.output(tools::Rd2txt(pages[[name]])), collapse = "\n")
    expect_identical(unshipped_citations(text), character(), info = name)
  }
})

test_that("the vignette cites no file the tarball does not ship", {
  doc <- system.file("doc", package = "tarvenix")
  files <- list.files(doc, pattern = "[.](Rmd|html|R)$", full.names = TRUE)
  # Installs that skip building vignettes (R CMD INSTALL of the sources) have none.
  skip_if(length(files) == 0L, "the vignette was not built in this install")
  for (file in files) {
    text <- paste(readLines(file, warn = FALSE), collapse = "\n")
    expect_identical(unshipped_citations(text), character(), info = basename(file))
  }
})
