#' Read a delimited text file in chunks of lines
#'
#' `text_source()` reads a delimited text file (such as a CSV file)
#' `chunk_size` lines at a time; only the columns that make the chunk's
#' fields are kept. It parses as [csv_source()] does, with
#' [data.table::fread()]: quoted fields may hold separators, quoted numbers
#' are numbers, and errors name the file's own line. A file given by its path
#' is cut into chunks of `chunk_size` records by one scan of it, and can be
#' read twice, in any order and by several processes (the second reading of
#' a chunk comes from a binary copy of its fields, removed when the source
#' is closed, as for [csv_source()]); an open connection (a pipe, say) is
#' read once, in order.
#'
#' @param file The path of the file, or a connection to read it from.
#' @param x,bin,w,codes The columns that hold the values, the bins, and
#'   optionally the weights and codes: column names (with `header = TRUE`)
#'   or numbers.
#' @param sep The field separator.
#' @param header Whether the first line names the columns.
#' @param chunk_size Lines per chunk; by default [chunk_size_for()] the fields
#'   present.
#' @param labels `NULL` if the bin column holds bin numbers; otherwise the bin
#'   names it holds, in the order of the bins. Names not among them count
#'   nowhere.
#' @param levels `NULL` if the codes column holds codes `1:nlevels`; otherwise
#'   its possible values, in the order of the codes (values not among them are
#'   counted as missing).
#' @inheritParams csv_source
#' @return A `tolvic_source` object.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("group,value", "a,1", "b,2", "a,4", "b,NA", "c,9"), path)
#' src <- text_source(path, x = "value", bin = "group", labels = c("a", "b", "c"),
#'                    chunk_size = 2)
#' stream_stats(src)
#'
#' # A connection is read once, in one pass.
#' con <- textConnection(c("v;b", "1.5;1", "2.5;1", "4;2", "8;2"))
#' stream_stats(text_source(con, x = "v", bin = "b", sep = ";"), nbins = 2)
#' close(con)
#' unlink(path)
text_source <- function(file, x, bin, w = NULL, codes = NULL, sep = ",", header = TRUE,
                        chunk_size = NULL, labels = NULL, levels = NULL, colClasses = NULL) {
  is_con <- inherits(file, "connection")
  if (!is_con && (!is.character(file) || length(file) != 1L || is.na(file) ||
                  !file.exists(file))) {
    stop_arg("file", "the path of an existing file or a connection", file)
  }
  if (!is_con) file <- normalizePath(file, mustWork = TRUE)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) || nchar(sep) != 1L) {
    stop_arg("sep", "a single character", sep)
  }
  # Checked here: a connection's reader is made at its first chunk.
  csv_check_args(sep, header, "NA", ".", "\"", colClasses, list())
  if (is.null(chunk_size)) {
    chunk_size <- chunk_size_for(weighted = !is.null(w), codes = !is.null(codes))
  }
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  fields <- list(x = x, bin = bin, w = w, codes = codes)
  if (!is_con) {
    rd <- csv_reader(file, fields, labels = labels, levels = levels, sep = sep,
                     header = header, colClasses = colClasses, chunk_lines = chunk_size,
                     cache = TRUE)
    return(csv_as_source(rd, sprintf("text file %s", file)))
  }
  connection_source(file, fields, sep, header, chunk_size, labels, levels, colClasses)
}

# A connection read once, in order: each chunk's lines go to a temporary
# file that the reader of csv_source() parses.
connection_source <- function(con, fields, sep, header, chunk_size, labels, levels,
                              colClasses = NULL) {
  as_flag(header, "header")
  st <- new.env(parent = emptyenv())
  st$next_i <- 1L
  st$consumed <- 0
  st$done <- FALSE
  name <- sprintf("connection \"%s\"", summary(con)$description)
  # The lines of the next chunk, read on while a quoted field is left open.
  seps <- charToRaw(sep)
  take <- function() {
    lines <- readLines(con, n = chunk_size)
    state <- function(l, inside) {
      if (!length(l)) return(inside)
      record_ends(charToRaw(paste0(paste(l, collapse = "\n"), "\n")), "\"", seps,
                  inside)$inside
    }
    open <- state(lines, FALSE)
    while (open) {
      more <- readLines(con, n = 1L)
      if (!length(more)) break
      lines <- c(lines, more)
      open <- state(more, open)
    }
    lines
  }
  read <- function(i) {
    if (i != st$next_i) {
      stop(sprintf("the connection is read once, in order: chunk %d was asked after chunk %d.",
                   i, st$next_i - 1L), call. = FALSE)
    }
    if (st$done) return(NULL)
    if (i == 1L) {
      if (!isOpen(con)) open(con, "r")
      st$head <- if (header) readLines(con, n = 1L) else character()
      st$consumed <- length(st$head)
    }
    lines <- take()
    tmp <- tempfile("tolvic-lines", tmpdir = scratch_dir(), fileext = ".csv")
    on.exit(unlink(tmp))
    writeLines(c(st$head, lines), tmp, useBytes = TRUE)
    if (i == 1L) {
      # Errors name the connection, not the file its lines went to.
      st$rd <- tryCatch(csv_reader(tmp, fields, labels = labels, levels = levels, sep = sep,
                                   header = header, colClasses = colClasses,
                                   chunk_bytes = Inf),
                        error = function(e) {
                          stop(gsub(tmp, name, conditionMessage(e), fixed = TRUE), call. = FALSE)
                        })
      st$rd$paths <- name
    }
    st$next_i <- i + 1L
    if (!length(lines)) {
      st$done <- TRUE
      return(NULL)
    }
    rd <- st$rd
    rd$real <- tmp
    rd$line_offset <- st$consumed - if (header) rd$header_lines else 0
    st$consumed <- st$consumed + length(lines)
    csv_prepare(rd)
    csv_read(rd, 1L)
  }
  new_source(read, rereadable = FALSE, labels = labels, what = "a text connection")
}

# The number of the column that `col` names or numbers among `names`.
text_column <- function(col, field, names, header = TRUE, of = "the file") {
  if (is.character(col) && length(col) == 1L && !is.na(col)) {
    j <- match(col, names)
    if (is.na(j)) {
      stop(sprintf("`%s` must name a column of %s (%s), not \"%s\".", field, of,
                   paste(names, collapse = ", "), col), call. = FALSE)
    }
    return(j)
  }
  if (is.numeric(col) && length(col) == 1L && !is.na(col) && col >= 1 &&
      col <= length(names) && col == trunc(col)) {
    return(as.integer(col))
  }
  stop_arg(field, sprintf("a column name or number of %s (1 to %d)", of, length(names)), col)
}
