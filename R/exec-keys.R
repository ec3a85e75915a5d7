# The key round of the task executor: the distinct keys of every task's
# chunks, joined here one answer after another in a fixed order, and what
# the tasks leave so that the passes after find each chunk's groups with no
# key read again.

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
