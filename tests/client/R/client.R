client_rtnorm1 <- function(n, mean, sd, lower, upper) {
  .Call(client_rtnorm1_c, n, mean, sd, lower, upper)
}
client_rtnorm <- function(n, mean, sd, lower, upper) {
  .Call(client_rtnorm_c, n, mean, sd, lower, upper)
}
client_sweep <- function(precision, state, mean, multiplier, sd, lower, upper) {
  .Call(client_sweep_c, precision, state, mean, multiplier, sd, lower, upper)
}
client_status <- function(mean, sd, lower, upper) {
  .Call(client_status_c, mean, sd, lower, upper)
}
client_raise_cpp <- function(mean, sd, lower, upper) {
  .Call(client_raise_cpp_c, mean, sd, lower, upper)
}
client_plain <- function(n, mean, sd, lower, upper) {
  .Call(client_plain_c, n, mean, sd, lower, upper)
}
client_fast <- function(how, a, b, c, d, e = NULL, f = NULL, g = NULL) {
  .Call(client_fast_c, how, a, b, c, d, e, f, g)
}
