#' Read delimited text files in chunks
#'
#' `csv_source()` reads one or more delimited text files (CSV and the like)
#' in chunks with [data.table::fread()]. The chunks are byte ranges of the
#' files, cut at record ends: making the source reads a small window of each
#' file at every `chunk_bytes` boundary, not the whole file, and any chunk
#' can then be read by itself, in any order and by any process that sees the
#' files (the workers of [cluster_stats()], for instance).
#'
#' The source declares its columns and their types when it is made (see
#' `src$schema`): `colClasses` where it gives them, else from samples of the
#' first file (its first lines and points spread over the rest, as `fread()`
#' samples a file): doubles, integers, logicals, strings, `Date`, `POSIXct`
#' (in UTC) and, with the package bit64, `integer64`. A column empty in every
#' sample is logical. Every chunk is read as those types; a value that does
#' not fit is an error that names the file, the line, the column and the
#' text. Any column can be read by name (`csv_source(path)` alone serves
#' [group_stats()]); value columns are read as doubles whatever the sample
#' held. `x`, `bin`, `w` and `codes` make the fields that [stream_stats()]
#' and [cluster_stats()] read.
#'
#' A chunk is parsed by copying its range, after the header line, to a file
#' in the package's temporary space ([tempdir()], or the folder named by the
#' option `tolvic.tmpdir`, such as a memory-backed `"/dev/shm"`) and reading
#' that with `fread()`; a file that fits one chunk is read directly. Each
#' process on this machine copies its chunks over one file of its own. The
#' first reading of a chunk can keep its columns in a binary copy (`cache =
#' TRUE`), from which the second pass reads them. These files belong to one
#' reading: [stream_stats()], [cluster_stats()] and [group_stats()] remove
#' them when they finish, on success, error or interrupt.
#'
#' Each reading starts by comparing the files with what they were when their
#' ranges were cut (sizes, times and the contents of a few sampled blocks): a
#' file rewritten or grown since is cut again, so that appended rows are
#' read. A file that changes while it is read is an error that says which.
#'
#' Errors name the file and its own line: "data.csv line 8: expected 2 fields
#' but found 1". Lines are exact unless quoted fields hold line ends.
#'
#' Numbers are parsed by `fread()`, whose result differs from that of
#' [utils::read.csv()] in the last bit for a few decimal strings (2 of 5000
#' values written with 9 digits, in one test); the statistics are exact for
#' the values as `fread()` parses them.
#'
#' A gzip file (`.gz`) cannot be cut into byte ranges: it is decompressed to
#' a temporary file on the first reading of the source, and the source then
#' has an unknown number of chunks (so a cluster reads it in the calling
#' process and sends the chunks to its workers).
#'
#' Quotes follow `fread()`'s rule: a quote opens a field only at the field's
#' start, so a quote inside an unquoted field (`5" screen`) is an ordinary
#' character. Quoted fields may hold field separators and quote characters
#' (doubled, and read as one, as [utils::read.csv()] reads them). They may
#' also hold line ends, with one limit: a cut is moved off a quoted line end
#' only when a line end inside quotes lies within 64 KiB of the cut (the file
#' is then scanned whole, following its quotes). A quoted field holding line ends and longer than that, lying
#' across a cut, goes unnoticed and gives a wrong chunk or an error.
#'
#' @param file The path of a file, a vector of paths, or glob patterns (see
#'   [Sys.glob()]), read as one source in order. Files whose names end in
#'   `.gz` are decompressed.
#' @param x,bin,w,codes The columns that make the chunk fields: the values,
#'   the bins, and optionally the weights and codes. Each is a column name
#'   (with `header = TRUE`) or number, or `NULL` to leave the field out.
#' @param columns Names or numbers of more columns to return in each chunk
#'   that `src$read(i)` gives, under their own names. Without fields or
#'   columns, every column is returned. [group_stats()] reads only the
#'   columns it needs, by name, whatever these say.
#' @param labels `NULL` to take the bin column as it is (bin numbers, or
#'   names that the statistics function matches to its labels); otherwise
#'   the bin names it holds, in the order of the bins. Names not among them
#'   count nowhere.
#' @param levels `NULL` if the codes column holds codes `1:nlevels`; otherwise
#'   its possible values, in the order of the codes (values not among them
#'   are counted as missing).
#' @param sep The field separator, or `"auto"` to have `fread()` find it in
#'   the first lines.
#' @param header Whether the first line of every file names the columns.
#'   Without it the columns are named `V1`, `V2`, ...
#' @param na.strings Fields read as missing, as for `fread()`. Empty numeric
#'   fields are missing too.
#' @param dec The decimal mark.
#' @param quote The quote character, or `""` for none.
#' @param colClasses `NULL`, or a named character vector of column types
#'   (`"double"`, `"integer"`, `"character"`, `"logical"`, `"factor"`,
#'   `"Date"`, `"POSIXct"`, `"integer64"`), which take precedence over the
#'   types of the samples.
#' @param chunk_bytes Bytes per chunk: a chunk ends at the first line end
#'   that many bytes after its start. By default, the bytes of
#'   [chunk_size_for()] lines of the fields present, at the mean line length
#'   of the first lines. `Inf` reads every file as one chunk.
#' @param cache Whether to keep the fields of every chunk read in a binary
#'   copy, for the next reading of the chunk.
#' @param ... More arguments to [data.table::fread()], such as `nThread`,
#'   `encoding` or `blank.lines.skip` (blank lines are skipped by default).
#' @return A `tolvic_source` object.
#' @seealso [text_source()] for a connection or chunks of a number of lines,
#'   [parquet_source()], [binary_source()].
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("group,value,weight", "a,1.5,1", "b,2,2", "a,4,1", "b,NA,1",
#'              "c,9,3", "a,2.5,1"), path)
#' src <- csv_source(path, x = "value", bin = "group", labels = c("a", "b", "c"),
#'                   chunk_bytes = 20)
#' src
#' src$read(2)
#' stream_stats(src)
#'
#' # Weighted, with the weights read from their own column.
#' stream_stats(csv_source(path, x = "value", bin = "group", w = "weight",
#'                         labels = c("a", "b", "c")), weights = "frequency")
#' unlink(path)
csv_source <- function(file, x = NULL, bin = NULL, w = NULL, codes = NULL, columns = NULL,
                       labels = NULL, levels = NULL, sep = "auto", header = TRUE,
                       na.strings = "NA", dec = ".", quote = "\"", colClasses = NULL,
                       chunk_bytes = NULL, cache = TRUE, ...) {
  paths <- csv_paths(file)
  if (!is.null(chunk_bytes) && (!is.numeric(chunk_bytes) || length(chunk_bytes) != 1L ||
                                is.na(chunk_bytes) || chunk_bytes < 1)) {
    stop_arg("chunk_bytes", "a single number of bytes, at least 1", chunk_bytes)
  }
  as_flag(cache, "cache")
  rd <- csv_reader(paths, fields = list(x = x, bin = bin, w = w, codes = codes),
                   columns = columns, labels = labels, levels = levels, sep = sep,
                   header = header, na.strings = na.strings, dec = dec, quote = quote,
                   colClasses = colClasses, chunk_bytes = chunk_bytes, cache = cache,
                   fread_args = list(...))
  src <- csv_as_source(rd, if (length(paths) == 1L) sprintf("CSV file %s", paths)
                           else sprintf("%d CSV files", length(paths)))
  # The same files in at least k chunks, for a cluster of many workers.
  if (is.null(chunk_bytes) && !is.na(src$n)) {
    bytes <- sum(file.size(paths))
    src$finer <- function(k) {
      if (src$n >= k) return(src)
      csv_source(file, x = x, bin = bin, w = w, codes = codes, columns = columns,
                 labels = labels, levels = levels, sep = sep, header = header,
                 na.strings = na.strings, dec = dec, quote = quote, colClasses = colClasses,
                 chunk_bytes = max(ceiling(bytes / k), 2^16), cache = cache, ...)
    }
  }
  src
}

csv_as_source <- function(rd, what) {
  force(rd)
  roles <- if (length(rd$index)) stats::setNames(rd$names[rd$index], names(rd$index))
  src <- new_source(function(i, columns = NULL, doubles = NULL) csv_read(rd, i, columns, doubles),
             n = if (rd$known) nrow(rd$chunks) else NA, labels = rd$labels, what = what,
             close = function() csv_close(rd), schema = csv_schema(rd), roles = roles,
             signature = if (rd$known) function() files_signature(rd$paths),
             open = function(src) csv_open(rd, src), by_name = TRUE)
  src$generation <- function() rd$generation
  src
}

# The files named by `file`: paths as they are, patterns expanded in order.
csv_paths <- function(file) {
  if (!is.character(file) || !length(file) || anyNA(file)) {
    stop_arg("file", "paths of files or glob patterns", file)
  }
  paths <- unlist(lapply(file, function(f) {
    if (file.exists(f) && !dir.exists(f)) return(f)
    hit <- Sys.glob(f)
    hit <- hit[!dir.exists(hit)]
    if (!length(hit)) {
      stop(sprintf("`file` must name existing files; no file matches \"%s\".", f), call. = FALSE)
    }
    hit
  }))
  paths
}

# The reader behind csv_source() and text_source(): an environment holding
# the layout of the files and the table of their ranges (and, once made, the
# paths of decompressed copies and of the chunk cache). It holds no
# connections, so it can be sent to other processes.
csv_reader <- function(paths, fields, columns = NULL, labels = NULL, levels = NULL,
                       sep = "auto", header = TRUE, na.strings = "NA", dec = ".",
                       quote = "\"", colClasses = NULL, chunk_bytes = NULL,
                       chunk_lines = NULL, cache = FALSE, fread_args = list()) {
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) ||
      !(sep == "auto" || nchar(sep) == 1L)) {
    stop_arg("sep", "a single character or \"auto\"", sep)
  }
  as_flag(header, "header")
  if (!is.character(na.strings) || anyNA(na.strings)) {
    stop_arg("na.strings", "a character vector", na.strings)
  }
  if (!is.character(dec) || length(dec) != 1L || is.na(dec) || nchar(dec) != 1L) {
    stop_arg("dec", "a single character", dec)
  }
  if (!is.character(quote) || length(quote) != 1L || is.na(quote) || nchar(quote) > 1L) {
    stop_arg("quote", "a single character or \"\"", quote)
  }
  if (!is.null(colClasses) && (!is.character(colClasses) || is.null(names(colClasses)) ||
      !all(colClasses %in% csv_types))) {
    stop_arg("colClasses", paste("a named character vector of",
                                 paste0("\"", csv_types, "\"", collapse = ", ")), colClasses)
  }
  if (!is.list(fread_args) || (length(fread_args) && is.null(names(fread_args)))) {
    stop("More arguments to fread() must be named.", call. = FALSE)
  }
  taken <- intersect(names(fread_args), c("file", "input", "text", "cmd", "sep", "header",
                                          "na.strings", "dec", "quote", "colClasses", "select",
                                          "drop", "skip", "nrows", "col.names"))
  if (length(taken)) {
    stop(sprintf("`%s` is set by the source; it cannot be passed on to fread().", taken[1L]),
         call. = FALSE)
  }
  fields <- fields[!vapply(fields, is.null, TRUE)]
  # Without fields or columns, every column is read under its own name.
  if (!length(fields) && is.null(columns)) columns <- TRUE
  rd <- new.env(parent = emptyenv())
  rd$generation <- 0L
  rd$paths <- paths
  rd$gz <- grepl("\\.gz$", paths, ignore.case = TRUE) |
    vapply(paths, is_gzip, TRUE, USE.NAMES = FALSE)
  rd$real <- ifelse(rd$gz, NA_character_, paths)
  rd$quote <- quote
  rd$header <- header
  rd$na.strings <- na.strings
  rd$dec <- dec
  rd$labels <- labels
  rd$levels <- levels
  rd$fread_args <- utils::modifyList(list(blank.lines.skip = TRUE), fread_args)
  rd$chunk_bytes <- chunk_bytes
  rd$chunk_lines <- chunk_lines
  rd$cache <- cache
  rd$cache_dir <- NULL
  rd$known <- !any(rd$gz)
  rd$line_offset <- 0
  # The layout comes from the first file, decompressed first if need be.
  if (rd$gz[1L]) rd$real[1L] <- gunzip_to_temp(paths[1L])
  reg.finalizer(rd, csv_close, onexit = TRUE)
  csv_layout(rd, sep, fields, columns, colClasses)
  rd$owner <- Sys.getpid()
  if (rd$known) csv_prepare(rd)
  rd
}

