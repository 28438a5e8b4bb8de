# A chain runs for hours inside the user's session: whatever a call is given,
# the session must survive with its data intact.

Q2 <- matrix(c(2, -0.8, -0.8, 1), 2)
cx <- function(...) matrix(c(...), ncol = 1)

test_that("an R error raised inside a conversion reaches the caller's handler intact", {
  # The coercion warning about imaginary parts, made an error, leaves the call
  # through R's own error handling; the clean-up after it must not disturb it.
  old <- options(warn = 2)
  on.exit(options(old))
  for (i in 1:3) {
    e <- tryCatch(rcppcomdel(matrix(1i, 1, 1), matrix(1, 1, 1), matrix(1, 1, 1)), error = identity)
    expect_s3_class(e, "simpleError")
    expect_match(conditionMessage(e), "imaginary parts discarded", fixed = TRUE)
    expect_identical(tryCatch(rcppcomdel(matrix(1i, 1, 1), matrix(1, 1, 1), matrix(1, 1, 1)),
                              error = function(e) "handled"), "handled")
  }
  options(old)
  expect_identical(rcppcomdel(matrix(2, 1, 1), matrix(3, 1, 1), matrix(1, 1, 1))$termd2, matrix(9))
})

torture_cases <- list(
  list("rcpptno, success", function()
    rcpptno(Q2, c(0.5, 0.5), c(0, 0), 1 / diag(Q2), 1 / sqrt(diag(Q2)), c(0, 0), c(Inf, 1))),
  list("rcpptno, conversion failure", function()
    rcpptno("a", c(0.5, 0.5), c(0, 0), 1, 1, 0, 1)),
  list("rcpptno, failure after a draw", function()
    rcpptno(Q2[1, , drop = FALSE], c(0.5, 0.5), c(0, 0), c(1, 1), c(1, 1), c(0, 0), c(1, 1))),
  list("rcpptno, empty interval", function()
    rcpptno(Q2, c(0, 0), c(0, 0), c(1, 1), c(1, 1), c(0, 2), c(1, 1))),
  list("rcpptnm, success", function()
    rcpptnm(Q2, matrix(0.5, 2, 3), matrix(0, 2, 3), 1 / diag(Q2), 1 / sqrt(diag(Q2)),
            matrix(0, 2, 3), matrix(Inf, 2, 3))),
  list("rcpptnm, failure after a column", function()
    rcpptnm(Q2, matrix(0.5, 2, 3), matrix(0, 2, 1), c(1, 1), c(1, 1), matrix(-1, 2, 3), matrix(1, 2, 3))),
  list("rcppng, success", function()
    rcppng(diag(3) + 0.5, 1, 2, matrix(1:6, 3), matrix(0.5, 3, 2), matrix(c(1, -1), 3, 2))),
  list("rcppng, singular", function()
    rcppng(matrix(0, 2, 2), 1, 1, matrix(0, 2, 1), matrix(0, 2, 1), matrix(0, 2, 1))),
  list("rcppng, not a matrix", function()
    rcppng(diag(2), 1, 1, 1:2, matrix(0, 2, 1), matrix(0, 2, 1))),
  list("rcppcomdel, success", function()
    rcppcomdel(matrix(1:6, 3), matrix(c(2, 0, 1), 3, 2), matrix(1:9, 3))),
  list("rcppcomdel, size mismatch", function()
    rcppcomdel(matrix(1, 3, 1), matrix(1, 3, 1), diag(2))),
  list("rcppcomdel, R error in a coercion", function() {
    old <- options(warn = 2)
    on.exit(options(old))
    rcppcomdel(matrix(1i, 1, 1), matrix(1, 1, 1), matrix(1, 1, 1))
  })
)

test_that("every entry point gives intact results and errors with a collection at every allocation", {
  for (case in torture_cases) {
    plain <- run_outcome(case[[2]], FALSE)
    tortured <- run_outcome(case[[2]], TRUE)
    expect_identical(tortured, plain, label = case[[1]])
  }
  # The cases do reach both paths.
  expect_true(is.double(run_outcome(torture_cases[[1]][[2]], FALSE)$value))
  expect_identical(run_outcome(torture_cases[[3]][[2]], FALSE)$value$message,
                   "Mat::row(): index out of bounds")
})

test_that("thousands of hostile calls return documented shapes or documented errors", {
  seed <- 20261221
  cases_per_entry <- 1000
  limit <- 1 * slowdown
  set.seed(seed)
  tally <- list()
  problems <- character(0)
  for (entry in names(entry_points)) {
    for (k in seq_len(cases_per_entry)) {
      args <- hostile_args(entry)
      r <- hostile_call(entry, args, limit)
      tally[[entry]] <- c(tally[[entry]], r$outcome)
      if (!is.null(r$problems))
        problems <- c(problems, sprintf("%s case %d: %s", entry, k, r$problems))
    }
  }
  expect_identical(head(problems, 10), character(0))
  for (entry in names(entry_points)) {
    outcomes <- table(tally[[entry]])
    # Not vacuous: each entry point both succeeds and fails in several ways.
    expect_gt(outcomes[["value"]], cases_per_entry / 20)
    expect_gte(length(outcomes), 4)
  }
})

