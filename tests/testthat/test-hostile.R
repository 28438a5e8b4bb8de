# The chains, rtnorm() and the sparse sweeps given anything at all, through
# their registered entry points and through their R functions.

hostile_cases <- c(".Call rtnorm" = 300, ".Call rcppchain" = 300, ".Call rcpptno_sparse" = 300,
                   ".Call rcpptnm_sparse" = 300, ".Call chain_sparse" = 300, "rtnorm" = 150,
                   "rcpptno" = 250, "rcpptnm" = 250, "tmvn_chain" = 150)

test_that("hostile calls of the new entry points end in documented outcomes, in a child process", {
  skip_if_not_installed("Matrix")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  helpers <- normalizePath(test_path(c("helper-reliability.R", "helper-hostile.R")))
  done <- file.path(dir, "done.rds")
  at <- file.path(dir, "at")
  out <- run_child(c(
    sprintf("for (f in %s) source(f)", paste(deparse(helpers), collapse = "")),
    "if (requireNamespace('future', quietly = TRUE)) future::plan(future::sequential)",
    sprintf("cases <- %s", paste(deparse(hostile_cases), collapse = "")),
    "limit <- 2 * slowdown",
    "set.seed(20261222)",
    "tally <- list(); problems <- character(0)",
    "for (target in names(cases)) for (k in seq_len(cases[[target]])) {",
    "  args <- new_hostile_args(target)",
    sprintf("  cat(target, k, '\\n', file = %s)", deparse(at)),
    "  r <- new_hostile_call(target, args, limit)",
    "  tally[[target]] <- c(tally[[target]], r$outcome)",
    "  if (!is.null(r$problems)) problems <- c(problems, sprintf('%s case %d: %s', target, k, r$problems))",
    "}",
    sprintf("saveRDS(list(tally = tally, problems = problems), %s)", deparse(done))))
  last <- if (file.exists(at)) readLines(at) else "before the first case"
  expect_true(file.exists(done),
              label = paste0("child ended at ", last, ":\n", paste(tail(out, 20), collapse = "\n")))
  skip_if_not(file.exists(done))
  res <- readRDS(done)
  expect_identical(head(res$problems, 10), character(0))
  for (target in names(hostile_cases)) {
    outcomes <- table(res$tally[[target]])
    # Not vacuous: each target both succeeds and fails in several ways.
    expect_gt(outcomes[["value"]], hostile_cases[[target]] / 20, label = target)
    expect_gte(length(outcomes), if (target == "tmvn_chain") 2 else 3, label = target)
  }
})
