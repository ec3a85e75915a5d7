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

# The key round: each task the distinct keys of its chunks, joined here in the
# order of their chunks, so that the table does not depend on who read them.
# Each answer is joined as soon as those before it are in, while the workers
# read on; it is then let go.
#
# Where the job keeps group numbers in a folder that the workers see, and
# the source vouches for its data between readings, each task also leaves
# there, for each of its chunks, its rows' places among the task's distinct
# keys, and this process the group of each of those: the passes after find
# a chunk's groups with no key read again (see group_reader()).
task_keys <- function(backend, state, job, bar) {
  n <- job$src$n
  groups <- key_groups(n, backend$workers)
  round <- pool_token()
  copies <- job$feed$copies
  dict <- if (is.character(copies)) key_dict_file(copies, round)
  jobs <- lapply(seq_along(groups), function(k) {
    list(src = task_piece(backend, state, job$src, groups[[k]]), feed = job$feed, pass = "keys",
         task = sprintf("%s-%d", round, k), stable = job$stable)
  })
  found <- key_set(job$feed$opts$by, sort_levels = isTRUE(job$src$sorted_levels))
  kept <- vector("list", length(jobs))
  coded <- vector("list", length(jobs))
  waiting <- vector("list", length(jobs))
  came <- logical(length(jobs))
  sizes <- vector("list", length(jobs))
  joined <- 0L
  take <- function(k, value) {
    waiting[k] <<- list(value)
    came[k] <<- TRUE
    while (joined < length(jobs) && came[joined + 1L]) {
      joined <<- joined + 1L
      got <- waiting[[joined]]
      waiting[joined] <<- list(NULL)
      part <- unpack_part(got$part)
      id <- found$add_part(part, keep = isTRUE(got$rows))
      # The first answer's many strings, for the tasks still reading.
      if (joined == 1L && !is.null(dict) && length(jobs) > 1L) write_key_dict(found, dict)
      if (isTRUE(got$rows)) kept[joined] <<- list(id)
      if (isTRUE(got$coded)) coded[joined] <<- list(part$values)
      sizes[joined] <<- list(got$sizes)
    }
  }
  backend$run(jobs, tick = bar$tick, take = take)
  table <- keys_table(found, job$feed$opts$by)
  for (k in which(!vapply(kept, is.null, NA))) {
    write_copy(found$part_groups(kept[[k]]), task_groups_file(job$feed$copies, jobs[[k]]$task))
  }
  # The tasks whose codes of places are the table's own codes.
  own <- vapply(coded, function(v) !is.null(v) && own_codes(v, table), NA)
  state$coded_tasks <- vapply(jobs[own], `[[`, "", "task")
  list(table = table, sizes = unlist(sizes, use.names = FALSE))
}

# The files of a key task's places of rows, for chunk `id`, and of the groups
# of its distinct keys, in the folder `copies`; and of its rows' codes of
# places (see key_set()).
key_rows_file <- function(copies, id) file.path(copies, sprintf("%s.rows.rds", format(id)))

key_codes_file <- function(copies, id) file.path(copies, sprintf("%s.codes.rds", format(id)))

# Whether a key task's codes of places, its columns' distinct values being
# `values` (sorted), are codes of the table's index, which finds their
# groups by direct lookup: number columns with no NA, each holding the
# table's values, no more, in the same order, so that both code a row alike.
own_codes <- function(values, table) {
  if (!all(vapply(values, is.atomic, NA))) return(FALSE)
  index <- attr(table, "key_index")
  if (is.null(index) || is.null(index[["lut"]]) || length(values) != length(index$dicts) ||
      length(values) * prod(index$sizes) > .Machine$integer.max) {
    return(FALSE)
  }
  all(vapply(seq_along(values), function(j) {
    v <- values[[j]]
    index$kinds[[j]] == "number" && key_kind(v) == "number" && !anyNA(v) &&
      index$sizes[[j]] == length(v) && identical(as.double(unclass(v)), index$dicts[[j]])
  }, NA))
}