test_that("exhausted memory is reported and the session carries on", {
  skip_if(memcheck == "asan", "the sanitizer reserves more address space than any cap allows")
  skip_on_os(c("windows", "mac"))
  res_file <- tempfile(fileext = ".rds")
  code <- c(vm_line,
    "big <- matrix(as.raw(1), 1e4, 6e3)  # 60 MB; as doubles 480 MB",
    "tall <- matrix(0, 65536, 1)",
    "peak <- vm('VmPeak')",
    "catch <- function(expr) { out <- capture.output(e <- tryCatch(expr, error = identity)); list(class = class(e), message = conditionMessage(e), output = out) }",
    "oom <- catch(rcppcomdel(big, matrix(1), matrix(1)))",
    "comdel_size <- catch(rcppcomdel(matrix(0, 1, 1), tall, matrix(0, 1, 1)))",
    "ng_size <- catch(rcppng(matrix(0, 1, 1), 1, 1, tall, matrix(0, 1, 1), matrix(0, 1, 1)))",
    "after <- rcppcomdel(matrix(1:6, 3), matrix(2, 3, 2), diag(3))",
    sprintf("saveRDS(list(peak = peak, oom = oom, comdel_size = comdel_size, ng_size = ng_size, after = after), %s)",
            deparse(res_file)))
  # How much this child needs without a cap, then a cap 300 MB above that.
  run_child(code)
  free <- readRDS(res_file)
  unlink(res_file)
  out <- run_child(code, limit_mb = free$peak + 300)
  expect_true(file.exists(res_file), label = paste(out, collapse = "\n"))
  capped <- readRDS(res_file)

  # Uncapped, the conversion succeeds and the call fails later, on the shapes.
  expect_identical(free$oom$class[1], "std::logic_error")
  expect_identical(capped$oom$class, c("std::bad_alloc", "C++Error", "error", "condition"))
  expect_identical(capped$oom$message, "std::bad_alloc")
  expect_identical(capped$oom$output, c("", "error: arma::memory::acquire(): out of memory", ""))
  for (size in list(capped$comdel_size, capped$ng_size)) {
    expect_identical(size$class[1], "std::logic_error")
    expect_identical(size$message, "Mat::init(): requested size is too large")
    expect_identical(size$output, c("", "error: Mat::init(): requested size is too large", ""))
  }
  expect_identical(capped$after, rcppcomdel(matrix(1:6, 3), matrix(2, 3, 2), diag(3)))
})

test_that("long calls stop soon after an interrupt and the session carries on", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Each would run for minutes: rejection with an acceptance probability of
  # about 1e-12 in both sweeps, and long column loops in the Gaussian kernels.
  f <- child_script(c(
    sprintf("dir <- %s", deparse(dir)),
    "n <- 300; dense <- matrix(1, n, 2000); dense[1, ] <- Inf",
    "stuck <- list(",
    # Width 1e-4 around the mean: the narrowest that normal rejection still
    # draws, about 25 000 attempts a coordinate.
    "  rcpptno = function() rcpptno(diag(3000), numeric(3000), numeric(3000), rep(1, 3000), rep(1, 3000), rep(0, 3000), rep(1e-4, 3000)),",
    "  rcpptnm = function() rcpptnm(matrix(1), matrix(0, 1, 1e5), matrix(0, 1, 1e5), 1, 1, matrix(0, 1, 1e5), matrix(1e-4, 1, 1e5)),",
    "  rcppng = function() rcppng(diag(n), 1, 1, matrix(1, n, 5000), matrix(0, n, 5000), matrix(0, n, 5000)),",
    "  rcppcomdel = function() rcppcomdel(matrix(1, n, 2000), dense, diag(n)))",
    "set.seed(42)",
    "res <- list()",
    "for (k in names(stuck)) {",
    "  start <- .Random.seed",
    "  writeLines(as.character(Sys.getpid()), file.path(dir, k))",
    "  r <- tryCatch(stuck[[k]](), interrupt = function(e) 'interrupted')",
    "  caught <- as.numeric(Sys.time())",
    "  saved <- .Random.seed",
    # The session draws on from the state the interrupted call left.
    "  x <- rcpptno(matrix(1), 0, 0, 1, 1, -1, 1); after_x <- .Random.seed",
    "  assign('.Random.seed', saved, envir = globalenv())",
    "  y <- rcpptno(matrix(1), 0, 0, 1, 1, -1, 1)",
    "  res[[k]] <- list(r = r, caught = caught, moved = !identical(start, saved), x = x,",
    "                   y = y, same_state = identical(after_x, .Random.seed))",
    "}",
    sprintf("saveRDS(res, %s)", deparse(file.path(dir, "done.rds")))))
  log <- file.path(dir, "log")
  system2(rscript, c("--vanilla", shQuote(f)), wait = FALSE, stdout = log, stderr = log)
  sent <- list()
  for (k in names(entry_points)) {
    expect_true(wait_for_file(file.path(dir, k), 60 * slowdown), label = k)
    Sys.sleep(0.5)  # well inside the loop
    sent[[k]] <- as.numeric(Sys.time())
    tools::pskill(as.integer(readLines(file.path(dir, k))), tools::SIGINT)
  }
  done <- file.path(dir, "done.rds")
  expect_true(wait_for_file(done, 10 * slowdown), label = paste(readLines(log), collapse = "\n"))
  Sys.sleep(0.2)
  res <- readRDS(done)
  for (k in names(entry_points)) {
    r <- res[[k]]
    expect_identical(r$r, "interrupted", label = k)
    expect_lt(r$caught - sent[[k]], 1, label = k)
    expect_identical(r$x, r$y, label = k)
    expect_true(r$same_state, label = k)
  }
  # The sweeps keep the draws made before the interrupt; the others draw nothing.
  expect_true(res$rcpptno$moved)
  expect_true(res$rcpptnm$moved)
  expect_false(res$rcppng$moved)
  expect_false(res$rcppcomdel$moved)
})

