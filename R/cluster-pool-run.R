# A run of jobs on the package's own workers (see cluster-socket.R): jobs
# handed to idle workers in turn, answers taken as they come, and workers
# that die or keep silent past the timeout replaced, their jobs run again.

# Runs guarded_task() of each job on the pool's first `workers` workers and
# returns the answers in the order of the jobs, or, with `take`, gives each
# answer to take(k, value) as it comes, and keeps none. With `top_up` (the
# first run of a call), workers missing are forked first. `what[k]` says
# what job k does ("read chunks 5 to 8"); `tick()` is called after each
# answer.
pool_run <- function(pool, workers, jobs, what, tick = NULL, timeout = Inf, top_up = TRUE,
                     take = NULL) {
  n <- length(jobs)
  out <- vector("list", n)
  if (!n) return(out)
  pool_prune(pool)
  # Work starts with the workers there are; those missing are forked once
  # these are busy, and join as they connect.
  missing <- if (top_up || !length(pool$pid)) {
    min(workers, n) - length(pool$pid) - pool_waiting(pool)
  } else 0
  if (!length(pool$pid)) {
    pool_spawn(pool, missing)
    missing <- 0
  }
  run <- new.env(parent = emptyenv())
  run$queue <- seq_len(n)
  run$tries <- integer(n)
  run$id <- pool_token()
  run$looked <- now()
  run$watch <- file.exists("/proc/self/stat")
  finished <- FALSE
  on.exit(if (!finished) pool_drop(pool, which(pool$busy > 0L)))
  pool$busy[] <- 0L
  done <- 0L
  while (done < n) {
    # Work starts once one worker is there; the others join as they come.
    pool_accept(pool, wait = !length(pool$pid), first = TRUE)
    if (!length(pool$pid)) {
      abort_tolvic(sprintf("No worker is left to run the tasks (the next %s).",
                           what[run$queue[1L]]), "tolvic_error_worker")
    }
    pool_dispatch(pool, run, jobs, what, min(workers, n))
    if (missing > 0) {
      pool_spawn(pool, missing)
      missing <- 0
    }
    r <- pool_next(pool, run, what, timeout)
    if (is.null(r)) next
    value <- r$value
    if (inherits(value, "tolvic_failed")) {
      task_failed(if (isTRUE(r$fresh)) "On a worker" else "On a forked worker", value)
    }
    # The worker that answered takes its next job before this process takes
    # the answer, which may take a while.
    pool_dispatch(pool, run, jobs, what, min(workers, n))
    if (is.null(take)) out[r$job] <- list(value) else take(r$job, value)
    done <- done + 1L
    if (!is.null(tick)) tick()
  }
  finished <- TRUE
  out
}

# Sends queued jobs to idle workers, the first `workers` of the pool.
pool_dispatch <- function(pool, run, jobs, what, workers) {
  for (w in seq_len(min(workers, length(pool$pid)))) {
    if (!length(run$queue)) return(invisible())
    if (pool$busy[w] > 0L) next
    k <- run$queue[1L]
    sent <- suspendInterrupts({
      run$queue <- run$queue[-1L]
      pool$busy[w] <- k
      pool$since[w] <- now()
      tryCatch({
        serialize(list(tag = list(id = run$id, job = k), job = jobs[[k]]), pool$con[[w]])
        TRUE
      }, error = function(e) FALSE)
    })
    if (!sent) return(pool_lost(pool, run, w, "could not be sent its job", what))
  }
  invisible()
}

