# The driver: what stream_stats(), cluster_stats() and group_stats() do with
# a source, written once. They differ only in how a chunk becomes the
# engine's fields (the job's `feed`) and in where the passes run (the
# executor: this process, or tasks on workers; see exec-serial.R and
# exec-tasks.R). The driver finds the keys of a grouping job, runs the passes
# the statistics need with the pass named on the progress bar, checks the
# source's signature after each of them, and gives the totals; the callers
# open and close the reading (source_begin(), source_end()) and finish the
# figures.

# A job: the source (begun), the engine plan (made by the driver for a
# grouping job, once its groups are known), how a chunk becomes the engine's
# fields, and the passes: 2, 1 (deviations from references learnt on the way)
# or `sums_only` (counts and sums alone, one reading).
#
# A job's feed says how chunk i becomes the fields x (a list of value
# columns), bin, w and codes:
#   list(kind = "bins")   chunks with fields `x`, `bin`, `w`, `codes`,
#                         checked against the plan (bins by number or label);
#   list(kind = "groups", opts, table, copies, copy_groups)  the value, key
#                         and weight columns read by name, each row's key
#                         matched among the groups `table` (NULL until the
#                         driver finds them); `copies`, a folder where the
#                         group numbers of each chunk are kept for the next
#                         pass (where `copy_groups`) and the places of its
#                         rows left by the key round;
#   list(kind = "ready")  chunks that already are the engine's fields.
new_job <- function(src, feed, plan = NULL, passes = 2L, sums_only = FALSE) {
  list(src = src, feed = feed, plan = plan, passes = passes, sums_only = sums_only,
       # A list of chunks, or a source that vouches for its data by a
       # signature, needs no comparing of its chunks between readings.
       stable = !is.null(src$chunks) || !is.null(src$signature))
}

# Runs a job on an executor: the totals of its passes (`tot1`, and `tot2`
# and `refs` unless it takes counts and sums alone), the number of chunks
# and of observations read, and the job as run (its plan and groups known).
drive <- function(job, exec, progress = FALSE) {
  bar <- progress_bar(progress, NA)
  on.exit(bar$done(), add = TRUE)
  check <- source_check(job$src)
  rounds <- if (job$passes == 2L && !job$sums_only) 2 else 1
  finding <- identical(job$feed$kind, "groups") && is.null(job$feed$table)
  # Room for garbage (see gc_room()): reading files alone, once (asking
  # again before each reading raised the peak and the time, through fresh
  # pages); joining the answers of workers, before the rounds after the keys
  # where the groups hold many strings, which make every collection slow
  # (key_set() asks as it finds them).
  alone <- is.null(exec$workers)
  if (alone && wants_room(job$src)) gc_room(room_size(1))
  # At most 256 MB for the rounds: the garbage of the nodes that come is what
  # gathers then (1e8 rows by a million string keys on 14 workers: its peak
  # 0.95 GB with 512 MB, 0.78-0.81 GB with 256 MB, in no more time).
  again <- function() {
    if (!alone && wants_room(job$src) && many_string_keys(job$feed$table)) {
      gc_room(min(2^28, room_size(1 + exec$workers)))
    }
  }
  # The bar's end: every pass over the chunks, or over the tasks once cut.
  keys <- if (finding) exec$steps(job, "keys") else 0
  if (finding) {
    bar$label("keys")
    bar$total(keys + rounds * exec$steps(job, "before"))
    found <- exec$keys(job, bar)
    job$feed$table <- found$table
    job$sizes <- found$sizes
    job$feed$discovered <- TRUE
    if (!is.null(check)) check()
  }
  if (is.null(job$plan)) job$plan <- group_plan(job$feed, job$src$schema)
  # The last reading lets the source release each chunk as it is read.
  job$last <- if (rounds == 2) "second" else "first"
  bar$label(if (rounds == 2) "sums" else "one pass")
  bar$total(keys + rounds * exec$steps(job, "first"))
  again()
  first <- exec$first(job, bar)
  if (!is.null(check)) check()
  # The levels by which factor codes were matched name the code counts.
  if (!is.null(job$plan$nlevels) && length(first$code_levels) == job$plan$nlevels) {
    job$plan$code_labels <- first$code_levels
  }
  out <- list(tot1 = first$total, chunks = first$chunks, fed = first$fed, job = job)
  if (job$sums_only) return(out)
  # Means of whole numbers whose sums are exact need no deviations.
  if (whole_sums(job$plan, first$total)) return(c(out, list(whole = TRUE)))
  if (job$passes == 1L) return(c(out, list(tot2 = first$total, refs = first$learnt)))
  refs <- tally_refs(job$plan, first$total)
  bar$label("deviations")
  again()
  second <- exec$second(job, refs, first, bar)
  if (!is.null(check)) check()
  c(out, list(tot2 = second$total, refs = refs))
}

