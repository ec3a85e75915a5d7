# The types of the columns of delimited text files: taken from samples of the
# first file where the user gives none, and held to on every chunk.

# The types a column can be declared as (colClasses), as fread() names them.
csv_types <- c("double", "numeric", "integer", "character", "logical", "factor", "Date",
               "POSIXct", "integer64")

# Bytes of each sample taken further into the first file, and their number.
csv_limits$spread <- 65536
csv_limits$spread_count <- 8L

# The rows of bytes `from` to `to` of `path`, after the header, read by
# fread() with its own types (NULL where they cannot be read).
csv_sample <- function(rd, path, from, to, sep, head = NULL, quiet = FALSE) {
  tmp <- tempfile("tolvic-sample", tmpdir = scratch_dir(), fileext = ".csv")
  on.exit(unlink(tmp))
  out <- file(tmp, "wb")
  if (!is.null(head)) writeBin(head, out)
  copy_range(path, from, to, out)
  close(out)
  # With the caller's arguments to fread() that change what a column reads
  # as (stringsAsFactors, keepLeadingZeros, integer64, logical01, ...).
  args <- utils::modifyList(list(blank.lines.skip = TRUE), rd$fread_args)
  tryCatch(suppressWarnings(do.call(data.table::fread, c(list(
    tmp, sep = sep, header = rd$header, skip = 0, quote = rd$quote, dec = rd$dec,
    na.strings = rd$na.strings, showProgress = FALSE, data.table = FALSE), args))),
    error = function(e) {
      if (quiet) return(NULL)
      stop(sprintf("%s could not be read: %s", rd$paths[1L], conditionMessage(e)),
           call. = FALSE)
    })
}

# The type of each column from the sample `d` of the first lines and from
# samples spread over the rest of the first file (as fread() itself samples a
# file): a column is a double where any sample holds a fraction, a string
# where any holds text, and so on; one empty in every sample is logical.
csv_sampled_types <- function(rd, d, path, start, size) {
  types <- vapply(d, csv_type_of, "")
  empty <- vapply(d, function(v) all(is.na(v)), TRUE)
  spread <- csv_spread_samples(rd, path, start, size, length(d))
  for (e in spread) {
    t <- vapply(e, csv_type_of, "")
    none <- vapply(e, function(v) all(is.na(v)), TRUE)
    types <- ifelse(empty & !none, t, ifelse(none, types, csv_wider(types, t)))
    empty <- empty & none
  }
  types[empty] <- "logical"
  tz <- vapply(d, function(v) {
    z <- attr(v, "tzone")
    if (inherits(v, "POSIXct") && length(z)) z[1L] else "UTC"
  }, "")
  list(types = unname(types), tz = unname(tz), varied = unname(vapply(d, varied_strings, NA)))
}

# Whether a sampled column holds strings of which many differ (more than one
# in twenty of the sample's). fread() makes each new string in R on one
# thread, and its other threads only wait their turn: such columns parse
# faster on one thread.
varied_strings <- function(v) {
  is.character(v) && length(v) >= 100 && collapse::fnunique(v) > length(v) / 20
}

csv_type_of <- function(v) {
  if (inherits(v, "Date")) return("Date")
  if (inherits(v, "POSIXct")) return("POSIXct")
  if (inherits(v, "integer64")) return("integer64")
  if (is.factor(v)) return("factor")
  if (is.double(v)) return("double")
  typeof(v)
}

# The type that holds the values of both: numbers widen to doubles, and
# anything else that differs to strings.
csv_wider <- function(a, b) {
  num <- c(logical = 0, integer = 1, integer64 = 2, double = 3)
  out <- ifelse(a == b, a, "character")
  both <- a %in% names(num) & b %in% names(num) & a != b
  out[both] <- ifelse(num[a[both]] > num[b[both]], a[both], b[both])
  out[both & ((a == "integer64" & b == "double") | (b == "integer64" & a == "double"))] <- "double"
  out
}

