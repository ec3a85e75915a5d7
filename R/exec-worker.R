# What a worker runs for the task executor: one task of a round (the keys
# of its chunks, or the tree nodes of its blocks), and the packing of key
# columns that travel between processes.

# Runs on a worker: the sizes of a task's chunks; their keys (and sizes);
# or the tree nodes of its range of blocks, with what each of its chunks
# looked like.
cluster_task <- function(job) {
  if (inherits(job$src, "tolvic_shared")) {
    job$src <- subset_source(shared_source(job$src$id), job$src$idx)
  }
  if (job$pass == "keys") return(worker_keys(job))
  job$refs <- payload_value(job$refs)
  # The groups are unpacked once a chunk must match its keys among them.
  if (!is.null(job$feed$table)) job$feed$packed <- TRUE
  if (job$pass == "size") worker_sizes(job) else worker_round(job)
}

# A key task: the distinct keys of its chunks as a part of a key set (see
# key_set()), the chunks' sizes, and whether it left its rows' places or
# codes for the readings after (see leave_places()).
worker_keys <- function(job) {
  src <- job$src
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
  if (rows || coded) leave_places(src, job$task, got$prints, part, rows, copies)
  part$rows <- NULL
  part$codes <- NULL
  if (!is.null(dict)) part <- dict_part(part, dict)
  list(part = pack_part(part), sizes = got$sizes, rows = rows, coded = coded)
}

# What a key task leaves in the folder `copies` for each of its chunks: the
# places of its rows among the task's distinct keys (`rows`), or else their
# codes of places, with what the chunk's values were (see value_print()).
leave_places <- function(src, task, prints, part, rows, copies) {
  for (k in seq_len(src$n)) {
    id <- chunk_id(src, k)
    left <- list(task = task, print = prints[[k]])
    if (rows) {
      write_copy(c(left, list(rows = part$rows[[k]])), key_rows_file(copies, id))
    } else {
      write_copy(c(left, list(code = part$codes[[k]])), key_codes_file(copies, id))
    }
  }
}

# A size task: the number of rows of each of its chunks.
worker_sizes <- function(job) {
  src <- job$src
  read <- job_reader(src, job$feed, job$plan)
  vapply(seq_len(src$n), function(k) {
    ch <- read(k)
    if (is.null(ch)) missing_chunk(src, k)
    as.double(length(ch$bin))
  }, 0)
}

# A task of a pass: the tree nodes of its range of blocks (`clip`), each
# chunk's share of it added in turn, and what each chunk looked like where
# the source does not vouch for its data.
worker_round <- function(job) {
  src <- job$src
  plan <- job$plan
  read <- job_reader(src, job$feed, plan)
  seen <- attr(read, "seen")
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
