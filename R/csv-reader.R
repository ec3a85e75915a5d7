# The reader behind csv_source() and text_source(): the files, their table of
# ranges, and the reading of the wanted columns of one range.

# The reader behind csv_source() and text_source(): an environment holding
# the layout of the files and the table of their ranges (and, once made, the
# paths of decompressed copies and of the chunk cache). It holds no
# connections, so it can be sent to other processes.
csv_reader <- function(paths, fields, columns = NULL, labels = NULL, levels = NULL,
                       sep = "auto", header = TRUE, na.strings = "NA", dec = ".",
                       quote = "\"", colClasses = NULL, chunk_bytes = NULL,
                       chunk_lines = NULL, cache = FALSE, fread_args = list()) {
  csv_check_args(sep, header, na.strings, dec, quote, colClasses, fread_args)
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
  rd$gz_made <- vector("list", length(paths))
  if (rd$gz[1L]) csv_gunzip(rd, 1L)
  reg.finalizer(rd, csv_close, onexit = TRUE)
  csv_layout(rd, sep, fields, columns, colClasses)
  rd$owner <- Sys.getpid()
  if (rd$known) csv_prepare(rd)
  rd
}

# A reader of the same files and layout as `rd`, cut into ranges of about
# `chunk_bytes`, with caches of its own.
csv_rechunk <- function(rd, chunk_bytes) {
  out <- list2env(as.list(rd, all.names = TRUE), envir = new.env(parent = emptyenv()))
  out$chunk_bytes <- chunk_bytes
  out$chunk_lines <- NULL
  out$cache_dir <- NULL
  out$scratch_dir <- NULL
  out$ready <- FALSE
  out$generation <- 0L
  out$owner <- Sys.getpid()
  reg.finalizer(out, csv_close, onexit = TRUE)
  csv_prepare(out)
  out
}

# The reading arguments of csv_source() and text_source(), checked.
csv_check_args <- function(sep, header, na.strings, dec, quote, colClasses, fread_args) {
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
                                          "drop", "skip", "nrows", "col.names", "showProgress",
                                          "data.table"))
  if (length(taken)) {
    stop(sprintf("`%s` is set by the source; it cannot be passed on to fread().", taken[1L]),
         call. = FALSE)
  }
}

