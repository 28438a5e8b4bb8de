# Writes the README's benchmark figures from bench/results.md, between the
# marker comments `<!-- bench:begin -->` and `<!-- bench:end -->`, so that
# the README shows the figures of the last run and no others: every target,
# met or not, and the whole-model table (time per iteration and effective
# samples per second) that the vignette shows from the same run.
# usage: Rscript bench/readme-table.R <bench directory> <README.md>
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "bench"
readme <- if (length(args) >= 2) args[2] else "README.md"

results <- readLines(file.path(dir, "results.md"), warn = FALSE)

# The table that follows the heading `heading` (its header and rule kept).
table_after <- function(lines, heading) {
  at <- match(heading, lines)
  if (is.na(at)) return(character(0))
  rest <- lines[seq(at + 1, length(lines))]
  first <- match(TRUE, startsWith(rest, "|"))
  if (is.na(first)) return(character(0))
  rest <- rest[first:length(rest)]
  rest[seq_len(match(FALSE, startsWith(rest, "|"), length(rest) + 1) - 1)]
}

targets <- table_after(results, "## Every target")
model <- table_after(results, "### Time and effective samples")
machine <- grep("^- Machine: ", results, value = TRUE)[1]
block <- c(
  "<!-- bench:begin -->",
  "<!-- Written by bench/readme-table.R from bench/results.md (bash bench/run): do not edit by hand. -->",
  "",
  if (!is.na(machine)) c(sub("^- ", "", machine), ""),
  "Every target of the last run, met or not (ratios are QUORB's time over the alternative's unless the",
  "target says otherwise):",
  "",
  targets,
  if (length(model)) c("",
    "A whole model, the multivariate probit sampler of the vignette (R code calling the kernels) against",
    "compiled samplers from other packages, same priors, same data (the vignette's stored tables come",
    "from the same run):", "", model),
  "",
  "<!-- bench:end -->")

text <- readLines(readme, warn = FALSE)
from <- match("<!-- bench:begin -->", text)
to <- match("<!-- bench:end -->", text)
if (is.na(from) || is.na(to) || to < from) stop(readme, " has no bench:begin / bench:end markers")
writeLines(c(text[seq_len(from - 1)], block, text[-seq_len(to)]), readme)
