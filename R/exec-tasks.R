# The task executor: a job's passes as tasks on the workers of a backend
# (see cluster-backends.R). The data are cut into tasks of whole blocks, the
# fixed stretches of observations whose running sums the engine keeps apart:
# each worker reads its own chunks and returns the tree nodes of its blocks,
# which this process completes, so the totals are those of the serial
# executor to the last bit. A chunk that straddles two tasks is read by
# both, each using its own share. The chunks' sizes come from the source, or
# from a first round that reads them (with the keys, for a grouping job).

task_exec <- function(backend, task_size = NULL) {
  backend <- relaying(backend)
  # What the passes share: the source's id on workers forked with it in hand,
  # the chunks' sizes and places, and the tasks.
  state <- new.env(parent = emptyenv())
  cut <- function(job) {
    if (!is.null(state$tasks)) return(invisible())
    task_cut(backend, state, job, task_size)
    # Many groups in a single block (as many groups as rows, say) make one
    # task: its passes run here, on what the workers have read (a file's
    # cache), not on one worker that would first be sent all the groups.
    if (length(state$tasks) <= 1L && identical(job$feed$kind, "groups") &&
        job$plan$nbins >= 2^16) {
      state$here <- serial_exec()
    }
  }
  list(
    workers = backend$workers,
    # Steps of the progress bar: tasks (unknown before the keys are found),
    # or chunks where the passes run here.
    steps = function(job, pass) {
      if (pass == "keys") return(length(key_groups(job$src$n, backend$workers)))
      if (pass == "before") return(NA)
      cut(job)
      if (!is.null(state$here)) job$src$n else length(state$tasks)
    },
    keys = function(job, bar) task_keys(backend, state, job, bar),
    first = function(job, bar) {
      cut(job)
      if (!is.null(state$here)) {
        job$feed$coded_tasks <- state$coded_tasks
        return(state$here$first(job, bar))
      }
      one <- task_round(backend, state, job, if (job$sums_only) "counts" else "sums", bar,
                        last = identical(job$last, "first"))
      c(one, list(chunks = job$src$n, fed = sum(as.double(state$sizes)),
                  code_levels = state$code_levels))
    },
    second = function(job, refs, first, bar) {
      if (!is.null(state$here)) {
        job$feed$coded_tasks <- state$coded_tasks
        return(state$here$second(job, refs, first, bar))
      }
      task_round(backend, state, job, "devs", bar, refs, first$prints, last = TRUE)
    }
  )
}

# The source's chunks `idx` for a job: workers forked with the source in hand
# find it by its id, given to the backend once.
task_piece <- function(backend, state, src, idx) {
  if (!isTRUE(state$shared_done)) {
    state$shared <- backend$share(src)
    state$shared_done <- TRUE
  }
  job_source(src, idx, state$shared)
}

# The tasks of the passes, of whole blocks, from the chunks' sizes: known from
# the key round or the source, or else read in a round of their own.
task_cut <- function(backend, state, job, task_size) {
  sizes <- if (!is.null(job$sizes)) job$sizes else job$src$sizes
  if (is.null(sizes)) sizes <- task_sizes(backend, state, job)
  state$sizes <- sizes
  state$tasks <- cluster_tasks(sizes, job$plan$block,
                               backend$workers * backend$tasks_per_worker, task_size,
                               nbins = job$plan$nbins, workers = backend$workers)
  state$ends <- cumsum(as.double(sizes))
  state$starts <- state$ends - sizes
}

task_sizes <- function(backend, state, job) {
  n <- job$src$n
  if (n == 0) return(numeric())
  jobs <- lapply(split(seq_len(n), cut_evenly(n, 4 * backend$workers)), function(idx) {
    list(src = task_piece(backend, state, job$src, idx), feed = job$feed, plan = job$plan,
         pass = "size")
  })
  unlist(backend$run(jobs), use.names = FALSE)
}