# Reads the header and the first lines of the first file: the separator,
# the column names, the columns of the fields and the types of all columns.
csv_layout <- function(rd, sep, fields, columns, colClasses) {
  path <- rd$real[1L]
  size <- file.size(path)
  bom <- csv_bom(path)
  end <- if (rd$header) line_end_after(path, bom, size, rd$quote, sep) else bom
  sample_end <- line_end_after(path, min(end + csv_limits$sample, size), size, rd$quote, sep)
  read <- function(sep) csv_sample(rd, path, bom, sample_end, sep)
  d <- read(sep)
  if (sep == "auto") sep <- csv_find_sep(d, read)
  rd$sep <- sep
  names <- names(d)
  if (!length(names)) stop(sprintf("%s holds no columns.", rd$paths[1L]), call. = FALSE)
  if (!rd$header) names <- paste0("V", seq_along(names))
  index <- vapply(names(fields), function(f) text_column(fields[[f]], f, names), 0L)
  extra <- integer()
  if (isTRUE(columns)) {
    extra <- seq_along(names)
  } else if (!is.null(columns)) {
    if (!(is.character(columns) || is.numeric(columns)) || anyNA(columns)) {
      stop_arg("columns", "column names or numbers of the file", columns)
    }
    extra <- vapply(columns, function(col) text_column(col, "columns", names), 0L)
    # Beside fields, a column under a field's name would stand for it.
    clash <- if (length(index)) intersect(names[extra], c("x", "bin", "w", "codes"))
    if (length(clash)) {
      stop(sprintf("`columns` must not hold a column named `%s`: that is a chunk field's name.",
                   clash[1L]), call. = FALSE)
    }
  }
  rd$names <- names
  rd$index <- index
  rd$extra <- stats::setNames(extra, names[extra])
  rd$header_line <- if (rd$header) csv_bytes(path, bom, end) else
    charToRaw(paste0(paste(names, collapse = if (sep == " ") " " else sep), "\n"))
  unknown <- setdiff(names(colClasses), names)
  if (length(unknown)) {
    stop(sprintf("`colClasses` must name columns of the file; it has no column `%s`.",
                 unknown[1L]), call. = FALSE)
  }
  given <- rep(NA_character_, length(names))
  if (!is.null(colClasses)) given <- unname(colClasses[names])
  given[!is.na(given) & given == "numeric"] <- "double"
  sampled <- csv_sampled_types(rd, d, path, end, size)
  rd$types <- ifelse(is.na(given), sampled$types, given)
  rd$tz <- sampled$tz
  rd$sampled <- is.na(given)
  rd$header_lines <- max(sum(rd$header_line == as.raw(10L)), 1)
  if (is.null(rd$chunk_bytes) && is.null(rd$chunk_lines)) {
    rows <- chunk_size_for(weighted = "w" %in% names(index), codes = "codes" %in% names(index))
    per_row <- (sample_end - end) / max(nrow(d), 1)
    rd$chunk_bytes <- max(ceiling(rows * per_row), csv_window)
  }
}

