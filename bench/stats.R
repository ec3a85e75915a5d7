# Per-bin mean and variance: time and accuracy of binned_stats() against base
# R, data.table and collapse on values far from zero.
#   R_LIBS=.lib Rscript bench/stats.R [n] [nbins]
library(tolvic)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e7
nbins <- if (length(args) >= 2) as.integer(args[[2]]) else 1000L
set.seed(1)
x <- 1e9 + rnorm(n)
bin <- sample.int(nbins, n, replace = TRUE)
exact <- as.vector(tapply(x - 1e9, bin, var))

# Runs fun `times` times; returns its last value and the median elapsed time.
timed <- function(fun, times = 5) {
  secs <- numeric(times)
  for (i in seq_len(times)) secs[i] <- system.time(value <- fun())[["elapsed"]]
  list(value = value, seconds = median(secs))
}
rel <- function(v) max(abs(v / exact - 1))

rows <- list()
add <- function(name, run, v) {
  rows[[length(rows) + 1]] <<- data.frame(method = name, seconds = run$seconds,
                                          max_rel_err = rel(v(run$value)))
}

add("tolvic::binned_stats", timed(function() binned_stats(x, bin, nbins)), function(s) s$var)
add("base tapply(x, bin, var)", timed(function() tapply(x, bin, var), 3), as.vector)
if (requireNamespace("data.table", quietly = TRUE)) {
  dt <- data.table::data.table(x = x, bin = bin)
  add("data.table var by bin", timed(function() dt[, list(v = var(x)), keyby = bin]$v), identity)
}
if (requireNamespace("collapse", quietly = TRUE)) {
  add("collapse::fvar (Welford)", timed(function() collapse::fvar(x, bin)), as.vector)
}
s <- binned_stats(x, bin, nbins)
add("sum-of-squares formula", timed(function() {
  q <- binned_sumsq(x, numeric(nbins), bin, nbins)[, "sumsq"]
  (q - s$sum^2 / s$n) / (s$n - 1)
}), identity)
cat(sprintf("n = %s values, %d bins, x = 1e9 + rnorm(n); median of repeated runs\n",
            format(n, big.mark = ",", scientific = FALSE), nbins))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
