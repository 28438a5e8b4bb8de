# A client package built against the installed QUORB, for the tests of the
# interface for other packages' compiled code.

client_lib <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    src <- test_path("..", "client")
    if (!dir.exists(src)) skip("the client package's sources are not here")
    build <- tempfile("client-src")
    dir.create(build)
    file.copy(src, build, recursive = TRUE)
    out <- tempfile("client-lib")
    dir.create(out)
    libs <- paste(c(out, .libPaths()), collapse = .Platform$path.sep)
    log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
      c("CMD", "INSTALL", "--no-multiarch", "--no-test-load", paste0("--library=", shQuote(out)),
        shQuote(file.path(build, "client"))),
      stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs))))
    if (!dir.exists(file.path(out, "quorbclient")))
      stop("the client package did not install:\n", paste(log, collapse = "\n"))
    lib <<- out
    lib
  }
})

load_client <- function() {
  skip_on_cran()
  skip_on_os("windows")
  # By name in a variable: the client is built here, not a dependency.
  client <- "quorbclient"
  library(client, character.only = TRUE, lib.loc = client_lib())
}
