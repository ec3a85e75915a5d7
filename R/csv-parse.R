# Parsing one range of a delimited text file with fread(), and the errors
# that name the file's own line.
#
# The range is copied after the file's header line to a temporary file, so
# that fread() reads it as a file of its own with the header it expects:
# handed lines without a header, fread() may take the first lines that do
# not have the most common number of fields for a preamble and skip them.
# Its warnings (a line with too few fields, say) are errors here: fread()
# returns the lines before such a line and drops the rest.

csv_parse <- function(rd, i, classes) {
  r <- rd$chunks[i, ]
  path <- rd$real[r$file]
  whole <- rd$header && r$from == r$start && r$to == r$size
  tmp <- path
  # Whether the range holds a doubled quote (unknown for a file read whole).
  doubled <- NA
  if (!whole) {
    copy <- csv_range_copy(rd, path, r, look = varied_asked(rd, classes))
    tmp <- copy$path
    doubled <- copy$doubled
    if (copy$temporary) on.exit(unlink(tmp))
  }
  fail <- csv_line_error(rd, r, path, before = if (whole) 0)
  got <- csv_fread(rd, tmp, classes)
  d <- got$d
  problem <- got$problem
  keep <- classes != "NULL"
  if (!length(problem) && !identical(names(d), rd$names[keep])) {
    problem <- "the lines do not all have the same number of fields"
  }
  if (length(problem)) {
    problem <- problem[1L]
    n <- regmatches(problem, regexpr("(?<=line )[0-9]+", problem, perl = TRUE))
    if (length(n)) fail(as.numeric(n), csv_message(problem))
    at <- csv_bad_line(rd, tmp)
    if (!is.null(at)) fail(at$line, at$msg)
    fail(rd$header_lines + 1, sub("\\.$", "", problem))
  }
  d <- csv_hold_types(rd, d, classes, tmp, fail)
  attr(d, "doubled_quotes") <- doubled
  d
}

# Range `r` of the file at `path` copied after the header line: into the
# reader's scratch file, or a temporary file of its own (`temporary`) for
# the caller to remove; with `look`, `doubled` says whether the range holds
# two quotes in a row (NA without).
csv_range_copy <- function(rd, path, r, look = FALSE) {
  tmp <- chunk_scratch(rd)
  temporary <- is.null(tmp)
  if (temporary) {
    tmp <- tempfile("tolvic-chunk", tmpdir = scratch_dir(), fileext = ".csv")
    done <- FALSE
    on.exit(if (!done) unlink(tmp))
    out <- file(tmp, "wb")
  } else {
    out <- file(tmp, "r+b")
  }
  writeBin(rd$header_line, out)
  doubled <- copy_range(path, r$from, r$to, out, look = if (look && nzchar(rd$quote)) {
    rep(charToRaw(rd$quote), 2L)
  })
  if (!look) doubled <- NA
  truncate(out)
  close(out)
  if (temporary) done <- TRUE
  list(path = tmp, temporary = temporary, doubled = doubled)
}

# Whether the columns asked for (`classes`, "NULL" for those left out) hold
# strings of which many differ: their distinct strings are then too many to
# search for doubled quotes, and a copied range's bytes are searched instead.
varied_asked <- function(rd, classes) {
  any(classes == "character" & rd$varied %in% TRUE)
}

