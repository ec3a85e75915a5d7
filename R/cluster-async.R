# Backends that take one task at a time and say later how it went: futures
# (whatever future::plan() sets up) and mirai daemons (on this machine, on
# others over ssh or TLS, or from a scheduler). At most as many tasks run as
# there are workers, each given `timeout` seconds from its launch; a task
# whose worker is lost, or that runs past `timeout`, is launched again, at
# most `pool_retries` times, while a worker is left to run it.

future_backend <- function(timeout) {
  if (!requireNamespace("future", quietly = TRUE)) {
    abort_tolvic("`cl = \"future\"` needs the package future: install.packages(\"future\").",
                 "tolvic_error_input")
  }
  workers <- future::nbrOfWorkers()
  workers <- if (is.finite(workers)) as.integer(workers) else 1L
  launch <- function(job) {
    future::future(quote(task(job)), substitute = FALSE,
                   globals = list(task = guarded_task, job = job), packages = "tolvic",
                   seed = NULL)
  }
  poll <- function(f) {
    if (!future::resolved(f)) return(list(state = "running"))
    tryCatch(list(state = "done", value = future::value(f)), error = function(e) {
      list(state = "lost", why = sprintf("failed, or its worker stopped (%s)",
                                         conditionMessage(e)))
    })
  }
  list(workers = workers, tasks_per_worker = 1L, done = function() NULL,
       share = function(src) NULL,
       run = function(jobs, tick = NULL, take = NULL) {
         async_run(jobs, tick, workers, timeout, launch, poll, cancel = function(f) NULL,
                   alive = function() NA, where = "In a future", who = "The future",
                   take = take)
       })
}

mirai_backend <- function(timeout) {
  if (!requireNamespace("mirai", quietly = TRUE)) {
    abort_tolvic("`cl = \"mirai\"` needs the package mirai: install.packages(\"mirai\").",
                 "tolvic_error_input")
  }
  workers <- mirai::status()$connections
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) || workers < 1) {
    abort_tolvic(paste("`cl = \"mirai\"` needs mirai daemons to be running: start them with",
                       "mirai::daemons(), for instance mirai::daemons(4) on this machine."),
                 "tolvic_error_input")
  }
  workers <- as.integer(workers)
  # Daemons without the package could not run a task: asked once, of one
  # daemon, as clusters are (see check_workers()).
  probe <- mirai::call_mirai(mirai::mirai(
    if (requireNamespace("tolvic", quietly = TRUE)) {
      as.character(utils::packageVersion("tolvic"))
    } else {
      NA_character_
    }))$data
  check_versions(if (is.character(probe)) probe[1L] else NA_character_, mirai = TRUE)
  # The daemons connected now. A task waits for one, however long, at the
  # dispatcher or in the queue of the daemons' socket.
  alive <- function() {
    n <- tryCatch(mirai::status()$connections, error = function(e) NA)
    if (is.numeric(n) && length(n) == 1L) n else NA
  }
  call <- quote(task(job))
  launch <- function(job) mirai::mirai(call, task = guarded_task, job = job)
  poll <- function(m) {
    if (mirai::unresolved(m)) return(list(state = "running"))
    value <- m$data
    if (mirai::is_mirai_error(value)) {
      return(list(state = "failed", value = list(paste(as.character(value), collapse = "\n"))))
    }
    if (mirai::is_error_value(value)) {
      return(list(state = "lost", why = sprintf("stopped, or its daemon was lost (%s)",
                                                paste(as.character(value), collapse = " "))))
    }
    list(state = "done", value = value)
  }
  list(workers = workers, tasks_per_worker = 1L, done = function() NULL,
       share = function(src) NULL,
       run = function(jobs, tick = NULL, take = NULL) {
         async_run(jobs, tick, workers, timeout, launch, poll, cancel = mirai::stop_mirai,
                   alive = alive, where = "On a mirai daemon", who = "The mirai",
                   none = "no mirai daemon is left to run it", take = take)
       })
}

# The loop both share: `launch(job)` starts a task and gives its handle,
# `poll(handle)` says list(state = "running"), "done" (with its value),
# "failed" (an error of R itself on the worker) or "lost" (with why),
# `cancel(handle)` stops a task left behind, and `alive()` says how many
# workers are there (NA where the backend cannot tell). Tasks launched
# beyond the workers alive would wait for one with their `timeout` running,
# so after a loss no more run at once than are left; with none left (asked
# after a loss, and after each second without an answer) the run is an
# error, since a task would wait for ever. With `take`, each answer goes to
# take(k, value) as it comes, and none is kept.
async_run <- function(jobs, tick, workers, timeout, launch, poll, cancel, alive, where, who,
                      none = "no worker is left to run it", take = NULL) {
  n <- length(jobs)
  out <- vector("list", n)
  what <- job_what(jobs)
  handles <- vector("list", n)
  since <- numeric(n)
  tries <- integer(n)
  queue <- seq_len(n)
  running <- integer()
  heard <- now()
  on.exit(for (k in running) try(cancel(handles[[k]]), silent = TRUE))
  gone <- function(k, why) {
    abort_tolvic(sprintf("%s that %s %s: %s.", who, what[k], why, none), "tolvic_error_worker")
  }
  while (length(queue) || length(running)) {
    while (length(queue) && length(running) < workers) {
      k <- queue[1L]
      queue <- queue[-1L]
      handles[[k]] <- launch(jobs[[k]])
      since[k] <- now()
      running <- c(running, k)
    }
    moved <- FALSE
    for (k in running) {
      p <- poll(handles[[k]])
      if (p$state == "running" && since[k] + timeout <= now()) {
        try(cancel(handles[[k]]), silent = TRUE)
        p <- list(state = "lost", why = sprintf("gave no answer in %s (`timeout`)",
                                                seconds(timeout)))
      }
      if (p$state == "running") next
      moved <- TRUE
      running <- setdiff(running, k)
      handles[k] <- list(NULL)
      if (p$state == "lost") {
        tries[k] <- tries[k] + 1L
        if (tries[k] > pool_retries) {
          abort_tolvic(sprintf("%s that %s %s, for the %s time: the task is not tried again.",
                               who, what[k], p$why, ordinal(tries[k])), "tolvic_error_worker")
        }
        left <- alive()
        if (!is.na(left) && left < 1) gone(k, p$why)
        if (!is.na(left)) workers <- min(workers, left)
        message(sprintf("%s that %s %s; the task runs again.", who, what[k], p$why))
        queue <- c(k, queue)
        next
      }
      if (p$state == "failed" || inherits(p$value, "tolvic_failed")) task_failed(where, p$value)
      if (is.null(take)) out[k] <- list(p$value) else take(k, p$value)
      if (!is.null(tick)) tick()
    }
    if (moved) {
      heard <- now()
    } else {
      if (length(running) && now() - heard >= 1) {
        heard <- now()
        left <- alive()
        if (!is.na(left) && left < 1) gone(running[1L], "was still waiting")
      }
      Sys.sleep(0.005)
    }
  }
  out
}
