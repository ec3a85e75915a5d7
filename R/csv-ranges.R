# Line-aligned byte ranges of delimited text files, and the temporary space
# their chunks are parsed from. A range starts just after a line end and ends
# just after one (or at the end of the file), so that every range can be read
# by itself, in any order and by any process that sees the file.

# Bytes read around each cut: a line end is looked for from the cut onwards,
# and quote characters are counted in the lines on either side of it.
csv_window <- 65536

# Bytes per block when a whole file is scanned.
csv_block <- 2^24

# Bytes per piece when a range is copied.
csv_piece <- 2^21

# Bytes of the first file from which the types of the columns are taken
# (tests lower it).
csv_limits <- new.env(parent = emptyenv())
csv_limits$sample <- 2^20

# The places of a byte in a raw vector (four times as fast as which(b == byte)).
byte_at <- function(b, byte) {
  if (!length(b)) return(integer())
  grepRaw(byte, b, fixed = TRUE, all = TRUE)
}

read_raw <- function(con, at, n) {
  seek(con, at)
  readBin(con, "raw", n)
}

# Record ends in a block of bytes of delimited text: the places (in `b`) of
# its line ends that lie outside quoted fields, and whether the block ends
# inside one. Quotes follow fread()'s rule: a quote opens a field only at the
# field's start (after a separator or a line end, spaces allowed between);
# inside a quoted field a doubled quote stands for one and a single quote
# closes it; a quote anywhere else (`5" screen`) is an ordinary byte.
#
# Only runs of consecutive quotes matter. A run of odd length at a field's
# start toggles the state (it opens a field, or closes the one it is in); a
# run of odd length elsewhere leaves every state outside (an ordinary quote
# outside, a closing quote inside); a run of even length changes nothing
# (an empty field, or doubled quotes). So the state after each run is the
# parity of the toggles since the last reset, with no loop over the bytes.
# `inside` is the state before the block, `prev` the byte before it, `seps`
# the bytes that separate fields.
record_ends <- function(b, quote, seps, inside = FALSE, prev = as.raw(10L)) {
  nl <- byte_at(b, as.raw(10L))
  q <- if (nzchar(quote)) byte_at(b, charToRaw(quote)) else integer()
  if (!length(q)) return(list(ends = if (inside) integer() else nl, inside = inside))
  first <- c(TRUE, diff(q) != 1L)
  starts <- q[first]
  odd <- diff(c(which(first), length(q) + 1L)) %% 2L == 1L
  at_start <- field_starts(b, starts, seps, prev)
  toggle <- odd & at_start
  reset <- odd & !at_start
  toggles <- cumsum(toggle)
  last_reset <- cummax(ifelse(reset, seq_along(reset), 0L))
  base <- ifelse(last_reset > 0L, toggles[pmax(last_reset, 1L)], -as.integer(inside))
  state <- (toggles - base) %% 2L == 1L
  run <- findInterval(nl, starts)
  in_quotes <- ifelse(run > 0L, state[pmax(run, 1L)], inside)
  list(ends = nl[!in_quotes], inside = state[length(state)])
}

