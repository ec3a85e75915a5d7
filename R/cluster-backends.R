# Where cluster_stats() runs its tasks. A backend is a list of `workers`
# (their number), run(jobs, tick), which returns cluster_task() of each job
# in order and calls tick() as each is answered, share(src), which gives the
# id under which workers yet to be forked will find `src` (or NULL: the jobs
# carry their chunks), and done(), which releases what the backend made.
# Nothing is started, nor asked of the workers, before the first run.
as_backend <- function(cl, timeout = Inf) {
  if (inherits(cl, "cluster")) {
    if (!length(cl)) stop_arg("cl", "a cluster with at least one worker", cl)
    return(cluster_backend(cl, timeout))
  }
  if (identical(cl, "future")) return(future_backend(timeout))
  if (is.numeric(cl) && length(cl) == 1L && !is.na(cl) && cl >= 1 && cl == trunc(cl) &&
      !is.object(cl) && cl <= max_int) {
    if (.Platform$OS.type == "windows" || is.finite(timeout)) {
      return(made_backend(as.integer(cl), timeout))
    }
    return(fork_backend(as.integer(cl)))
  }
  stop_arg("cl", paste("a cluster made by parallel::makeCluster(), a whole number of",
                       "forked workers, or \"future\""), cl)
}

# A task as the workers run it: its errors come back as values, so that
# what the backend itself reports is only ever about the worker.
guarded_task <- function(job) {
  tryCatch(cluster_task(job), error = function(e) {
    structure(list(conditionMessage(e)), class = "tolvic_failed")
  })
}

# A cluster of the parallel package. Socket clusters (the nodes of
# makePSOCKcluster() and makeForkCluster()) go through socket_run(); other
# kinds through parallel::clusterApplyLB().
cluster_backend <- function(cl, timeout) {
  socket <- is_socket_cluster(cl)
  state <- new.env(parent = emptyenv())
  state$lost <- logical(length(cl))
  state$checked <- FALSE
  run_fun <- function(fun, jobs, what, tick = NULL) {
    if (socket) return(socket_run(cl, fun, jobs, what, tick, timeout, state))
    out <- parallel::clusterApplyLB(cl, jobs, fun)
    if (!is.null(tick)) for (i in seq_along(jobs)) tick()
    out
  }
  list(workers = length(cl), lost = function() state$lost, done = function() NULL,
       share = function(src) NULL,
       run = function(jobs, tick = NULL) {
         if (!state$checked) {
           check_workers(cl, run_fun, socket)
           state$checked <- TRUE
         }
         run_fun(cluster_task, jobs, job_what(jobs), tick)
       })
}

# The workers must have this version of the package. The check runs in a
# function that needs nothing of it: a function of the package would make
# the workers load it as they read the call, and fail there.
check_workers <- function(cl, run, socket) {
  if (socket) {
    closed <- which(!vapply(cl, function(node) {
      tryCatch(isOpen(node$con), error = function(e) FALSE)
    }, NA))
    if (length(closed)) {
      stop(sprintf(paste0("`cl` must be a running cluster, but the connection to %s is ",
                          "closed: was the cluster stopped?"), workers_named(closed, FALSE)),
           call. = FALSE)
    }
  }
  has <- function(...) {
    if (requireNamespace("tolvic", quietly = TRUE)) {
      as.character(utils::packageVersion("tolvic"))
    } else {
      NA_character_
    }
  }
  environment(has) <- globalenv()
  versions <- if (socket) {
    run(has, rep(list(NULL), length(cl)), rep("checked for the package tolvic", length(cl)))
  } else {
    parallel::clusterCall(cl, has)
  }
  check_versions(vapply(versions, function(v) if (is.character(v)) v[1L] else NA_character_, ""))
}

# What the workers said of the package: its version, or NA where it is not
# installed.
check_versions <- function(versions) {
  lib <- dirname(system.file(package = "tolvic"))
  none <- which(is.na(versions))
  if (length(none)) {
    stop(sprintf(paste0("The package tolvic is not installed on %s of `cl`: install it ",
                        "there, or give the workers the library it has here with ",
                        "parallel::clusterEvalQ(cl, .libPaths(%s))."),
                 workers_named(none, FALSE), encodeString(lib, quote = "\"")), call. = FALSE)
  }
  here <- as.character(utils::packageVersion("tolvic"))
  other <- which(versions != here)
  if (length(other)) {
    stop(sprintf(paste0("%s of `cl` %s tolvic %s, this process %s: install the same ",
                        "version on every machine of the cluster."),
                 workers_named(other), if (length(other) == 1L) "has" else "have",
                 versions[other[1L]], here), call. = FALSE)
  }
  invisible(TRUE)
}

# Sources that forked workers find in their copy of this process, by id: a
# job for them names its source, rather than carry its chunks over the
# socket.
forked <- new.env(parent = emptyenv())
forked$sources <- list()

shared_source <- function(id) {
  src <- forked$sources[[id]]
  if (is.null(src)) stop("This worker was not forked with the source of its job.", call. = FALSE)
  src
}

