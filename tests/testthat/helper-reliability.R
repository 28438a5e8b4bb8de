# Tools for the reliability tests: argument generators for the hostile-input
# test, and child R processes for exhaustion and interrupts.

# Under a memory checker everything runs many times slower.
memcheck <- Sys.getenv("QUORB_MEMCHECK")
slowdown <- switch(memcheck, valgrind = 100, asan = 5, 1)

# The four entry points and the R objects each takes.
entry_points <- list(
  rcpptno = c("precision", "state", "mean", "multiplier", "sd", "lower", "upper"),
  rcpptnm = c("precision", "state", "mean", "multiplier", "sd", "lower", "upper"),
  rcppng = c("amat", "s1", "s2", "dcols", "bcols", "zcols"),
  rcppcomdel = c("vcols", "dcols", "cmat")
)

# The first classes an entry point's error may carry.
allowed_classes <- c("Rcpp::not_a_matrix", "Rcpp::not_compatible", "std::logic_error",
                     "std::runtime_error", "std::bad_alloc", "std::domain_error",
                     "std::invalid_argument")
echoed_classes <- c("std::logic_error", "std::runtime_error", "std::bad_alloc")

# Value pools. Any value may go anywhere except into the sweeps' bounds and
# standard deviations: there two distinct values must stay at least 0.25
# standard deviations apart, or normal rejection on an interval around the
# mean may legitimately need more attempts than a second allows.
pool_any <- c(NA, NaN, Inf, -Inf, 0, -1, 1e300, -1e300, 1e-300, -1e-300, 0.5, 1, 2, -2.5)
pool_bound <- c(NA, NaN, Inf, -Inf, 0, -1, 1e300, -1e300, 0.5, 1, 2, -2.5)
pool_sd <- c(NA, NaN, Inf, -Inf, 0, -1, 1e-300, -1e-300, 0.5, 1, 2)

# n values: from the pool or, as often, an ordinary number on a grid.
values <- function(n, pool) {
  v <- round(rnorm(n), 1)
  hostile <- runif(n) < 0.4
  v[hostile] <- sample(pool, sum(hostile), replace = TRUE)
  v
}

odd_types <- c("null", "list", "data.frame", "character", "logical", "integer", "complex",
               "raw", "double", "plain", "scalar", "array1", "array3", "classed", "named",
               "factor", "function", "symbol", "pairlist", "list-matrix", "empty",
               "compact-double", "compact-integer", "sorted", "sorted-matrix")

# An argument of a random type and shape (0 to 6 in each dimension).
random_arg <- function(pool = pool_any, type = sample(odd_types, 1)) {
  r <- sample(0:6, 1)
  c <- sample(0:6, 1)
  v <- values(r * c, pool)
  switch(type,
    null = NULL,
    list = as.list(v),
    data.frame = as.data.frame(matrix(v, r, c)),
    character = if (runif(1) < 0.5) matrix(as.character(v), r, c) else as.character(v),
    logical = matrix(sample(c(TRUE, FALSE, NA), r * c, TRUE), r, c),
    integer = matrix(sample(c(-2L, 0L, 1L, 3L, NA), r * c, TRUE), r, c),
    complex = matrix(complex(real = v, imaginary = sample(c(0, 0, 1), r * c, TRUE)), r, c),
    raw = matrix(as.raw(sample(0:255, r * c, TRUE)), r, c),
    double = matrix(v, r, c),
    plain = v,
    scalar = values(1, pool),
    array1 = array(v, r * c),
    array3 = array(values(r * c * 2, pool), c(r, c, 2)),
    classed = structure(matrix(v, r, c), class = "foo", extra = list(NULL)),
    named = structure(matrix(v, r, c), dimnames = list(letters[seq_len(r)], NULL),
                      names = as.character(seq_along(v))),
    factor = factor(v),
    "function" = sum,
    symbol = as.name("x"),
    pairlist = as.pairlist(as.list(v)),
    "list-matrix" = matrix(as.list(v), r, c),
    empty = matrix(numeric(0), 0, c),
    # R's compact sequences, whose elements exist only once asked for.
    "compact-double" = as.double(seq_len(r * c)),
    "compact-integer" = seq_len(r * c),
    # ALTREP wrappers with sortedness marks, as sort() returns them.
    sorted = sort(v, na.last = TRUE),
    "sorted-matrix" = `attr<-`(sort(v, na.last = TRUE), "dim", c(r, c))
  )
}