# Doubled quotes in a block of delimited text, by the rule of record_ends():
# whether some stand inside quoted fields (`quoted`: each pair is one quote
# of the value), the fields that are not quoted and hold some (`plain`: a
# frame of their column, counted from 1 at each record's start, and their
# text, one row a field, the pairs in it ordinary bytes), the state after
# the block, and the column it ends in. A run of quotes inside a quoted
# field holds pairs where it is two or more long (pairs and perhaps the
# closing quote); one that opens a field, where it is three or more (the
# opening quote, pairs, perhaps the closing one); one within a field that
# is not quoted, where it is two or more. Such a field lies between the
# nearest separators or record ends outside quotes around the run; its text
# is taken as the parser gives it, without the blanks around where `strip`.
doubled_quotes <- function(b, quote, seps, inside = FALSE, prev = as.raw(10L), column = 1L,
                           strip = TRUE) {
  none <- data.frame(column = integer(), text = character())
  q <- byte_at(b, charToRaw(quote))
  if (!length(q)) {
    return(list(quoted = FALSE, plain = none, inside = inside,
                column = field_bounds(b, seps, integer(), logical(), inside, column)$end))
  }
  first <- c(TRUE, diff(q) != 1L)
  starts <- q[first]
  len <- diff(c(which(first), length(q) + 1L))
  odd <- len %% 2L == 1L
  # The parser lets spaces (not tabs) come before an opening quote, and only
  # where it strips them.
  at_start <- field_starts(b, starts, seps, prev, if (strip) as.raw(32L) else raw())
  toggles <- cumsum(odd & at_start)
  reset <- odd & !at_start
  last_reset <- cummax(ifelse(reset, seq_along(reset), 0L))
  base <- ifelse(last_reset > 0L, toggles[pmax(last_reset, 1L)], -as.integer(inside))
  after <- (toggles - base) %% 2L == 1L
  before <- c(inside, after[-length(after)])
  bounds <- field_bounds(b, seps, starts, after, inside, column)
  at <- starts[!before & !at_start & len >= 2L]
  plain <- none
  if (length(at)) {
    k <- findInterval(at, bounds$at)
    from <- ifelse(k > 0L, bounds$at[pmax(k, 1L)] + 1L, 1L)
    to <- ifelse(k < length(bounds$at), bounds$at[pmin(k + 1L, length(bounds$at))] - 1L,
                 length(b))
    col <- ifelse(k > 0L, bounds$column[pmax(k, 1L)], column)
    one <- !duplicated(from)
    text <- mapply(function(f, t) rawToChar(b[f:t]), from[one], to[one], USE.NAMES = FALSE)
    text <- sub("\r$", "", text)
    if (strip) text <- trimws(text, whitespace = "[ ]")
    plain <- data.frame(column = col[one], text = text)
  }
  list(quoted = any(before & len >= 2L) || any(!before & at_start & len >= 3L),
       plain = plain, inside = after[length(after)], column = bounds$end)
}

# The separators and line ends of a block that lie outside quoted fields
# (`at`), the column of the field after each (`column`), and the column the
# block ends in (`end`): `after` is the quote state after each run of quotes
# at `starts`, `inside` and `column` those at the block's start.
field_bounds <- function(b, seps, starts, after, inside, column) {
  sep_at <- sort(unlist(lapply(seps, function(s) byte_at(b, s))))
  nl_at <- byte_at(b, as.raw(10L))
  outside <- function(p) {
    run <- findInterval(p, starts)
    !ifelse(run > 0L, after[pmax(run, 1L)], inside)
  }
  sep_at <- sep_at[outside(sep_at)]
  nl_at <- nl_at[outside(nl_at)]
  at <- c(sep_at, nl_at)
  end <- c(rep(FALSE, length(sep_at)), rep(TRUE, length(nl_at)))
  o <- order(at)
  at <- at[o]
  end <- end[o]
  # Separators since the record's start: the count of all, less that at the
  # record end before (none before the block's first: `column` then counts).
  seen <- cumsum(!end)
  record <- cumsum(end)
  since <- seen - c(0L, seen[end])[record + 1L]
  col <- ifelse(end, 1L, since + ifelse(record == 0L, column, 1L))
  list(at = at, column = col, end = if (length(at)) col[length(at)] else column)
}

# Doubled quotes in the bytes `from` to `to` of a file (a range that starts
# outside any quoted field, at a record's start): see doubled_quotes(). Read
# a block at a time, each cut after its last line end, so that no field
# that is not quoted is split.
range_doubled_quotes <- function(path, from, to, quote, sep, strip = TRUE) {
  con <- file(path, "rb")
  on.exit(close(con))
  seps <- sep_bytes(sep)
  quoted <- FALSE
  plain <- list()
  inside <- FALSE
  column <- 1L
  prev <- as.raw(10L)
  at <- from
  while (at < to) {
    b <- scan_block(con, at, min(csv_block, to - at), to)
    if (!length(b)) break
    if (at + length(b) < to) {
      nl <- byte_at(b, as.raw(10L))
      if (length(nl)) b <- b[seq_len(nl[length(nl)])]
    }
    d <- doubled_quotes(b, quote, seps, inside, prev, column, strip)
    quoted <- quoted || d$quoted
    plain[[length(plain) + 1L]] <- d$plain
    inside <- d$inside
    column <- d$column
    prev <- b[length(b)]
    at <- at + length(b)
  }
  list(quoted = quoted, plain = do.call(rbind, c(list(data.frame(column = integer(),
                                                                  text = character())), plain)))
}

