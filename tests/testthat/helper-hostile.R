# Hostile calls of the chains, rtnorm() and the sparse sweeps: argument
# generators in the style of helper-reliability.R (whose pools, values() and
# random_arg() they use) and one checked call. test-hostile.R runs them in a
# child R process, which a crash would end without ending the test run.

# Counts as the chains read them: valid small ones mostly, else anything a
# count must refuse. No large valid count: a chain of 10^9 kept points is a
# legitimate request for gigabytes.
pool_count <- list(0, 1, 2, 3, 2L, TRUE, NA, NaN, -1, 1.5, Inf, -Inf, 2^31, 1e300, "2", NULL,
                   c(1, 2), numeric(0))
random_count <- function(min = 0) {
  if (runif(1) < 0.7) return(sample(min:3, 1))
  pool_count[[sample(length(pool_count), 1)]]
}

# A random sparse matrix of the Matrix package, r x c (square when
# symmetric), of one of the classes the wrappers accept.
sparse_classes <- c("dgC", "dsC-U", "dsC-L", "dgT", "dsT", "dgR", "dtC", "dtC-unit", "ddi",
                    "ngC", "lgC", "dsR", "dtT")
random_sparse <- function(p, kind = sample(sparse_classes, 1), pool = pool_any) {
  square <- !kind %in% c("dgC", "dgT", "dgR", "ngC", "lgC") || runif(1) < 0.7
  r <- if (square) p else sample(0:6, 1)
  nz <- if (r * p) sample(0:(r * p), 1) else 0
  at <- sample(r * p, nz)
  i <- (at - 1) %% max(r, 1) + 1
  j <- (at - 1) %/% max(r, 1) + 1
  # A positive diagonal most of the time, so that some chains get to run.
  d <- if (runif(1) < 0.7) p + abs(values(p, pool_any)) + 1 else values(p, pool)
  x <- values(nz, pool)
  off <- i != j
  i <- i[off]; j <- j[off]; x <- x[off]
  sym <- function(uplo) {
    keep <- if (uplo == "U") i < j else i > j
    Matrix::sparseMatrix(i = c(i[keep], seq_len(p)), j = c(j[keep], seq_len(p)),
                         x = c(x[keep], d), dims = c(p, p), symmetric = TRUE,
                         repr = "C")
  }
  gen <- function(repr) {
    diag_too <- square && p > 0
    Matrix::sparseMatrix(i = c(i, if (diag_too) seq_len(p)), j = c(j, if (diag_too) seq_len(p)),
                         x = c(x, if (diag_too) d), dims = c(r, p), repr = repr)
  }
  tri <- function(unit) {
    keep <- i < j
    if (unit) {
      new("dtCMatrix", Dim = as.integer(c(p, p)),
          p = as.integer(c(0, cumsum(tabulate(j[keep], p)))),
          i = as.integer(i[keep][order(j[keep], i[keep])] - 1L),
          x = x[keep][order(j[keep], i[keep])], uplo = "U", diag = "U")
    } else {
      Matrix::sparseMatrix(i = c(i[keep], seq_len(p)), j = c(j[keep], seq_len(p)),
                           x = c(x[keep], d), dims = c(p, p), triangular = TRUE)
    }
  }
  switch(kind,
    "dgC" = gen("C"),
    "dsC-U" = sym("U"),
    "dsC-L" = Matrix::forceSymmetric(methods::as(sym("U"), "generalMatrix"), "L"),
    "dgT" = gen("T"),
    "dsT" = methods::as(sym("U"), "TsparseMatrix"),
    "dgR" = gen("R"),
    "dtC" = tri(FALSE),
    "dtC-unit" = tri(TRUE),
    "ddi" = Matrix::Diagonal(p, d),
    "ngC" = methods::as(gen("C") != 0, "nMatrix"),
    "lgC" = gen("C") != 0,
    "dsR" = methods::as(sym("U"), "RsparseMatrix"),
    "dtT" = methods::as(tri(FALSE), "TsparseMatrix")
  )
}

# The same matrix with one slot made inconsistent, as slot<- with
# check = FALSE or a corrupt file leaves it: a shifted column pointer, an
# index out of range, a short value vector, another dim or storage mark, or
# a value of a random type.
malformed <- function(S) {
  slots <- intersect(c("Dim", "p", "i", "j", "x", "uplo", "diag"), methods::slotNames(S))
  s <- sample(slots, 1)
  v <- methods::slot(S, s)
  v <- switch(sample(4, 1),
    `[<-`(v, sample(max(length(v), 1), 1),
          if (is.character(v)) sample(c("X", NA, "u"), 1) else
            sample(c(-1L, 2L, 100L, NA, .Machine$integer.max), 1)),
    v[-1],
    c(v, v[1]),
    random_arg())
  try(methods::slot(S, s, check = FALSE) <- v, silent = TRUE)
  S
}