task_groups_file <- function(copies, task) file.path(copies, sprintf("%s.groups.rds", task))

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

# Tasks of the key round: one per worker. Each answers with the distinct keys
# of its chunks, which this process joins one answer after another: with
# many keys, more and smaller tasks send the same keys more often.
key_jobs <- function(n, workers) if (is.na(n) || n == 0) 0 else min(n, workers)

# The chunks of each key task. Where there are two chunks or more for each
# worker, the first task is the first chunk alone: its answer comes while
# the others read, and where its keys are many strings they are a
# dictionary that spares the others' answers their strings (see
# write_key_dict()). The worker that read it takes the last task, a chunk
# smaller than the rest where the chunks allow.
key_groups <- function(n, workers) {
  k <- key_jobs(n, workers)
  if (k == 0) return(NULL)
  if (workers < 2L || n < 2 * workers) return(split(seq_len(n), cut_evenly(n, k)))
  rest <- n - 1
  q <- rest %/% workers
  r <- rest %% workers
  sizes <- c(rep(q + 1, r), rep(q, workers - r))
  c(list(1L), unname(split(seq.int(2, n), rep(seq_along(sizes), sizes))))
}

# A key round's dictionary: the string columns of many distinct values that
# its first answer brought, as this process's key set holds them (their
# codes here are their places in it, for good: values only join after).
# Written once, whole, under the round's name; a task that finds it when it
# has read its chunks answers with each value's place in it, and the values
# not there (see dict_part()).
key_dict_file <- function(copies, round) file.path(copies, sprintf("%s.dict.rds", round))

dict_strings <- 2^16

write_key_dict <- function(found, path) {
  values <- found$values()
  cols <- which(vapply(values, function(v) is.character(v) && length(v) >= dict_strings, NA))
  if (!length(cols)) return(invisible())
  write_copy(list(cols = cols, values = lapply(values[cols], pack_strings)), path)
}