# Whether each quote at `at` begins a field: the byte before it, past any
# spaces, is a separator or a line end (or lies before the block: `prev`).
field_starts <- function(b, at, seps, prev, blanks = as.raw(c(32L, 9L))) {
  bounds <- c(seps, as.raw(c(10L, 13L)))
  before <- at - 1L
  byte <- b[pmax(before, 1L)]
  byte[before < 1L] <- prev
  blank <- byte %in% blanks & !(byte %in% seps)
  for (k in which(blank)) {
    p <- before[k]
    while (p >= 1L && b[p] %in% blanks && !(b[p] %in% seps)) p <- p - 1L
    byte[k] <- if (p >= 1L) b[p] else prev
  }
  byte %in% bounds
}

# The separator bytes of a layout; while it is not known, every separator
# that may be found.
sep_bytes <- function(sep) {
  if (is.null(sep) || identical(sep, "auto")) return(charToRaw(",\t|;: "))
  charToRaw(sep)
}

# Reads `n` bytes at `at`, for a scan that carries the quote state on: where
# they do not reach the end of the file, a trailing run of quotes and spaces
# is left for the next read, so that no run is split.
scan_block <- function(con, at, n, size) {
  b <- read_raw(con, at, n)
  if (at + length(b) < size && length(b)) {
    # Only the last bytes are looked at: a run at the end is short.
    held <- as.raw(c(32L, 9L, 34L, 39L))
    keep <- length(b)
    least <- max(length(b) - 65536L, 0L)
    while (keep > least && b[keep] %in% held) keep <- keep - 1L
    if (keep > least && keep < length(b)) b <- b[seq_len(keep)]
  }
  b
}

# The offset just past the first record end at or after `from` (taken as
# outside a quoted field), or `size` if none.
line_end_after <- function(path, from, size, quote, sep = NULL) {
  con <- file(path, "rb")
  on.exit(close(con))
  seps <- sep_bytes(sep)
  inside <- FALSE
  prev <- as.raw(10L)
  at <- from
  while (at < size) {
    b <- scan_block(con, at, csv_window, size)
    if (!length(b)) break
    r <- record_ends(b, quote, seps, inside, prev)
    if (length(r$ends)) return(at + r$ends[1L])
    inside <- r$inside
    prev <- b[length(b)]
    at <- at + length(b)
  }
  size
}

# The starts of the ranges after the first of the data from `from` to `size`,
# each the first line start at least `step` bytes after the one before.
# Quotes are followed in a window before and after each cut, from the first
# line start in it; where a line end in the window lies inside a quoted
# field, quoted fields hold line ends near there, and the cuts are then taken
# from a scan of the whole file that follows the quotes (NULL is returned
# for that).
window_cuts <- function(path, from, size, step, quote, sep = NULL, most = Inf) {
  con <- file(path, "rb")
  on.exit(close(con))
  seps <- sep_bytes(sep)
  cuts <- numeric()
  target <- from + step
  while (target < size) {
    lo <- max(target - csv_window, from)
    b <- read_raw(con, lo, target - lo + csv_window)
    nl <- byte_at(b, as.raw(10L))
    after <- nl[lo + nl >= target]
    at <- lo + length(b)
    while (!length(after) && at < size) {
      more <- read_raw(con, at, csv_window)
      if (!length(more)) break
      hit <- which(more == as.raw(10L))
      if (length(hit)) after <- (at - lo) + hit[1L]
      at <- at + length(more)
    }
    if (nzchar(quote) && length(nl) > 1L) {
      # From the first line start of the window (the range's own start when
      # the window begins there).
      skip <- if (lo == from) 0L else nl[1L]
      part <- b[seq.int(skip + 1L, length.out = length(b) - skip)]
      ends <- record_ends(part, quote, seps)$ends
      if (length(ends) != length(nl) - (skip > 0L)) return(NULL)
      # That first line end may lie inside a quoted field after all (one
      # that ends in a separator makes its closing quote look like an
      # opening one): the cut must be a record end either way, or the quotes
      # here cannot tell.
      if (skip > 0L && length(after) && after[1L] <= length(b) &&
          length(byte_at(part, charToRaw(quote)))) {
        inside <- record_ends(part, quote, seps, inside = TRUE)$ends
        if (!(after[1L] - skip) %in% inside) return(NULL)
      }
    }
    if (!length(after)) break
    cut <- lo + after[1L]
    if (cut >= size) break
    cuts <- c(cuts, cut)
    if (length(cuts) >= most) break
    target <- cut + step
  }
  cuts
}