# fread() over the file `tmp`: the data, and what went wrong (its error, or
# its warnings but those about the types asked for).
csv_fread <- function(rd, tmp, classes) {
  warned <- character()
  args <- rd$fread_args
  # Columns of varied strings read on one thread (see varied_strings()),
  # unless the caller chose the threads.
  if (is.null(args$nThread) && any(rd$varied[classes != "NULL"] %in% TRUE)) args$nThread <- 1L
  d <- tryCatch(withCallingHandlers(
    do.call(data.table::fread, c(list(
      tmp, sep = rd$sep, header = TRUE, skip = 0, quote = rd$quote, dec = rd$dec,
      na.strings = rd$na.strings, colClasses = classes, showProgress = FALSE,
      data.table = FALSE), args)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  problem <- if (inherits(d, "error")) conditionMessage(d) else
    grep("^Attempt to override|was requested to be", warned, value = TRUE, invert = TRUE)
  list(d = d, problem = problem)
}

# A function that stops with an error at line n of the copy of range `r`,
# named by the file's own line: `before` lines of the file precede the copy's
# first (NULL to count them when needed).
csv_line_error <- function(rd, r, path, before = NULL) {
  function(n, msg) {
    if (is.null(before)) before <- lines_before(path, r$from) - rd$header_lines
    stop(sprintf("%s line %s: %s.", rd$paths[r$file],
                 format_count(before + n + rd$line_offset), msg), call. = FALSE)
  }
}

# The parsed columns `d` held to the types asked for: an empty column made
# one of its type, whole numbers read as doubles made integers, and any other
# value that does not fit an error naming its line (`fail`).
csv_hold_types <- function(rd, d, classes, tmp, fail) {
  keep <- classes != "NULL"
  want <- classes[keep]
  for (k in seq_along(d)) {
    v <- d[[k]]
    if (csv_is(v, want[k])) next
    j <- which(keep)[k]
    # A chunk whose column is empty comes as logical: NAs of the column's type.
    if (is.logical(v) && all(is.na(v))) {
      d[[k]] <- csv_prototype(want[k], rd$tz[j])[rep(NA_integer_, length(v))]
      next
    }
    # fread() gives whole numbers of 19 digits and more as strings where
    # doubles are asked for: doubles, as as.numeric() reads them.
    if (want[k] == "double" && is.character(v) && length(v)) {
      blank <- is.na(v) | v %in% rd$na.strings | !nzchar(trimws(v))
      num <- suppressWarnings(as.numeric(v))
      if (all(blank | grepl("^[-+]?[0-9]+$", v))) {
        num[blank] <- NA_real_
        d[[k]] <- num
        next
      }
    }
    bad <- csv_bad_value(v, want[k], rd)
    # fread() gives a column a wider type than asked for values such as
    # "1e5" in a column of whole numbers: they are still whole numbers.
    if (is.na(bad) && want[k] == "integer" && is.double(v)) {
      d[[k]] <- as.integer(v)
      next
    }
    if (is.na(bad)) bad <- 1L
    msg <- sprintf("column `%s` holds \"%s\", not %s", rd$names[j], as.character(v[bad]),
                   csv_what[[want[k]]])
    if (rd$sampled[j] && want[k] == rd$types[j]) {
      msg <- sprintf("%s (its type was taken from samples of the file: give colClasses = c(%s = \"%s\"))",
                     msg, rd$names[j], if (is.character(v)) "character" else "double")
    }
    fail(csv_row_line(tmp, rd$header_lines, bad), msg)
  }
  d
}

# fread()'s message about a line, without its advice.
csv_message <- function(msg) {
  fields <- regmatches(msg, regexec("Expected ([0-9]+) fields but found ([0-9]+)", msg))[[1L]]
  if (length(fields)) {
    return(sprintf("expected %s fields but found %s", fields[2L], fields[3L]))
  }
  msg <- sub("\\s*(on|at)? line [0-9]+[.:,]?", "", msg)
  sub("\\.$", "", msg)
}

# The line of the temporary file that holds row `row` of the data after its
# `skip` header lines, blank lines not counting as rows.
csv_row_line <- function(tmp, skip, row) {
  con <- file(tmp, "r")
  on.exit(close(con))
  if (skip > 0) readLines(con, n = skip)
  seen <- 0
  read <- skip
  repeat {
    lines <- readLines(con, n = 1e5)
    if (!length(lines)) return(read + 1)
    full <- which(nzchar(trimws(lines)))
    if (seen + length(full) >= row) return(read + full[row - seen])
    seen <- seen + length(full)
    read <- read + length(lines)
  }
}

# The first line of the temporary file whose number of fields is not that of
# the header, when fread() said not which.
csv_bad_line <- function(rd, tmp) {
  counts <- tryCatch(utils::count.fields(tmp, sep = if (rd$sep == " ") "" else rd$sep,
                                         quote = rd$quote, blank.lines.skip = FALSE,
                                         comment.char = ""),
                     error = function(e) NULL)
  if (is.null(counts)) return(NULL)
  lines <- seq_along(counts)
  ok <- is.na(counts) | lines <= rd$header_lines
  full <- counts != 0 | is.na(counts)
  want <- length(rd$names)
  bad <- which(!ok & full & counts != want)[1L]
  if (is.na(bad)) return(NULL)
  list(line = bad, msg = sprintf("expected %d fields but found %d", want, counts[bad]))
}

# The file that this process copies the chunks it parses into for fread(),
# one for all of them: written over in place, it keeps the pages it has,
# where a new file for each chunk takes new ones. The files are kept in a
# folder made in memory-backed space with the source, one file per process
# that reads it (forked workers, local socket workers), and removed with the
# source's other temporary files. Processes that do not see the folder
# (workers elsewhere) take a new file for each chunk (NULL here).
chunk_scratch <- function(rd) {
  if (is.null(rd$scratch_dir)) {
    if (!identical(rd$owner, Sys.getpid())) return(NULL)
    dir <- tempfile("tolvic-chunks", tmpdir = scratch_dir())
    if (!dir.create(dir, showWarnings = FALSE)) return(NULL)
    rd$scratch_dir <- dir
  }
  if (!dir.exists(rd$scratch_dir)) return(NULL)
  path <- file.path(rd$scratch_dir, sprintf("%d.csv", Sys.getpid()))
  if (!file.exists(path) && !file.create(path, showWarnings = FALSE)) return(NULL)
  path
}
