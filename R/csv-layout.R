# The layout of delimited text files, read from the first file: its
# separator, byte-order mark, header line and column types (see csv-types.R).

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
    extra <- extra_columns(columns, names, index)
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
  rd$varied <- sampled$varied
  rd$sampled <- is.na(given)
  rd$header_lines <- max(sum(rd$header_line == as.raw(10L)), 1)
  if (is.null(rd$chunk_bytes) && is.null(rd$chunk_lines)) {
    # At most 2^19 lines (see file_chunk_size()): a chunk's columns of more
    # come to R as fresh pages (six integer keys of 1e7 rows in one process:
    # 2.67 s in chunks of 4.5e6 lines, 2.18 s in chunks of 2^19).
    rows <- file_chunk_size(weighted = "w" %in% names(index),
                              codes = "codes" %in% names(index))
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
