# The package's main job on simulated data: a data set larger than the chunks
# it is read in, written to disk, summarised bin by bin while streaming from
# the files, checked against base R and plotted.
#
#   make demo                      5e7 observations in 1,000 bins
#   TOLVIC_DEMO_N=1e8 make demo    more
#   TOLVIC_DEMO_MEMORY=6.4e7       the memory budget for a chunk, in bytes
#   TOLVIC_DEMO_PNG=path.png       where the picture goes (default tolvic-demo.png in the
#                                  temporary folder, outside the package's: make demo DEMO_PNG=...)
library(tolvic)

n <- as.numeric(Sys.getenv("TOLVIC_DEMO_N", "5e7"))
nbins <- 1000L
memory <- as.numeric(Sys.getenv("TOLVIC_DEMO_MEMORY", 2^27))
# R removes its own temporary folder on quitting: the picture goes beside it.
png_path <- Sys.getenv("TOLVIC_DEMO_PNG", file.path(dirname(tempdir()), "tolvic-demo.png"))
dir <- tempfile("tolvic-demo-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
paths <- c(x = file.path(dir, "x.bin"), bin = file.path(dir, "bin.bin"))

mb <- function(bytes) sprintf("%.0f MB", bytes / 1e6)

# Peak resident memory of this process, and a way to start measuring afresh.
peak_rss <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
  kb * 1024
}
reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  invisible(gc(reset = TRUE))
  ok
}

# Each bin has its own level and spread; values sit far from zero, where a
# sum-of-squares variance would lose its digits.
level <- function(b) 1e6 + 0.03 * sin(b / 90)
spread <- function(b) 1 + 0.5 * cos(b / 150)

cat(sprintf("Writing %s observations in %d bins to %s ...\n",
            format(n, big.mark = ",", scientific = FALSE), nbins, dir))
set.seed(2026)
write_time <- system.time({
  cx <- file(paths[["x"]], "wb")
  cb <- file(paths[["bin"]], "wb")
  piece <- 1e6
  for (from in seq(0, n - 1, by = piece)) {
    k <- min(piece, n - from)
    b <- sample.int(nbins, k, replace = TRUE, prob = 1 + (seq_len(nbins) %% 7))
    x <- level(b) + spread(b) * rnorm(k)
    x[sample.int(k, k %/% 10000)] <- NA
    writeBin(x, cx)
    writeBin(b, cb)
  }
  close(cx)
  close(cb)
})[["elapsed"]]
size <- sum(file.size(paths))
cat(sprintf("  %s on disk in %.1f s\n\n", mb(size), write_time))
rm(x, b)

src <- binary_source(paths[["x"]], paths[["bin"]], chunk_size = chunk_size_for(memory))
cat(sprintf("Summarising from disk in %d chunks of %s values (memory budget %s):\n",
            src$n, format(src$sizes[1], big.mark = ","), mb(memory)))
exact_peak <- reset_peak()
start_rss <- peak_rss()
elapsed <- system.time(s <- stream_stats(src, nbins, progress = TRUE))[["elapsed"]]
rss <- peak_rss()
heap <- sum(gc()[, 6]) * 1e6
cat("\n")
print(s, n = 8, digits = 10)
cat(sprintf(paste0("\n%s observations (%s on disk), two passes: %.1f s elapsed, ",
                   "%.0f million values per second read\n"),
            format(n, big.mark = ",", scientific = FALSE), mb(size), elapsed,
            2 * n / elapsed / 1e6))
cat(sprintf("peak resident memory %s (%s at the start%s); R heap at most %s\n",
            mb(rss), mb(start_rss), if (exact_peak) "" else ", peak of the whole run",
            mb(heap)))

# A sample of bins, checked against base R on their values collected from
# the files chunk by chunk.
check <- sort(sample.int(nbins, 6))
vals <- vector("list", length(check))
for (i in seq_len(src$n)) {
  ch <- src$read(i)
  for (j in seq_along(check)) vals[[j]] <- c(vals[[j]], ch$x[ch$bin == check[j]])
}
base <- t(vapply(vals, function(v) {
  c(n = sum(!is.na(v)), na = sum(is.na(v)), mean = mean(v, na.rm = TRUE), var = var(v, na.rm = TRUE))
}, numeric(4)))
ours <- as.matrix(as.data.frame(s)[check, c("n", "na", "mean", "var")])
err <- abs(ours / base - 1)
cat(sprintf("\nBins %s against base R: counts %s, largest relative difference of means %.1e, of variances %.1e\n",
            paste(check, collapse = ", "),
            if (identical(unname(ours[, 1:2]), unname(base[, 1:2]))) "identical" else "DIFFER",
            max(err[, "mean"]), max(err[, "var"])))
stopifnot(identical(unname(ours[, 1:2]), unname(base[, 1:2])), max(err[, 3:4]) < 1e-12)

grDevices::png(png_path, width = 1000, height = 600)
plot(s, main = sprintf("Mean per bin of %s values, with its 99%% band",
                       format(n, big.mark = ",", scientific = FALSE)), level = 0.99)
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", png_path))
