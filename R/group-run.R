# group_stats() on the driver: data in memory as chunks of ready fields, a
# source as a grouping job whose keys the driver finds first; then the result
# frame from the totals.

group_memory <- function(data, opts, groups, backend = NULL, progress = FALSE) {
  cols <- pick_columns(data, opts, "`data`")
  n <- cols$n
  if (is.null(groups)) {
    g <- find_groups(cols$keys)
    id <- g$id
    table <- g$table
    ng <- g$n
  } else {
    table <- groups
    ng <- length(groups[[1L]])
    id <- match_groups(cols$keys, groups)
  }
  plan <- engine_plan(ng, opts$kind, labels = seq_len(ng), nx = length(opts$x),
                      whole = if (means_only(opts) && cols$whole) "known" else FALSE)
  read <- memory_reader(cols, id, n)
  sums <- sums_only(opts)
  passes <- if (sums) 1L else 2L
  if (is.null(backend)) {
    job <- new_job(new_source(read), list(kind = "ready"), plan, passes, sums)
    job$stable <- TRUE
    run <- drive(job, serial_exec(cache = TRUE))
  } else {
    # Chunks of whole blocks, so that a task carries only its own rows.
    src <- memory_pieces(cols, id, n, plan$block * 4)
    job <- new_job(src, list(kind = "ready"), plan, passes, sums)
    run <- drive(job, task_exec(backend), progress)
    # The chunks the data are read in by one process, whatever the workers'.
    run$chunks <- if (n <= limits$max_n) 1 else ceiling(n / limits$piece)
  }
  group_frame(table, run, plan, passes, opts, given = !is.null(groups), read = read)
}

# The columns of data in memory as the engine's fields, whole or in pieces
# of at most limits$piece rows where they are longer than the routines take.
memory_reader <- function(cols, id, n) {
  if (n <= limits$max_n) {
    whole <- list(x = cols$x, bin = id, w = cols$w, codes = NULL)
    return(function(i) if (i == 1L) whole)
  }
  pieces <- ceiling(n / limits$piece)
  function(i) {
    if (i > pieces) return(NULL)
    at <- seq((i - 1) * limits$piece + 1, min(i * limits$piece, n))
    list(x = lapply(cols$x, function(v) v[at]), bin = id[at],
         w = if (!is.null(cols$w)) cols$w[at], codes = NULL)
  }
}

# The same fields as a list of chunks of `size` rows, for workers.
memory_pieces <- function(cols, id, n, size) {
  # No rows: one chunk of none, as the whole data are in one process.
  starts <- if (n) seq(1, n, by = size) else 1
  chunks <- lapply(starts, function(from) {
    at <- if (n) seq.int(from, min(from + size - 1, n)) else integer()
    list(x = lapply(cols$x, function(v) v[at]), bin = id[at],
         w = if (!is.null(cols$w)) cols$w[at], codes = NULL)
  })
  chunk_source(chunks, sizes = vapply(chunks, function(ch) length(ch$bin), 0))
}

group_from_source <- function(src, opts, groups, passes, progress, backend = NULL) {
  src <- source_begin(src)
  on.exit(source_end(src), add = TRUE)
  sums <- sums_only(opts)
  if (is.null(passes)) passes <- if (src$rereadable && !sums) 2L else 1L
  if (!identical(as.numeric(passes), 1) && !identical(as.numeric(passes), 2)) {
    stop_arg("passes", "1 or 2", passes)
  }
  passes <- as.integer(passes)
  if (sums) passes <- 1L
  if (!src$rereadable && (passes == 2L || is.null(groups))) {
    stop(paste0("A source that can be read only once needs `passes = 1` and `groups`: ",
                "without `groups` it is read once for its keys first."), call. = FALSE)
  }
  # Workers take sources of known length, read twice; others are read here.
  here <- is.null(backend) || is.na(src$n) || !src$rereadable || (passes == 1L && !sums)
  # Group numbers are kept only for a later reading.
  feed <- list(kind = "groups", opts = opts, table = groups, copy_groups = passes == 2L)
  # Group numbers are made once per chunk and kept in temporary space for
  # the second pass, which reads the values again from the source (from its
  # cache, for a CSV file): no matching of keys again. Those of chunks in
  # memory read here are kept in memory. Workers that find the keys leave
  # there how each chunk's rows find their groups (see task_keys()).
  if (passes == 2L && here && !is.null(src$chunks)) {
    feed$copies <- new.env(parent = emptyenv())
  } else if ((passes == 2L && is.null(src$chunks)) || (!here && is.null(groups))) {
    feed$copies <- tempfile("tolvic-groups", tmpdir = scratch_dir())
    dir.create(feed$copies)
    on.exit(unlink(feed$copies, recursive = TRUE), add = TRUE)
  }
  job <- new_job(src, feed, plan = if (!is.null(groups)) group_plan(feed, src$schema), passes,
                 sums)
  run <- drive(job, if (here) serial_exec() else task_exec(backend), progress)
  job <- run$job
  # Groups whose sums overflow are summarised again, where the source can be
  # read again.
  group_frame(job$feed$table, run, job$plan, passes, opts, given = !is.null(groups),
              read = if (src$rereadable) job_reader(src, job$feed, job$plan))
}