# One pass as tasks: the tree nodes of every task's blocks inserted into one
# tally as each task answers (the tree over block numbers fixes how they
# add, whatever their order), and what each chunk looked like, for the next
# pass to compare.
task_round <- function(backend, state, job, pass, bar, refs = NULL, prints = NULL,
                       last = FALSE) {
  starts <- state$starts
  ends <- state$ends
  # Factor codes are matched by the levels of the first chunk that has them
  # with rows, once a round found them.
  if (!is.null(state$code_levels)) job$plan$code_levels <- state$code_levels
  # The groups are packed once for both rounds of a call.
  if (is.null(state$feed)) state$feed <- pack_feed(job$feed)
  feed <- state$feed
  # A chunk of no rows goes with the task where it lies, which reads it (a
  # source that declares none where the chunk has some is then found out).
  last_end <- if (length(state$tasks)) state$tasks[[length(state$tasks)]][[2L]]
  idx <- lapply(state$tasks, function(tk) {
    which((starts < tk[[2L]] & ends > tk[[1L]]) |
          (starts == ends & starts >= tk[[1L]] & (starts < tk[[2L]] | tk[[2L]] == last_end)))
  })
  # In the last reading, a chunk read by several tasks is released by the
  # last of them (see releasing()), marked in a folder of this reading.
  marks <- NULL
  if (last && !is.null(job$src$release)) {
    marks <- tempfile("tolvic-read", tmpdir = scratch_dir())
    dir.create(marks)
    on.exit(unlink(marks, recursive = TRUE), add = TRUE)
  }
  counts <- tabulate(as.integer(unlist(idx)), length(starts))
  # Many groups' reference values go to workers on this machine in one file
  # for the round, which each reads at once, not one task after another
  # through this process.
  sent <- refs
  if (isTRUE(backend$local) && utils::object.size(refs) >= spill_bytes) {
    sent <- payload_file(refs)
    on.exit(unlink(sent$path), add = TRUE)
  }
  # So do the groups, which a task reads only where its chunks must match
  # their keys (1e6 string keys: 10 MB a task, sent one task after another).
  if (isTRUE(backend$local) && !is.null(feed$table) &&
      utils::object.size(feed$table) >= spill_bytes) {
    feed$table <- payload_file(feed$table)
    on.exit(unlink(feed$table$path), add = TRUE)
  }
  jobs <- lapply(seq_along(state$tasks), function(k) {
    at <- idx[[k]]
    list(src = task_piece(backend, state, job$src, at), feed = feed, starts = starts[at],
         sizes = state$sizes[at], clip = state$tasks[[k]], plan = job$plan, pass = pass,
         refs = sent, stable = job$stable, prints = if (!is.null(prints)) prints[at],
         last = last, marks = marks, counts = counts[at])
  })
  tally <- new_tally(job$plan, pass, refs = refs)
  seen <- vector("list", length(jobs))
  levels <- vector("list", length(jobs))
  backend$run(jobs, tick = bar$tick, take = function(k, value) {
    tally_insert(tally, value$nodes)
    seen[k] <<- list(value$prints)
    levels[k] <<- list(value$levels)
  })
  # Each task matched its chunks' factor codes by the levels of its own first
  # chunk that has them; one reading does so by the source's first. Where a
  # task's were others, the round is run again with the source's.
  found <- Filter(Negate(is.null), levels)
  if (length(found)) {
    state$code_levels <- found[[1L]]
    if (!all(vapply(found, identical, NA, found[[1L]]))) {
      bar$more(length(jobs))
      return(task_round(backend, state, job, pass, bar, refs, prints, last))
    }
  }
  prints <- vector("list", length(state$sizes))
  for (k in seq_along(jobs)) prints[jobs[[k]]$src$ids] <- seen[[k]]
  list(total = tally_total(tally), prints = prints)
}

# What every task of a round shares, written once to a file of the scratch
# space (see task_round()), under an id of its own.
payload_file <- function(value) {
  path <- tempfile("tolvic-round", tmpdir = scratch_dir())
  write_copy(value, path)
  structure(list(path = path, id = basename(path)), class = "tolvic_payload")
}

# Runs on a worker: a round's shared value, read from its file once for all
# the tasks of the round that this worker runs, and let go at its first task
# of a round without one.
worker_payload <- new.env(parent = emptyenv())

payload_value <- function(p) {
  if (!inherits(p, "tolvic_payload")) {
    worker_payload$id <- NULL
    worker_payload$value <- NULL
    return(p)
  }
  if (!identical(worker_payload$id, p$id)) {
    worker_payload$id <- NULL
    worker_payload$value <- read_copy(p$path)
    worker_payload$id <- p$id
  }
  worker_payload$value
}

# Tasks as ranges c(from, to) of positions, of whole blocks (the last one
# ends with the data), about `slots` of them.
#
# Each task sends this process the tree nodes of its blocks, one for each
# block unless its blocks make whole subtrees: where those nodes are large
# (many bins), this process adding them one after another is what the round
# waits for, and the tasks take runs of blocks of a power of two, one node
# each (see aligned_run()): 24 blocks of a million bins on 14 workers make 12
# tasks of two blocks, in the time of 24 tasks of one block.
cluster_tasks <- function(sizes, block, slots, task_size, nbins = 0, workers = slots) {
  total <- sum(as.double(sizes))
  nblocks <- ceiling(total / block)
  # Chunks of no rows still make a task, which reads them.
  if (nblocks == 0) return(if (length(sizes)) list(c(0, 0)) else list())
  per <- if (is.null(task_size)) ceiling(nblocks / slots) else
    max(1, floor(task_size / block))
  if (is.null(task_size) && nbins >= large_nodes) per <- aligned_run(nblocks, workers)
  cuts <- unique(c(seq(0, nblocks, by = per), nblocks))
  lapply(seq_len(length(cuts) - 1L), function(k) {
    c(cuts[k] * block, min(cuts[k + 1L] * block, total))
  })
}

# Bins from which a block's tree node is large enough (8 MB and more a
# field) that the tasks are cut to send fewer of them.
large_nodes <- 2^18

# The run of blocks, a power of two, for `nblocks` blocks of many bins on
# `workers` workers: the longest run of blocks a worker takes, in blocks,
# plus an eighth of a block for each node this process adds (a block of 4e6
# rows and a million groups took a worker about 0.4 s from the cache, its
# node this process about 60 ms); the largest run of the least.
aligned_run <- function(nblocks, workers) {
  runs <- 2^(0:ceiling(log2(nblocks)))
  tasks <- ceiling(nblocks / runs)
  cost <- ceiling(tasks / workers) * runs + tasks / 8
  max(runs[cost == min(cost)])
}

# Splits 1..n into about k consecutive groups.
cut_evenly <- function(n, k) {
  k <- max(1, min(n, k))
  ceiling(seq_len(n) * k / n)
}

missing_chunk <- function(src, k) {
  abort_tolvic(sprintf("Chunk %s is missing.", format_count(chunk_id(src, k))),
               c("tolvic_error_missing", "tolvic_error_source"))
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
