# The reader contract: what every source offers the functions that compute.
#
# A source is a `tolvic_source` list:
#   read(i)              chunk i as the source presents it to the statistics of
#                        bins (fields `x`, `bin`, `w`, `codes`, and its own
#                        columns), or NULL after the last;
#   read(i, columns, doubles)  for the package's own readers (`by_name`): the
#                        columns named, under their own names, in that order;
#                        those of `doubles` read as doubles (value columns);
#   schema               the columns and their types, as a named list of
#                        zero-length vectors (NULL where not known);
#   roles                the columns that make the fields (`x = "value"`, ...),
#                        or NULL where the chunks carry the fields by name;
#   n, sizes, rereadable, labels, what, ids  as before;
#   bytes                the size of the files it reads, or NULL (data that
#                        are not files);
#   signature()          what the data are now (file sizes, times and sampled
#                        contents), or NULL;
#   open(src)            run at the start of every reading: brings the source
#                        up to date with its data (a file that grew is cut
#                        again) and returns it;
#   close()              removes what the reading made (caches, copies);
#   release(i)           optional: the reading will not ask for chunk i again,
#                        so what it keeps of it (a cache) may go now;
#   coded                optional, TRUE where read(i, columns, doubles, coded =
#                        TRUE) gives string columns as factors of the chunk's
#                        distinct strings where it holds them so (keys are
#                        then matched by their distinct values alone).
# Caches and temporary files belong to one reading and go with close(); the
# drivers call source_begin() and source_end() around every reading, on
# success, error and interrupt alike.

new_source <- function(read, n = NA, sizes = NULL, rereadable = TRUE, labels = NULL,
                       what = "chunks", chunks = NULL, ids = NULL, close = NULL,
                       signature = NULL, fields = NULL, rechunk = NULL, schema = NULL,
                       roles = NULL, open = NULL, by_name = FALSE, release = NULL,
                       bytes = NULL) {
  structure(list(read = read, n = n, sizes = sizes, rereadable = rereadable, labels = labels,
                 what = what, chunks = chunks, ids = ids, close = close,
                 signature = signature, fields = fields, rechunk = rechunk, schema = schema,
                 roles = roles, open = open, by_name = by_name, release = release,
                 bytes = bytes),
            class = "tolvic_source")
}

# Chunk i of a source, or NULL after the last; with `columns`, only those,
# under their own names (chunks that lack one leave it out, for the caller to
# name). A known number of chunks is the end, whatever more a function could
# give.
source_read <- function(src, i, columns = NULL, doubles = NULL, coded = FALSE) {
  if (!is.null(src$chunks)) {
    if (i > length(src$chunks)) return(NULL)
    ch <- src$chunks[[i]]
  } else if (!is.na(src$n) && i > src$n) {
    return(NULL)
  } else if (isTRUE(src$by_name)) {
    ch <- if (coded && isTRUE(src$coded)) src$read(i, columns, doubles, coded = TRUE)
      else src$read(i, columns, doubles)
    return(known_chunk(src, i, ch))
  } else {
    ch <- src$read(i)
  }
  known_chunk(src, i, ch)
  if (is.null(columns) || !is.list(ch) || is.null(names(ch))) return(ch)
  if (is.data.frame(ch)) ch <- as.list(ch)
  # A column asked for that the chunk lacks: all of them, for the message to
  # name the chunk's own.
  if (!all(columns %in% names(ch))) return(ch)
  ch[unique(columns)]
}

read_chunk <- function(src, i) source_read(src, i)

# No chunk where a source of known length has one (NULL in a list, say) is
# an error, not the end of the data: that would drop the chunks after it.
known_chunk <- function(src, i, ch) {
  if (is.null(ch) && !is.na(src$n) && i <= src$n) missing_chunk(src, i)
  ch
}

# The start and end of a reading.
source_begin <- function(src) {
  if (!is.null(src$open)) src <- src$open(src)
  src
}

source_end <- function(src) {
  if (!is.null(src$close)) src$close()
  invisible()
}

# A reader of a reading's last pass over the chunks, that lets the source
# release each chunk once read, but those of `keep` (read by other tasks
# too). With `shared` (a folder, `counts` the number of tasks that read each
# of `keep`, and the reader's own name), each of those is marked in the
# folder as read by this one, and released by the last to read it.
releasing <- function(read, src, keep = integer(), shared = NULL) {
  if (is.null(src$release)) return(read)
  force(read)
  force(keep)
  function(i) {
    ch <- read(i)
    if (is.null(ch)) return(ch)
    k <- match(i, keep)
    if (is.na(k)) {
      src$release(i)
    } else if (!is.null(shared) && dir.exists(shared$dir)) {
      id <- format(chunk_id(src, i))
      file.create(file.path(shared$dir, sprintf("%s.%s", id, shared$name)))
      marked <- list.files(shared$dir, pattern = sprintf("^%s[.]", id))
      if (length(marked) >= shared$counts[k]) src$release(i)
    }
    ch
  }
}

