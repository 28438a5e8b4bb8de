# Figures the documentation shows come from one benchmark run: the README's
# block is what bench/readme-table.R writes from bench/results.md, and the
# vignette's stored model tables are the run's. Only in a source tree (the
# README and bench/ are not in the built package).

source_root <- function() normalizePath(test_path("..", ".."), mustWork = FALSE)

test_that("the README's benchmark figures are those bench/results.md gives", {
  root <- source_root()
  readme <- file.path(root, "README.md")
  script <- file.path(root, "bench", "readme-table.R")
  skip_if_not(file.exists(readme) && file.exists(script), "not run from a source tree")
  copy <- tempfile(fileext = ".md")
  on.exit(unlink(copy))
  file.copy(readme, copy)
  status <- system2(rscript, c(shQuote(script), shQuote(file.path(root, "bench")), shQuote(copy)))
  expect_identical(status, 0L)
  expect_identical(readLines(copy), readLines(readme))
  expect_gt(sum(startsWith(readLines(readme), "| ")), 20)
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