# The engine plan of a grouping job: one bin per group. Means without
# variances of columns of whole numbers by the source's schema look for sums
# that are exact, which need no deviations pass (see whole_sums()).
group_plan <- function(feed, schema = NULL) {
  ng <- length(feed$table[[1L]])
  types <- schema[feed$opts$x]
  whole <- length(types) && all(vapply(types, function(v) !is.null(v) && whole_type(v), TRUE))
  engine_plan(ng, feed$opts$kind, labels = seq_len(ng), nx = length(feed$opts$x),
              whole = if (means_only(feed$opts) && whole) "check" else FALSE)
}

means_only <- function(opts) {
  !is.null(opts$stats) && "mean" %in% opts$stats && !any(c("var", "sd") %in% opts$stats)
}

# The reader of a job's chunks as the engine's fields, in the process that
# reads them (this one, or a worker), each of the rows its source declares
# (see check_declared()).
job_reader <- function(src, feed, plan) {
  read <- switch(feed$kind,
                 bins = chunk_reader(src, plan),
                 ready = function(i) read_chunk(src, i),
                 groups = group_reader(src, feed))
  sizes <- src$sizes
  if (is.null(sizes)) return(read)
  structure(function(i) {
    ch <- read(i)
    if (!is.null(ch)) check_declared(chunk_id(src, i), length(ch$bin), sizes[i])
    ch
  }, seen = attr(read, "seen"))
}

# Chunk i of a grouping job: its value columns, its rows' group numbers and
# its weights. Where the job found the groups itself, every key of the data
# is among them: a key that is not means the source changed. A chunk whose
# group numbers were kept by an earlier pass, or whose rows' places the key
# task that read it left with the groups of its keys, is read without its
# keys (strings are the costly columns to read), where it has value or
# weight columns to count its rows.
group_reader <- function(src, feed) {
  opts <- feed$opts
  # Groups that came packed to a worker, unpacked when first wanted.
  table <- if (!isTRUE(feed$packed)) feed$table
  groups <- function() {
    if (is.null(table)) table <<- unpacked_groups(feed)
    table
  }
  src$wanted <- wanted_columns(opts)
  copies <- feed$copies
  here <- is.environment(copies)
  if (!here && !is.null(copies) && !dir.exists(copies)) copies <- NULL
  copy <- function(i) {
    name <- sprintf("%s.rds", format(chunk_id(src, i)))
    if (here) name else file.path(copies, name)
  }
  has_copy <- function(i) {
    !is.null(copies) && (if (here) exists(copy(i), envir = copies, inherits = FALSE)
                         else file.exists(copy(i)))
  }
  values <- length(c(opts$x, opts$w)) > 0L
  # The places of a chunk's rows among the distinct keys of the key task that
  # read it, and the groups of those (see task_keys()).
  placed <- function(i) {
    if (here || is.null(copies)) return(NULL)
    path <- key_rows_file(copies, chunk_id(src, i))
    if (!file.exists(path)) return(NULL)
    r <- read_copy(path)
    groups <- task_groups_file(copies, r$task)
    if (!file.exists(groups)) return(NULL)
    if (!identical(task_groups$path, groups)) {
      task_groups$path <- NULL
      task_groups$groups <- read_copy(groups)
      task_groups$path <- groups
    }
    structure(task_groups$groups[r$rows], print = r$print)
  }
  # The groups of a chunk's rows from their codes of places, where the key
  # task that read it left codes that are the table's own (see task_keys());
  # NULL where any finds no group, for its keys to say which.
  coded <- function(i) {
    if (!length(feed$coded_tasks) || here || is.null(copies)) return(NULL)
    path <- key_codes_file(copies, chunk_id(src, i))
    if (!file.exists(path)) return(NULL)
    r <- read_copy(path)
    if (!r$task %in% feed$coded_tasks) return(NULL)
    bin <- attr(groups(), "key_index")[["lut"]][r$code]
    # One pass for both: the least bin, NA where any is.
    if (length(bin)) {
      least <- collapse::frange(bin, na.rm = FALSE)[1L]
      if (is.na(least) || least == 0L) return(NULL)
    }
    structure(bin, print = r$print)
  }
  function(i) {
    kept <- has_copy(i)
    bin <- if (!kept) placed(i)
    if (!kept && is.null(bin)) bin <- coded(i)
    kept <- kept || !is.null(bin)
    keys <- !kept || !values
    # Strings as factors where the source keeps them so: matched by their
    # distinct values.
    ch <- read_group_chunk(src, i, wanted_columns(opts, keys), coded = TRUE)
    if (is.null(ch)) return(NULL)
    # A value column missing: read with the keys too, for the message to
    # name every column the chunk has, as where the keys are read.
    if (!keys && !all(c(opts$x, opts$w) %in% names(ch))) {
      ch <- read_group_chunk(src, i, wanted_columns(opts, TRUE), coded = TRUE)
    }
    cols <- in_chunk(src, i, pick_columns(ch, opts, "the chunk", keys))
    # Groups through the reading for the keys: the values must be those it
    # read.
    print <- attr(bin, "print")
    if (!is.null(print)) {
      attr(bin, "print") <- NULL
      if (!identical(print, value_print(ch, opts))) unseen_keys(src, i, values = TRUE)
    }
    if (kept) {
      if (is.null(bin)) bin <- if (here) get(copy(i), envir = copies) else read_copy(copy(i))
    } else {
      bin <- match_groups(cols$keys, groups())
      if (isTRUE(feed$discovered) && anyNA(bin)) unseen_keys(src, i, cols$keys, bin)
      if (here) assign(copy(i), bin, envir = copies)
      else if (!is.null(copies) && isTRUE(feed$copy_groups)) write_copy(bin, copy(i))
    }
    if (length(bin) != cols$n) unseen_keys(src, i)
    list(x = cols$x, bin = bin, w = cols$w, codes = NULL)
  }
}

