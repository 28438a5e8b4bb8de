# The tables of the package's normal generator (src/ziggurat.h): the
# ziggurat of Marsaglia and Tsang (2000) with 256 layers of equal area v
# under f(x) = exp(-x^2 / 2), x >= 0. Prints the table part of the header;
# the values are stored there as 17-digit decimals, which every IEEE
# compiler reads back to the same doubles, so that no platform computes
# them with its own exp() or log().
#
# Usage: Rscript bench/ziggurat-tables.R > /tmp/tables.txt
N <- 256
f <- function(x) exp(-x * x / 2)
# x[1] = r; each layer k takes area v: f(x[k + 1]) = f(x[k]) + v / x[k];
# r is the one for which the top layer ends at f(0) = 1 exactly.
layers <- function(r) {
  v <- r * f(r) + sqrt(2 * pi) * pnorm(r, lower.tail = FALSE)
  x <- numeric(N + 1)
  x[2] <- r
  for (k in 2:N) {
    y <- v / x[k] + f(x[k])
    if (y >= 1) return(list(excess = 1 + N - k, v = v))
    x[k + 1] <- if (k == N) 0 else sqrt(-2 * log(y))
  }
  list(excess = v / x[N] + f(x[N]) - 1, v = v, x = x)
}
lo <- 3
hi <- 4
for (it in 1:200) {
  m <- (lo + hi) / 2
  if (layers(m)$excess > 0) lo <- m else hi <- m
}
z <- layers(hi)
x <- z$x
x[1] <- z$v / f(hi)   # the base layer: [0, r] under f(r), and the tail beyond r
x[N + 1] <- 0
fx <- c(0, f(x[-1]))  # the base layer starts at 0; f(0) = 1 at the top
fx[N + 1] <- 1
emit <- function(name, v) {
  s <- sprintf("%.17g", v)
  lines <- vapply(split(s, ceiling(seq_along(s) / 4)), function(l) paste0("    ", paste(l, collapse = ", "), ","), "")
  c(sprintf("const double %s[%d] = {", name, length(v)), lines, "};")
}
cat(sprintf("// r = %.17g, v = %.17g; the top layer's area differs from v by %.1e of it.\n",
            hi, z$v, abs(z$excess) * x[N] / z$v))
cat(emit("zig_x", x), sep = "\n")
cat(emit("zig_f", fx), sep = "\n")
