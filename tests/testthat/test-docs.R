# Figures the documentation shows come from one benchmark run: each
# headline row of the README is as its bench/results-*.md gives it (checked
# by bench/readme-table.R), and the vignette's stored model tables are the
# run's. Only in a source tree (the README and bench/ are not in the built
# package).

source_root <- function() normalizePath(test_path("..", ".."), mustWork = FALSE)

test_that("the README's headline figures are those their benchmark reports give", {
  root <- source_root()
  readme <- file.path(root, "README.md")
  script <- file.path(root, "bench", "readme-table.R")
  skip_if_not(file.exists(readme) && file.exists(script), "not run from a source tree")
  out <- suppressWarnings(system2(rscript, c(shQuote(script), shQuote(file.path(root, "bench")),
                                             shQuote(readme)), stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
  text <- readLines(readme)
  rows <- text[seq(match("<!-- headline:begin -->", text), match("<!-- headline:end -->", text))]
  expect_gt(sum(startsWith(rows, "| ")), 5)
  # A row that its report does not give is found.
  copy <- tempfile(fileext = ".md")
  on.exit(unlink(copy))
  end <- match("<!-- headline:end -->", text)
  writeLines(append(text, "| a row of no run | x | y | 987654.3 of its time | [results-chain.md](bench/results-chain.md) |",
                    after = end - 1), copy)
  bad <- suppressWarnings(system2(rscript, c(shQuote(script), shQuote(file.path(root, "bench")),
                                             shQuote(copy)), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(bad, "status"), 1L)
  # The full tables live in bench/results.md, not in the README.
  expect_false(any(grepl("bench:begin", text, fixed = TRUE)))
})

test_that("the vignette's stored model timings are the benchmark's", {
  root <- source_root()
  md <- file.path(root, "bench", "results-model.md")
  skip_if_not(file.exists(md), "not run from a source tree")
  tm <- read.csv(system.file("extdata", "model-timing.csv", package = "QUORB"))
  f <- function(x) formatC(x, format = "fg", digits = 3)
  rows <- sprintf("| %s | %s | %s | %.0f | %.0f | %s |", tm$model, tm$sampler,
                  f(1000 * tm$ms_per_iteration), tm$min_ess, tm$median_ess,
                  f(tm$min_ess_per_second))
  expect_true(all(rows %in% readLines(md)), label = paste(rows, collapse = "\n"))
})
