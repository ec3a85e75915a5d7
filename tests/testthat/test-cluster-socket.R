# On a socket cluster each call takes only the answers to its own tasks, and a
# worker that stops, dies or fails is named with the chunks it was reading.
# The workers read block_source() chunks of one block each: with
# `task_size = block` a task reads one chunk, with twice that two.

test_that("an interrupted call leaves nothing for the next one to take", {
  cl <- new_cluster(2)
  on.exit(parallel::stopCluster(cl))
  old <- tolvic:::dispatch$grace
  on.exit(assign("grace", old, envir = tolvic:::dispatch), add = TRUE)
  # The worker of chunk 1 interrupts this process while both are busy.
  slow <- block_source(2, on_workers(function(i) {
    if (i == 1 && Sys.getpid() != master) {
      Sys.sleep(before)
      tools::pskill(master, tools::SIGINT)
    }
    Sys.sleep(after)
    1000
  }, master = Sys.getpid(), before = test_seconds(0.5), after = test_seconds(1.5)))
  fast <- block_source(2, function(i) i)
  expected <- stream_stats(fast, 1, progress = FALSE)
  interrupted <- function() {
    tryCatch(cluster_stats(cl, slow, 1, weights = "none", task_size = block, progress = FALSE),
             interrupt = function(e) "interrupted")
  }
  # Waited for: the call takes what its workers still owed it on its way out,
  # so neither the next call nor other uses of the cluster see it.
  expect_identical(interrupted(), "interrupted")
  expect_identical(parallel::clusterCall(cl, on_workers(function() "ping")), list("ping", "ping"))
  expect_silent(s <- cluster_stats(cl, fast, 1, task_size = block, progress = FALSE))
  expect_identical(s, expected)
  # Not waited for: the next call discards the late answers, and says so.
  assign("grace", 0, envir = tolvic:::dispatch)
  expect_message(expect_identical(interrupted(), "interrupted"),
                 "Workers 1 and 2 of `cl` still work on jobs of the call that stopped")
  expect_message(s <- cluster_stats(cl, fast, 1, task_size = block, progress = FALSE),
                 "Discarded 2 answers left on `cl` by an earlier call")
  expect_identical(s, expected)
  expect_identical(cluster_stats(cl, fast, 1, progress = FALSE), expected)
})

test_that("a worker that stops answering is named after `timeout` seconds", {
  cl <- new_cluster(2)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    tools::pskill(pids, tools::SIGCONT)
    parallel::stopCluster(cl)
  })
  stopping <- block_source(4, on_workers(function(i) {
    if (i == 3 && Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGSTOP)
    i
  }, master = Sys.getpid()))
  fast <- block_source(2, function(i) i)
  op <- options(tolvic.timeout = 1)
  expect_error(cluster_stats(cl, stopping, 1, weights = "none", task_size = 2 * block,
                             progress = FALSE),
               paste("Worker [12] of `cl` gave no answer in 1 second \\(`timeout`\\) while it",
                     "read chunks 3 and 4: it may be stopped.*can be used again once the",
                     "worker answers"))
  options(op)
  # Once it answers, the cluster is usable again.
  tools::pskill(pids, tools::SIGCONT)
  expect_message(s <- cluster_stats(cl, fast, 1, progress = FALSE),
                 "Discarded an answer left on `cl`")
  expect_identical(s, stream_stats(fast, 1, progress = FALSE))
})

test_that("a worker that dies is named with the chunks it was reading", {
  cl <- new_cluster(2)
  on.exit(tolvic:::close_cluster(cl))
  dying <- block_source(4, on_workers(function(i) {
    if (i == 3 && Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGKILL)
    i
  }, master = Sys.getpid()))
  lost <- paste0("Worker [12] of `cl` (could not be sent its next job \\(.+\\): it has )?",
                 "stopped \\(killed, or out of memory\\)")
  expect_error(cluster_stats(cl, dying, 1, weights = "none", task_size = 2 * block,
                             progress = FALSE),
               paste(lost, "while it read chunks 3 and 4\\. The cluster has lost it"))
  # Later calls say so too.
  expect_error(cluster_stats(cl, block_source(2, function(i) i), 1, progress = FALSE), lost)
})

test_that("errors on the workers reach the caller with the chunk and the worker", {
  cl <- new_cluster(2)
  on.exit(parallel::stopCluster(cl))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  writeLines(c("x,bin", "1,1", "2,1", "3,2", "4,2", "abc,1", "6,1"), path)
  failing <- chunk_source(on_workers(function(i) {
    if (i == 3) stop("the disk is on fire")
    list(x = i, bin = 1L)
  }), n = 4)
  cases <- list(
    list(source = text_source(path, "x", "bin", chunk_size = 2),
         error = "Reading chunk 3 failed: .*line 6: column `x` holds \"abc\""),
    list(source = failing, error = "Reading chunk 3 failed: the disk is on fire"),
    list(source = block_source(2, function(i) if (i == 2) "two" else i),
         error = "Chunk 2: `x` must be a numeric vector")
  )
  fast <- block_source(2, function(i) i)
  for (case in cases) {
    expect_error(cluster_stats(cl, case$source, 2, progress = FALSE),
                 paste0("^On worker [12] of `cl`: ", case$error))
    # The cluster stays in step.
    expect_identical(cluster_stats(cl, fast, 2, progress = FALSE),
                     stream_stats(fast, 2, progress = FALSE))
  }
})

test_that("a stopped cluster is refused", {
  cl <- new_cluster(1)
  parallel::stopCluster(cl)
  expect_error(cluster_stats(cl, list(list(x = 1, bin = 1L)), 1, progress = FALSE),
               "`cl` must be a running cluster, but the connection to worker 1 is closed")
})
