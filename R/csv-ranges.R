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

# Where chunks are copied to for parsing: memory-backed temporary space when
# there is some that can be written, else the session's temporary folder.
mem_tmpdir <- function() {
  shm <- "/dev/shm"
  if (dir.exists(shm) && file.access(shm, 2L) == 0L) shm else tempdir()
}

# Bytes of memory available to new data, or NA where the system does not say.
mem_available <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^MemAvailable:\\s*([0-9]+).*", "\\1", line)) * 1024
}

# Temporary space for `bytes` more bytes: memory-backed while they would take
# at most a quarter of the memory available, else the temporary folder.
tmpdir_for <- function(bytes) {
  dir <- mem_tmpdir()
  if (dir != tempdir()) {
    avail <- mem_available()
    if (is.na(avail) || bytes > avail / 4) dir <- tempdir()
  }
  dir
}

# The places of a byte in a raw vector (four times as fast as which(b == byte)).
byte_at <- function(b, byte) {
  if (!length(b)) return(integer())
  grepRaw(byte, b, fixed = TRUE, all = TRUE)
}

read_raw <- function(con, at, n) {
  seek(con, at)
  readBin(con, "raw", n)
}

# The offset just past the first line end at or after `from` that is not
# inside a quoted field, taking `from` as outside one; `size` if none.
line_end_after <- function(path, from, size, quote) {
  con <- file(path, "rb")
  on.exit(close(con))
  parity <- 0L
  at <- from
  while (at < size) {
    b <- read_raw(con, at, csv_window)
    if (!length(b)) break
    nl <- byte_at(b, as.raw(10L))
    if (nzchar(quote)) {
      q <- byte_at(b, charToRaw(quote))
      nl <- nl[(parity + findInterval(nl, q)) %% 2L == 0L]
      parity <- (parity + length(q)) %% 2L
    }
    if (length(nl)) return(at + nl[1L])
    at <- at + length(b)
  }
  size
}

# The starts of the ranges after the first of the data from `from` to `size`,
# each the first line start at least `step` bytes after the one before.
# Quote characters are counted in the complete lines of a window before and
# after each cut; a line with an odd number of them means that quoted fields
# hold line ends near there, and the cuts are then taken from a scan of the
# whole file that follows the quotes (NULL is returned for that).
window_cuts <- function(path, from, size, step, quote) {
  con <- file(path, "rb")
  on.exit(close(con))
  qr <- if (nzchar(quote)) charToRaw(quote)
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
    if (!is.null(qr) && length(nl) > 1L) {
      q <- byte_at(b, qr)
      per_line <- tabulate(findInterval(q, nl), length(nl))[-length(nl)]
      if (any(per_line %% 2L == 1L)) return(NULL)
    }
    if (!length(after)) break
    cut <- lo + after[1L]
    if (cut >= size) break
    cuts <- c(cuts, cut)
    target <- cut + step
  }
  cuts
}

# The same cuts from a scan of the whole file that follows quoted fields
# (line ends inside them are no cuts): every `lines` records when `lines` is
# given, else the first record start at least `step` bytes after the cut
# before.
scan_cuts <- function(path, from, size, quote, step = NULL, lines = NULL) {
  con <- file(path, "rb")
  on.exit(close(con))
  qr <- if (nzchar(quote)) charToRaw(quote)
  cuts <- numeric()
  parity <- 0L
  count <- 0
  last <- from
  at <- from
  while (at < size) {
    b <- read_raw(con, at, csv_block)
    if (!length(b)) break
    ends <- byte_at(b, as.raw(10L))
    if (!is.null(qr)) {
      q <- byte_at(b, qr)
      ends <- ends[(parity + findInterval(ends, q)) %% 2L == 0L]
      parity <- (parity + length(q)) %% 2L
    }
    ends <- at + ends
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
# `out`, in pieces.
copy_range <- function(path, from, to, out) {
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, from)
  left <- to - from
  while (left > 0) {
    b <- readBin(con, "raw", min(csv_piece, left))
    if (!length(b)) break
    writeBin(b, out)
    left <- left - length(b)
  }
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
  out_path <- tempfile("tolvic-gunzip", tmpdir = tmpdir_for(guess), fileext = ".csv")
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