# The same cuts from a scan of the whole file that follows quoted fields
# (line ends inside them are no cuts): every `lines` records when `lines` is
# given, else the first record start at least `step` bytes after the cut
# before.
scan_cuts <- function(path, from, size, quote, step = NULL, lines = NULL, sep = NULL) {
  con <- file(path, "rb")
  on.exit(close(con))
  seps <- sep_bytes(sep)
  cuts <- numeric()
  inside <- FALSE
  prev <- as.raw(10L)
  count <- 0
  last <- from
  at <- from
  while (at < size) {
    b <- scan_block(con, at, csv_block, size)
    if (!length(b)) break
    r <- record_ends(b, quote, seps, inside, prev)
    inside <- r$inside
    prev <- b[length(b)]
    ends <- at + r$ends
    if (!is.null(lines)) {
      first <- lines - count %% lines
      if (first <= length(ends)) cuts <- c(cuts, ends[seq(first, length(ends), by = lines)])
      count <- count + length(ends)
    } else {
      repeat {
        k <- findInterval(last + step - 1, ends) + 1L
        if (k > length(ends)) break
        last <- ends[k]
        cuts <- c(cuts, last)
      }
    }
    at <- at + length(b)
  }
  cuts[cuts < size]
}

# The number of line ends before offset `pos`: the line of the byte at `pos`
# is one more.
lines_before <- function(path, pos) {
  con <- file(path, "rb")
  on.exit(close(con))
  n <- 0
  at <- 0
  while (at < pos) {
    b <- readBin(con, "raw", min(csv_block, pos - at))
    if (!length(b)) break
    n <- n + length(byte_at(b, as.raw(10L)))
    at <- at + length(b)
  }
  n
}

# Copies bytes `from` to `to` of `path` to the end of the open connection
# `out`, in pieces; whether the two bytes `look` (if given) came one after
# the other among them.
copy_range <- function(path, from, to, out, look = NULL, piece = csv_piece) {
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, from)
  left <- to - from
  seen <- FALSE
  last <- raw()
  while (left > 0) {
    b <- readBin(con, "raw", min(piece, left))
    if (!length(b)) break
    writeBin(b, out)
    if (!is.null(look) && !seen) {
      # A pair of bytes may be split between two pieces. A search for one
      # byte is many times faster than for two, and most pieces hold none.
      seen <- (length(last) && last == look[1L] && b[1L] == look[2L]) ||
        (length(grepRaw(look[1L], b, fixed = TRUE)) > 0L &&
           length(grepRaw(look, b, fixed = TRUE)) > 0L)
      last <- b[length(b)]
    }
    left <- left - length(b)
  }
  invisible(seen)
}

# Decompresses a gzip file to a temporary file; returns its path.
gunzip_to_temp <- function(path) {
  size <- file.size(path)
  # The last four bytes hold the uncompressed size modulo 2^32.
  con <- file(path, "rb")
  seek(con, max(size - 4, 0))
  isize <- readBin(con, "integer", 1L, size = 4L, endian = "little")
  close(con)
  guess <- max(if (length(isize)) isize %% 2^32 else 0, 4 * size)
  out_path <- tempfile("tolvic-gunzip", tmpdir = scratch_dir(guess), fileext = ".csv")
  inp <- gzfile(path, "rb")
  on.exit(close(inp))
  out <- file(out_path, "wb")
  done <- FALSE
  on.exit({
    close(out)
    if (!done) unlink(out_path)
  }, add = TRUE)
  repeat {
    b <- readBin(inp, "raw", csv_block)
    if (!length(b)) break
    writeBin(b, out)
  }
  done <- TRUE
  out_path
}

is_gzip <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  identical(readBin(con, "raw", 2L), as.raw(c(0x1f, 0x8b)))
}