test_that("the package unloads, loads again and keeps working", {
  out <- run_child(c(
    "a <- rcppcomdel(matrix(1:6, 3), matrix(2, 3, 2), diag(3))",
    "e1 <- tryCatch(rcppcomdel(1, 1, 1), error = function(e) class(e)[1])",
    "unloadNamespace('QUORB')",
    "suppressPackageStartupMessages(library(QUORB))",
    "b <- rcppcomdel(matrix(1:6, 3), matrix(2, 3, 2), diag(3))",
    "e2 <- tryCatch(rcppcomdel(1, 1, 1), error = function(e) class(e)[1])",
    "cat('RESULT', identical(a, b), e1, e2, '\\n')"))
  expect_identical(grep("^RESULT", out, value = TRUE),
                   "RESULT TRUE Rcpp::not_a_matrix Rcpp::not_a_matrix ")
})

test_that("a .Call with the wrong number of arguments is an R error", {
  ns <- asNamespace("QUORB")
  for (entry in names(entry_points)) {
    symbol <- get(paste0("QUORB_", entry), envir = ns)
    expect_error(.Call(symbol, 1), "Incorrect number of arguments")
  }
})

test_that("forked chains with L'Ecuyer streams are reproducible and equal the streams run serially", {
  skip_on_os("windows")
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
  chain <- function(i) {
    x <- c(0.5, 0.5)
    X <- matrix(0.5, 2, 3)
    for (k in 1:5) {
      x <- rcpptno(Q2, x, c(0, i), 1 / diag(Q2), 1 / sqrt(diag(Q2)), c(0, 0), c(Inf, 1))
      X <- rcpptnm(Q2, X, matrix(0, 2, 3), 1 / diag(Q2), 1 / sqrt(diag(Q2)), matrix(0, 2, 3),
                   matrix(Inf, 2, 3))
    }
    list(x = x, X = X, seed = .Random.seed)
  }
  forked <- function(cores, preschedule) {
    set.seed(2026, kind = "L'Ecuyer-CMRG")
    parallel::mclapply(1:4, chain, mc.cores = cores, mc.set.seed = TRUE,
                       mc.preschedule = preschedule)
  }
  set_stream <- function(s) assign(".Random.seed", s, envir = globalenv())

  # One stream per chain: chain i runs on the i-th stream after the seed,
  # whatever the number of workers.
  set.seed(2026, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  streams <- list()
  for (i in 1:4) streams[[i]] <- s <- parallel::nextRNGStream(s)
  serial <- lapply(1:4, function(i) { set_stream(streams[[i]]); chain(i) })
  run1 <- forked(2, FALSE)
  expect_false(any(vapply(run1, inherits, TRUE, "try-error")))
  expect_identical(run1, serial)
  expect_identical(forked(2, FALSE), run1)
  # R CMD check --as-cran allows two workers at most.
  if (!isTRUE(as.logical(Sys.getenv("_R_CHECK_LIMIT_CORES_", "false")))) {
    expect_identical(forked(3, FALSE), run1)
  }

  # Prescheduled: worker k takes chains k, k + cores, ... on stream k.
  pre <- list()
  for (k in 1:2) {
    set_stream(streams[[k]])
    for (i in seq(k, 4, by = 2)) pre[[i]] <- chain(i)
  }
  expect_identical(forked(2, TRUE), pre)
  expect_identical(forked(2, TRUE), pre)
})