# The groups of a key task's distinct keys last read by this process.
task_groups <- new.env(parent = emptyenv())

# The columns a grouping reading asks of a source, by name: the key columns
# (unless not `keys`), the value and weight columns as doubles.
wanted_columns <- function(opts, keys = TRUE) {
  list(columns = unique(c(if (keys) opts$by, opts$x, opts$w)), doubles = c(opts$x, opts$w))
}

# The keys of chunks 1, 2, ... of a source read in this process, as a key
# set; `tick` after each chunk. With `sizes`, the number of rows of each, and
# `with_prints`, `prints`: what each chunk's values were (see value_print()).
read_keys <- function(src, opts, found = key_set(opts$by, sort_levels = isTRUE(src$sorted_levels)),
                      tick = function() NULL,
                      with_prints = FALSE) {
  src$wanted <- wanted_columns(opts)
  sizes <- numeric()
  prints <- list()
  i <- 0L
  repeat {
    if (!is.na(src$n) && i >= src$n) break
    ch <- read_group_chunk(src, i + 1L, coded = TRUE)
    if (is.null(ch)) break
    i <- i + 1L
    keys <- in_chunk(src, i, pick_keys(ch, opts))
    # Value columns as long as the keys: the readings after may find the
    # rows' groups from this one, with no key read to compare them with.
    in_chunk(src, i, for (nm in c(opts$x, opts$w)) {
      if (!is.null(ch[[nm]])) column_length(ch[[nm]], nm, NROW(keys[[1L]]))
    })
    in_chunk(src, i, found$add(keys, chunk_id(src, i)))
    sizes[i] <- NROW(keys[[1L]])
    if (!is.null(src$sizes)) check_declared(chunk_id(src, i), sizes[i], src$sizes[i])
    if (with_prints) prints[[i]] <- value_print(ch, opts)
    tick()
  }
  list(found = found, sizes = sizes, prints = prints)
}

# What a chunk's reading for its keys tells of its values, for a later
# reading that finds its groups through that one (its rows' places or
# codes) and so reads no key that could show a change: its rows and the sum
# of each value and weight column. A change of the keys alone goes unseen
# there, as it does wherever groups are kept between readings; the source's
# signature is what vouches for them.
value_print <- function(ch, opts) {
  sums <- vapply(c(opts$x, opts$w), function(nm) {
    v <- unclass(ch[[nm]])
    # sum(v, 0) sums integers exactly in double.
    if (is.numeric(v) || is.logical(v)) sum(v, 0, na.rm = TRUE) else NA_real_
  }, 0, USE.NAMES = FALSE)
  c(NROW(ch[[1L]]), sums)
}

# The table of groups of a key set, or of no chunk with rows: the key
# columns typed as the data, or logical where no chunk came.
keys_table <- function(found, by) {
  table <- found$table()
  if (is.null(table)) table <- lapply(stats::setNames(by, by), function(b) logical())
  table
}

# What the first reading of a chunk tells of it, to be compared with the
# second: its length, the sum of its values and of its bins.
chunk_print <- function(ch) {
  # sum(bin, 0) sums the integers exactly in double, with no vector of its own.
  c(length(ch$bin), vapply(ch$x, sum, 0, na.rm = TRUE), sum(ch$bin, 0, na.rm = TRUE),
    if (!is.null(ch$w)) sum(ch$w, na.rm = TRUE))
}

# A chunk of another number of rows than its source declares (its `sizes`),
# by which workers are given their share of the rows without reading them:
# an error on every path, one process's too.
check_declared <- function(id, n, size) {
  if (is.na(size) || n == size) return(invisible())
  stop_source(sprintf(paste0("Chunk %s has %s rows where its source declares %s: a source's ",
                             "sizes must be its chunks' numbers of rows."),
                      format_count(id), format_count(n), format_count(size)))
}

check_reread <- function(ch, k, size, print) {
  what <- if (is.null(ch)) {
    "no chunk"
  } else if (length(ch$bin) != size) {
    sprintf("%s values, first %s", format_count(length(ch$bin)), format_count(size))
  } else if (!is.null(print) && !identical(chunk_print(ch), print)) {
    "other values or bins, as many as the first time"
  }
  if (!is.null(what)) {
    stop_source(sprintf(paste0("The source gave a different chunk %s on its second reading ",
                               "(%s): it changed between the passes, or cannot be read twice; ",
                               "use `passes = 1` for a source that cannot."),
                        format_count(k), what))
  }
}