# Whether the statistics asked for are counts and sums alone, which one
# reading of the data gives: means, variances and standard deviations take a
# second, for the deviations from the means.
sums_only <- function(opts) {
  !is.null(opts$stats) && !any(c("mean", "var", "sd") %in% opts$stats)
}

# Chunk i of a source: the columns a reading wants, by name (see
# group_from_source()), checked to be a table of columns.
read_group_chunk <- function(src, i, want = NULL, coded = FALSE) {
  if (is.null(want)) want <- src$wanted
  ch <- tryCatch(source_read(src, i, want$columns, want$doubles, coded), error = function(e) {
    if (inherits(e, "tolvic_error_missing")) stop(e)
    abort_tolvic(sprintf("Reading chunk %s failed: %s", format_count(chunk_id(src, i)),
                         conditionMessage(e)),
                 if (inherits(e, "tolvic_error")) class(e)[1L] else "tolvic_error_source")
  })
  if (!is.null(ch)) check_chunk_frame(ch, chunk_id(src, i))
  ch
}

check_chunk_frame <- function(ch, id) {
  if (!is.list(ch) || is.null(names(ch))) {
    stop(sprintf("Chunk %s must be a data frame or a named list of columns, not %s.",
                 format_count(id), describe(ch)), call. = FALSE)
  }
}

chunk_id <- function(src, i) if (is.null(src$ids)) i else src$ids[i]

# Evaluates `expr` on chunk i, with the chunk's number before any error.
in_chunk <- function(src, i, expr) {
  tryCatch(expr, error = function(e) {
    stop(sprintf("Chunk %s: %s", format_count(chunk_id(src, i)), conditionMessage(e)),
         call. = FALSE)
  })
}

# Every key of the data was found when the keys were read: a key not among
# them, or a chunk of another length, means that the source changed between
# its readings.
unseen_keys <- function(src, i, keys = NULL, bin = NULL, values = FALSE) {
  what <- if (values) "has other values than in" else if (is.null(keys)) {
    "has another number of rows than"
  } else {
    k <- which(is.na(bin))[1L]
    sprintf("holds a key (%s) not in", paste(vapply(keys, function(v) format(v[k]), ""),
                                             collapse = ", "))
  }
  stop_source(sprintf(paste0("The data of the source (%s) changed while it was read: chunk %s ",
                             "%s its first reading. Read it again."), src$what,
                      format_count(chunk_id(src, i)), what))
}

# A chunk written and read back in the machine's own byte order.
write_copy <- function(ch, path) {
  # Written whole under a name of its own, then renamed: a worker reading
  # the same chunk for another task never sees half a copy.
  part <- sprintf("%s.%d.part", path, Sys.getpid())
  con <- file(part, "wb")
  # Half a copy (a full disk, say) is not left behind.
  writing <- TRUE
  on.exit({
    if (writing) try(close(con), silent = TRUE)
    unlink(part)
  })
  serialize(ch, con, xdr = FALSE)
  writing <- FALSE
  close(con)
  on.exit()
  # A copy not put in place (R warns) is not left behind either.
  ok <- file.rename(part, path)
  if (!ok) unlink(part)
  invisible(ok)
}

read_copy <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unserialize(con)
}

