# The entry layer under conditions a fuzzer or an unusual session produces:
# a workspace that masks base functions, corrupt dims, ALTREP arguments, R
# errors raised while the call owns storage, and time limits. Cases that
# crashed a session run in a child process.

child_result <- function(code) {
  res <- tempfile(fileext = ".rds")
  on.exit(unlink(res))
  out <- run_child(c(code, sprintf("saveRDS(result, %s)", deparse(res))))
  if (!file.exists(res)) stop("the child R process died:\n", paste(out, collapse = "\n"))
  readRDS(res)
}

test_that("a stop, sys.calls or simpleError in the workspace takes no part in reporting a failure", {
  got <- child_result(c(
    "outcome <- function(f) {",
    "  out <- capture.output(e <- tryCatch(f(), error = identity))",
    "  list(class = class(e), message = conditionMessage(e), call = conditionCall(e), output = out)",
    "}",
    "failing <- list(",
    "  conversion = function() rcppcomdel(1, 1, 1),",
    "  echoed = function() rcpptno(diag(3), c(0, 0, 0), c(0, 0), 1, 1, 0, 1),",
    "  nested = function() local(rcppng(matrix(0, 2, 2), 1, 1, matrix(0, 2, 1), matrix(0, 2, 1), matrix(0, 2, 1))))",
    "plain <- lapply(failing, outcome)",
    "masks <- list(",
    "  sys_calls_integer = quote(sys.calls <- function() 1L),",
    "  sys_calls_list = quote(sys.calls <- function() list(1, quote(f(x)))),",
    "  sys_calls_error = quote(sys.calls <- function() base::stop('masked')),",
    "  stop_null = quote(stop <- function(...) NULL),",
    "  simpleError = quote(simpleError <- function(...) NULL),",
    "  all = quote({ sys.calls <- function() 1L; stop <- function(...) NULL }))",
    "masked <- list()",
    "for (m in names(masks)) {",
    "  eval(masks[[m]], globalenv())",
    "  masked[[m]] <- lapply(failing, outcome)",
    "  rm(list = intersect(c('sys.calls', 'stop', 'simpleError'), ls(globalenv())), envir = globalenv())",
    "}",
    "result <- list(plain = plain, masked = masked)"))
  expect_identical(got$plain$conversion$class, c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
  expect_identical(got$plain$echoed$output,
                   c("", "error: subtraction: incompatible matrix dimensions: 1x3 and 1x2", ""))
  expect_identical(got$plain$nested$message, "inv_sympd(): matrix appears to be singular")
  for (m in names(got$masked)) expect_identical(got$masked[[m]], got$plain, label = m)
})

test_that("a dim that does not describe the storage is no matrix, for every matrix argument", {
  # slot<- without checks makes such objects, as a corrupt RDS file can.
  got <- child_result(c(
    "corrupt <- function(x, d) { methods::slot(x, 'dim', check = FALSE) <- d; x }",
    "dims <- list(na_rows = list(1, c(NA, 1L)), na_cols = list(1, c(1L, NA)),",
    "  negative = list(1, c(-1L, -1L)), too_many_rows = list(1, c(2L, 1L)),",
    "  too_few = list(c(1, 2, 3), c(1L, 2L)), empty_claimed = list(1, c(0L, 1L)),",
    "  wraps_int32 = list(1, c(65536L, 65536L)), one_value = list(1, 1L),",
    "  three_values = list(1, c(1L, 1L, 1L)), double_dim = list(1, c(1, 1)))",
    "calls <- list(",
    "  rcpptno_precision = function(x) rcpptno(x, 0, 0, 1, 1, -1, 1),",
    "  rcpptnm_state = function(x) rcpptnm(matrix(1), x, matrix(0), 1, 1, matrix(0), matrix(1)),",
    "  rcpptnm_upper = function(x) rcpptnm(matrix(1), matrix(0), matrix(0), 1, 1, matrix(0), x),",
    "  rcppng_zcols = function(x) rcppng(matrix(1), 1, 1, matrix(1), matrix(1), x),",
    "  rcppcomdel_cmat = function(x) rcppcomdel(matrix(1), matrix(1), x))",
    "result <- list()",
    "for (d in names(dims)) for (k in names(calls)) {",
    "  x <- corrupt(dims[[d]][[1]], dims[[d]][[2]])",
    "  out <- capture.output(e <- tryCatch(calls[[k]](x), error = identity))",
    "  result[[paste(d, k)]] <- list(class = class(e), message = conditionMessage(e), output = out)",
    "}",
    "result$valid <- rcppcomdel(matrix(2), matrix(3), corrupt(1, c(1L, 1L)))$termd2"))
  want <- list(class = c("Rcpp::not_a_matrix", "C++Error", "error", "condition"),
               message = "not a matrix", output = character(0))
  cases <- setdiff(names(got), "valid")
  expect_length(cases, 50)
  for (k in cases) expect_identical(got[[k]], want, label = k)
  expect_identical(got$valid, matrix(9))
})

# ALTREP arguments: wrappers with sortedness and no-NA marks (what sort()
# returns), with and without a dim, and R's compact sequences.
wrapped <- function(v, dim = NULL) {
  x <- sort(v)
  if (!is.null(dim)) attr(x, "dim") <- as.integer(dim)
  x
}
altrep_kind <- function(x) {
  first <- capture.output(.Internal(inspect(x)))[1]
  if (grepl("wrapper", first)) "wrapper" else if (grepl("compact", first)) "compact" else "plain"
}
materialised <- function(x) if (is.integer(x)) x + 0L else x + 0

altrep_calls <- list(
  rcpptno = list(
    fun = rcpptno,
    args = function() list(wrapped(runif(9), c(3, 3)), wrapped(runif(3)), as.double(1:3),
                           wrapped(c(1, 0.5, 2)), wrapped(c(1, 0.5, 2)), wrapped(rep(-Inf, 3)),
                           wrapped(rep(Inf, 3)))),
  "rcpptno, integer state" = list(
    fun = rcpptno,
    args = function() list(wrapped(runif(9), c(3, 3)), 1:3, wrapped(c(3L, 1L, 2L)),
                           as.double(1:3), wrapped(c(1, 0.5, 2)), wrapped(rep(-Inf, 3)), 4:6)),
  "rcpptno, failing" = list(
    fun = rcpptno,
    args = function() list(wrapped(runif(9), c(3, 3)), wrapped(runif(3)), as.double(1:2),
                           1, 1, 0, 1)),
  rcpptnm = list(
    fun = rcpptnm,
    args = function() list(wrapped(runif(4), c(2, 2)), wrapped(runif(6), c(2, 3)),
                           wrapped(runif(6), c(2, 3)), wrapped(c(2, 1)), wrapped(c(1, 0.5)),
                           wrapped(rep(-Inf, 6), c(2, 3)), wrapped(rep(Inf, 6), c(2, 3)))),
  rcppng = list(
    fun = rcppng,
    args = function() list(wrapped(c(1, 0, 0, 1), c(2, 2)), 2, 1,
                           wrapped(c(3L, 1L, 2L, 5L), c(2, 2)), wrapped(runif(4), c(2, 2)),
                           wrapped(rnorm(4), c(2, 2)))),
  rcppcomdel = list(
    fun = rcppcomdel,
    args = function() list(wrapped(rnorm(6), c(3, 2)), wrapped(c(4L, 2L, 9L, 1L, 0L, 3L), c(3, 2)),
                           wrapped(runif(9), c(3, 3)))),
  "rcppcomdel, failing" = list(
    fun = rcppcomdel,
    args = function() list(wrapped(rnorm(6), c(3, 2)), wrapped(runif(6), c(3, 2)),
                           wrapped(runif(4), c(2, 2))))
)

test_that("no argument changes, ALTREP or not, and ALTREP arguments give the plain result", {
  for (name in names(altrep_calls)) {
    case <- altrep_calls[[name]]
    set.seed(31)
    args <- case$args()
    kinds <- vapply(args, altrep_kind, "")
    before <- lapply(args, serialize, connection = NULL)
    set.seed(8)
    out <- capture.output(got <- tryCatch(do.call(case$fun, args), error = conditionMessage))
    seed <- .Random.seed
    after <- lapply(args, serialize, connection = NULL)
    expect_identical(after, before, label = name)
    expect_identical(vapply(args, altrep_kind, ""), kinds, label = name)
    set.seed(8)
    capture.output(want <- tryCatch(do.call(case$fun, lapply(args, materialised)),
                                    error = conditionMessage))
    expect_identical(got, want, label = name)
    expect_identical(seed, .Random.seed, label = name)
  }
  # The cases do pass ALTREP objects of both kinds.
  all_kinds <- unlist(lapply(altrep_calls, function(case) vapply(case$args(), altrep_kind, "")))
  expect_gt(sum(all_kinds == "wrapper"), 20)
  expect_gt(sum(all_kinds == "compact"), 2)
})

test_that("R errors raised while a call owns storage release it, and the call's failure stays its own", {
  skip_on_os(c("windows", "mac"))
  got <- child_result(c(vm_line,
    "rss <- function() { invisible(gc()); vm('VmRSS') }",
    "Q <- matrix(c(2, -0.8, -0.8, 1), 2)",
    "draw <- function() { set.seed(3); rcpptno(Q, c(0, 0), c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)), c(-1, 0), c(1, Inf)) }",
    "first <- draw()",
    "V <- matrix(1L, 1000, 1000)  # 8 MB as doubles, converted before the failure",
    # A sink into a text connection that cannot store its lines: the echo fails.
    "e <- new.env()",
    "tc <- local(textConnection('v', 'w', local = TRUE), e)",
    "rm('v', envir = e); lockEnvironment(e)",
    "seq_matrix <- structure((2^31):(2^31 + 2e7 - 1), dim = c(1000L, 20000L))",
    "S <- matrix(0, 1, 1.5e7)  # 120 MB",
    "cases <- list(",
    "  failing_sink = function() { sink(tc); on.exit(sink()); rcppcomdel(V, matrix(1), matrix(1)) },",
    "  altrep_under_memory_limit = function() { mem.maxVSize(100); on.exit(mem.maxVSize(Inf)); rcppcomdel(V, seq_matrix, matrix(1)) },",
    "  coercion_error = function() { op <- options(warn = 2); on.exit(options(op)); rcppcomdel(V, matrix(1i), matrix(1)) },",
    "  result_over_memory_limit = function() { mem.maxVSize(ceiling(gc()[2, 4]) + 10); on.exit(mem.maxVSize(Inf)); rcpptnm(matrix(1), S, S, 1, 1, S, S) })",
    "result <- list()",
    "for (k in names(cases)) {",
    "  classes <- character(0); messages <- character(0)",
    "  run <- function() { out <- capture.output(e <- tryCatch(cases[[k]](), error = identity)); classes <<- c(classes, class(e)[1]); messages <<- c(messages, conditionMessage(e)); out }",
    "  for (i in 1:5) shown <- run()",
    "  before <- rss()",
    "  for (i in 1:20) run()",
    "  result[[k]] <- list(growth = rss() - before, classes = unique(classes), messages = unique(messages), shown = shown)",
    "}",
    "result$same_draw <- identical(draw(), first)"))
  # The sanitizer's allocator holds freed blocks back, so RSS says nothing there.
  if (memcheck != "asan")
    for (k in c("failing_sink", "altrep_under_memory_limit", "coercion_error", "result_over_memory_limit"))
      expect_lt(got[[k]]$growth, 8, label = paste(k, "RSS growth", got[[k]]$growth))
  # The echo could not be shown, but the call still ends with its own failure.
  expect_identical(got$failing_sink$classes, "std::logic_error")
  expect_identical(got$failing_sink$messages, "matrix multiplication: incompatible matrix dimensions: 1x1 and 1000x1")
  expect_identical(got$failing_sink$shown, character(0))
  # The sequence is read without being expanded, so R's limit is not met.
  expect_identical(got$altrep_under_memory_limit$classes, "std::logic_error")
  expect_identical(got$coercion_error$classes, "simpleError")
  expect_match(got$coercion_error$messages, "imaginary parts discarded", fixed = TRUE)
  # R's own error when the result cannot be allocated (R cannot lower its
  # limit below the heap's current size, hence the large result).
  expect_match(got$result_over_memory_limit$messages, "vector memory", fixed = TRUE)
  expect_true(got$same_draw)
})

test_that("a time limit reached inside a kernel is R's ordinary error, with storage released", {
  skip_on_os(c("windows", "mac"))
  skip_if(memcheck != "", "timings under a memory checker say nothing")
  got <- child_result(c(vm_line,
    "rss <- function() { invisible(gc()); vm('VmRSS') }",
    "Q <- matrix(c(2, -0.8, -0.8, 1), 2)",
    "draw <- function() { set.seed(3); rcpptno(Q, c(0, 0), c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)), c(-1, 0), c(1, Inf)) }",
    "first <- draw()",
    "n <- 300; dense <- matrix(1, n, 400); dense[1, ] <- Inf; ones <- matrix(1, n, 400)",
    "A <- diag(n); D <- matrix(1, n, 5000); Z <- matrix(0, n, 5000)",
    "long <- list(",
    # Intervals of width 1e-4 at the mean: about 25 000 attempts a draw.
    "  rcpptno = function() rcpptno(diag(1000), rep(0, 1000), rep(0, 1000), rep(1, 1000), rep(1, 1000), rep(0, 1000), rep(1e-4, 1000)),",
    "  rcpptnm = function() rcpptnm(matrix(1), matrix(0, 1, 1000), matrix(0, 1, 1000), 1, 1, matrix(0, 1, 1000), matrix(1e-4, 1, 1000)),",
    "  rcppng = function() rcppng(A, 1, 1, D, Z, Z),",
    "  rcppcomdel = function() rcppcomdel(ones, dense, A))",
    "limited <- function(f) {",
    "  t0 <- proc.time()[['elapsed']]",
    "  r <- tryCatch({ setTimeLimit(elapsed = 0.3, transient = TRUE); f() },",
    "                error = function(e) c('error', conditionMessage(e)), interrupt = function(e) 'interrupt')",
    "  setTimeLimit()",
    "  list(outcome = r, took = proc.time()[['elapsed']] - t0)",
    "}",
    "result <- list()",
    "for (k in names(long)) {",
    "  r <- limited(long[[k]]); limited(long[[k]])",
    "  before <- rss()",
    "  for (i in 1:6) limited(long[[k]])",
    "  r$growth <- rss() - before",
    "  result[[k]] <- r",
    "}",
    "result$same_draw <- identical(draw(), first)"))
  for (k in c("rcpptno", "rcpptnm", "rcppng", "rcppcomdel")) {
    expect_identical(got[[k]]$outcome, c("error", "reached elapsed time limit"), label = k)
    expect_lt(got[[k]]$took, 1.5)
    # rcppng's result alone is 12 MB, rcppcomdel's buffers 2 MB.
    expect_lt(got[[k]]$growth, 8, label = paste(k, "RSS growth", got[[k]]$growth))
  }
  expect_true(got$same_draw)
})

test_that("an interrupt or time limit in one large column waits for one LAPACK call at most", {
  skip_on_os(c("windows", "mac"))
  skip_if(memcheck != "", "timings under a memory checker say nothing")
  got <- child_result(c(
    "n <- 1200; q <- 700",
    "d <- matrix(1, q, 1); d[1] <- Inf",
    "one <- list(",
    "  rcppng = function() rcppng(diag(n), 1, 1, matrix(1, n, 1), matrix(0, n, 1), matrix(0, n, 1)),",
    "  rcppcomdel = function() rcppcomdel(matrix(1, q, 1), d, diag(q)))",
    "result <- list()",
    "for (k in names(one)) {",
    "  whole <- system.time(one[[k]]())[['elapsed']]",
    "  limit <- 0.15 * whole",
    "  t0 <- proc.time()[['elapsed']]",
    "  r <- tryCatch({ setTimeLimit(elapsed = limit, transient = TRUE); one[[k]](); 'finished' },",
    "                error = function(e) conditionMessage(e))",
    "  setTimeLimit()",
    "  result[[k]] <- list(whole = whole, wait = proc.time()[['elapsed']] - t0 - limit, outcome = r)",
    "}"))
  for (k in names(got)) {
    expect_identical(got[[k]]$outcome, "reached elapsed time limit", label = k)
    # Without polls inside the column the limit would wait for the rest of it.
    expect_lt(got[[k]]$wait, 0.5 * got[[k]]$whole, label = k)
  }
})

test_that("Ctrl-C in one large rcppng column takes effect after the LAPACK call under way", {
  skip_on_os(c("windows", "mac"))
  skip_if(memcheck != "", "timings under a memory checker say nothing")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- child_script(c(
    sprintf("dir <- %s", deparse(dir)),
    "n <- 1200",
    "col <- function() rcppng(diag(n), 1, 1, matrix(1, n, 1), matrix(0, n, 1), matrix(0, n, 1))",
    "small <- function() rcppng(diag(2) + 0.5, 1, 1, matrix(1, 2, 1), matrix(1, 2, 1), matrix(0.3, 2, 1))",
    "first <- small()",
    "whole <- system.time(col())[['elapsed']]",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "r <- tryCatch(col(), interrupt = function(e) 'interrupted')",
    "caught <- as.numeric(Sys.time())",
    "after <- identical(small(), first)",
    sprintf("saveRDS(list(r = r, caught = caught, whole = whole, after = after), %s)",
            deparse(file.path(dir, "done.rds")))))
  log <- file.path(dir, "log")
  system2(rscript, c("--vanilla", shQuote(f)), wait = FALSE, stdout = log, stderr = log)
  expect_true(wait_for_file(file.path(dir, "pid"), 60))
  Sys.sleep(0.1)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
  done <- file.path(dir, "done.rds")
  expect_true(wait_for_file(done, 30), label = paste(readLines(log), collapse = "\n"))
  Sys.sleep(0.2)
  res <- readRDS(done)
  expect_identical(res$r, "interrupted")
  # The interrupt lands in the first factorisation; without polls inside the
  # column it would wait for the rest of the column.
  expect_lt(res$caught - sent, 0.5 * res$whole)
  expect_true(res$after)
})
