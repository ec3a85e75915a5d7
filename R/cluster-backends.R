# Where cluster_stats() runs its tasks. A backend is a list of `workers`
# (their number), `tasks_per_worker` (how many tasks to cut for each: more
# even out workers that run at different speeds, each costing a message and
# a reading of the chunks that straddle two tasks), run(jobs, tick, take),
# which returns cluster_task() of each job in order and calls tick() as each
# is answered (or, with `take`, gives each answer to take(k, value) and
# returns none: see run_taking()), share(src), which gives the id under which workers yet to be
# forked will find `src` (or NULL: the jobs carry their chunks), and done(),
# which releases what the backend made.
# Nothing is started, nor asked of the workers, before the first run.
as_backend <- function(cl, timeout = Inf) {
  if (inherits(cl, "cluster")) {
    if (!length(cl)) stop_arg("cl", "a cluster with at least one worker", cl)
    return(cluster_backend(cl))
  }
  if (identical(cl, "future")) return(future_backend(timeout))
  if (identical(cl, "mirai")) return(mirai_backend(timeout))
  if (is.numeric(cl) && length(cl) == 1L && !is.na(cl) && cl >= 1 && cl == trunc(cl) &&
      !is.object(cl) && cl <= max_int) {
    if (.Platform$OS.type == "windows") return(psock_backend(as.integer(cl)))
    return(fork_backend(as.integer(cl), timeout))
  }
  stop_arg("cl", paste("a cluster made by parallel::makeCluster(), a whole number of",
                       "forked workers, \"future\" or \"mirai\""), cl)
}

#' The number of workers cluster_stats() starts by default
#'
#' The option `tolvic.workers` where set; otherwise one fewer than the
#' machine's cores (at least one), and two under `R CMD check`, which asks
#' packages not to take more (the environment variable
#' `_R_CHECK_LIMIT_CORES_`).
#'
#' @return A whole number.
#' @export
#' @examples
#' default_workers()
default_workers <- function() {
  given <- getOption("tolvic.workers")
  if (!is.null(given)) {
    if (!is.numeric(given) || length(given) != 1L || is.na(given) || given < 1 ||
        given != trunc(given) || given > max_int) {
      stop_arg("options(tolvic.workers)", "a whole number of workers, at least 1", given)
    }
    return(as.integer(given))
  }
  limited <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(limited) && limited != "false") return(2L)
  cores <- parallel::detectCores()
  if (is.na(cores)) 1L else max(1L, as.integer(cores) - 1L)
}

