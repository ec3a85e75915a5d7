#' Read a delimited text file in chunks
#'
#' `text_source()` reads a delimited text file (such as a CSV file) through a
#' connection, `chunk_size` lines at a time, with [scan()]; only the columns
#' that make the chunk's fields are kept. A file given by its path can be
#' read twice; an open connection (a pipe, say) is read once, in order.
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
#' @return A `tolvic_source` object.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("group,value", "a,1", "b,2", "a,4", "b,NA", "c,9"), path)
#' src <- text_source(path, x = "value", bin = "group", labels = c("a", "b", "c"),
#'                    chunk_size = 2)
#' stream_stats(src)
#' unlink(path)
text_source <- function(file, x, bin, w = NULL, codes = NULL, sep = ",", header = TRUE,
                        chunk_size = NULL, labels = NULL, levels = NULL) {
  is_con <- inherits(file, "connection")
  if (!is_con && (!is.character(file) || length(file) != 1L || is.na(file) ||
                  !file.exists(file))) {
    stop_arg("file", "the path of an existing file or a connection", file)
  }
  if (!is.character(sep) || length(sep) != 1L || nchar(sep) != 1L) {
    stop_arg("sep", "a single character", sep)
  }
  if (is.null(chunk_size)) {
    chunk_size <- chunk_size_for(weighted = !is.null(w), codes = !is.null(codes))
  }
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  cols <- list(x = x, bin = bin, w = w, codes = codes)
  cols <- cols[!vapply(cols, is.null, TRUE)]
  types <- list(x = double(), bin = if (is.null(labels)) integer() else character(),
                w = double(), codes = if (is.null(levels)) integer() else character())
  st <- new.env(parent = emptyenv())
  st$con <- NULL
  st$next_i <- 1L

  # Opens the file, reads the first line for the column layout and leaves the
  # connection at the first line of data.
  start <- function() {
    if (is_con) {
      if (!is.null(st$what)) return(FALSE)
      con <- file
      if (!isOpen(con)) open(con, "r")
    } else {
      con <- base::file(file, "r")
      ready <- FALSE
      on.exit(if (!ready) close(con))
    }
    first <- readLines(con, n = 1L)
    names <- if (length(first)) strsplit(first, sep, fixed = TRUE)[[1L]] else character()
    names <- gsub("^[\"']|[\"']$", "", trimws(names))
    if (!header && length(first)) pushBack(first, con)
    what <- rep(list(NULL), length(names))
    for (field in names(cols)) {
      j <- text_column(cols[[field]], field, names, header)
      what[[j]] <- types[[field]]
    }
    st$index <- vapply(names(cols), function(f) text_column(cols[[f]], f, names, header), 0L)
    st$what <- what
    st$con <- con
    st$next_i <- 1L
    ready <- TRUE
    TRUE
  }
  finish <- function() {
    if (!is.null(st$con) && !is_con) close(st$con)
    st$con <- NULL
  }
  if (!is_con) {
    start()
    finish()
  }
  read <- function(i) {
    if (is.null(st$con) || i != st$next_i) {
      if (is_con) {
        if (!start() || i != 1L) {
          stop(sprintf("the connection is read once, in order: chunk %d was asked after chunk %d.",
                       i, st$next_i - 1L), call. = FALSE)
        }
      } else {
        finish()
        start()
      }
      skip <- (i - 1) * chunk_size
      while (skip > 0) {
        got <- length(readLines(st$con, n = min(skip, chunk_size)))
        if (got == 0) break
        skip <- skip - got
      }
      st$next_i <- i
    }
    vals <- scan(st$con, what = st$what, nmax = chunk_size, sep = sep, quiet = TRUE,
                 multi.line = FALSE, na.strings = "NA", strip.white = TRUE)
    got <- vals[[st$index[["x"]]]]
    if (!length(got)) {
      finish()
      return(NULL)
    }
    st$next_i <- i + 1L
    ch <- lapply(st$index, function(j) vals[[j]])
    if (!is.null(labels)) ch$bin <- match(ch$bin, labels)
    if (!is.null(ch$codes) && !is.null(levels)) ch$codes <- factor(ch$codes, levels = levels)
    ch
  }
  new_source(read, rereadable = !is_con, labels = labels,
             what = if (is_con) "a text connection" else sprintf("text file %s", file),
             close = finish)
}

text_column <- function(col, field, names, header) {
  if (is.character(col) && length(col) == 1L && header) {
    j <- match(col, names)
    if (is.na(j)) {
      stop(sprintf("`%s` must name a column of the file (%s), not \"%s\".", field,
                   paste(names, collapse = ", "), col), call. = FALSE)
    }
    return(j)
  }
  if (is.numeric(col) && length(col) == 1L && !is.na(col) && col >= 1 &&
      col <= length(names) && col == trunc(col)) {
    return(as.integer(col))
  }
  stop_arg(field, sprintf("a column %s of the file (1 to %d)",
                          if (header) "name or number" else "number", length(names)), col)
}
