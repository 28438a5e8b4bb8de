# Runs the test suite against the installed package and prints a count line.
library(testthat)
library(QUORB)
# Tests that build a package of their own skip on CRAN only.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[1] else NULL
res <- as.data.frame(test_dir("tests/testthat", filter = filter, reporter = "summary",
                              stop_on_failure = FALSE, package = "QUORB", load_package = "installed"))
bad <- res$failed > 0 | res$error
skipped <- !bad & res$skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !skipped), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1 else 0)