# Samples of whole records from points spread over the first file, each
# from the first line start after its point, where no line end near it lies
# inside quotes (so that the sample starts at a record).
csv_spread_samples <- function(rd, path, start, size, ncol) {
  span <- size - start
  k <- csv_limits$spread_count
  if (span <= csv_limits$sample + csv_limits$spread || k < 1L) return(list())
  points <- start + floor(span * seq_len(k) / (k + 1))
  out <- list()
  for (p in points) {
    from <- window_cuts(path, p, size, 1, rd$quote, rd$sep, most = 1L)
    if (!length(from)) next
    from <- from[1L]
    to <- line_end_after(path, min(from + csv_limits$spread, size), size, rd$quote, rd$sep)
    e <- csv_sample(rd, path, from, to, rd$sep, head = if (rd$header) rd$header_line,
                    quiet = TRUE)
    if (!is.null(e) && ncol(e) == ncol) out[[length(out) + 1L]] <- e
  }
  out
}

# The schema of a CSV reader: every column as a zero-length vector of its type.
csv_schema <- function(rd) {
  out <- lapply(seq_along(rd$names), function(j) csv_prototype(rd$types[j], rd$tz[j]))
  names(out) <- rd$names
  out
}

csv_prototype <- function(type, tz = "UTC") {
  switch(type,
         double = double(), integer = integer(), logical = logical(), character = character(),
         factor = factor(), Date = structure(double(), class = "Date"),
         POSIXct = structure(double(), class = c("POSIXct", "POSIXt"), tzone = tz),
         integer64 = structure(double(), class = "integer64"))
}

csv_is <- function(v, type) {
  switch(type,
         double = is.double(v) && !is.object(v), integer = is.integer(v) && !is.object(v),
         character = is.character(v), logical = is.logical(v), factor = is.factor(v),
         Date = inherits(v, "Date"), POSIXct = inherits(v, "POSIXct"),
         integer64 = inherits(v, "integer64"))
}

# The first element of `v` (read as another type than `type`) that is not a
# value of `type`, or NA where all are.
csv_bad_value <- function(v, type, rd) {
  blank <- is.na(v) | (is.character(v) & (v %in% rd$na.strings | !nzchar(trimws(v))))
  if (is.character(v)) {
    num <- suppressWarnings(as.numeric(if (rd$dec != ".") chartr(rd$dec, ".", v) else v))
    bad <- switch(type,
                  double = !csv_number_text(v, num, rd$dec),
                  integer = is.na(num) | num != trunc(num) | abs(num) > max_int,
                  logical = !(v %in% c("TRUE", "FALSE", "true", "false", "T", "F")),
                  Date = is.na(as.Date(v, optional = TRUE)),
                  POSIXct = is.na(as.POSIXct(v, tz = "UTC", optional = TRUE)),
                  integer64 = !grepl("^\\s*[-+]?[0-9]+\\s*$", v),
                  FALSE)
  } else if (type == "integer" && is.double(v)) {
    bad <- v != trunc(v) | abs(v) > max_int
  } else {
    bad <- rep(TRUE, length(v))
  }
  which(!blank & bad)[1L]
}

# Which strings `v` (`num` as as.numeric() reads them) the parser reads as
# numbers: digits with a decimal mark `dec` and an exponent, or Inf and NaN
# spelled out; not hexadecimal, nor blanks inside quotes, nor numbers past
# the largest double or below the least.
csv_number_text <- function(v, num, dec) {
  mark <- paste0("[", if (dec == ".") "." else dec, "]")
  form <- grepl(sprintf("^[-+]?([0-9]+%s?[0-9]*|%s[0-9]+)([eE][-+]?[0-9]+)?$", mark, mark), v)
  # Whole numbers of 19 digits and more are big integers to the parser, not
  # doubles.
  big <- grepl("^[-+]?[0-9]{19,}$", v)
  special <- grepl("^[-+]?(inf|nan)$", v, ignore.case = TRUE) |
    grepl("^[-+]?1[.]#(inf|ind|qnan|snan)$", v, ignore.case = TRUE) | v == "#N/A"
  lost <- form & !is.na(num) & num == 0 & grepl("[1-9]", sub("[eE].*$", "", v))
  special | (form & !big & is.finite(num) & !lost)
}

# What a value of each type is, for messages.
csv_what <- c(double = "a number", integer = "a whole number", logical = "TRUE or FALSE",
              Date = "a date", POSIXct = "a date and time", integer64 = "a whole number",
              character = "a string", factor = "a string")

# The class to ask fread() for a column of `type`, read as a double where
# `double` says so (value columns, whatever their sample held).
csv_fread_class <- function(type, double = FALSE) {
  # fread() reads TRUE and FALSE asked for as doubles as strings: logical
  # columns stay logical (the statistics take them as 0 and 1).
  if (double && type != "logical") return("double")
  type
}
