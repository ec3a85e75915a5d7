#' Per-bin summary statistics on several processes
#'
#' `cluster_stats()` spreads the work of [stream_stats()] over worker
#' processes: a cluster of the `parallel` package (such as one made by
#' [parallel::makePSOCKcluster()], which can span several machines over ssh),
#' forked copies of this R process, the daemons of the `mirai` package
#' ([mirai::daemons()]), or whatever backend the `future` package is set up
#' to use ([future::plan()]: multisession, a cluster, a batch scheduler
#' through future.batchtools, ...). The results are identical, to
#' the last bit, to those of [stream_stats()] in one process, whatever the
#' number of workers and however the work falls to them.
#'
#' The data are cut into tasks of whole blocks, the fixed stretches of
#' consecutive observations whose running sums the engine keeps apart (see
#' [binned_stats()]). Each worker reads its own chunks of the source and
#' returns the block totals of its tasks, summed within the binary tree over
#' block numbers as far as its blocks reach; this process completes the tree.
#' Two rounds run: the sums, whose bin means every worker then receives, and
#' the deviations from them. A chunk that straddles two tasks is read by
#' both, each using its own share.
#'
#' The source travels to the workers, so its files must be visible to them
#' under the same paths, and a function source must work there. The source
#' must know its number of chunks (a list, [binary_source()], or a function
#' given `n`), and be readable twice; when it does not know the sizes of its
#' chunks, the workers first read them to tell. A source that can be read
#' only once, or of unknown length, is summarised in this process, as
#' [stream_stats()] would.
#'
#' A cluster's workers need the package: it must be installed in a library
#' they search (see `.libPaths()`), on every machine of the cluster. Forked
#' workers share this process's memory, so data in memory are not copied to
#' them; they need a platform with fork (not Windows, where a socket cluster
#' of that many workers is made instead).
#'
#' Workers are started once and kept for the session, for sources whose
#' reading needs nothing of this process (files that vouch for their
#' contents, such as those of [binary_source()]): later calls reuse them, so
#' that their speed does not depend on what the session holds by then. They
#' are forked while the session is small, and started as new R processes
#' (on Linux, where the package is installed) once it holds more than the
#' option `tolvic.fork_memory` (bytes, by default 256 MiB; `Inf` always
#' forks): a child forked from a large session is slowed by the copies the
#' system makes of every page it inherited and writes. Any other source is
#' read by workers forked for the call, which find its data in their copy of
#' memory. The kept workers end with the session.
#'
#' A task whose forked worker dies (killed, or out of memory), or stops
#' answering for `timeout` seconds (it is then ended), runs again on another
#' worker, with a message (a new worker is forked in its place when none is
#' left, and otherwise by the next call); the result is the same, since each
#' task's answer depends only on its blocks. A task that fails so on three
#' workers is an error of class `tolvic_error_worker` that names its chunks.
#' Futures and mirai tasks are launched again in the same way, while a mirai
#' daemon is left to run them: a task lost, or waiting, when no daemon is left
#' is that error at once. A cluster of the
#' `parallel` package is reached through that package's functions only
#' ([parallel::clusterApplyLB()]): its workers take as long as they take,
#' and a worker it loses, or an interrupt, leaves the cluster to be stopped
#' and made again.
#'
#' Each worker parses with one thread of data.table (see
#' [data.table::setDTthreads()]), the other cores being busy with the other
#' workers.
#'
#' @param cl Where the work runs: a whole number of forked workers (by
#'   default [default_workers()]); a cluster from [parallel::makeCluster()]
#'   or [parallel::makePSOCKcluster()]; `"future"` for the backend set by
#'   [future::plan()] (needs the package `future`); or `"mirai"` for the
#'   daemons set by [mirai::daemons()] (needs the package `mirai`), which
#'   may run on this machine, on others over ssh or TLS, or from a
#'   scheduler.
#' @param task_size The most values in one task. By default the data are cut
#'   into tasks of whole blocks, three for each forked worker (so that a
#'   worker slowed by others on the machine holds the rest up less) and one
#'   for each worker elsewhere, where each answer costs more.
#' @param timeout The most seconds a worker may take over one task before it
#'   counts as lost and the task runs again elsewhere (by default the option
#'   `tolvic.timeout`, or `Inf` for no limit). Kept by forked workers,
#'   futures and mirai daemons; a cluster of the `parallel` package waits as
#'   long as its workers take.
#' @inheritParams stream_stats
#' @inherit binned_stats return
#' @export
#' @examples
#' \donttest{
#' set.seed(3)
#' chunks <- lapply(1:6, function(i) {
#'   list(x = rnorm(1000, mean = i), bin = sample.int(4, 1000, replace = TRUE))
#' })
#' serial <- stream_stats(chunks, nbins = 4)
#'
#' cl <- parallel::makePSOCKcluster(2)
#' parallel::clusterCall(cl, do.call, ".libPaths", list(.libPaths()))
#' s <- cluster_stats(cl, chunks, nbins = 4)
#' parallel::stopCluster(cl)
#' identical(s, serial)
#'
#' # Forked workers, where the platform has them.
#' identical(cluster_stats(2, chunks, nbins = 4), serial)
#' }
cluster_stats <- function(cl = default_workers(), source, nbins = NULL, weights = NULL,
                          nlevels = NULL, task_size = NULL, progress = interactive(),
                          labels = NULL,
                          timeout = getOption("tolvic.timeout", Inf),
                          warn = getOption("tolvic.warn", TRUE)) {
  as_flag(warn, "warn")
  timeout <- as_timeout(timeout)
  backend <- as_backend(cl, timeout)
  on.exit(backend$done(), add = TRUE)
  src <- source_begin(as_source(source))
  on.exit(source_end(src), add = TRUE)
  opts <- stats_options(src, nbins, weights, nlevels, NULL, labels)
  plan <- opts$plan
  src <- block_chunks(src, plan)
  # Enough chunks for every worker to have a few; the result counts the
  # chunks of the source as given.
  given_chunks <- src$n
  if (!is.null(src$finer)) {
    finer <- source_begin(src$finer(4 * backend$workers))
    on.exit(source_end(finer), add = TRUE)
    src <- finer
  }
  if (!is.null(task_size)) task_size <- as_chunk_size(task_size, NULL, "task_size")
  # A source that can be read only once, or of unknown length, is read here.
  here <- is.na(src$n) || !src$rereadable
  exec <- if (here) serial_exec() else task_exec(backend, task_size)
  job <- new_job(src, list(kind = "bins"), plan, passes = if (here) opts$passes else 2L)
  bins_stats(job, exec, progress, warn, chunks = if (here) NULL else given_chunks)
}

as_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0 ||
      is.object(timeout)) {
    stop_arg("timeout", "a single positive number of seconds (Inf for no limit)", timeout)
  }
  as.double(timeout)
}
