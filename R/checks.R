# The argument checks the R functions share, with their messages, so that the
# same mistake reads the same for a dense and a sparse precision and for
# every function that makes it.

# stop() with a simpleError whose call is `call`: the chains' failures.
failer <- function(call) function(...) stop(simpleError(paste0(...), call))

# stop() with a std::invalid_argument error as the kernels raise it, echoing
# nothing: the failures of the checks the sweeps make in R before their
# kernel runs.
cpp_failer <- function() {
  function(...) {
    stop(structure(class = c("std::invalid_argument", "C++Error", "error", "condition"),
                   list(message = paste0(...), call = NULL, cppstack = NULL)))
  }
}

# The values of a plain numeric argument as a vector of its own, attributes
# kept and every value exact. R's comparisons, round(), matrix(), t() and
# diag() ask for a writable pointer, which clears the sortedness and no-NA
# marks of an ALTREP argument in the caller's object; the checks read this
# copy instead, and the kernels get it.
own_values <- function(x) {
  if (is.object(x)) x else if (is.double(x)) x * 1 else if (is.integer(x)) x + 0L else x
}

# own_values() for the slots of a sparse matrix, before any Matrix code (even
# its validity checks) writes through their pointers.
own_slots <- function(x) {
  for (name in c("Dim", "i", "j", "p", "x"))
    if (methods::.hasSlot(x, name))
      methods::slot(x, name, check = FALSE) <- own_values(methods::slot(x, name))
  x
}

# A whole number at least `min`, given as a single finite numeric value;
# returns its own_values() copy.
check_count <- function(x, name, min, fail) {
  v <- own_values(x)
  if (!is.numeric(v) || length(v) != 1 || !is.finite(v) || v != round(v) || v < min ||
      v > .Machine$integer.max)
    fail("`", name, "` must be a whole number of at least ", min, ", not ",
         if (is.numeric(v) && length(v) == 1) format(v) else deparse1(x, nlines = 1))
  v
}

check_vector <- function(x, name, p, fail) {
  if (!is.numeric(x)) fail("`", name, "` must be a numeric vector")
  if (length(x) != p)
    fail("`", name, "` must have length ", p, ", not ", length(x),
         " (one entry per coordinate of `x0`)")
}

# mean, lower and upper of a chain of p coordinates, checked; returns them as
# own_values() copies.
check_box <- function(mean, lower, upper, p, fail) {
  check_vector(mean, "mean", p, fail)
  mean <- own_values(mean)
  if (!all(is.finite(mean)))
    fail("`mean` must be finite, but entry ", which(!is.finite(mean))[1], " is ",
         format(mean[!is.finite(mean)][1]))
  check_vector(lower, "lower", p, fail)
  check_vector(upper, "upper", p, fail)
  lower <- own_values(lower)
  upper <- own_values(upper)
  if (anyNA(lower)) fail("`lower` must not contain NA or NaN")
  if (anyNA(upper)) fail("`upper` must not contain NA or NaN")
  if (any(lower > upper)) {
    j <- which(lower > upper)[1]
    fail("`lower` must not be above `upper` in any coordinate, but coordinate ", j,
         " has lower ", format(lower[j]), " and upper ", format(upper[j]))
  }
  list(mean = mean, lower = lower, upper = upper)
}

# Every starting point (a row of `starts`) inside the box.
check_inside <- function(starts, lower, upper, fail) {
  outside <- t(starts) < lower | t(starts) > upper
  if (any(outside)) {
    at <- which(outside, arr.ind = TRUE)[1, ]
    j <- at[[1]]
    fail("`x0` must lie inside the box, but ",
         if (nrow(starts) > 1) paste0("row ", at[[2]], ", "), "coordinate ", j, " is ",
         format(starts[at[[2]], j]), ", outside [", format(lower[j]), ", ", format(upper[j]), "]")
  }
}

# Starting points given as a matrix fix p by their columns; when a square
# precision has another size, the columns are what is wrong (a point given as
# a column, or a row per chain that is too short), not the precision.
check_start_width <- function(x0, chains, p, precision, fail) {
  if (!(chains > 1 && is.matrix(x0) && nrow(x0) > 1)) return(invisible())
  d <- dim(precision)
  if (length(d) == 2 && is.numeric(d) && d[1] == d[2] && d[1] != p)
    fail("`x0` must have one column per coordinate (", d[1], ", as `precision` is ", d[1],
         " x ", d[2], "), not ", p, ": give one point as a vector, or one row per chain")
}

# The checks of a precision's size, entries and diagonal, dense or sparse.
check_precision_dim <- function(d, p, fail) {
  if (!identical(as.integer(d), as.integer(c(p, p))))
    fail("`precision` must be ", p, " x ", p, ", not ", d[1], " x ", d[2],
         " (one row and column per coordinate of `x0`)")
}

check_precision_entries <- function(values, diagonal, fail) {
  if (!all(is.finite(values)))
    fail("`precision` must have finite entries")
  if (any(diagonal <= 0)) {
    j <- which(diagonal <= 0)[1]
    fail("`precision` must have a positive diagonal, but entry [", j, ", ", j, "] is ",
         format(diagonal[j]))
  }
}

# Largest relative asymmetry max|Q - t(Q)| / max|Q| that counts as rounding.
symmetry_tolerance <- 1e-8

# Fails unless the largest gap `big` between [i, j] and [j, i] (`rel` times the
# largest entry) is rounding.
check_symmetry_gap <- function(i, j, big, rel, fail) {
  if (!(rel <= symmetry_tolerance)) {
    at <- sort(c(i, j))
    fail("`precision` must be symmetric, but [", at[1], ", ", at[2], "] and [", at[2], ", ",
         at[1], "] differ by ", format(big, digits = 3), ", ", format(rel, digits = 3),
         " times its largest entry (up to ", format(symmetry_tolerance), " times is taken ",
         "as rounding and symmetrised); use (Q + t(Q)) / 2 to symmetrise it")
  }
}

# A sparse matrix whose slots disagree, refused before Matrix code reads them.
check_sparse_valid <- function(x, fail) {
  why <- sparse_invalid(x)
  if (!is.null(why)) fail("`precision` is not a valid sparse matrix: ", why)
}
