# Installs packages into a library from the repositories R is configured
# with: Rscript tools/install-cran.R <library> <package>...
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
pkgs <- args[-1]
repos <- getOption("repos")
if (!length(repos) || all(repos %in% c("@CRAN@", ""))) {
  stop("no package repository is set: set one in R's startup file, for example ",
       "options(repos = c(CRAN = \"<the address of a CRAN mirror>\")) in ~/.Rprofile, ",
       "or install ", paste(pkgs, collapse = ", "), " by hand", call. = FALSE)
}
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
install.packages(pkgs, lib = lib, repos = repos[!repos %in% c("@CRAN@", "")])
missing <- pkgs[!vapply(pkgs, requireNamespace, NA, lib.loc = lib, quietly = TRUE)]
if (length(missing)) stop("could not install ", paste(missing, collapse = ", "), call. = FALSE)
