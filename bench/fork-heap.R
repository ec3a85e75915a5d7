# Forked workers in a session that holds data: 5e7 values from binary files
# (doubles, with integer bins), summarised by stream_stats() in this process
# and by cluster_stats() on forked workers, first in a small session and then
# with a 1.2 GB vector held. Prints the medians of three runs and their ratio
# to serial, and, for one run of each, what the workers' children did: the
# garbage collections they ran and the minor page faults they took (a minor
# fault is a page first touched, or copied on write, by the child). Then, in
# the session holding the vector, runs with a worker killed mid-run and runs
# with none, in turn: their medians, their ratio, and how soon after the kill
# the loss was seen.
#
#   R_LIBS=<lib with tolvic> Rscript bench/fork-heap.R
#
# Environment: BENCH_N (values, default 5e7), BENCH_WORKERS (default 8),
# BENCH_HOLD (bytes of the vector held, default 1.2e9), BENCH_RUNS (default 3).

suppressPackageStartupMessages(library(tolvic))
ns <- asNamespace("tolvic")

n <- as.numeric(Sys.getenv("BENCH_N", "5e7"))
workers <- as.integer(Sys.getenv("BENCH_WORKERS", "8"))
hold <- as.numeric(Sys.getenv("BENCH_HOLD", "1.2e9"))
runs <- as.integer(Sys.getenv("BENCH_RUNS", "3"))
nbins <- 1000L

dir <- tempfile("fork-heap")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
set.seed(1)
# Written in pieces, so that the session stays small until the vector is made.
con_x <- file(file.path(dir, "x"), "wb")
con_b <- file(file.path(dir, "bin"), "wb")
piece <- 5e6
for (k in seq_len(ceiling(n / piece))) {
  m <- min(piece, n - (k - 1) * piece)
  writeBin(rnorm(m, 100), con_x)
  writeBin(sample.int(nbins, m, replace = TRUE), con_b)
}
close(con_x)
close(con_b)
rm(con_x, con_b)
invisible(gc())
src <- binary_source(file.path(dir, "x"), file.path(dir, "bin"))

# What a child forked from this process costs: the time to fork it and have
# its answer, and, for a child that runs a full collection, the collection's
# time and the minor faults it takes (from /proc/self/stat, field 10).
child_probe <- function() {
  fork_s <- system.time(for (i in 1:8) {
    parallel::mccollect(parallel::mcparallel(1, mc.set.seed = FALSE))
  })[["elapsed"]] / 8
  minflt <- function() as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
  job <- parallel::mcparallel({
    f0 <- minflt()
    t0 <- proc.time()[["elapsed"]]
    gc()
    c(faults = minflt() - f0, gc_seconds = proc.time()[["elapsed"]] - t0)
  }, mc.set.seed = FALSE)
  c(fork_s = fork_s, parallel::mccollect(job)[[1]])
}

time_it <- function(f) {
  s <- vapply(seq_len(runs), function(i) system.time(f())[["elapsed"]], 0)
  median(s)
}

measure <- function(label) {
  serial_s <- time_it(function() stream_stats(src, nbins, progress = FALSE))
  par_s <- time_it(function() cluster_stats(workers, src, nbins, progress = FALSE))
  probe <- if (.Platform$OS.type == "unix" && file.exists("/proc/self/stat")) child_probe()
  stopifnot(identical(cluster_stats(workers, src, nbins, progress = FALSE),
                      stream_stats(src, nbins, progress = FALSE)))
  data.frame(session = label, serial_s = round(serial_s, 3), workers = workers,
             workers_s = round(par_s, 3), ratio = round(par_s / serial_s, 3),
             fork_ms = if (!is.null(probe)) round(1000 * probe[["fork_s"]], 1) else NA,
             child_gc_ms = if (!is.null(probe)) round(1000 * probe[["gc_seconds"]], 1) else NA,
             child_gc_faults = if (!is.null(probe)) probe[["faults"]] else NA)
}

cat(sprintf("%s values from binary files, %d bins; %d workers; %d cores; R %s\n",
            format(n, big.mark = ","), nbins, workers, parallel::detectCores(),
            getRversion()))
