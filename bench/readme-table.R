# Checks the README's headline results against the benchmark reports they
# come from. Each row of the table between `<!-- headline:begin -->` and
# `<!-- headline:end -->` names its report in its last column (a link to a
# bench/results-*.md); every number in the row's other cells but the first
# must appear in that report as written there. The full tables live in
# bench/results.md (written by bench/assemble.R), not in the README: after a
# new run, this says which headline rows to bring up to date.
# usage: Rscript bench/readme-table.R <bench directory> <README.md>
# Exits with status 1 when a row does not agree with its report.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "bench"
readme <- if (length(args) >= 2) args[2] else "README.md"

text <- readLines(readme, warn = FALSE)
from <- match("<!-- headline:begin -->", text)
to <- match("<!-- headline:end -->", text)
if (is.na(from) || is.na(to) || to < from) stop(readme, " has no headline:begin / headline:end markers")
rows <- text[seq(from + 1, to - 1)]
rows <- rows[startsWith(rows, "| ") & !grepl("^\\|[- |]+\\|$", rows)][-1]  # past the header

cells <- function(row) trimws(strsplit(sub("^\\|(.*)\\|$", "\\1", row), "|", fixed = TRUE)[[1]])
numbers <- function(s) regmatches(s, gregexpr("[0-9][0-9,]*(\\.[0-9]+)?", s))[[1]]
bad <- character(0)
for (row in rows) {
  cl <- cells(row)
  file <- regmatches(cl[length(cl)], regexpr("results-[a-z]+\\.md", cl[length(cl)]))
  if (!length(file) || !file.exists(file.path(dir, file))) {
    bad <- c(bad, paste0(row, "  <- names no report"))
    next
  }
  report <- paste(readLines(file.path(dir, file), warn = FALSE), collapse = "\n")
  want <- unlist(lapply(cl[-c(1, length(cl))], numbers))
  missing <- want[!vapply(want, function(x) grepl(x, report, fixed = TRUE), TRUE)]
  if (length(missing)) bad <- c(bad, paste0(row, "  <- not in ", file, ": ", paste(missing, collapse = ", ")))
}
if (length(bad)) {
  cat("README headline rows that do not agree with their reports:\n", paste(bad, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("README headline results: ", length(rows), " rows, each as its report gives it\n", sep = "")
