# The processor a benchmark report names: the first "model name" of
# /proc/cpuinfo, or the machine type where there is none.
cpu_name <- function() {
  tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    if (length(l)) sub("^model name\\s*:\\s*", "", l[1]) else Sys.info()[["machine"]]
  }, error = function(e) Sys.info()[["machine"]])
}

# What a forked parallel::mcparallel() job returned (mccollect()'s list), or
# NULL, with the child killed, when it is not done within `limit` seconds.
collect_child <- function(job, limit) {
  res <- parallel::mccollect(job, wait = FALSE, timeout = limit)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  }
  res
}