# Arguments of consistent shapes for one entry point.
consistent_args <- function(entry) {
  m <- function(r, c, pool = pool_any) matrix(values(r * c, pool), r, c)
  bounds <- function(r, c) {
    lo <- m(r, c, pool_bound)
    hi <- m(r, c, pool_bound)
    if (runif(1) < 0.7) list(pmin(lo, hi), pmax(lo, hi)) else list(lo, hi)
  }
  sds <- function(p) ifelse(runif(p) < 0.5, sample(c(0.5, 1, 2), p, TRUE), values(p, pool_sd))
  switch(entry,
    rcpptno = {
      p <- sample(0:6, 1)
      b <- bounds(1, p)
      list(precision = m(p + (runif(1) < 0.2), p), state = values(p, pool_any),
           mean = values(p, pool_any), multiplier = values(p, pool_any), sd = sds(p),
           lower = c(b[[1]]), upper = c(b[[2]]))
    },
    rcpptnm = {
      n <- sample(0:6, 1)
      N <- sample(0:6, 1)
      p <- max(0, n - sample(0:1, 1))
      b <- bounds(p, N)
      list(precision = m(p, n), state = m(n, N), mean = m(n, N), multiplier = values(p, pool_any),
           sd = sds(p), lower = b[[1]], upper = b[[2]])
    },
    rcppng = {
      n <- sample(0:6, 1)
      k <- sample(0:6, 1)
      a <- crossprod(m(n, n)) + diag(n)
      list(amat = if (runif(1) < 0.7) a else m(n, n), s1 = values(1, pool_any),
           s2 = values(1, pool_any), dcols = abs(m(n, k)), bcols = m(n, k), zcols = m(n, k))
    },
    rcppcomdel = {
      q <- sample(0:6, 1)
      k <- sample(1:6, 1)
      list(vcols = m(q, k), dcols = m(q, k), cmat = m(q, q))
    }
  )
}

# One hostile case: consistent shapes with some arguments replaced, or all random.
hostile_args <- function(entry) {
  names_ <- entry_points[[entry]]
  pool_of <- function(nm) if (nm %in% c("lower", "upper")) pool_bound else if (nm == "sd") pool_sd else pool_any
  args <- if (runif(1) < 0.25) setNames(vector("list", length(names_)), names_) else consistent_args(entry)
  replace <- if (is.null(args[[1]]) && !length(Filter(Negate(is.null), args))) rep(TRUE, length(names_))
             else runif(length(names_)) < 0.15
  for (k in which(replace)) {
    value <- random_arg(pool_of(names_[k]))
    if (is.null(value)) args[k] <- list(NULL) else args[[k]] <- value
  }
  args
}

# The shape a successful call must return, given its arguments.
expected_attributes <- function(entry, args) {
  switch(entry,
    rcpptno = list(dim = c(1L, length(args$state))),
    rcpptnm = list(dim = dim(args$state)),
    rcppng = list(dim = dim(args$dcols)),
    rcppcomdel = NULL
  )
}

result_problem <- function(entry, args, value) {
  if (entry == "rcppcomdel") {
    q <- nrow(args$dcols)
    ok <- is.list(value) && identical(attributes(value), list(names = c("termd1", "termd2"))) &&
      is.double(value$termd1) && identical(attributes(value$termd1), list(dim = c(q, 1L))) &&
      is.double(value$termd2) && identical(attributes(value$termd2), list(dim = c(q, q)))
  } else {
    ok <- is.double(value) && identical(attributes(value), expected_attributes(entry, args))
  }
  if (ok) NULL else "result of the wrong shape"
}