# The slots a sparse entry point reads, from a matrix of a class the
# wrappers pass on as they are.
# The prepared rows of a random sparse matrix, as tmvn_precision() keeps them.
random_rows <- function(p) {
  s <- sparse_slots(random_sparse(p, sample(c("dgC", "dsC-U", "dsC-L"), 1)))
  .Call(get("QUORB_sparse_rows", asNamespace("QUORB")), s$dim, s$colptr, s$rowind, s$values, s$uplo)
}

# The precision arguments of a sparse entry point: compressed columns, or
# prepared rows for the *_rows ones.
precision_of <- function(target, p) {
  if (endsWith(target, "_rows")) list(rows = random_rows(p))
  else sparse_slots(random_sparse(p, sample(c("dgC", "dsC-U", "dsC-L"), 1)))
}

# Prepared rows with one part spoilt, as a hand edit of the object would.
malformed_rows <- function(r) {
  k <- sample(length(r), 1)
  v <- r[[k]]
  r[[k]] <- switch(sample(4, 1),
    if (length(v)) `[<-`(v, sample(length(v), 1), sample(c(-1, 2, 1e6, NA, .Machine$integer.max), 1)) else v,
    v[-1],
    c(v, v[1]),
    random_arg())
  if (runif(1) < 0.1) r <- r[-k]
  r
}

sparse_slots <- function(S) {
  S <- QUORB:::as_csparse(S)
  list(dim = S@Dim, colptr = S@p, rowind = S@i, values = S@x,
       uplo = if (methods::is(S, "symmetricMatrix")) S@uplo else "G")
}

# Arguments of consistent shapes for one of the new targets.
new_consistent_args <- function(target) {
  m <- function(r, c, pool = pool_any) matrix(values(r * c, pool), r, c)
  sds <- function(p) ifelse(runif(p) < 0.5, sample(c(0.5, 1, 2), p, TRUE), values(p, pool_sd))
  box <- function(r, c) {
    lo <- m(r, c, pool_bound)
    hi <- m(r, c, pool_bound)
    if (runif(1) < 0.7) list(pmin(lo, hi), pmax(lo, hi)) else list(lo, hi)
  }
  point <- function(p) {
    b <- box(1, p)
    list(state = values(p, pool_any), mean = values(p, pool_any),
         multiplier = values(p, pool_any), sd = sds(p), lower = c(b[[1]]), upper = c(b[[2]]))
  }
  spd <- function(p) crossprod(m(p, p, c(0, 1, -1))) + diag(p) * (p + 1)
  p <- sample(0:6, 1)
  switch(target,
    "rtnorm" = , ".Call rtnorm" = {
      k <- sample(1:4, 4, TRUE)
      b <- list(values(k[3], pool_bound), values(k[4], pool_bound))
      list(n = if (runif(1) < 0.7) sample(0:6, 1) else random_arg(),
           mean = values(k[1], pool_any), sd = sds(k[2]),
           lower = b[[1]], upper = b[[2]])
    },
    ".Call rcppchain" = c(list(precision = if (runif(1) < 0.7) spd(p) else m(p, p)), point(p),
                          list(n = random_count(), thin = random_count(1),
                               burn = random_count())),
    ".Call rcpptno_sparse" = , ".Call chain_sparse" = , ".Call rcpptno_rows" = ,
    ".Call chain_rows" = {
      a <- c(precision_of(target, p), point(p))
      if (target == ".Call chain_sparse")
        a <- c(a, list(n = random_count(), thin = random_count(1), burn = random_count()))
      # The counts' edge cases are chain_sparse's (the same conversion); small
      # ones here, and the kernel's draw (the fast one is the chains' own).
      if (target == ".Call chain_rows")
        a <- c(a, list(n = sample(0:3, 1), thin = sample(1:2, 1), burn = sample(0:3, 1),
                       fast = FALSE))
      a
    },
    ".Call rcpptnm_sparse" = , ".Call rcpptnm_rows" = {
      N <- sample(0:4, 1)
      q <- max(0, p - sample(0:1, 1))
      b <- box(q, N)
      c(precision_of(target, p),
        list(state = m(p, N), mean = m(p, N), multiplier = values(q, pool_any), sd = sds(q),
             lower = b[[1]], upper = b[[2]]))
    },
    "rmvn_canonical" = {
      P <- if (runif(1) < 0.6) spd(p) else m(p, p)
      list(precision = if (runif(1) < 0.4) Matrix::Matrix(P, sparse = TRUE) else P,
           b = values(p, pool_any), n = sample(1:2, 1))
    },
    "rcpptno" = c(list(precision = random_sparse(p)), point(p)),
    "rcpptnm" = {
      N <- sample(0:4, 1)
      q <- max(0, p - sample(0:1, 1))
      b <- box(q, N)
      list(precision = random_sparse(p), state = m(p, N), mean = m(p, N),
           multiplier = values(q, pool_any), sd = sds(q), lower = b[[1]], upper = b[[2]])
    },
    "tmvn_chain" = {
      p <- max(p, 1)
      b <- box(1, p)
      lower <- c(b[[1]]); upper <- c(b[[2]])
      inside <- ifelse(is.finite(lower), lower, ifelse(is.finite(upper), upper, 0))
      chains <- if (runif(1) < 0.15) 2 else 1
      x0 <- if (chains == 2) rbind(inside, inside) else inside
      list(n = sample(1:3, 1), x0 = x0,
           precision = if (runif(1) < 0.6) random_sparse(p) else spd(p),
           mean = round(rnorm(p), 1), lower = lower, upper = upper,
           thin = sample(1:2, 1), burn = sample(0:2, 1), progress = FALSE, chains = chains)
    }
  )
}