# fread() tells not which separator it found: the first that reads the same
# columns from the sample.
csv_find_sep <- function(d, read) {
  for (s in c(",", "\t", "|", ";", ":", " ")) {
    e <- tryCatch(read(s), error = function(e) NULL)
    if (!is.null(e) && identical(names(e), names(d)) && nrow(e) == nrow(d)) return(s)
  }
  if (ncol(d) == 1L) return(",")
  stop("The field separator could not be found: give `sep`.", call. = FALSE)
}

csv_bom <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  if (identical(readBin(con, "raw", 3L), as.raw(c(0xef, 0xbb, 0xbf)))) 3 else 0
}

csv_bytes <- function(path, from, to) {
  con <- file(path, "rb")
  on.exit(close(con))
  b <- read_raw(con, from, to - from)
  if (!length(b) || b[length(b)] != as.raw(10L)) b <- c(b, as.raw(10L))
  b
}

# The table of ranges of all the files: file, first byte, byte past the end.
# It is made anew (and the caches dropped) when a reading finds the files
# changed since it was made: see csv_open().
csv_prepare <- function(rd) {
  rows <- list()
  made <- if (rd$known) files_signature(rd$paths)
  for (f in seq_along(rd$paths)) {
    if (is.na(rd$real[f])) rd$real[f] <- gunzip_to_temp(rd$paths[f])
    path <- rd$real[f]
    size <- file.size(path)
    bom <- csv_bom(path)
    start <- if (rd$header) line_end_after(path, bom, size, rd$quote, rd$sep) else bom
    if (rd$header && f > 1L) {
      own <- csv_bytes(path, bom, start)
      if (!identical(csv_trim(own), csv_trim(rd$header_line))) {
        stop(sprintf("%s: its header line differs from that of %s.", rd$paths[f], rd$paths[1L]),
             call. = FALSE)
      }
    }
    if (start >= size) next
    cuts <- if (is.null(rd$chunk_lines)) {
      if (is.infinite(rd$chunk_bytes)) numeric()
      else window_cuts(path, start, size, rd$chunk_bytes, rd$quote, rd$sep)
    }
    if (is.null(cuts) && (!is.null(rd$chunk_lines) || !is.infinite(rd$chunk_bytes))) {
      cuts <- scan_cuts(path, start, size, rd$quote, step = rd$chunk_bytes,
                        lines = rd$chunk_lines, sep = rd$sep)
    }
    rows[[length(rows) + 1L]] <- data.frame(file = f, from = c(start, cuts),
                                            to = c(cuts, size), start = start, size = size)
  }
  rd$chunks <- if (length(rows)) do.call(rbind, rows) else
    data.frame(file = integer(), from = numeric(), to = numeric(), start = numeric(),
               size = numeric())
  rd$made <- made
  rd$generation <- rd$generation + 1L
  rd$ready <- TRUE
}

