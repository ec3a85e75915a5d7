#' Per-bin summary statistics on a cluster
#'
#' `cluster_stats()` spreads the work of [stream_stats()] over the workers of
#' a cluster of the `parallel` package, such as one made by
#' [parallel::makePSOCKcluster()], which can span several machines over ssh.
#' The chunks are grouped into tasks of consecutive chunks of at most
#' `task_size` values in all, by [grouprunningcumsum()] over the chunk sizes
#' (a chunk larger than `task_size` is a task by itself). Each worker
#' computes the statistics of its task's chunks, reading them twice where the
#' source allows, and the partial results are merged in task order by
#' [merge_stats()].
#'
#' When the source knows its number of chunks (a list, [binary_source()], or
#' a function given `n`), each worker reads its own chunks: the source travels
#' to the workers, so its files must be visible to them under the same paths,
#' and a function source must work there. Otherwise (a text file, a
#' function of unknown length) this process reads the chunks, one per worker
#' at a time, and sends each to a worker as a task of its own.
#'
#' Counts, missing-value counts, total weights and code tallies are the same
#' as in one process. Sums, means and variances agree with [stream_stats()]
#' to rounding (the parts' sums are added rather than accumulated value by
#' value), which is of the order of `1e-15` relative for the means and
#' variances.
#'
#' The workers need the package: it must be installed in a library they
#' search (see `.libPaths()`), on every machine of the cluster.
#'
#' @param cl A cluster from [parallel::makeCluster()] or
#'   [parallel::makePSOCKcluster()].
#' @param task_size The most values in one task. By default the data are cut
#'   into about four tasks per worker.
#' @inheritParams stream_stats
#' @inherit binned_stats return
#' @export
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' parallel::clusterCall(cl, function(lib) .libPaths(lib), .libPaths())
#' set.seed(3)
#' chunks <- lapply(1:6, function(i) {
#'   list(x = rnorm(1000, mean = i), bin = sample.int(4, 1000, replace = TRUE))
#' })
#' s <- cluster_stats(cl, chunks, nbins = 4)
#' parallel::stopCluster(cl)
#' s
#' s$var / stream_stats(chunks, nbins = 4)$var - 1
#' }
cluster_stats <- function(cl, source, nbins = NULL,
                          weights = c("none", "frequency", "reliability"), nlevels = NULL,
                          task_size = NULL, progress = interactive(), labels = NULL) {
  if (!inherits(cl, "cluster") || !length(cl)) {
    stop_arg("cl", "a cluster made by parallel::makeCluster()", cl)
  }
  src <- chunk_source(source)
  opts <- stats_options(src, nbins, weights, nlevels, NULL, labels)
  if (!is.null(src$close)) on.exit(src$close(), add = TRUE)
  workers <- length(cl)
  if (!is.na(src$n)) {
    sizes <- if (is.null(src$sizes)) rep(1, src$n) else src$sizes
    if (is.null(task_size)) {
      task_size <- max(c(sizes, ceiling(sum(as.double(sizes)) / (4 * workers)), 1))
    }
    task_size <- as_count(min(task_size, max_int), "task_size")
    group <- grouprunningcumsum(pmin(sizes, max_int), task_size)
    tasks <- lapply(split(seq_len(src$n), group), function(idx) subset_source(src, idx))
    bar <- progress_bar(progress, length(tasks))
    parts <- list()
    for (r in seq_len(ceiling(length(tasks) / workers))) {
      round <- tasks[seq((r - 1) * workers + 1, min(r * workers, length(tasks)))]
      parts <- c(parts, parallel::clusterApply(cl, round, cluster_task, opts))
      for (i in seq_along(round)) bar$tick()
    }
  } else {
    bar <- progress_bar(progress, NA)
    parts <- list()
    i <- 0
    repeat {
      round <- list()
      while (length(round) < workers) {
        ch <- read_chunk(src, i + 1)
        if (is.null(ch)) break
        i <- i + 1
        task <- chunk_source(list(ch))
        task$ids <- i
        round[[length(round) + 1L]] <- task
      }
      if (!length(round)) break
      parts <- c(parts, parallel::clusterApply(cl, round, cluster_task, opts))
      for (j in seq_along(round)) bar$tick()
    }
  }
  bar$done()
  if (!length(parts)) {
    return(run_stats(function(i) NULL, opts$nbins, opts$weights, opts$nlevels, 2L, opts$labels))
  }
  merge_stats(parts)
}

# Runs on a worker: the statistics of one task's chunks.
cluster_task <- function(task, opts) {
  run_stats(chunk_reader(task, opts$weights, opts$nlevels), opts$nbins, opts$weights,
            opts$nlevels, passes = if (task$rereadable) 2L else 1L, labels = opts$labels)
}