# Calls `entry` once and describes anything wrong with what happened: NULL when
# the outcome is a documented one.
hostile_call <- function(entry, args, limit) {
  before <- unserialize(serialize(args, NULL))
  # Byte for byte too: ALTREP arguments (compact sequences) keep their form.
  bytes <- serialize(args, NULL)
  cond <- NULL
  value <- NULL
  t0 <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  out <- capture.output(outcome <- tryCatch(
    withCallingHandlers({
      value <- do.call(entry, args, quote = TRUE)
      "value"
    }, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) { cond <<- e; "error" },
    interrupt = function(e) "interrupt"))
  setTimeLimit()
  took <- proc.time()[["elapsed"]] - t0
  problems <- character(0)
  if (outcome == "interrupt" || took > limit) problems <- c(problems, sprintf("took %.2f s", took))
  # Serialized first: identical() with num.eq = FALSE itself clears the marks
  # of an ALTREP wrapper (it takes writable pointers).
  same_bytes <- identical(serialize(args, NULL), bytes)
  if (!same_bytes || !identical(args, before, num.eq = FALSE))
    problems <- c(problems, "an argument was changed")
  if (outcome == "value") {
    problems <- c(problems, result_problem(entry, args, value))
    if (length(out)) problems <- c(problems, "printed on success")
  }
  if (outcome == "error") {
    cls <- class(cond)
    if (!(cls[1] %in% allowed_classes) || !identical(cls[-1], c("C++Error", "error", "condition")))
      problems <- c(problems, paste("error of class", paste(cls, collapse = "/"), conditionMessage(cond)))
    shown <- paste0(paste(out, collapse = "\n"), if (length(out)) "\n")
    msg <- if (cls[1] == "std::bad_alloc") "arma::memory::acquire(): out of memory" else conditionMessage(cond)
    want <- if (cls[1] %in% echoed_classes) paste0("\nerror: ", msg, "\n\n") else ""
    if (!identical(shown, want)) problems <- c(problems, paste("echo", encodeString(shown)))
  }
  list(outcome = if (outcome == "error") class(cond)[1] else outcome,
       problems = if (length(problems)) paste(problems, collapse = "; "))
}

# --- child R processes ---------------------------------------------------------

rscript <- file.path(R.home("bin"), "Rscript")

# A script that loads the package from the libraries this session uses.
child_script <- function(code) {
  f <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(QUORB))", code), f)
  f
}

# Runs `code` in a fresh R process whose address space is capped at `limit_mb`
# (no cap when NULL), ended after `timeout` seconds (none when 0); returns
# its output lines.
run_child <- function(code, limit_mb = NULL, timeout = 0) {
  skip_if(Sys.which("bash") == "", "bash is not available")
  f <- child_script(code)
  on.exit(unlink(f))
  cmd <- paste(if (!is.null(limit_mb)) sprintf("ulimit -v %d;", as.integer(limit_mb * 1024)),
               "exec", shQuote(rscript), "--vanilla", shQuote(f), "2>&1")
  suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, timeout = timeout))
}

vm_line <- 'vm <- function(f) as.numeric(gsub("[^0-9]", "", grep(paste0("^", f, ":"), readLines("/proc/self/status"), value = TRUE))) / 1024'

# Waits until `path` exists (or `timeout` seconds pass).
wait_for_file <- function(path, timeout) {
  t0 <- proc.time()[["elapsed"]]
  while (!file.exists(path) && proc.time()[["elapsed"]] - t0 < timeout) Sys.sleep(0.02)
  file.exists(path)
}

# Value or condition (class and message), console output and random state
# of f() from `seed`, with or without a collection at every allocation.
run_outcome <- function(f, torture, seed = 7) {
  set.seed(seed)
  out <- capture.output(value <- tryCatch({
    gctorture(torture)
    r <- f()
    gctorture(FALSE)
    r
  }, error = function(e) {
    gctorture(FALSE)
    list(class = class(e), message = conditionMessage(e))
  }))
  gctorture(FALSE)
  list(value = value, output = out, seed = .Random.seed)
}