# At the start of a reading: files changed since their ranges were cut
# (rewritten, or grown by appended rows) are cut again, with the caches of
# the old contents dropped, so that a reading sees the files as they are.
csv_open <- function(rd, src) {
  if (!rd$known) return(src)
  if (!isTRUE(rd$ready) || !identical(files_signature(rd$paths), rd$made)) {
    csv_close(rd)
    csv_prepare(rd)
  }
  # The caller's copy of the source may be older than the ranges.
  src$n <- nrow(rd$chunks)
  # The folders of the cache and of the chunks copied for parsing exist from
  # the start of the reading, so that workers forked for it use them before
  # this process reads anything.
  if (identical(rd$owner, Sys.getpid())) {
    if (rd$cache) csv_cache_file(rd, 1L, make = TRUE)
    chunk_scratch(rd)
  }
  src
}

csv_trim <- function(b) {
  b <- b[b != as.raw(13L) & b != as.raw(10L)]
  b
}

# Removes decompressed copies, cached chunks and the files chunks were
# copied to for parsing.
csv_close <- function(rd) {
  gz <- which(rd$gz & !is.na(rd$real))
  if (length(gz)) unlink(rd$real[gz])
  rd$real[gz] <- NA_character_
  if (any(rd$gz)) rd$ready <- FALSE
  if (identical(rd$owner, Sys.getpid())) {
    if (!is.null(rd$cache_dir)) unlink(rd$cache_dir, recursive = TRUE)
    if (!is.null(rd$scratch_dir)) unlink(rd$scratch_dir, recursive = TRUE)
    rd$cache_dir <- NULL
    rd$scratch_dir <- NULL
  }
  invisible()
}