# Runs on a worker: a key part's string columns coded by the round's
# dictionary, where there is one: list(at, new, known) of class
# "tolvic_dict_coded", `at` each value's place in the dictionary (NA where
# not there), `new` the values not there and `known` the dictionary's
# length.
dict_part <- function(part, path) {
  if (is.null(path) || is.null(part$held) || !file.exists(path)) return(part)
  d <- tryCatch(read_copy(path), error = function(e) NULL)
  if (is.null(d)) return(part)
  for (k in seq_along(d$cols)) {
    j <- d$cols[[k]]
    v <- part$values[[j]]
    if (!is.character(v)) next
    known <- d$values[[k]]
    if (inherits(known, "tolvic_packed")) known <- unpack_strings(known)
    at <- data.table::chmatch(v, known)
    part$values[[j]] <- structure(list(at = at, new = v[is.na(at)], known = length(known)),
                                  class = "tolvic_dict_coded")
  }
  part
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

# Runs on a worker: the sizes of a task's chunks; their keys (and sizes);
# or the tree nodes of its range of blocks, with what each of its chunks
# looked like.
cluster_task <- function(job) {
  plan <- job$plan
  if (inherits(job$src, "tolvic_shared")) {
    job$src <- subset_source(shared_source(job$src$id), job$src$idx)
  }
  src <- job$src
  if (job$pass == "keys") {
    # Rows are placed only for sources that vouch for their data between
    # readings (by a signature, or chunks in memory): the readings after
    # read no keys, and so could not see one that changed.
    copies <- job$feed$copies
    leave <- is.character(copies) && isTRUE(job$stable) && !is.null(job$task) &&
      dir.exists(copies)
    # Where rows are placed, the readings after read no keys: their strings
    # are kept for them only where the rows turn out not to be.
    hold <- leave && !is.null(src$hold_strings)
    if (hold) {
      src$hold_strings("start")
      on.exit(src$hold_strings("drop"), add = TRUE)
    }
    # Room for garbage once in a round: a worker's second key task (see
    # key_groups()) finds it made (1e8 rows by a million string keys, 14
    # workers: asking again cost that worker 0.3 s, and the round waited).
    round <- if (!is.null(job$task)) sub("-[0-9]+$", "", job$task)
    room <- is.null(round) || !identical(worker_room$round, round)
    found <- key_set(job$feed$opts$by, keep_rows = leave, room = room,
                     sort_levels = isTRUE(src$sorted_levels))
    got <- read_keys(src, job$feed$opts, found = found, with_prints = leave)
    if (found$made_room()) worker_room$round <- round
    if (length(got$sizes) != src$n) missing_chunk(src, length(got$sizes) + 1L)
    dict <- if (is.character(copies) && !is.null(round)) key_dict_file(copies, round)
    # Strings coded by the round's dictionary need not be sorted first.
    part <- got$found$part(sort_strings = is.null(dict) || !file.exists(dict))
    rows <- leave && !is.null(part$rows)
    if (hold) src$hold_strings(if (rows) "drop" else "keep")
    # Rows nearly all distinct leave their codes of places instead, which
    # this process may use where it reads the chunks itself.
    coded <- leave && !rows && !is.null(part$codes)
    if (rows || coded) {
      for (k in seq_len(src$n)) {
        id <- chunk_id(src, k)
        left <- list(task = job$task, print = got$prints[[k]])
        if (rows) write_copy(c(left, list(rows = part$rows[[k]])), key_rows_file(copies, id))
        if (coded) write_copy(c(left, list(code = part$codes[[k]])), key_codes_file(copies, id))
      }
    }
    part$rows <- NULL
    part$codes <- NULL
    if (!is.null(dict)) part <- dict_part(part, dict)
    return(list(part = pack_part(part), sizes = got$sizes, rows = rows, coded = coded))
  }
  job$refs <- payload_value(job$refs)
  # The groups are unpacked once a chunk must match its keys among them.
  if (!is.null(job$feed$table)) job$feed$packed <- TRUE
  read <- job_reader(src, job$feed, plan)
  seen <- attr(read, "seen")
  if (job$pass == "size") {
    return(vapply(seq_len(src$n), function(k) {
      ch <- read(k)
      if (is.null(ch)) missing_chunk(src, k)
      as.double(length(ch$bin))
    }, 0))
  }
  tally <- new_tally(plan, job$pass, refs = job$refs)
  from <- job$clip[[1L]]
  to <- job$clip[[2L]]
  # In the last reading, the source releases the chunks that lie whole in
  # this task's range, and those shared with other tasks once all of them
  # have read them.
  if (isTRUE(job$last)) {
    ends <- job$starts + job$sizes
    keep <- which(job$starts < from | ends > to)
    read <- releasing(read, src, keep = keep, shared = if (!is.null(job$marks)) {
      list(dir = job$marks, counts = job$counts[keep], name = format(from, scientific = FALSE))
    })
  }
  prints <- vector("list", src$n)
  for (k in seq_len(src$n)) {
    ch <- read(k)
    check_reread(ch, src$ids[k], job$sizes[k], job$prints[[k]])
    if (!isTRUE(job$stable)) prints[[k]] <- chunk_print(ch)
    at <- job$starts[k]
    n <- length(ch$bin)
    lo <- max(from - at, 0)
    hi <- min(to - at, n)
    if (lo > 0 || hi < n) ch <- slice_chunk(ch, lo + 1, hi)
    tally_add(tally, ch, at + lo, job$refs)
  }
  list(nodes = tally_nodes(tally), prints = prints,
       levels = if (!is.null(seen) && is.null(plan$code_levels)) seen$codes)
}

# The key round in which this worker last asked room for garbage.
worker_room <- new.env(parent = emptyenv())

# Key columns travel to and from workers with each string column as one
# string: R serialises a character vector string by string, which for many
# keys costs more than the work of the task. The index that finds keys among
# them is made again where they arrive, whatever their types.
pack_keys <- function(table) {
  if (is.null(table)) return(NULL)
  attr(table, "key_index") <- NULL
  for (j in seq_along(table)) {
    if (is.character(table[[j]])) table[[j]] <- pack_strings(table[[j]])
  }
  table
}

unpack_keys <- function(table) {
  if (is.null(table)) return(NULL)
  packed <- vapply(table, inherits, TRUE, "tolvic_packed")
  for (j in which(packed)) table[[j]] <- unpack_strings(table[[j]])
  attr(table, "key_index") <- key_index(table)
  table
}

# A key set's part (see key_set()) travels with its string values packed.
pack_part <- function(part) {
  for (j in seq_along(part$values)) {
    v <- part$values[[j]]
    if (is.character(v)) part$values[[j]] <- pack_strings(v)
    if (inherits(v, "tolvic_dict_coded")) part$values[[j]]$new <- pack_strings(v$new)
  }
  part
}

unpack_part <- function(part) {
  for (j in seq_along(part$values)) {
    v <- part$values[[j]]
    if (inherits(v, "tolvic_packed")) part$values[[j]] <- unpack_strings(v)
    if (inherits(v, "tolvic_dict_coded") && inherits(v$new, "tolvic_packed")) {
      part$values[[j]]$new <- unpack_strings(v$new)
    }
  }
  part
}

# A feed's groups packed, under an id of their own: a worker that unpacked
# them for one task of a call keeps them for its next (see
# unpacked_groups()).
pack_feed <- function(feed) {
  if (is.null(feed$table)) return(feed)
  feed$table <- pack_keys(feed$table)
  feed$table_id <- pool_token()
  feed
}

# Runs on a worker: the groups of a job's feed, unpacked with their index, or
# as this worker unpacked them for its last task of the same call. Only the
# groups of the last call are kept.
worker_groups <- new.env(parent = emptyenv())

unpacked_groups <- function(feed) {
  id <- feed$table_id
  if (!is.null(id) && identical(worker_groups$id, id)) return(worker_groups$table)
  worker_groups$id <- NULL
  worker_groups$table <- NULL
  table <- feed$table
  if (inherits(table, "tolvic_payload")) table <- read_copy(table$path)
  table <- unpack_keys(table)
  if (!is.null(id)) {
    worker_groups$id <- id
    worker_groups$table <- table
  }
  table
}

# Strings as one, each followed by a separator that none of them holds; as
# they are where one does, or where their encodings are not all UTF-8 or the
# native one (their marks then survive the round trip). fwrite() joins them
# many times faster than paste(), through a file of the scratch space.
pack_strings <- function(v) {
  sep <- "\x1f"
  if (!length(v)) return(v)
  enc <- Encoding(v)
  utf8 <- enc == "UTF-8"
  if (any(enc == "latin1") || any(enc == "bytes") ||
      (any(utf8) && !all(utf8) && !isTRUE(l10n_info()[["UTF-8"]]))) {
    return(v)
  }
  tmp <- tempfile("tolvic-strings", tmpdir = scratch_dir())
  on.exit(unlink(tmp))
  data.table::fwrite(list(v), tmp, col.names = FALSE, quote = FALSE, eol = sep, na = "")
  b <- readBin(tmp, "raw", file.size(tmp))
  # As many separators as strings: none holds one.
  if (length(grepRaw(sep, b, fixed = TRUE, all = TRUE)) != length(v)) return(v)
  text <- rawToChar(b)
  if (any(utf8)) Encoding(text) <- "UTF-8"
  structure(list(text = text, na = which(is.na(v)), n = length(v)), class = "tolvic_packed")
}

unpack_strings <- function(p) {
  v <- if (p$n) strsplit(p$text, "\x1f", fixed = TRUE)[[1L]] else character()
  length(v) <- p$n
  v[is.na(v)] <- ""
  v[p$na] <- NA_character_
  v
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
