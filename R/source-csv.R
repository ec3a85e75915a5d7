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
#' start, so a quote inside an unquoted field (`5" screen`, or two of them,
#' `5"" screen`) is an ordinary character. Quoted fields may hold field
#' separators and quote characters (doubled, and read as one, as
#' [utils::read.csv()] reads them); a chunk whose lines read the same text
#' with doubled quotes, in one column, from a quoted field and from one that
#' is not is an error, since the two cannot be told apart. Lines must end in
#' line feeds
#' (`\n` or `\r\n`). They may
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
  # The same files in about k chunks, for a cluster of many workers: the
  # same layout, cut again, with caches of its own. Cut for one process,
  # chunks are small (see csv_layout()); a worker parses fewer, larger ones
  # faster (the 1e8-row file on 14 workers: 9.4 s in 56 chunks, 13.2 s in
  # 195).
  if (is.null(chunk_bytes) && !is.na(src$n)) {
    src$finer <- function(k) {
      # A file removed since: the error that a reading gives.
      if (!all(file.exists(rd$paths))) csv_open(rd, src)
      if (src$n >= k && src$n <= 2 * k) return(src)
      csv_as_source(csv_rechunk(rd, max(ceiling(src$bytes / k), 2^16)), src$what)
    }
  }
  src
}

csv_as_source <- function(rd, what) {
  force(rd)
  roles <- if (length(rd$index)) stats::setNames(rd$names[rd$index], names(rd$index))
  src <- new_source(function(i, columns = NULL, doubles = NULL, coded = FALSE) {
    csv_read(rd, i, columns, doubles, coded)
  },
             n = if (rd$known) nrow(rd$chunks) else NA, labels = rd$labels, what = what,
             close = function() csv_close(rd), schema = csv_schema(rd), roles = roles,
             signature = if (rd$known) function() files_signature(rd$paths),
             open = function(src) csv_open(rd, src), by_name = TRUE,
             release = function(i) csv_release(rd, i),
             bytes = sum(as.double(file.size(rd$paths))))
  src$generation <- function() rd$generation
  src$coded <- TRUE
  # Factors of the chunks this source cuts have each the levels of its own
  # rows: the groups take the levels sorted, as the whole file gives them.
  src$sorted_levels <- TRUE
  src$hold_strings <- function(what) csv_hold_strings(rd, what)
  src
}

# The files named by `file`: paths as they are, patterns expanded in order,
# made absolute (a source read after a change of working folder reads the
# files it was made of).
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
  normalizePath(paths, mustWork = TRUE)
}