# Waits for the next answer: list(job, value), or NULL when a worker was lost
# (and its job queued again).
pool_next <- function(pool, run, what, timeout) {
  on <- which(pool$busy > 0L)
  wait <- if (is.finite(timeout) && length(on)) max(0, min(pool$since[on]) + timeout - now())
  if (length(on) && run$watch) {
    # Looked at every `ending_every` seconds, between answers or while none comes.
    if (now() >= run$looked + ending_every) {
      run$looked <- now()
      ending <- on[vapply(pool$pid[on], process_ending, NA)]
      if (length(ending)) {
        pool_lost(pool, run, ending[1L], "stopped (killed, or out of memory)", what)
        return(NULL)
      }
    }
    wait <- min(wait, ending_every)
  }
  # A worker still starting wakes the wait when it connects.
  joining <- if (pool_waiting(pool)) list(pool$server)
  if (!length(on) && is.null(joining)) return(NULL)
  ready <- socketSelect(c(pool$con[on], joining), timeout = wait)
  if (length(joining) && ready[length(ready)]) return(NULL)
  ready <- ready[seq_along(on)]
  if (!any(ready)) {
    late <- on[pool$since[on] + timeout <= now()]
    if (length(late)) {
      pool_lost(pool, run, late[1L], sprintf("gave no answer in %s (`timeout`)",
                                             seconds(timeout)), what)
    }
    return(NULL)
  }
  w <- on[which(ready)[1L]]
  suspendInterrupts({
    msg <- tryCatch(unserialize(pool$con[[w]]), error = function(e) NULL)
    job <- pool$busy[w]
    ok <- is.list(msg) && identical(msg$tag$id, run$id) && identical(msg$tag$job, job)
    if (ok) pool$busy[w] <- 0L
  })
  if (!ok) {
    pool_lost(pool, run, w, "stopped (killed, or out of memory)", what)
    return(NULL)
  }
  value <- spilled_answer(msg$value)
  if (is.null(value)) {
    # Its answer was lost: the job runs again.
    pool$busy[w] <- job
    pool_lost(pool, run, w, "left an answer that could not be read", what)
    return(NULL)
  }
  list(job = job, value = value[[1L]], fresh = pool$fresh[w])
}

# A killed worker's socket closes only once the kernel has released its
# memory, which for a worker forked from a session holding a gigabyte takes a
# tenth of a second, the time of a few tasks. Where there is a /proc (Linux),
# the process's flags (proc(5)) say that it is ending as soon as it is
# (PF_EXITING, bit 0x4): busy workers are looked at there every
# `ending_every` seconds, and one that is ending, or gone, counts as lost at
# once.
ending_every <- 0.01

process_ending <- function(pid) {
  stat <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE)),
                   error = function(e) character())
  # Gone altogether. Its socket may yet stay open, held by a process it
  # started (the socket is inherited).
  if (!length(stat)) return(TRUE)
  # The fields after the name (in parentheses, which may hold spaces): the
  # state, then five more, then the flags.
  f <- strsplit(sub("^.*\\) ", "", stat[[1L]]), " ", fixed = TRUE)[[1L]]
  if (length(f) < 7L) return(FALSE)
  f[[1L]] %in% c("Z", "X") || bitwAnd(as.numeric(f[[7L]]) %% 8, 4L) > 0L
}

# Worker `w` is gone: it is ended and its job queued again (after a message)
# for the next free worker. A new worker is forked in its place only when
# none is left; otherwise the next call makes up the number (a fork from a
# large session takes tens of milliseconds, and a new worker more to warm
# up, which the others spend better on the work). A job that has failed on
# more than `pool_retries` workers is an error.
pool_lost <- function(pool, run, w, why, what) {
  k <- pool$busy[w]
  pid <- pool$pid[w]
  kind <- if (isTRUE(pool$fresh[w])) "worker" else "forked worker"
  pool_drop(pool, w)
  # A worker that crashed (R's handler of a fatal signal, or quit() in its
  # job) removed the temporary folder it shares with this process: made
  # again, for what this session writes there after.
  if (!dir.exists(tempdir())) tempdir(check = TRUE)
  if (k == 0L) return(invisible())
  what <- if (is.character(what)) what[k] else "ran its job"
  run$tries[k] <- run$tries[k] + 1L
  if (run$tries[k] > pool_retries) {
    abort_tolvic(sprintf(paste0("A %s (process %d) %s while it %s, the %s worker to ",
                                "fail on that task: the task is not tried again."),
                         kind, pid, why, what, ordinal(run$tries[k])), "tolvic_error_worker")
  }
  message(sprintf(paste("A %s (process %d) %s while it %s; the task runs again",
                        "on another worker."), kind, pid, why, what))
  run$queue <- c(k, run$queue)
  if (!length(pool$pid) && !pool_waiting(pool)) {
    tryCatch(pool_spawn(pool, 1L), error = function(e) NULL)
  }
  invisible()
}

ordinal <- function(k) {
  words <- c("first", "second", "third", "fourth", "fifth")
  if (k <= length(words)) words[k] else paste0(k, "th")
}

now <- function() proc.time()[["elapsed"]]

seconds <- function(s) sprintf("%s second%s", format(s), if (s == 1) "" else "s")
