# The package's own forked workers: a task whose worker is lost runs again on
# another, a call that stops leaves nothing behind, and the pool kept for the
# session serves the calls after. The workers read block_source() chunks of
# one block each: with `task_size = 2 * block` a task reads two chunks.

skip_on_os("windows")

# A block source whose chunk 3 has the worker that reads it do `what` to
# itself on the first `times` readings (counted in the file `marks`, since
# each reading happens in another process). Marked `portable`, it goes to the
# pool kept for the session.
source_doing <- function(what, times, marks, portable = FALSE) {
  src <- block_source(4, on_workers(function(i) {
    if (i == 3 && Sys.getpid() != master) {
      done <- if (file.exists(marks)) length(readLines(marks)) else 0
      if (done < times) {
        cat(Sys.getpid(), "\n", file = marks, append = TRUE)
        if (what == "fail") stop("the disk is on fire")
        # A process left running holds the worker's socket open after it dies.
        if (what == "orphan") {
          cat(system("sleep 60 > /dev/null 2>&1 & echo $!", intern = TRUE), "\n",
              file = paste0(marks, ".orphan"))
        }
        tools::pskill(Sys.getpid(), if (what == "stop") tools::SIGSTOP else tools::SIGKILL)
      }
    }
    i
  }, master = Sys.getpid(), what = what, times = times, marks = marks))
  src$portable <- portable
  src
}

