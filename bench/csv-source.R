# The file sources end to end: per-bin statistics of a two-column CSV file
# (a double `value`, an integer `group` of 1000 bins) with each reader, in one
# process and on forked workers, and the same data as Parquet files. Run from
# the package folder after `make install`:
#   R_LIBS=.lib Rscript bench/csv-source.R [rows]
# The CSV file is written once with fwrite to BENCH_CSV, default
# tempdir()/tolvic-bench.csv (bench/csv-read.R uses the same one).
library(tolvic)
library(data.table)
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 5e7
path <- Sys.getenv("BENCH_CSV", file.path(tempdir(), "tolvic-bench.csv"))
if (!file.exists(path)) {
  set.seed(1)
  fwrite(data.table(value = rnorm(n, 100, 10), group = sample.int(1000L, n, TRUE)), path)
}
rows <- NA
took <- NA
time <- function(label, expr) {
  gc()
  t <- system.time(s <- expr)[["elapsed"]]
  rows <<- sum(s$n) + sum(s$na)
  took <<- t
  cat(sprintf("%-58s %7.2f s %6.2f M rows/s\n", label, t, rows / t / 1e6))
  invisible(s)
}
ref <- time("fread() of the whole file, then binned_stats()", {
  d <- fread(path)
  binned_stats(d$value, d$group, 1000)
})
rm(d)
src <- NULL
time("csv_source(): making the source (a window per cut)", {
  src <- csv_source(path, x = "value", bin = "group")
  list(n = rows, na = 0)
})
s <- time("csv_source(), two passes, binary copies for the second", stream_stats(src, 1000))
stopifnot(identical(s$var, ref$var))
serial <- c(default = took, one = NA)
src <- csv_source(path, x = "value", bin = "group", cache = FALSE)
s <- time("csv_source(), two passes, cache = FALSE", stream_stats(src, 1000))
stopifnot(identical(s$var, ref$var))
time("csv_source(), one pass", stream_stats(src, 1000, passes = 1))
src1 <- csv_source(path, x = "value", bin = "group", nThread = 1)
time("csv_source(nThread = 1), two passes", stream_stats(src1, 1000))
serial[["one"]] <- took
# Forked workers, each parsing its own chunks (fread runs on one thread in a
# forked process).
for (workers in unique(c(8, max(1, parallel::detectCores() - 1)))) {
  s <- time(sprintf("cluster_stats(%d), two passes", workers),
            cluster_stats(workers, csv_source(path, x = "value", bin = "group"), 1000))
  stopifnot(identical(s$var, ref$var))
  cat(sprintf("  / serial: %.2f (fread on %d threads), %.2f (fread on 1 thread)\n",
              took / serial[["default"]], getDTthreads(), took / serial[["one"]]))
}
time("text_source(): making the source (a scan of the file)", {
  tsrc <- text_source(path, x = "value", bin = "group")
  list(n = rows, na = 0)
})
time("text_source(), two passes", stream_stats(tsrc, 1000))
if (requireNamespace("nanoparquet", quietly = TRUE)) {
  dir <- tempfile("tolvic-bench-parquet")
  dir.create(dir)
  d <- fread(path)
  parts <- split(seq_len(nrow(d)), ceiling(seq_len(nrow(d)) / 5e6))
  for (k in seq_along(parts)) {
    nanoparquet::write_parquet(as.data.frame(d[parts[[k]]]),
                               file.path(dir, sprintf("part-%02d.parquet", k)))
  }
  rm(d)
  psrc <- parquet_source(dir, x = "value", bin = "group")
  s <- time(sprintf("parquet_source(), %d files, two passes", length(parts)),
            stream_stats(psrc, 1000))
  stopifnot(identical(s$var, ref$var))
  unlink(dir, recursive = TRUE)
}
cat(sprintf("\n%s: %.2f GB, %s rows; data.table %s, %d threads by default; %d cores\n",
            path, file.size(path) / 1e9, format(rows, big.mark = ","),
            packageVersion("data.table"), getDTthreads(), parallel::detectCores()))
