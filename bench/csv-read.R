# Ways of parsing one line-aligned byte range of a CSV file with fread, timed
# over a whole file cut into ranges. Run from the package folder:
#   R_LIBS=.lib Rscript bench/csv-read.R [rows] [chunk MiB]
# The file (a double `value` and an integer `group`) is written once with
# fwrite to BENCH_CSV, default tempdir()/tolvic-bench.csv.
library(data.table)
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 5e7
chunk_mib <- if (length(args) >= 2) as.numeric(args[2]) else 64
path <- Sys.getenv("BENCH_CSV", file.path(tempdir(), "tolvic-bench.csv"))
if (!file.exists(path)) {
  set.seed(1)
  fwrite(data.table(value = rnorm(n, 100, 10), group = sample.int(1000L, n, TRUE)), path)
}
size <- file.size(path)
shm <- if (dir.exists("/dev/shm") && file.access("/dev/shm", 2) == 0) "/dev/shm" else tempdir()

# Range starts: just after the first newline at or past each multiple of the
# chunk size, found by reading a small window there.
cut_at <- function(path, step) {
  con <- file(path, "rb")
  on.exit(close(con))
  first <- readBin(con, "raw", 4096)
  starts <- which(first == as.raw(10L))[1L]
  for (off in seq(step, size - 1, by = step)) {
    seek(con, off)
    w <- readBin(con, "raw", 65536)
    nl <- which(w == as.raw(10L))[1L]
    if (!is.na(nl) && off + nl < size) starts <- c(starts, off + nl)
  }
  unique(starts)
}
starts <- cut_at(path, chunk_mib * 2^20)
ends <- c(starts[-1L], size)
header <- readLines(path, n = 1L)
block <- function(k) {
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, starts[k])
  readBin(con, "raw", ends[k] - starts[k])
}
# Copies the range to a file in `dir`, in pieces of `piece` bytes (or at
# once), and has fread read that file.
via_file <- function(dir, piece = 2^21, ...) {
  opts <- modifyList(list(header = FALSE, sep = ",", skip = 0, col.names = c("value", "group")),
                     list(...))
  function(k) {
    tmp <- tempfile("chunk", tmpdir = dir, fileext = ".csv")
    on.exit(unlink(tmp))
    out <- file(tmp, "wb")
    if (is.null(piece)) {
      writeBin(block(k), out)
    } else {
      inp <- file(path, "rb")
      seek(inp, starts[k])
      left <- ends[k] - starts[k]
      while (left > 0) {
        b <- readBin(inp, "raw", min(piece, left))
        writeBin(b, out)
        left <- left - length(b)
      }
      close(inp)
    }
    close(out)
    do.call(fread, c(list(tmp), opts))
  }
}
# A binary copy of the columns, as a cache of parsed chunks would hold them.
cache_dir <- tempfile("cache", tmpdir = shm)
dir.create(cache_dir)
from_cache <- function(k) {
  f <- file.path(cache_dir, paste0(k, ".bin"))
  if (!file.exists(f)) {
    d <- via_file(shm, colClasses = c("double", "integer"))(k)
    con <- file(f, "wb")
    writeBin(length(d$value), con)
    writeBin(d$value, con)
    writeBin(d$group, con)
    close(con)
  }
  con <- file(f, "rb")
  on.exit(close(con))
  m <- readBin(con, "integer", 1L)
  list(value = readBin(con, "double", m), group = readBin(con, "integer", m))
}
ways <- list(
  "fread(file) of the whole file, for reference" = NULL,
  "fread(file, skip, nrows)" = local({
    rows <- NULL
    function(k) {
      if (is.null(rows)) rows <<- list(done = 0)
      d <- fread(path, skip = rows$done + 1, nrows = 0.9 * 64 * 2^20 / 20, header = FALSE,
                 sep = ",", col.names = c("value", "group"))
      rows$done <<- rows$done + nrow(d)
      d
    }
  }),
  "fread(text = rawToChar(range))" = function(k) {
    fread(text = rawToChar(block(k)), header = FALSE, sep = ",", col.names = c("value", "group"))
  },
  "range to a file on disk (tempdir) at once, fread(file)" = via_file(tempdir(), NULL),
  "range to a file in memory (shm) at once, fread(file)" = via_file(shm, NULL),
  "range to shm in 2 MiB pieces, fread(file)" = via_file(shm),
  "  + colClasses" = via_file(shm, colClasses = c("double", "integer")),
  "  + colClasses, select = value only" = via_file(shm, colClasses = c("double", "integer"),
                                                  select = 1L, col.names = "value"),
  "  + colClasses, nThread = 1" = via_file(shm, colClasses = c("double", "integer"), nThread = 1),
  "  + colClasses, nThread = 2" = via_file(shm, colClasses = c("double", "integer"), nThread = 2),
  "  + colClasses, nThread = 4" = via_file(shm, colClasses = c("double", "integer"), nThread = 4),
  "  + colClasses, nThread = all cores" = via_file(shm, colClasses = c("double", "integer"),
                                                    nThread = parallel::detectCores()),
  "binary cache, first reading (parse and write)" = from_cache,
  "binary cache, later readings (readBin)" = from_cache
)
out <- data.frame(way = names(ways), seconds = NA_real_, rows_per_s = NA_real_)
for (j in seq_along(ways)) {
  gc()
  rows <- 0
  t <- system.time({
    if (is.null(ways[[j]])) {
      rows <- nrow(fread(path))
    } else if (startsWith(names(ways)[j], "fread(file, skip")) {
      # Quadratic: each range rescans the file from its start. Timed over the
      # first eight ranges only, and rated per row read.
      for (k in seq_len(min(8, length(starts)))) rows <- rows + length(ways[[j]](k)[[1L]])
    } else {
      for (k in seq_along(starts)) rows <- rows + length(ways[[j]](k)[[1L]])
    }
  })[["elapsed"]]
  out$seconds[j] <- t
  out$rows_per_s[j] <- rows / t
  cat(sprintf("%-56s %8.2f s %6.2f M rows/s (%s rows)\n", names(ways)[j], t, rows / t / 1e6,
              format(rows, big.mark = ",")))
}
cat(sprintf("\n%s: %.2f GB, %s ranges of %g MiB, data.table %s, %d threads by default, %d cores\n",
            path, size / 1e9, length(starts), chunk_mib, packageVersion("data.table"),
            getDTthreads(), parallel::detectCores()))
unlink(cache_dir, recursive = TRUE)
