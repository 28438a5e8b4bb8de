# Plain-R form of the column sums: each D_i is a full q x q matrix with its
# zeros, every product is a dense %*%, and the two sums start from the first
# column's terms and take the later terms in column order.
ref_comdel <- function(vcols, dcols, cmat) {
  q <- nrow(dcols)
  for (i in seq_len(ncol(vcols))) {
    D <- diag(dcols[, i], q)
    E <- D %*% cmat
    t1 <- E %*% vcols[, i, drop = FALSE]
    t2 <- E %*% D
    if (i == 1) {
      termd1 <- t1
      termd2 <- t2
    } else {
      termd1 <- t1 + termd1
      termd2 <- t2 + termd2
    }
  }
  list(termd1 = termd1, termd2 = termd2)
}

# Same NaN and infinity positions (with the infinities' signs) and equal
# finite values.
expect_same_values <- function(got, want, label, tolerance = 1e-12) {
  expect_identical(dim(got), dim(want), label = label)
  expect_identical(is.nan(got), is.nan(want), label = paste(label, "NaN"))
  expect_identical(is.infinite(got), is.infinite(want), label = paste(label, "Inf"))
  inf <- is.infinite(want)
  expect_identical(got[inf], want[inf], label = paste(label, "Inf sign"))
  fin <- is.finite(want)
  expect_equal(got[fin], want[fin], tolerance = tolerance, label = paste(label, "finite"))
}