# A task as the workers run it: its errors come back as values, so that
# what the backend itself reports is only ever about the worker. Each
# worker parses on one thread, the others being busy with their own tasks
# (where data.table is at hand: a source that needs it loads it itself).
# Its warnings (a chunk's reading, say) come back with its value, to be
# given again where the call was made (see relay_warnings()).
guarded_task <- function(job) {
  warned <- character()
  value <- tryCatch({
    if (requireNamespace("data.table", quietly = TRUE)) {
      threads <- data.table::setDTthreads(1L)
      on.exit(data.table::setDTthreads(threads))
    }
    withCallingHandlers(cluster_task(job), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }, error = function(e) {
    structure(list(conditionMessage(e)), class = "tolvic_failed")
  })
  if (length(warned) && !is.null(value)) attr(value, "tolvic_warnings") <- warned
  value
}

# A task's value without the warnings it came with, given here in turn.
relay_warnings <- function(value) {
  warned <- attr(value, "tolvic_warnings", exact = TRUE)
  if (is.null(warned)) return(value)
  attr(value, "tolvic_warnings") <- NULL
  for (w in warned) warning(w, call. = FALSE)
  value
}

# A backend whose tasks' warnings are given in this process as each task's
# value comes.
relaying <- function(backend) {
  run <- backend$run
  backend$run <- function(jobs, tick = NULL, take = NULL) {
    if (is.null(take)) return(lapply(run(jobs, tick), relay_warnings))
    run(jobs, tick, take = function(k, value) take(k, relay_warnings(value)))
  }
  backend
}

# A failed task's error, after the warnings it gave.
task_failed <- function(where, value) {
  value <- relay_warnings(value)
  abort_tolvic(sprintf("%s: %s", where, value[[1L]]), "tolvic_error_source")
}

# Sources whose reading needs nothing of this process but the package (files
# that vouch for their contents), and so can go to workers forked before
# they were made.
travels_alone <- function(src) !is.null(src$signature) || isTRUE(src$portable)

# Forked workers. A source that travels alone goes to the pool kept for the
# session; any other is read by workers forked for this call, which find it
# in their copy of this process.
fork_backend <- function(workers, timeout) {
  env <- new.env(parent = emptyenv())
  env$pool <- NULL
  env$shared <- character()
  # A message to a forked worker takes well under a millisecond. The
  # workers see this process's files (`local`).
  list(workers = workers, tasks_per_worker = 3L, local = TRUE,
       share = function(src) {
         if (travels_alone(src)) {
           env$pool <- kept_pool()
           return(NULL)
         }
         id <- pool_token()
         forked$sources[[id]] <- src
         env$shared <- c(env$shared, id)
         env$pool <- new_pool()
         env$own <- TRUE
         id
       },
       run = function(jobs, tick = NULL, take = NULL) {
         if (is.null(env$pool)) env$pool <- kept_pool()
         out <- pool_run(env$pool, workers, jobs, job_what(jobs), tick, timeout,
                         top_up = is.null(env$ran), take = take)
         env$ran <- TRUE
         out
       },
       done = function() {
         if (isTRUE(env$own)) pool_close(env$pool)
         forked$sources[env$shared] <- NULL
         invisible()
       })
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

# A cluster of the parallel package, reached through its public functions:
# tasks go to whichever worker is free (parallel::clusterApplyLB()), and the
# call waits as long as they take.
cluster_backend <- function(cl) {
  checked <- FALSE
  list(workers = length(cl), tasks_per_worker = 1L, done = function() NULL,
       share = function(src) NULL,
       run = function(jobs, tick = NULL, take = NULL) {
         if (!checked) {
           check_workers(cl)
           checked <<- TRUE
         }
         out <- tryCatch(parallel::clusterApplyLB(cl, jobs, guarded_task), error = function(e) {
           abort_tolvic(sprintf(paste0("A worker of `cl` stopped (killed, or out of memory), or ",
                                       "its connection broke, while the tasks ran (%s): stop ",
                                       "the cluster with parallel::stopCluster() and make a new ",
                                       "one."), conditionMessage(e)), "tolvic_error_worker")
         })
         failed <- Position(function(o) inherits(o, "tolvic_failed"), out)
         if (!is.na(failed)) {
           # The warnings of the tasks before it, which no one takes now.
           for (o in out[seq_len(failed - 1L)]) relay_warnings(o)
           task_failed("On a worker of `cl`", out[[failed]])
         }
         if (!is.null(tick)) for (i in seq_along(jobs)) tick()
         run_taking(out, take)
       })
}

# Answers all come back at once from a cluster of the parallel package:
# given to take(k, value) in order, where a caller asked to take them.
run_taking <- function(out, take) {
  if (is.null(take)) return(out)
  for (k in seq_along(out)) {
    value <- out[[k]]
    out[k] <- list(NULL)
    take(k, value)
  }
  invisible()
}

# Where there is no fork: a socket cluster of new R processes for the call.
psock_backend <- function(workers) {
  env <- new.env(parent = emptyenv())
  list(workers = workers, tasks_per_worker = 1L, share = function(src) NULL,
       run = function(jobs, tick = NULL, take = NULL) {
         if (is.null(env$cl)) {
           env$cl <- parallel::makePSOCKcluster(workers)
           parallel::clusterCall(env$cl, do.call, ".libPaths", list(.libPaths()))
           env$inner <- cluster_backend(env$cl)
         }
         env$inner$run(jobs, tick, take)
       },
       done = function() if (!is.null(env$cl)) close_cluster(env$cl))
}

# The workers must have this version of the package. The check runs in a
# function that needs nothing of it: a function of the package would make
# the workers load it as they read the call, and fail there.
check_workers <- function(cl) {
  closed <- which(!vapply(cl, function(node) {
    con <- if (is.list(node)) node[["con"]]
    !inherits(con, "connection") || tryCatch(isOpen(con), error = function(e) FALSE)
  }, NA))
  if (length(closed)) {
    stop(sprintf(paste0("`cl` must be a running cluster, but the connection to %s is ",
                        "closed: was the cluster stopped?"), workers_named(closed, FALSE)),
         call. = FALSE)
  }
  has <- function(...) {
    if (requireNamespace("tolvic", quietly = TRUE)) {
      as.character(utils::packageVersion("tolvic"))
    } else {
      NA_character_
    }
  }
  environment(has) <- globalenv()
  # A worker that died since the cluster was made answers with an error of
  # its connection, not the package's.
  versions <- tryCatch(parallel::clusterCall(cl, has), error = function(e) {
    stop(sprintf(paste0("`cl` must be a running cluster, but asking its workers failed (%s): ",
                        "did a worker die? Stop the cluster with parallel::stopCluster() and ",
                        "make a new one."), conditionMessage(e)), call. = FALSE)
  })
  check_versions(vapply(versions, function(v) if (is.character(v)) v[1L] else NA_character_, ""))
}

# What the workers said of the package: its version, or NA where it is not
# installed.
check_versions <- function(versions, mirai = FALSE) {
  # The libraries it and the packages it needs are found in here.
  libs <- unique(c(dirname(system.file(package = "tolvic")), .libPaths()))
  none <- which(is.na(versions))
  if (length(none)) {
    stop(sprintf(paste0("The package tolvic is not installed on %s: install it ",
                        "there, or give the workers the libraries it has here with ",
                        "%s.libPaths(c(%s))%s."),
                 if (mirai) "the mirai daemons" else paste(workers_named(none, FALSE), "of `cl`"),
                 if (mirai) "mirai::everywhere(" else "parallel::clusterEvalQ(cl, ",
                 paste(encodeString(libs, quote = "\""), collapse = ", "), ")"), call. = FALSE)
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

# parallel::stopCluster() for a cluster some of whose workers may be gone.
close_cluster <- function(cl) {
  tryCatch(parallel::stopCluster(cl), error = function(e) {
    for (node in cl) try(close(node$con), silent = TRUE)
  })
  invisible()
}

# "Worker 2", "Workers 1, 3 and 4".
workers_named <- function(nodes, capital = TRUE) {
  w <- if (capital) "Worker" else "worker"
  if (length(nodes) == 1L) return(sprintf("%s %d", w, nodes))
  sprintf("%ss %s and %d", w, paste(nodes[-length(nodes)], collapse = ", "), nodes[length(nodes)])
}
