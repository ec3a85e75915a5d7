# Runs the test suite against the installed package and ends with a plain
# "N passed, N failed" line; exits non-zero on any failure or error.
#
#   Rscript tools/test.R [--routines] [--only=REGEX] [--part=K/N] [dir]
#
# Which files a run takes:
#   plain run (no option)   every file test-*.R.
#   --routines              the files that exercise the native routines: every
#                           file except the orchestration ones below. The runs
#                           against the other builds of the library (-O3, the
#                           sanitizers) and under valgrind take these only.
#   --only=REGEX            of those, the files whose names match REGEX (to
#                           rerun one file, say).
#   --part=K/N              of those, the K-th of N parts of about the same
#                           size, for N processes at once (tools/valgrind.sh).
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
routines <- "--routines" %in% args
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
dir <- setdiff(args[!startsWith(args, "--")], "")
dir <- if (length(dir)) dir[[1]] else "tests/testthat"

orchestration <- "^test-(cluster|source)"
files <- list.files(dir, "^test-.*\\.R$")
if (routines) files <- files[!grepl(orchestration, files)]
for (re in only) files <- files[grepl(re, files)]
part <- sub("^--part=", "", grep("^--part=", args, value = TRUE))
if (length(part)) {
  kn <- suppressWarnings(as.integer(strsplit(part[[1]], "/", fixed = TRUE)[[1]]))
  if (length(kn) != 2 || anyNA(kn) || kn[2] < 1 || kn[1] < 1 || kn[1] > kn[2]) {
    stop("--part must be K/N with 1 <= K <= N, not ", part[[1]])
  }
  # Largest files first, each to the part that has the fewest bytes so far.
  size <- file.size(file.path(dir, files))
  load <- numeric(kn[2])
  owner <- integer(length(files))
  for (i in order(-size, files)) {
    owner[i] <- which.min(load)
    load[owner[i]] <- load[owner[i]] + size[i]
  }
  files <- files[owner == kn[1]]
}
if (!length(files)) {
  # A part may be left without files when there are fewer files than parts.
  if (length(part)) {
    cat("\ntests: 0 passed, 0 failed, 0 skipped\n")
    quit(status = 0)
  }
  stop("No test files in ", dir, " for ", paste(args, collapse = " "))
}
if (routines) {
  left <- grep(orchestration, list.files(dir, "^test-.*\\.R$"), value = TRUE)
  cat("Files of the routines; left to the plain run:",
      if (length(left)) paste(left, collapse = ", ") else "none", "\n")
}
filter <- paste0("^(", paste(gsub("^test-?|\\.R$", "", files), collapse = "|"), ")$")
filter <- gsub(".", "\\.", filter, fixed = TRUE)

res <- as.data.frame(testthat::test_dir(dir, filter = filter, package = "tolvic",
                                        load_package = "installed", reporter = "summary",
                                        stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n", passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
