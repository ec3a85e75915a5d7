# The package's main job on simulated data: per-bin count, sum, mean and NA
# count of a large vector fed through binned_sum() in pieces.
library(tolvic)

set.seed(1)
n <- 5e7
nbins <- 1000L
piece <- 1e6
cat(sprintf("Simulating %s values in %s bins ...\n", format(n, big.mark = ",", scientific = FALSE), nbins))
x <- rnorm(n, mean = 100)
x[sample.int(n, n / 100)] <- NA
bin <- sample.int(nbins, n, replace = TRUE)

acc <- NULL
elapsed <- system.time(
  for (from in seq(1, n, by = piece)) {
    i <- from:min(from + piece - 1, n)
    acc <- binned_sum(x[i], bin[i], nbins, acc)
  }
)[["elapsed"]]
once <- system.time(whole <- binned_sum(x, bin, nbins))[["elapsed"]]

stats <- data.frame(bin = seq_len(nbins), count = acc[, "count"], sum = acc[, "sum"],
                    mean = acc[, "sum"] / acc[, "count"], na = acc[, "na"])
print(head(stats))
cat(sprintf("\n%s pieces of %s (sliced from memory): %.2f s; one call: %.2f s; identical totals: %s\n",
            ceiling(n / piece), format(piece, big.mark = ",", scientific = FALSE), elapsed, once,
            identical(acc, whole)))
check <- sample.int(nbins, 5)
base <- vapply(check, function(b) mean(x[bin == b], na.rm = TRUE), 0)
cat(sprintf("largest difference from base R's mean on 5 bins: %.3g\n",
            max(abs(base - stats$mean[check]))))
