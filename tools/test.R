# Runs the test suite against the installed package and ends with a plain
# "N passed, N failed" line; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
res <- as.data.frame(testthat::test_dir(dir, package = "tolvic", load_package = "installed",
                                        reporter = "summary", stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