# The result frame: the key columns of the groups, then each value column's
# statistics. With `read`, the reader of data in memory, groups whose sums
# overflow are summarised again as binned_stats() does.
group_frame <- function(table, run, plan, passes, opts, given, read = NULL) {
  ng <- plan$nbins
  # The caller's groups are the result's key columns as vectors of their
  # own: a change of the result in place (data.table's `:=`) leaves them.
  out <- if (given) lapply(table, own_column) else table
  counted <- 0
  w2w <- list()
  moments <- list()
  for (j in seq_along(opts$x)) {
    if (is.null(run$tot2)) {
      # Counts and sums alone, from one reading; means where the sums are
      # exact.
      col <- column_sums(plan, run$tot1, j, want = c(
        "n", if (any(c("na", "rows") %in% opts$stats)) "na",
        if ("weight" %in% opts$stats) "weight",
        if (isTRUE(run$whole) || any(c("sum", "mean") %in% opts$stats)) "sum"))
      if (isTRUE(run$whole)) {
        col$mean <- ifelse(col$n > 0, col$sum / col$n, NA_real_)
        col$mean_lo <- numeric(ng)
      }
    } else {
      col <- stats_columns(plan, run$tot1, run$tot2, run$refs, j)
      col$var <- stats_var(col, opts$kind)
      col$sd <- sqrt(col$var)
      if (!is.null(read)) col <- rescue_column(col, read, plan, j)
    }
    nm <- opts$x[j]
    if (j == 1L && "rows" %in% opts$stats) out$rows <- col$n + col$na
    out[[paste0(nm, "_n")]] <- col$n
    out[[paste0(nm, "_na")]] <- col$na
    if (opts$kind != "none") out[[paste0(nm, "_weight")]] <- col$weight
    out[[paste0(nm, "_sum")]] <- col$sum
    out[[paste0(nm, "_mean")]] <- col$mean
    out[[paste0(nm, "_var")]] <- col$var
    out[[paste0(nm, "_sd")]] <- col$sd
    if (opts$kind == "reliability") w2w[[nm]] <- col$w2w
    moments[[nm]] <- merge_moments(col, opts$stats)
    if (j == 1L) counted <- sum(col$n) + if (is.null(col$na)) col$missing else sum(col$na)
  }
  # The statistics asked for, in the order asked.
  chosen <- setdiff(opts$stats, "rows")
  out <- out[c(names(table), if ("rows" %in% opts$stats) "rows",
               as.vector(t(outer(opts$x, chosen, paste, sep = "_"))))]
  attributes(out) <- list(names = names(out), class = c("group_stats", "data.frame"),
                          row.names = .set_row_names(ng))
  structure(out, by = opts$by, values = opts$x, stats = opts$stats, weights = opts$kind,
            w = opts$w, w2w = if (length(w2w)) w2w,
            moments = if (length(moments) && length(moments[[1L]])) moments,
            tally_keys = if ((length(moments) && length(moments[[1L]])) || length(w2w)) {
              own_keys(out, opts$by)
            },
            rows = run$fed, counted_groups = nrow(out),
            dropped = run$fed - counted, given = given,
            passes = if (isTRUE(run$whole)) 1L else passes,
            chunks = as.double(run$chunks))
}

# Value column j's statistics with groups whose sums or squared deviations
# overflow (values near the largest double) summarised again by
# rescue_overflow(), on that column alone.
rescue_column <- function(col, read, plan, j) {
  if (!any(overflowed(col))) return(col)
  one <- function(i) {
    ch <- read(i)
    if (!is.null(ch)) ch$x <- ch$x[j]
    ch
  }
  plan1 <- engine_plan(plan$nbins, plan$weights, labels = plan$labels)
  frame <- structure(data.frame(n = col$n, sum = col$sum, mean = col$mean, ssd = col$ssd,
                                var = col$var, sd = col$sd), mean_lo = col$mean_lo,
                     wide = col$wide, tiny = col$tiny)
  fixed <- rescue_overflow(frame, one, plan1)
  for (f in c("sum", "mean", "ssd", "var", "sd")) col[[f]] <- fixed[[f]]
  col$mean_lo <- attr(fixed, "mean_lo")
  col
}

# Rows whose key is not among the groups count nowhere: say how many.
warn_outside <- function(s) {
  k <- attr(s, "dropped")
  if (!is.null(k) && k > 0) {
    warning(sprintf(paste0("%s of %s rows had a key not among `groups` and count nowhere; ",
                           "`warn = FALSE` keeps quiet."), format_count(k),
                    format_count(attr(s, "rows"))), call. = FALSE)
  }
  invisible(s)
}
