# Runs the test suite against the installed package and ends with a plain
# "N passed, N failed" line; exits non-zero on any failure or error.
#
#   Rscript tools/test.R [--routines] [--only=REGEX] [--queue=DIR [--worker=K]] [dir]
#
# Which files a run takes:
#   plain run (no option)   every file test-*.R.
#   --routines              the files that exercise the native routines: every
#                           file except the orchestration ones below. The runs
#                           against the other builds of the library (-O3, the
#                           sanitizers) and under valgrind take these only.
#   --only=REGEX            of those, the files whose names match REGEX (to
#                           rerun one file, say).
#   --queue=DIR             of those, the files that no other process with the
#                           same DIR took first: several processes share the
#                           files out (tools/valgrind.sh).
#
# The orchestration files are those named test-cluster*.R and test-source*.R.
# They test what happens around the routines: processes, sockets and clusters,
# files, databases and their readers. What they hand the routines is plain
# vectors, which the other files already feed them in every shape that
# matters, so they run once, in the plain run. A new file follows its name:
#   - a test of a reader of some kind of file or database: test-source-<kind>.R;
#   - a test of clusters, workers or processes: test-cluster-<what>.R;
#   - a test that calls the routines, or a function built on them, with new
#     inputs: any other name (test-<what>.R), and it runs under every build.
# Put a test where its file's name says it belongs: a test of new inputs to the
# routines in a test-source*.R file would never reach the sanitizers.
#
# TOLVIC_TEST_TIME_SCALE (default 1) stretches the waits of the tests that race
# other processes against this one (test_seconds() in helper-cluster.R): a runner
# that slows this process down, as valgrind does, sets it higher.
args <- commandArgs(trailingOnly = TRUE)
# The tests start R processes, in the tests' folder where testthat runs them:
# libraries named by a path relative to here are passed on as absolute paths.
libs <- Sys.getenv("R_LIBS")
if (nzchar(libs)) {
  libs <- strsplit(libs, .Platform$path.sep, fixed = TRUE)[[1]]
  Sys.setenv(R_LIBS = paste(normalizePath(libs[nzchar(libs)], mustWork = FALSE),
                            collapse = .Platform$path.sep))
}
routines <- "--routines" %in% args
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
dir <- setdiff(args[!startsWith(args, "--")], "")
dir <- if (length(dir)) dir[[1]] else "tests/testthat"

orchestration <- "^test-(cluster|source)"
files <- list.files(dir, "^test-.*\\.R$")
if (routines) files <- files[!grepl(orchestration, files)]
for (re in only) files <- files[grepl(re, files)]
queue <- sub("^--queue=", "", grep("^--queue=", args, value = TRUE))
worker <- sub("^--worker=", "", grep("^--worker=", args, value = TRUE))
if (!length(files)) stop("No test files in ", dir, " for ", paste(args, collapse = " "))
if (routines) {
  left <- grep(orchestration, list.files(dir, "^test-.*\\.R$"), value = TRUE)
  cat("Files of the routines; left to the plain run:",
      if (length(left)) paste(left, collapse = ", ") else "none", "\n")
}

run_files <- function(files) {
  filter <- paste0("^(", paste(gsub("^test-?|\\.R$", "", files), collapse = "|"), ")$")
  filter <- gsub(".", "\\.", filter, fixed = TRUE)
  as.data.frame(testthat::test_dir(dir, filter = filter, package = "tolvic",
                                   load_package = "installed", reporter = "summary",
                                   stop_on_failure = FALSE))
}
if (length(queue)) {
  # Largest files first, each to the first process that claims it: a claim is
  # a folder QUEUE/<file>, which only one process can create, holding a file
  # named after the claiming --worker.
  files <- files[order(-file.size(file.path(dir, files)), files)]
  res <- NULL
  for (f in files) {
    if (!dir.create(file.path(queue[[1]], f), showWarnings = FALSE)) next
    if (length(worker)) file.create(file.path(queue[[1]], f, worker[[1]]))
    res <- rbind(res, run_files(f))
  }
  if (is.null(res)) res <- data.frame(nb = 0, failed = 0, error = FALSE, skipped = 0)
} else {
  res <- run_files(files)
}
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
