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
#' Forked workers are started once and kept for the session, for sources
#' whose reading needs nothing of this process (files that vouch for their
#' contents, such as those of [binary_source()]): later calls reuse them, so
#' that their speed does not depend on what the session holds by then (a
#' fork costs time in proportion to the memory of the process forked). Any
#' other source is read by workers forked for the call, which find its data in
#' their copy of memory. The kept workers end with the session.
#'
#' A task whose forked worker dies (killed, or out of memory), or stops
#' answering for `timeout` seconds (it is then ended), runs again on another
#' worker, with a message (a new worker is forked in its place when none is
#' left, and otherwise by the next call); the result is the same, since each task's answer
#' depends only on its blocks. A task that fails so on three workers is an
#' error of class `tolvic_error_worker` that names its chunks. Futures and
#' mirai tasks are launched again in the same way. A cluster of the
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
  if (is.na(src$n) || !src$rereadable) {
    bar <- progress_bar(progress, src$n * opts$passes)
    on.exit(bar$done(), add = TRUE)
    check <- source_check(src)
    out <- engine_run(chunk_reader(src, plan), plan, opts$passes, progress = bar,
                      stable = !is.null(src$signature), between = check)
    if (warn) warn_dropped(out)
    return(out)
  }
  if (!is.null(task_size)) task_size <- as_chunk_size(task_size, NULL, "task_size")
  # Workers forked from here already hold the source: their jobs name it.
  shared <- backend$share(src)
  sizes <- src$sizes
  if (is.null(sizes) && src$n > 0) {
    sizing <- lapply(split(seq_len(src$n), cut_evenly(src$n, 4 * backend$workers)),
                     function(idx) list(src = job_source(src, idx, shared), plan = plan,
                                        pass = "size"))
    sizes <- unlist(backend$run(sizing), use.names = FALSE)
  }
  tasks <- cluster_tasks(sizes, plan$block, backend$workers * backend$tasks_per_worker,
                         task_size)
  bar <- progress_bar(progress, 2 * length(tasks))
  on.exit(bar$done(), add = TRUE)
  ends <- cumsum(as.double(sizes))
  starts <- ends - sizes
  # Data in memory, or a source that vouches for its data, need no
  # comparing of chunks between the rounds.
  stable <- !is.null(src$chunks) || !is.null(src$signature)
  check <- source_check(src)
  round <- function(pass, refs = NULL, prints = NULL) {
    jobs <- lapply(tasks, function(tk) {
      idx <- which(starts < tk[[2L]] & ends > tk[[1L]])
      list(src = job_source(src, idx, shared), starts = starts[idx], sizes = sizes[idx],
           clip = tk, plan = plan, pass = pass, refs = refs, stable = stable,
           prints = if (!is.null(prints)) prints[idx])
    })
    bar$label(if (pass == "sums") "sums" else "deviations")
    out <- backend$run(jobs, tick = bar$tick)
    t <- new_tally(plan, pass)
    for (part in out) tally_insert(t, part$nodes)
    prints <- vector("list", length(sizes))
    for (k in seq_along(jobs)) {
      idx <- jobs[[k]]$src$ids
      prints[idx] <- out[[k]]$prints
    }
    list(total = tally_total(t), prints = prints)
  }
  one <- round("sums")
  if (!is.null(check)) check()
  refs <- tally_refs(plan, one$total)
  two <- round("devs", refs, one$prints)
  if (!is.null(check)) check()
  out <- stats_frame(plan, one$total, two$total, refs, passes = 2L, chunks = given_chunks,
                     fed = sum(as.double(sizes)))
  if (warn) warn_dropped(out)
  out
}

# Tasks as ranges c(from, to) of positions, of whole blocks (the last one
# ends with the data), about `workers` of them.
cluster_tasks <- function(sizes, block, workers, task_size) {
  total <- sum(as.double(sizes))
  nblocks <- ceiling(total / block)
  if (nblocks == 0) return(list())
  per <- if (is.null(task_size)) ceiling(nblocks / workers) else
    max(1, floor(task_size / block))
  cuts <- unique(c(seq(0, nblocks, by = per), nblocks))
  lapply(seq_len(length(cuts) - 1L), function(k) {
    c(cuts[k] * block, min(cuts[k + 1L] * block, total))
  })
}

# Splits 1..n into about k consecutive groups.
cut_evenly <- function(n, k) {
  k <- max(1, min(n, k))
  ceiling(seq_len(n) * k / n)
}

# Runs on a worker: the sizes of a task's chunks, or the tree nodes of its
# range of blocks, with what each of its chunks looked like.
cluster_task <- function(job) {
  plan <- job$plan
  if (inherits(job$src, "tolvic_shared")) {
    job$src <- subset_source(shared_source(job$src$id), job$src$idx)
  }
  read <- chunk_reader(job$src, plan)
  if (job$pass == "size") {
    return(vapply(seq_len(job$src$n), function(k) {
      ch <- read(k)
      if (is.null(ch)) stop(sprintf("Chunk %s is missing.", format_count(job$src$ids[k])),
                            call. = FALSE)
      as.double(length(ch$bin))
    }, 0))
  }
  t <- new_tally(plan, job$pass)
  from <- job$clip[[1L]]
  to <- job$clip[[2L]]
  prints <- vector("list", job$src$n)
  for (k in seq_len(job$src$n)) {
    ch <- read(k)
    check_reread(ch, job$src$ids[k], job$sizes[k], job$prints[[k]])
    if (!isTRUE(job$stable)) prints[[k]] <- chunk_print(ch)
    at <- job$starts[k]
    n <- length(ch$bin)
    lo <- max(from - at, 0)
    hi <- min(to - at, n)
    if (lo > 0 || hi < n) ch <- slice_chunk(ch, lo + 1, hi)
    tally_add(t, ch, at + lo, job$refs)
  }
  list(nodes = tally_nodes(t), prints = prints)
}

# The chunks `idx` of the source, for a job: the chunks themselves, or where
# the workers were forked with the source in hand (`shared` is its id) only
# their numbers. Either way the job's `src$ids` are the chunks' numbers in the
# source as given.
job_source <- function(src, idx, shared = NULL) {
  if (is.null(shared)) return(subset_source(src, idx))
  structure(list(id = shared, idx = idx, ids = if (is.null(src$ids)) idx else src$ids[idx]),
            class = "tolvic_shared")
}

slice_chunk <- function(ch, from, to) {
  at <- seq(from, length.out = max(to - from + 1, 0))
  list(x = lapply(ch$x, function(v) v[at]), bin = ch$bin[at],
       w = if (!is.null(ch$w)) ch$w[at], codes = if (!is.null(ch$codes)) ch$codes[at])
}

# What a task does, for messages: "read chunks 5 to 8".
job_what <- function(jobs) {
  vapply(jobs, function(job) paste("read", chunks_named(job$src$ids)), "")
}

chunks_named <- function(ids) {
  if (!length(ids)) return("no chunks")
  if (length(ids) == 1L) return(paste("chunk", format_count(ids)))
  if (length(ids) == 2L) return(sprintf("chunks %s and %s", format_count(ids[1L]),
                                        format_count(ids[2L])))
  if (all(diff(ids) == 1)) {
    return(sprintf("chunks %s to %s", format_count(ids[1L]), format_count(ids[length(ids)])))
  }
  paste("chunks", paste(format_count(ids), collapse = ", "))
}

as_timeout <- function(timeout) {
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0 ||
      is.object(timeout)) {
    stop_arg("timeout", "a single positive number of seconds (Inf for no limit)", timeout)
  }
  as.double(timeout)
}