# Chunk i, or NULL after the last: the columns named in `columns` (by name,
# in that order; those of `doubles` as doubles), or by default the source's
# own view, its fields under their role names and its other columns.
csv_read <- function(rd, i, columns = NULL, doubles = NULL) {
  if (!isTRUE(rd$ready)) csv_prepare(rd)
  if (i > nrow(rd$chunks)) return(NULL)
  if (!is.null(columns)) {
    j <- csv_column_index(rd, columns)
    return(stats::setNames(csv_columns(rd, i, j, rd$names[j] %in% doubles), columns))
  }
  roles <- rd$index
  extra <- unname(rd$extra)
  j <- c(roles, extra)
  got <- csv_columns(rd, i, j, names(j) %in% c("x", "w") & seq_along(j) <= length(roles))
  ch <- stats::setNames(got[seq_along(roles)], names(roles))
  if (!is.null(rd$labels) && !is.null(ch$bin)) ch$bin <- match(ch$bin, rd$labels)
  if (!is.null(rd$levels) && !is.null(ch$codes)) ch$codes <- factor(ch$codes, levels = rd$levels)
  for (k in seq_along(extra)) ch[[rd$names[extra[k]]]] <- got[[length(roles) + k]]
  ch
}

csv_column_index <- function(rd, columns) {
  if (!is.character(columns) || anyNA(columns)) {
    stop_arg("columns", "names of columns of the file", columns)
  }
  j <- match(columns, rd$names)
  if (anyNA(j)) {
    stop(sprintf("%s has no column `%s`; its columns are: %s.", rd$paths[1L],
                 columns[is.na(j)][1L], paste(rd$names, collapse = ", ")), call. = FALSE)
  }
  j
}

