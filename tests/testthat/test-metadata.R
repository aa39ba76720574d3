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