# The chunks of `idx` of a source, as a source of their own that numbers its
# chunks as the whole source does (for error messages). It shares the
# source's lifetime: its readings open and close the same caches.
subset_source <- function(src, idx) {
  ids <- if (is.null(src$ids)) idx else src$ids[idx]
  if (!is.null(src$chunks)) {
    out <- chunk_source(src$chunks[idx], labels = src$labels)
    # The sizes the source declares, not those of the chunks.
    out$sizes <- if (!is.null(src$sizes)) src$sizes[idx]
    out$roles <- src$roles
  } else {
    out <- src
    out$read <- reader_of(src$read, idx)
    if (!is.null(src$release)) out$release <- reader_of(src$release, idx)
    out$n <- length(idx)
    out$sizes <- if (!is.null(src$sizes)) src$sizes[idx]
    out$rechunk <- NULL
    out$finer <- NULL
    if (!is.null(src$generation)) {
      made <- src$generation()
      parent_open <- src$open
      out$open <- function(s) {
        parent_open(s)
        if (!identical(src$generation(), made)) {
          stop_source(sprintf(paste0("The data of the source (%s) changed since its ",
                                     "%s were taken: take them again."), src$what,
                              chunks_named(ids)))
        }
        s
      }
    }
  }
  out$ids <- ids
  out
}

# Kept apart so that the reader's environment holds only what it reads (it
# may be sent to a cluster's workers).
reader_of <- function(read, idx) {
  force(read)
  force(idx)
  function(i, ...) if (i <= length(idx)) read(idx[i], ...)
}

stop_source <- function(message) abort_tolvic(message, "tolvic_error_source")

# The places among `names` of the columns a source adds to its chunks beside
# the fields (`index`, by role): beside fields, a column under a field's name
# would stand for it.
extra_columns <- function(columns, names, index, of = "the file") {
  if (!(is.character(columns) || is.numeric(columns)) || anyNA(columns)) {
    stop_arg("columns", sprintf("column names or numbers of %s", of), columns)
  }
  extra <- vapply(columns, function(col) text_column(col, "columns", names, TRUE, of), 0L)
  clash <- if (length(index)) intersect(names[extra], c("x", "bin", "w", "codes"))
  if (length(clash)) {
    stop(sprintf("`columns` must not hold a column named `%s`: that is a chunk field's name.",
                 clash[1L]), call. = FALSE)
  }
  extra
}

# The schema of a chunk in memory: its columns as zero-length vectors.
schema_of <- function(ch) {
  if (!is.list(ch) || is.null(names(ch))) return(NULL)
  lapply(ch, function(v) if (is.atomic(v) && is.null(dim(v))) v[0L] else v)
}

# A type as people name it: "double", "Date", "POSIXct (UTC)", ...
type_name <- function(v) {
  if (is.factor(v)) return("factor")
  if (inherits(v, "POSIXct")) {
    tz <- attr(v, "tzone")
    return(if (length(tz) && nzchar(tz[1L])) sprintf("POSIXct (%s)", tz[1L]) else "POSIXct")
  }
  if (inherits(v, "Date")) return("Date")
  if (inherits(v, "integer64")) return("integer64")
  if (is.object(v)) return(class(v)[1L])
  typeof(v)
}

# Files ------------------------------------------------------------------------

# What files are now: their sizes, times, and a checksum of a few blocks
# spread over each (a rewrite of the same size within the clock's step still
# changes it).
files_signature <- function(paths) {
  info <- file.info(paths, extra_cols = FALSE)
  sums <- vapply(seq_along(paths), function(k) {
    size <- info$size[k]
    if (is.na(size)) return(NA_real_)
    sampled_checksum(paths[k], size)
  }, 0)
  data.frame(path = paths, size = info$size, mtime = as.numeric(info$mtime), sum = sums,
             stringsAsFactors = FALSE)
}

sampled_checksum <- function(path, size, block = 4096) {
  con <- file(path, "rb")
  on.exit(close(con))
  at <- unique(pmax(0, c(0, floor(size / 2) - block / 2, size - block)))
  total <- 0
  for (a in at) {
    seek(con, a)
    b <- as.numeric(readBin(con, "raw", block))
    # A position-weighted sum, exact in doubles for blocks of this size.
    total <- (total * 31 + sum(b) + sum(cumsum(b))) %% 2^40
  }
  total
}

# An open() for sources whose chunks were laid out when they were made
# (binary and Parquet files): files changed since are refused, never read in
# part.
refuse_changed <- function(signature, what) {
  made <- signature()
  function(src) {
    now <- signature()
    if (!identical(now, made)) {
      stop_source(sprintf("The data of the source (%s) changed since it was made (%s): make it again.",
                          what, signature_change(made, now)))
    }
    src
  }
}

# What changed between two signatures of files, for messages.
signature_change <- function(before, after) {
  if (!is.data.frame(before) || !is.data.frame(after) || nrow(before) != nrow(after)) {
    return("its files")
  }
  k <- which(!(before$size %in% after$size & before$size == after$size &
                 before$mtime == after$mtime & before$sum == after$sum))[1L]
  if (is.na(k)) return("its files")
  b <- before[k, ]
  a <- after[k, ]
  if (is.na(a$size)) return(sprintf("file %s was removed", b$path))
  if (a$size != b$size) {
    return(sprintf("file %s went from %s to %s bytes", b$path, format_count(b$size),
                   format_count(a$size)))
  }
  sprintf("file %s was rewritten", b$path)
}
