# Futures and mirai daemons: tasks launched one by one, each in another
# process, give the serial bits; a task whose worker is lost is launched
# again.

# Worker processes started from here find the package where this one did.
with_libs <- function(code) {
  libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = libs))
  code
}

# The serial bits of weighted and unweighted statistics on the workers of
# `cl`, and a chunk's error with the prefix that says where it ran.
expect_serial_bits <- function(cl, seed, where) {
  set.seed(seed)
  n <- 2e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 5L), w = runif(n),
                 codes = sample(c(NA, 1:3), n, replace = TRUE))
  chunks <- chunks_of(fields, random_cuts(n, 9L))
  for (weights in c("none", "reliability")) {
    expect_identical(cluster_stats(cl, chunks, 5, weights = weights, nlevels = 3,
                                   task_size = block, progress = FALSE),
                     stream_stats(chunks, 5, weights = weights, nlevels = 3, progress = FALSE,
                                  warn = FALSE))
  }
  failing <- chunk_source(on_workers(function(i) {
    if (i == 2) stop("the disk is on fire")
    list(x = i, bin = 1L)
  }), n = 3)
  expect_error(cluster_stats(cl, failing, 1, progress = FALSE),
               paste0(where, "Reading chunk 2 failed: the disk is on fire"),
               class = "tolvic_error_source")
}

test_that("futures in other R sessions give the serial bits", {
  skip_if_not_installed("future")
  oplan <- with_libs(future::plan(future::multisession, workers = 2))
  on.exit(future::plan(oplan))
  expect_serial_bits("future", 52, "^In a future: ")
})

test_that("mirai daemons in separate processes give the serial bits, and replace the lost", {
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  with_libs(mirai::daemons(2))
  on.exit(mirai::daemons(0))
  expect_serial_bits("mirai", 53, "^On a mirai daemon: ")
  # A daemon that stops answering counts as lost past `timeout`: its task is
  # launched again, on the daemon that answers.
  marks <- tempfile()
  on.exit(unlink(marks), add = TRUE)
  stalling <- block_source(2, on_workers(function(i) {
    if (i == 2 && !file.exists(marks)) {
      file.create(marks)
      Sys.sleep(30)
    }
    i
  }, marks = marks))
  expect_message(s <- cluster_stats("mirai", stalling, 1, task_size = block, progress = FALSE,
                                    timeout = 2),
                 paste("The mirai that read chunk 2 gave no answer in 2 seconds \\(`timeout`\\);",
                       "the task runs again"))
  expect_identical(s, stream_stats(block_source(2, function(i) i), 1, progress = FALSE))
  # Forked workers once the daemons are gone: what mirai leaves to collect
  # does not crash them (and with them this process's temporary folder).
  mirai::daemons(0)
  fast <- block_source(4, function(i) i)
  expect_identical(cluster_stats(2, fast, 1, task_size = block, progress = FALSE),
                   stream_stats(fast, 1, progress = FALSE))
  expect_true(dir.exists(tempdir()))
})

# `n` daemons on local TCP, each a separate process, all connected.
tcp_daemons <- function(n) {
  mirai::daemons(url = "tcp://127.0.0.1:0")
  with_libs(mirai::launch_local(n))
  until <- Sys.time() + test_seconds(20)
  while (mirai::status()$connections < n && Sys.time() < until) Sys.sleep(0.05)
  expect_identical(as.integer(mirai::status()$connections), as.integer(n))
}

# Six chunks, as data frames of a few groups or (`bins`) as fields, chunk
# `at` of which kills the daemon that reads it: once (counted in the file
# `marks`) or every time.
killing_source <- function(at, marks, once = TRUE, bins = FALSE) {
  chunk_source(on_workers(function(i) {
    if (i == at && Sys.getpid() != master && !(once && file.exists(marks))) {
      cat(Sys.getpid(), "\n", file = marks, append = TRUE)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    y <- i + 0:99
    if (bins) list(x = y, bin = rep(1:2, 50)) else data.frame(g = c("a", "b", "c")[i %% 3 + 1], y)
  }, at = at, marks = marks, once = once, bins = bins, master = Sys.getpid()), n = 6)
}

test_that("a mirai daemon killed mid-run costs its task a rerun; with none left it is an error", {
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  on.exit(mirai::daemons(0))
  tcp_daemons(3)
  marks <- tempfile()
  on.exit(unlink(marks), add = TRUE)
  serial <- group_stats(killing_source(4, marks), "y", by = "g", progress = FALSE)
  # `timeout` bounds the wait of a run that would never end, as one whose
  # lost task waited for a daemon when none was left.
  lost <- paste("The mirai that read chunks? [0-9 and]*\\b4\\b[0-9 and]* stopped,",
                "or its daemon was lost",
                "\\(.*\\); the task runs again")
  expect_message(s <- group_stats(killing_source(4, marks), "y", by = "g", cl = "mirai",
                                  progress = FALSE, timeout = test_seconds(10)), lost)
  expect_identical(s, serial)
  unlink(marks)
  bins <- killing_source(4, marks, bins = TRUE)
  expect_message(s <- cluster_stats("mirai", bins, 2, progress = FALSE,
                                    timeout = test_seconds(10)), lost)
  expect_identical(s, stream_stats(bins, 2, progress = FALSE))
  expect_length(readLines(marks), 1L)
  unlink(marks)
  # The daemon left is killed too: the task is not launched again, to wait
  # for ever (were the loss seen before the daemon's, it would wait a second).
  expect_error(
    group_stats(killing_source(2, marks, once = FALSE), "y", by = "g", cl = "mirai",
                progress = FALSE, timeout = test_seconds(10)),
    "^The mirai that read chunks? [0-9a-z ]+ stopped.*: no mirai daemon is left to run it",
    class = "tolvic_error_worker")
  expect_length(readLines(marks), 1L)
})

test_that("mirai without daemons is refused with the remedy", {
  skip_if_not_installed("mirai")
  expect_error(cluster_stats("mirai", list(list(x = 1, bin = 1L)), 1),
               "needs mirai daemons to be running: start them with mirai::daemons\\(\\)",
               class = "tolvic_error_input")
})