# Columns `j` of chunk i, each of its declared type (or a double where
# `double` says so): from the cache where it holds them, else parsed, all
# missing ones in one reading of the range, and kept.
csv_columns <- function(rd, i, j, double = rep(FALSE, length(j))) {
  want <- mapply(csv_fread_class, rd$types[j], double, USE.NAMES = FALSE)
  out <- vector("list", length(j))
  todo <- seq_along(j)
  if (rd$cache) {
    for (k in seq_along(j)) {
      v <- csv_cached(rd, i, j[k], want[k])
      if (!is.null(v)) out[k] <- list(v)
    }
    todo <- which(vapply(out, is.null, TRUE))
  }
  if (!length(todo)) return(out)
  classes <- rep("NULL", length(rd$names))
  # A column asked for twice (as itself and as a double) is read as the double.
  for (k in todo) classes[j[k]] <- want[k]
  d <- csv_parse(rd, i, classes)
  at <- cumsum(classes != "NULL")
  for (k in todo) {
    v <- d[[at[j[k]]]]
    if (want[k] != classes[j[k]]) v <- csv_retype(v, want[k])
    strings <- NULL
    if (is.character(v)) {
      strings <- string_codes(v)
      # fread() leaves doubled quotes doubled; read.csv() makes them one.
      # Looked for among the distinct strings, which are usually far fewer.
      if (nzchar(rd$quote)) {
        twice <- strrep(rd$quote, 2L)
        if (any(grepl(twice, strings$values, fixed = TRUE))) {
          strings$values <- gsub(twice, rd$quote, strings$values, fixed = TRUE)
          v <- strings$values[strings$codes]
        }
      }
    }
    if (rd$cache) csv_keep(rd, i, j[k], want[k], v, strings)
    out[k] <- list(v)
  }
  out
}

csv_retype <- function(v, type) {
  switch(type, integer = as.integer(v), integer64 = v, v)
}

# A vector of strings as its distinct values, in their order of first
# appearance, and each element's number among them: one pass of chmatch()
# against the vector itself, which finds each string's first place.
string_codes <- function(v) {
  first_at <- data.table::chmatch(v, v)
  first <- which(first_at == seq_along(first_at))
  number <- integer(length(v))
  number[first] <- seq_along(first)
  list(values = v[first], codes = number[first_at])
}

# The cache of parsed columns is a folder made by the process that made the
# source, in the package's temporary space: one file per chunk, column and
# type. Other processes on the same machine (forked workers, local socket
# workers) see the folder and share it, each file written whole under a
# temporary name and then renamed; processes elsewhere do not see it and
# parse the file.
csv_cache_file <- function(rd, i, j = NULL, type = NULL, make = FALSE) {
  if (is.null(rd$cache_dir)) {
    if (!make || !identical(rd$owner, Sys.getpid())) return(NULL)
    bytes <- 16 * sum(rd$chunks$to - rd$chunks$from) / 10
    dir <- tempfile("tolvic-cache", tmpdir = scratch_dir(bytes))
    dir.create(dir)
    rd$cache_dir <- dir
  }
  if (!dir.exists(rd$cache_dir)) return(NULL)
  if (is.null(j)) return(rd$cache_dir)
  file.path(rd$cache_dir, sprintf("%d-%d-%s.rds", i, j, type))
}

csv_cached <- function(rd, i, j, type) {
  path <- csv_cache_file(rd, i, j, type)
  if (is.null(path) || !file.exists(path)) return(NULL)
  con <- file(path, "rb")
  on.exit(close(con))
  v <- unserialize(con)
  # Strings come back from their distinct values and codes.
  if (inherits(v, "tolvic_strings")) v <- v$values[v$codes]
  v
}

csv_keep <- function(rd, i, j, type, v, strings = NULL) {
  path <- csv_cache_file(rd, i, j, type, make = TRUE)
  if (is.null(path) || file.exists(path)) return(invisible())
  part <- sprintf("%s.%d.part", path, Sys.getpid())
  con <- file(part, "wb")
  ok <- FALSE
  on.exit({
    close(con)
    if (ok) file.rename(part, path) else unlink(part)
  })
  # Strings are kept as their distinct values and integer codes: many
  # strings are slow to serialise, codes are not.
  if (!is.null(strings)) v <- structure(strings, class = "tolvic_strings")
  serialize(v, con, xdr = FALSE)
  ok <- TRUE
}
