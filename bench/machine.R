# The processor a benchmark report names: the first "model name" of
# /proc/cpuinfo, or the machine type where there is none.
cpu_name <- function() {
  tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
    if (length(l)) sub("^model name\\s*:\\s*", "", l[1]) else Sys.info()[["machine"]]
  }, error = function(e) Sys.info()[["machine"]])
}