test_that("a task whose worker dies or stops runs again elsewhere, to the same bits", {
  serial <- stream_stats(block_source(4, function(i) i), 1, weights = "none", progress = FALSE)
  cases <- expand.grid(what = c("die", "stop"), portable = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  # Where the system says which processes are ending (Linux), a dead worker
  # whose socket stays open is seen as dead.
  if (file.exists("/proc/self/stat")) cases <- rbind(cases, list(what = "orphan", portable = TRUE))
  for (k in seq_len(nrow(cases))) {
    marks <- tempfile()
    src <- source_doing(cases$what[k], times = 1, marks = marks, portable = cases$portable[k])
    why <- if (cases$what[k] != "stop") "stopped \\(killed, or out of memory\\)" else
      "gave no answer in 1 second \\(`timeout`\\)"
    expect_message(
      s <- cluster_stats(2, src, 1, weights = "none", task_size = 2 * block, progress = FALSE,
                         timeout = 1),
      paste0("A (forked )?worker \\(process [0-9]+\\) ", why, " while it read chunks 3 and 4; ",
             "the task runs again on another worker"))
    expect_identical(s, serial)
    # The worker that was stopped is ended.
    expect_false(identical(process_state(trimws(readLines(marks))), "T"))
    orphan <- paste0(marks, ".orphan")
    if (file.exists(orphan)) tools::pskill(as.integer(readLines(orphan)), tools::SIGKILL)
    unlink(c(marks, orphan))
  }
})

test_that("a task lost on three workers, or that fails, is an error naming its chunks", {
  marks <- tempfile()
  on.exit(unlink(marks))
  err <- expect_error(
    expect_message(expect_message(
      cluster_stats(2, source_doing("die", times = 3, marks = marks), 1, weights = "none",
                    task_size = 2 * block, progress = FALSE),
      "runs again"), "runs again"),
    paste("while it read chunks 3 and 4, the third worker to fail on that task: the task is",
          "not tried again"), class = "tolvic_error_worker")
  expect_length(readLines(marks), 3L)
  unlink(marks)
  # An error of the source is not the worker's: it is not tried again.
  expect_error(cluster_stats(2, source_doing("fail", times = 1, marks = marks), 1,
                             task_size = 2 * block, progress = FALSE),
               "^On a forked worker: Reading chunk 3 failed: the disk is on fire",
               class = "tolvic_error_source")
  expect_length(readLines(marks), 1L)
})

test_that("the kept workers serve later calls, whatever stopped the ones before", {
  fast <- block_source(4, function(i) i)
  fast$portable <- TRUE
  serial <- stream_stats(fast, 1, progress = FALSE)
  expect_identical(cluster_stats(2, fast, 1, task_size = block, progress = FALSE), serial)
  pool <- tolvic:::kept$pool
  # Workers forked for a call join when they are ready; here all of them.
  tolvic:::pool_accept(pool, wait = TRUE)
  pids <- pool$pid
  expect_length(pids, 2L)
  # Kept: the next call runs on the same processes.
  expect_identical(cluster_stats(2, fast, 1, task_size = block, progress = FALSE), serial)
  expect_identical(pool$pid, pids)
  # A worker killed between calls is replaced without a word.
  tools::pskill(pids[1L], tools::SIGKILL)
  Sys.sleep(0.2)
  expect_silent(s <- cluster_stats(2, fast, 1, task_size = block, progress = FALSE))
  expect_identical(s, serial)
  expect_false(pids[1L] %in% pool$pid)
  # An interrupt ends the workers busy on the call; the next call has no
  # answer of theirs to take.
  slow <- block_source(2, on_workers(function(i) {
    if (i == 1 && Sys.getpid() != master) {
      Sys.sleep(0.3)
      tools::pskill(master, tools::SIGINT)
    }
    Sys.sleep(1)
    1000
  }, master = Sys.getpid()))
  slow$portable <- TRUE
  busy <- pool$pid
  expect_identical(tryCatch(cluster_stats(2, slow, 1, weights = "none", task_size = block,
                                          progress = FALSE),
                            interrupt = function(e) "interrupted"), "interrupted")
  expect_length(intersect(pool$pid, busy), 0L)
  expect_silent(s <- cluster_stats(2, fast, 1, task_size = block, progress = FALSE))
  expect_identical(s, serial)
})

test_that("a kept worker lets go of its last call's groups once no job comes for a while", {
  skip_on_os("windows")
  # Workers forked anew, that wait two seconds.
  idle <- tolvic:::worker_idle
  restart <- function() {
    if (!is.null(tolvic:::kept$pool)) tolvic:::pool_close(tolvic:::kept$pool)
    assign("pool", NULL, envir = tolvic:::kept)
  }
  restart()
  # Forked, so that they see the wait set here.
  old <- options(tolvic.fork_memory = Inf)
  utils::assignInNamespace("worker_idle", 2, "tolvic")
  on.exit({
    restart()
    options(old)
    utils::assignInNamespace("worker_idle", idle, "tolvic")
  })
  # Sources sent with the jobs, so that the kept workers run them.
  chunks <- chunk_source(lapply(1:8, function(i) data.frame(g = rep(c("a", "b"), 2^15), v = i)))
  chunks$portable <- TRUE
  holds <- chunk_source(function(i) {
    if (i == 1) list(x = as.double(!is.null(tolvic:::worker_groups$table)), bin = 1L)
  }, n = 1)
  holds$portable <- TRUE
  groups <- data.frame(g = c("a", "b"))
  one <- group_stats(chunks, "v", by = "g", groups = groups, progress = FALSE)
  many <- group_stats(chunks, "v", by = "g", groups = groups, cl = 2, progress = FALSE)
  expect_identical(cluster_stats(2, holds, 1, progress = FALSE)$sum, 1)
  expect_identical(many, one)
  Sys.sleep(3)
  expect_identical(cluster_stats(2, holds, 1, progress = FALSE)$sum, 0)
})

test_that("in a large session the kept workers are new processes, with its settings", {
  skip_if(is.null(tolvic:::fresh_library()), "the package cannot be loaded by a new R process")
  restart <- function() {
    if (!is.null(tolvic:::kept$pool)) tolvic:::pool_close(tolvic:::kept$pool)
    assign("pool", NULL, envir = tolvic:::kept)
  }
  restart()
  # Any session counts as large.
  old <- options(tolvic.fork_memory = 0, tolvic.probe = 7, nanoparquet.probe = 2)
  on.exit({
    options(old)
    restart()
  })
  # A locale of the session's own, other than its environment's.
  time_was <- Sys.getlocale("LC_TIME")
  on.exit(Sys.setlocale("LC_TIME", time_was), add = TRUE)
  for (l in c("C", "POSIX", "C.UTF-8")) {
    if (nzchar(suppressWarnings(Sys.setlocale("LC_TIME", l))) &&
        !identical(Sys.getlocale("LC_TIME"), time_was)) break
  }
  time_now <- Sys.getlocale("LC_TIME")
  # Each chunk says whether the process reading it was forked from this one,
  # and the settings and locale it sees.
  parent_of <- function() {
    stat <- readLines("/proc/self/stat")
    as.numeric(strsplit(sub("^.*\\) ", "", stat), " ")[[1]][2])
  }
  probe <- block_source(4, on_workers(function(i) {
    1000 * identical(Sys.getlocale("LC_TIME"), time_now) +
      getOption("nanoparquet.probe", 0) * 100 + getOption("tolvic.probe", -1) * 10 +
      (parent() == master)
  }, parent = parent_of, master = Sys.getpid(), time_now = time_now))
  probe$portable <- TRUE
  s <- cluster_stats(2, probe, 1, task_size = block, progress = FALSE)
  expect_identical(s$mean, 1270)
  expect_true(all(tolvic:::kept$pool$fresh))
  # A worker lost runs its task again on another, to the same bits, and a
  # file source gives the serial result.
  marks <- tempfile()
  on.exit(unlink(marks), add = TRUE)
  serial <- stream_stats(block_source(4, function(i) i), 1, weights = "none", progress = FALSE)
  expect_message(
    s <- cluster_stats(2, source_doing("die", times = 1, marks = marks, portable = TRUE), 1,
                       weights = "none", task_size = 2 * block, progress = FALSE),
    "^A worker \\(process [0-9]+\\) stopped \\(killed, or out of memory\\) while it read chunks 3 and 4")
  expect_identical(s, serial)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  d <- data.frame(g = sample(c("x", "y", "z"), 5000, TRUE), v = seq(0.5, by = 0.25, length.out = 5000))
  data.table::fwrite(d, path)
  src <- csv_source(path, chunk_bytes = 4096)
  expect_identical(group_stats(src, "v", by = "g", cl = 2, progress = FALSE),
                   group_stats(src, "v", by = "g", progress = FALSE))
  expect_true(all(tolvic:::kept$pool$fresh))
  # Where new processes do not come, the session forks its workers instead.
  restart()
  wait <- tolvic:::fresh_wait
  command <- tolvic:::rscript
  utils::assignInNamespace("fresh_wait", 1, "tolvic")
  utils::assignInNamespace("rscript", function() Sys.which("false")[[1]], "tolvic")
  on.exit({
    utils::assignInNamespace("fresh_wait", wait, "tolvic")
    utils::assignInNamespace("rscript", command, "tolvic")
    assign("fresh_failed", NULL, envir = tolvic:::kept)
  }, add = TRUE)
  expect_message(s <- cluster_stats(2, probe, 1, task_size = block, progress = FALSE),
                 "did not connect in 1 second; this session forks its workers from now on")
  expect_identical(s$mean, 1271)
  expect_false(any(tolvic:::kept$pool$fresh))
})

test_that("large answers of forked workers come through memory-backed files, bit for bit", {
  # Tree nodes of 6e4 groups and two value columns pass the size above which
  # answers travel by file: the result is still that of one process, and
  # neither files nor the call's folder are left behind.
  skip_if_not(dir.exists("/dev/shm") && file.access("/dev/shm", 2L) == 0L)
  set.seed(65)
  n <- 2.2e6
  d <- data.frame(g = sample.int(6e4, n, TRUE), y = rnorm(n, 1e3), z = rnorm(n))
  # Those of this process: other R sessions on the machine may make theirs.
  mine <- sprintf("/dev/shm/tolvic-answers-%d-*", Sys.getpid())
  before <- Sys.glob(mine)
  expect_identical(group_stats(d, c("y", "z"), by = "g", progress = FALSE, cl = 2),
                   group_stats(d, c("y", "z"), by = "g", progress = FALSE))
  expect_identical(Sys.glob(mine), before)
})

test_that("a large answer goes to a file and back once; a small one or no folder, by the socket", {
  pool <- list2env(list(spill = tempfile("answers")))
  dir.create(pool$spill)
  on.exit(unlink(pool$spill, recursive = TRUE))
  big <- list(nodes = list(matrix(runif(6e5), ncol = 2)))
  sent <- tolvic:::spill_answer(pool, big)
  expect_s3_class(sent, "tolvic_spilled")
  expect_identical(tolvic:::spilled_answer(sent), list(big))
  expect_length(dir(pool$spill), 0L)
  expect_null(tolvic:::spilled_answer(sent))
  expect_identical(tolvic:::spill_answer(pool, list(1:10)), list(1:10))
  expect_identical(tolvic:::spill_answer(list2env(list(spill = NULL)), big), big)
})

test_that("folders of answers left by processes that have gone are removed", {
  skip_if(is.null(dir <- tolvic:::spill_dir()), "no memory-backed folder here")
  on.exit(unlink(dir, recursive = TRUE))
  # A process id above the system's largest, and this process's own.
  gone <- file.path("/dev/shm", "tolvic-answers-4194399-left")
  dir.create(gone)
  on.exit(unlink(gone, recursive = TRUE), add = TRUE)
  mine <- tolvic:::spill_dir()
  on.exit(unlink(mine, recursive = TRUE), add = TRUE)
  expect_false(dir.exists(gone))
  expect_true(dir.exists(dir))
})

test_that("forked children of the session make their own workers, and the session keeps its own", {
  skip_on_os("windows")
  p <- tempfile(fileext = ".csv")
  on.exit(unlink(p))
  set.seed(1)
  utils::write.csv(data.frame(g = sample(letters[1:4], 20000, TRUE), y = rnorm(20000)), p,
                   row.names = FALSE)
  src <- csv_source(p, chunk_bytes = 50000)
  first <- as.data.frame(group_stats(src, "y", by = "g", cl = 2))
  pids <- tolvic:::kept_pool()$pid
  got <- parallel::mclapply(1:2, function(k) {
    said <- character()
    r <- withCallingHandlers(group_stats(csv_source(p, chunk_bytes = 50000), "y", by = "g",
                                         cl = 2),
                             message = function(m) {
                               said <<- c(said, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
    list(same = identical(as.data.frame(r), first), said = said)
  }, mc.cores = 2)
  for (g in got) {
    expect_true(g$same)
    expect_identical(g$said, character())
  }
  expect_identical(tolvic:::kept_pool()$pid, pids)
  expect_false(any(vapply(pids, tolvic:::process_ending, NA)))
})