# Every new target: what it calls, and whether its errors may also be R's
# own (those of R-level argument checks). tmvn_chain() checks its arguments
# in R, and R's own comparisons, matrix() and deparse() drop the sortedness
# marks of a wrapper or expand a compact sequence (the values stay): its
# arguments are compared by value only.
new_targets <- local({
  ns <- asNamespace("QUORB")
  direct <- function(symbol) function(...) .Call(get(symbol, envir = ns), ...)
  list(
    ".Call rtnorm" = list(fn = direct("QUORB_rtnorm"), r_errors = FALSE),
    ".Call rcppchain" = list(fn = direct("QUORB_rcppchain"), r_errors = FALSE),
    ".Call rcpptno_sparse" = list(fn = direct("QUORB_rcpptno_sparse"), r_errors = FALSE),
    ".Call rcpptnm_sparse" = list(fn = direct("QUORB_rcpptnm_sparse"), r_errors = FALSE),
    ".Call chain_sparse" = list(fn = direct("QUORB_chain_sparse"), r_errors = FALSE),
    ".Call rcpptno_rows" = list(fn = direct("QUORB_rcpptno_rows"), r_errors = FALSE),
    ".Call rcpptnm_rows" = list(fn = direct("QUORB_rcpptnm_rows"), r_errors = FALSE),
    ".Call chain_rows" = list(fn = direct("QUORB_chain_rows"), r_errors = FALSE),
    # Checked in R as tmvn_chain() is, so compared by value as it is.
    "rmvn_canonical" = list(fn = QUORB::rmvn_canonical, r_errors = TRUE, by_value = TRUE),
    "rtnorm" = list(fn = QUORB::rtnorm, r_errors = FALSE),
    "rcpptno" = list(fn = QUORB::rcpptno, r_errors = TRUE),
    "rcpptnm" = list(fn = QUORB::rcpptnm, r_errors = TRUE),
    "tmvn_chain" = list(fn = QUORB::tmvn_chain, r_errors = TRUE, by_value = TRUE)
  )
})

# One hostile case: consistent arguments with some replaced (by random ones,
# or a sparse precision by a malformed copy), or every argument random.
new_hostile_args <- function(target) {
  args <- new_consistent_args(target)
  nms <- names(args)
  if (target == "tmvn_chain") nms <- setdiff(nms, c("progress", "chains"))
  pool_of <- function(nm) if (nm %in% c("lower", "upper")) pool_bound else if (nm == "sd") pool_sd else pool_any
  all_random <- runif(1) < 0.15
  for (nm in nms) {
    if (!all_random && runif(1) >= 0.12) next
    value <- if (is_sparse_arg(args[[nm]]) && runif(1) < 0.7) malformed(args[[nm]])
             else if (nm == "rows" && runif(1) < 0.7) malformed_rows(args[[nm]])
             else if (nm %in% c("n", "thin", "burn") && runif(1) < 0.5) random_count()
             else random_arg(pool_of(nm))
    if (is.null(value)) args[nm] <- list(NULL) else args[[nm]] <- value
  }
  args
}

is_sparse_arg <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