small <- measure("small heap")
held <- runif(hold / 8)
invisible(gc())
big <- measure(sprintf("holding %.1f GB", hold / 1e9))
# A worker killed mid-run: the files read through a function source whose
# chunk 20 kills the worker reading it, the first time only, writing the
# time first; against the same source with no kill. Both vouch for their
# data as the files do, and go to the kept workers.
# The reader is made apart, so that its environment (which goes with every
# task) holds only what it reads, not the source and the chunk it peeked at.
reader <- function(read, kill, marks, master) {
  force(read)
  force(kill)
  force(marks)
  force(master)
  function(i) {
    if (kill && i == 20 && Sys.getpid() != master && !file.exists(marks)) {
      writeLines(format(as.numeric(Sys.time()), digits = 17), marks)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    read(i)
  }
}
by_function <- function(kill, marks = tempfile()) {
  b <- binary_source(file.path(dir, "x"), file.path(dir, "bin"), chunk_size = 2^20)
  src <- chunk_source(reader(b$read, kill, marks, Sys.getpid()), n = b$n, sizes = b$sizes)
  src$signature <- b$signature
  src
}
# Each run starts with all its workers there and warm: the one killed in the
# run before has been replaced by untimed calls, and has joined.
settle <- function() {
  for (i in 1:2) {
    cluster_stats(workers, by_function(FALSE), nbins, progress = FALSE)
    if (exists("kept", ns) && !is.null(ns$kept$pool)) ns$pool_accept(ns$kept$pool, wait = TRUE)
  }
}
# One run: its seconds and, with a kill, the milliseconds from the kill to
# the message that the worker was lost.
one_run <- function(kill) {
  settle()
  marks <- tempfile()
  on.exit(unlink(marks))
  src <- by_function(kill, marks)
  seen <- NA_real_
  t0 <- proc.time()[["elapsed"]]
  s <- tryCatch({
    withCallingHandlers(cluster_stats(workers, src, nbins, progress = FALSE),
                        message = function(m) {
                          if (is.na(seen)) seen <<- as.numeric(Sys.time())
                          invokeRestart("muffleMessage")
                        })
    proc.time()[["elapsed"]] - t0
  }, error = function(e) {
    message("With a worker killed: ", conditionMessage(e))
    NA_real_
  })
  killed_at <- if (file.exists(marks)) as.numeric(readLines(marks)) else NA_real_
  c(s = s, detect_ms = 1000 * (seen - killed_at))
}
# Runs with and without a kill in turn (which goes first alternating), as
# the machine's load drifts.
killed_pairs <- function() {
  t(vapply(seq_len(runs), function(r) {
    if (r %% 2) {
      plain <- one_run(FALSE)
      killed <- one_run(TRUE)
    } else {
      killed <- one_run(TRUE)
      plain <- one_run(FALSE)
    }
    c(plain_s = plain[["s"]], killed_s = killed[["s"]], detect_ms = killed[["detect_ms"]])
  }, c(plain_s = 0, killed_s = 0, detect_ms = 0)))
}
pairs_line <- function(p, what) {
  sprintf(paste0("%s, %d workers, one killed mid-run: %.3f s; none killed: %.3f s (medians of %d ",
                 "alternated runs); ratio %.2f (of pairs %.2f to %.2f); the loss seen %.0f ms ",
                 "after the kill"),
          what, workers, median(p[, "killed_s"]), median(p[, "plain_s"]), nrow(p),
          median(p[, "killed_s"]) / median(p[, "plain_s"]),
          min(p[, "killed_s"] / p[, "plain_s"]), max(p[, "killed_s"] / p[, "plain_s"]),
          median(p[, "detect_ms"]))
}
killed <- killed_pairs()
same <- tryCatch(identical(suppressMessages(cluster_stats(workers, by_function(TRUE), nbins,
                                                         progress = FALSE)),
                           stream_stats(by_function(FALSE), nbins, progress = FALSE)),
                 error = function(e) NA)
# The first call in a session that already holds the vector forks the
# workers it keeps then.
if (exists("kept", ns) && !is.null(ns$kept$pool)) ns$pool_close(ns$kept$pool)
first <- system.time(cluster_stats(workers, src, nbins, progress = FALSE))[["elapsed"]]
cat(sprintf("First call forking its %d workers in the session holding the vector: %.3f s\n",
            workers, first))

killed_late <- killed_pairs()
rm(held)
print(rbind(small, big), row.names = FALSE)
cat(pairs_line(killed, "In the session holding the vector"),
    sprintf("; result identical to serial: %s\n", same), sep = "")
cat(pairs_line(killed_late, paste("The same with workers forked while the vector was held",
                                  "(a killed one takes longer to end)")), "\n", sep = "")