# Workers this call makes: forked copies of this process as a socket cluster
# (so that `timeout` can be kept), or on Windows a socket cluster of new R
# processes. Forked workers that stopped answering are ended.
made_backend <- function(workers, timeout) {
  env <- new.env(parent = emptyenv())
  env$cl <- NULL
  env$shared <- character()
  start <- function() {
    if (.Platform$OS.type == "windows") {
      cl <- parallel::makePSOCKcluster(workers)
      parallel::clusterCall(cl, do.call, ".libPaths", list(.libPaths()))
    } else {
      cl <- parallel::makeForkCluster(workers)
      env$pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    }
    env$cl <- cl
    env$inner <- cluster_backend(cl, timeout)
  }
  list(workers = workers,
       run = function(jobs, tick = NULL) {
         if (is.null(env$cl)) start()
         env$inner$run(jobs, tick)
       },
       share = function(src) {
         if (.Platform$OS.type == "windows" || !is.null(env$cl)) return(NULL)
         id <- call_id()
         forked$sources[[id]] <- src
         env$shared <- c(env$shared, id)
         id
       },
       done = function() {
         forked$sources[env$shared] <- NULL
         if (is.null(env$cl)) return(invisible())
         lost <- env$inner$lost()
         if (!is.null(env$pids) && any(lost)) tools::pskill(env$pids[lost], tools::SIGKILL)
         close_cluster(env$cl)
       })
}

# parallel::stopCluster() for a cluster some of whose workers may be gone.
close_cluster <- function(cl) {
  tryCatch(parallel::stopCluster(cl), error = function(e) {
    for (node in cl) try(close(node$con), silent = TRUE)
  })
  invisible()
}

fork_backend <- function(workers) {
  list(workers = workers, done = function() NULL, share = function(src) NULL,
       run = function(jobs, tick = NULL) {
         # One child per worker, each with its share of the jobs: a fork per job
         # would cost more than a job. mclapply() warns of the workers that gave
         # nothing; the error below says which task they had.
         out <- suppressWarnings(parallel::mclapply(jobs, guarded_task, mc.cores = workers,
                                                    mc.preschedule = TRUE))
         what <- job_what(jobs)
         for (k in seq_along(jobs)) {
           o <- if (k <= length(out)) out[[k]]
           if (inherits(o, "tolvic_failed")) stop(sprintf("On a forked worker: %s", o[[1L]]),
                                                  call. = FALSE)
           if (is.null(o)) {
             stop(sprintf("A forked worker stopped (killed, or out of memory) while it %s.",
                          what[k]), call. = FALSE)
           }
           if (inherits(o, "try-error")) {
             stop(sprintf("A forked worker failed while it %s: %s", what[k],
                          trimws(paste(as.character(o), collapse = "\n"))), call. = FALSE)
           }
         }
         if (!is.null(tick)) for (i in seq_along(jobs)) tick()
         out
       })
}

# Futures, at most as many running as the plan has workers, each given
# `timeout` seconds from its start.
future_backend <- function(timeout) {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("`cl = \"future\"` needs the package future: install.packages(\"future\").",
         call. = FALSE)
  }
  workers <- future::nbrOfWorkers()
  list(workers = if (is.finite(workers)) workers else 1L, done = function() NULL,
       share = function(src) NULL, run = function(jobs, tick = NULL) {
         n <- length(jobs)
         out <- vector("list", n)
         what <- job_what(jobs)
         fs <- vector("list", n)
         since <- numeric(n)
         running <- integer()
         nxt <- 1L
         launch <- function() {
           k <- nxt
           nxt <<- nxt + 1L
           fs[[k]] <<- future::future(quote(task(job)), substitute = FALSE,
                                      globals = list(task = guarded_task, job = jobs[[k]]),
                                      packages = "tolvic", seed = NULL)
           since[k] <<- now()
           running <<- c(running, k)
         }
         while (nxt <= n && length(running) < workers) launch()
         while (length(running)) {
           ready <- running[vapply(running, function(k) future::resolved(fs[[k]]), NA)]
           if (!length(ready)) {
             late <- running[since[running] + timeout <= now()]
             if (length(late)) {
               stop(sprintf(paste0("The future that %s gave no answer in %s ",
                                   "(`timeout`); it is left running."),
                            what[late[1L]], seconds(timeout)), call. = FALSE)
             }
             Sys.sleep(0.01)
             next
           }
           for (k in ready) {
             v <- tryCatch(future::value(fs[[k]]), error = function(e) {
               stop(sprintf("The future that %s failed, or its worker stopped: %s",
                            what[k], conditionMessage(e)), call. = FALSE)
             })
             if (inherits(v, "tolvic_failed")) stop(sprintf("In a future: %s", v[[1L]]),
                                                    call. = FALSE)
             out[k] <- list(v)
             fs[k] <- list(NULL)
             running <- setdiff(running, k)
             if (!is.null(tick)) tick()
             if (nxt <= n) launch()
           }
         }
         out
       })
}