# The shape a successful call must return, or NULL when none can be said
# (a count that is not a plain number).
new_expected_dim <- function(target, args) {
  count <- function(x) as.numeric(x)
  switch(target,
    ".Call rcppchain" = , ".Call chain_sparse" = , ".Call chain_rows" =
      c(count(args$n), length(args$state)),
    ".Call rcpptno_sparse" = , ".Call rcpptno_rows" = , "rcpptno" = c(1, length(args$state)),
    ".Call rcpptnm_sparse" = , ".Call rcpptnm_rows" = , "rcpptnm" = dim(args$state),
    "rmvn_canonical" = if (identical(args$n, 1L) || identical(args$n, 1)) NULL else
      c(count(args$n), length(args$b)),
    # draws x chains x coordinates for several chains
    "tmvn_chain" = c(args$n, if (args$chains > 1) args$chains,
                     if (is.matrix(args$x0)) ncol(args$x0) else length(args$x0)),
    NULL)
}

new_result_problem <- function(target, args, value, seed) {
  if (!is.double(value)) return("a result that is not double")
  if (target %in% c("rtnorm", ".Call rtnorm")) {
    n <- args$n
    want <- if (length(n) != 1) length(n) else floor(as.numeric(n))
    if (!is.null(attributes(value)) || length(value) != want) return("a result of the wrong length")
    return(NULL)
  }
  if (!identical(as.numeric(dim(value)), as.numeric(new_expected_dim(target, args))))
    return(paste("a result of dim", paste(dim(value), collapse = " x ")))
  # The sparse sweep gives the dense sweep's draws wherever x - mean stays
  # finite; with moderate states, means and results it does throughout.
  # `seed` is the generator state before the call.
  if (target %in% c("rcpptno", "rcpptnm") && is.numeric(args$state) && is.numeric(args$mean) &&
      is.numeric(value) && isTRUE(all(abs(c(args$state, args$mean, value)) < 1e10)) &&
      length(args$state) == length(value) && length(args$mean) == length(value)) {
    dense <- args
    dense$precision <- as.matrix(args$precision)
    after <- .Random.seed
    assign(".Random.seed", seed, envir = globalenv())
    again <- tryCatch(do.call(target, dense, quote = TRUE), error = function(e) NULL)
    same_state <- identical(.Random.seed, after)
    assign(".Random.seed", after, envir = globalenv())
    if (!is.null(again) && !(identical(again, value) && same_state))
      return("not the dense sweep's draws")
  }
  NULL
}

# Calls one target and describes anything wrong with the outcome: NULL when
# it is a documented one. The generator state before the call is the
# caller's; a refused call must leave it as it was, except for an interval
# found empty part-way through the draws.
new_hostile_call <- function(target, args, limit) {
  def <- new_targets[[target]]
  before <- unserialize(serialize(args, NULL))
  bytes <- serialize(args, NULL)
  seed <- .Random.seed
  cond <- NULL
  value <- NULL
  t0 <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  out <- capture.output(outcome <- tryCatch(
    withCallingHandlers({
      value <- do.call(def$fn, args, quote = TRUE)
      "value"
    }, warning = function(w) invokeRestart("muffleWarning"),
       message = function(m) invokeRestart("muffleMessage")),
    error = function(e) { cond <<- e; "error" },
    interrupt = function(e) "interrupt"))
  setTimeLimit()
  took <- proc.time()[["elapsed"]] - t0
  problems <- character(0)
  if (outcome == "interrupt" || took > limit) problems <- c(problems, sprintf("took %.2f s", took))
  same_bytes <- identical(serialize(args, NULL), bytes)
  if (!(same_bytes || isTRUE(def$by_value)) || !identical(args, before, num.eq = FALSE))
    problems <- c(problems, "an argument was changed")
  if (outcome == "value") {
    problems <- c(problems, new_result_problem(target, args, value, seed))
    if (length(out)) problems <- c(problems, "printed on success")
  }
  if (outcome == "error") {
    cls <- class(cond)
    msg <- conditionMessage(cond)
    cpp <- cls[1] %in% allowed_classes && identical(cls[-1], c("C++Error", "error", "condition"))
    if (!cpp && !(def$r_errors && inherits(cond, "error")) || grepl("time limit", msg))
      problems <- c(problems, paste("error of class", paste(cls, collapse = "/"), msg))
    shown <- paste0(paste(out, collapse = "\n"), if (length(out)) "\n")
    want <- if (cpp && cls[1] %in% echoed_classes) {
      paste0("\nerror: ", if (cls[1] == "std::bad_alloc") "arma::memory::acquire(): out of memory" else msg, "\n\n")
    } else ""
    if (!identical(shown, want)) problems <- c(problems, paste("echo", encodeString(shown)))
    if (cls[1] != "std::domain_error" && !identical(.Random.seed, seed))
      problems <- c(problems, "a refused call moved .Random.seed")
  }
  list(outcome = if (outcome == "error") class(cond)[1] else outcome,
       problems = if (length(problems)) paste(problems, collapse = "; "))
}
