# Helpers for the tests of the sweep over the columns of a matrix.

# Draws what the column sweep draws before it stops: full sweeps of the first
# `columns` columns, then the first `coords` coordinates of the next column.
# Only the random-number state it leaves matters.
ref_partial <- function(precision, state, mean, multiplier, sd, lower, upper,
                        columns = 0, coords = 0) {
  for (i in seq_len(columns)) {
    ref_sweep(precision, state[, i], mean[, i], multiplier, sd, lower[, i], upper[, i],
              p = length(sd))
  }
  if (coords > 0) {
    i <- columns + 1
    ref_sweep(precision, state[, i], mean[, i], multiplier, sd, lower[, i], upper[, i],
              p = coords)
  }
  invisible(NULL)
}

# A box around `centre` (a matrix) with bounds of four kinds picked at random
# for each entry: none, lower only, upper only, both. One-sided bounds may
# lie on either side of the centre, so every method of the sampler is met.
rand_box <- function(centre) {
  k <- length(centre)
  kind <- sample(4, k, replace = TRUE)
  lo <- centre - runif(k, -0.5, 1)
  hi <- centre + runif(k, -0.5, 1)
  both <- kind == 4
  hi[both] <- lo[both] + runif(sum(both), 0.1, 2)
  lo[kind %in% c(1, 3)] <- -Inf
  hi[kind %in% c(1, 2)] <- Inf
  list(lower = array(lo, dim(centre)), upper = array(hi, dim(centre)))
}

# A deep copy, so that a write into the original's memory would show.
deep_copy <- function(x) unserialize(serialize(x, NULL))