# The table of ranges of all the files: file, first byte, byte past the end.
# It is made anew (and the caches dropped) when a reading finds the files
# changed since it was made: see csv_open().
csv_prepare <- function(rd) {
  rows <- list()
  made <- if (rd$known) files_signature(rd$paths)
  for (f in seq_along(rd$paths)) {
    # A compressed file is decompressed again where it changed since its
    # copy was made.
    if (rd$gz[f] && (is.na(rd$real[f]) ||
                     !identical(files_signature(rd$paths[f]), rd$gz_made[[f]]))) {
      csv_gunzip(rd, f)
    }
    path <- rd$real[f]
    size <- file.size(path)
    bom <- csv_bom(path)
    start <- if (rd$header) line_end_after(path, bom, size, rd$quote, rd$sep) else bom
    if (rd$header) {
      # The first file's, too: rewritten with other columns since the layout
      # was taken from it.
      own <- csv_bytes(path, bom, start)
      if (!identical(csv_trim(own), csv_trim(rd$header_line)) &&
          !same_names(csv_header_names(rd, own), csv_header_names(rd, rd$header_line))) {
        if (f == 1L) {
          stop_source(sprintf(paste0("%s: its header line changed since the source was made: ",
                                     "make the source again."), rd$paths[1L]))
        }
        stop(sprintf("%s: its header line differs from that of %s.", rd$paths[f], rd$paths[1L]),
             call. = FALSE)
      }
    }
    # Line ends of carriage returns alone leave the header running to the
    # end: such a file would read as no rows.
    if (size > bom && csv_cr_only(path, bom, size, rd$quote, rd$sep)) {
      stop(sprintf(paste0("%s: its lines end in carriage returns alone, which this reader ",
                          "does not take: convert them to line feeds (\\n) first."),
                   rd$paths[f]), call. = FALSE)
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

# File f of the reader decompressed to a copy, in place of any older one.
csv_gunzip <- function(rd, f) {
  if (!is.na(rd$real[f])) unlink(rd$real[f])
  rd$real[f] <- NA_character_
  made <- files_signature(rd$paths[f])
  rd$real[f] <- gunzip_to_temp(rd$paths[f])
  rd$gz_made[f] <- list(made)
}

# Whether the lines of a file end in carriage returns alone: the first 64
# KiB after byte `from` hold no line feed outside quotes, and a carriage
# return outside quotes before their last byte (a record after it).
csv_cr_only <- function(path, from, size, quote, sep) {
  con <- file(path, "rb")
  on.exit(close(con))
  b <- read_raw(con, from, min(size - from, csv_window))
  cr <- b == as.raw(13L)
  if (!any(cr)) return(FALSE)
  # Line feeds inside quoted fields alone (old spreadsheets wrote such
  # cells) end no record.
  seps <- sep_bytes(sep)
  if (length(record_ends(b, quote, seps)$ends)) return(FALSE)
  b[cr] <- as.raw(10L)
  ends <- record_ends(b, quote, seps)$ends
  any(ends < length(b))
}

# At the start of a reading: files changed since their ranges were cut
# (rewritten, or grown by appended rows) are cut again, with the caches of
# the old contents dropped, so that a reading sees the files as they are.
csv_open <- function(rd, src) {
  if (!rd$known) return(src)
  gone <- rd$paths[!file.exists(rd$paths)]
  if (length(gone)) {
    stop_source(sprintf(paste0("The data of the source (%s) changed since it was made ",
                               "(file %s was removed): make it again."), src$what, gone[1L]))
  }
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

# The column names of a header line (its bytes), as parsed: the same names
# quoted or not make the same header.
csv_header_names <- function(rd, b) {
  line <- paste0(rawToChar(csv_trim(b)), "\n")
  tryCatch(names(data.table::fread(text = line, sep = rd$sep, quote = rd$quote, header = TRUE,
                                   nrows = 0L, showProgress = FALSE)),
           error = function(e) NULL, warning = function(w) NULL)
}

same_names <- function(a, b) !is.null(a) && identical(a, b)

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
csv_read <- function(rd, i, columns = NULL, doubles = NULL, coded = FALSE) {
  if (!isTRUE(rd$ready)) csv_prepare(rd)
  if (i > nrow(rd$chunks)) return(NULL)
  if (!is.null(columns)) {
    j <- csv_column_index(rd, columns)
    return(stats::setNames(csv_columns(rd, i, j, rd$names[j] %in% doubles, coded), columns))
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
csv_columns <- function(rd, i, j, double = rep(FALSE, length(j)), coded = FALSE) {
  want <- mapply(csv_fread_class, rd$types[j], double, USE.NAMES = FALSE)
  out <- vector("list", length(j))
  todo <- seq_along(j)
  if (rd$cache) {
    for (k in seq_along(j)) {
      v <- csv_cached(rd, i, j[k], want[k], coded)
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
  doubled <- NULL
  for (k in todo) {
    v <- d[[at[j[k]]]]
    if (want[k] != classes[j[k]]) v <- csv_retype(v, want[k])
    strings <- NULL
    if (is.character(v)) {
      strings <- string_codes(v)
      # fread() leaves doubled quotes doubled; read.csv() makes them one in
      # quoted fields, and keeps them in fields that are not quoted. Looked
      # for among the distinct strings, which are usually far fewer, where
      # the chunk's text holds any; the text then says which kind each is.
      # Two distinct strings may become one (see coded_strings()).
      if (has_doubled(rd, d, strings$values)) {
        if (is.null(doubled)) doubled <- chunk_doubled_quotes(rd, i)
        strings <- single_quotes(strings, doubled, rd, i, j[k])
        if (isTRUE(strings$merged)) v <- strings$values[strings$codes]
      }
    } else if (is.factor(v) && has_doubled(rd, d, levels(v))) {
      # The same of a factor's levels.
      if (is.null(doubled)) doubled <- chunk_doubled_quotes(rd, i)
      lv <- single_quotes(list(values = levels(v), codes = as.integer(v)), doubled, rd, i, j[k])
      if (isTRUE(lv$merged)) {
        kept <- unique(lv$values)
        v <- factor(kept[match(lv$values, kept)][as.integer(v)], levels = kept)
      }
    }
    if (rd$cache && !is.null(strings) && !is.null(rd$held)) {
      rd$held[[length(rd$held) + 1L]] <- list(i = i, j = j[k], type = want[k], strings = strings)
    } else if (rd$cache) {
      csv_keep(rd, i, j[k], want[k], v, strings)
    }
    if (coded && !is.null(strings)) v <- coded_strings(strings, v)
    out[k] <- list(v)
  }
  out
}

# Whether strings `values` of a chunk parsed as `d` may hold doubled quotes.
has_doubled <- function(rd, d, values) {
  nzchar(rd$quote) && !isFALSE(attr(d, "doubled_quotes")) &&
    any(grepl(strrep(rd$quote, 2L), values, fixed = TRUE))
}

# The doubled quotes of chunk i's lines (see doubled_quotes()).
chunk_doubled_quotes <- function(rd, i) {
  r <- rd$chunks[i, ]
  range_doubled_quotes(rd$real[r$file], r$from, r$to, rd$quote, rd$sep,
                       strip = !isFALSE(rd$fread_args$strip.white))
}

# A chunk's distinct strings of file column `column` (see string_codes())
# with each pair of quotes made one, but in the values of fields that are
# not quoted (`doubled`, from chunk_doubled_quotes()): each value's fields
# not quoted are counted against its rows, and a value read from both kinds
# of field is an error, since the values read cannot tell them apart.
single_quotes <- function(strings, doubled, rd, i, column) {
  if (!doubled$quoted) return(strings)
  values <- strings$values
  twice <- strrep(rd$quote, 2L)
  pairs <- !is.na(values) & grepl(twice, values, fixed = TRUE)
  mine <- doubled$plain$text[doubled$plain$column == column]
  plain <- tabulate(match(mine, values), length(values))
  rows <- tabulate(strings$codes, length(values))
  both <- which(pairs & plain > 0L & plain < rows)
  if (length(both)) {
    r <- rd$chunks[i, ]
    stop(sprintf(paste0("%s: the lines of chunk %s read %s in column `%s` both from a quoted ",
                        "field, where a pair of quotes stands for one, and from a field that ",
                        "is not quoted, where they are two quotes: quote every field that ",
                        "holds a quote."), rd$paths[r$file], format_count(i),
                 encodeString(values[both[1L]], quote = "'"), rd$names[column]), call. = FALSE)
  }
  fix <- pairs & plain == 0L
  if (!any(fix)) return(strings)
  strings$values[fix] <- gsub(twice, rd$quote, values[fix], fixed = TRUE)
  strings$merged <- TRUE
  strings
}

csv_retype <- function(v, type) {
  switch(type, integer = as.integer(v), integer64 = v, v)
}
