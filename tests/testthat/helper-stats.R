# Plain-R references for the per-bin statistics, and helpers to compare.

# The tests feed bins outside the range on purpose; the warning about them
# has tests of its own, which ask for it.
options(tolvic.warn = FALSE)

# Per-bin mean and variance by base R, NA for bins without enough values.
reference_stats <- function(x, bin, nbins) {
  n <- mean <- var <- numeric(nbins)
  for (b in seq_len(nbins)) {
    v <- x[!is.na(bin) & bin == b & !(is.na(x) & !is.nan(x))]
    n[b] <- length(v)
    mean[b] <- if (length(v)) mean(v) else NA
    var[b] <- if (length(v) > 1) var(v) else NA
  }
  list(n = n, mean = mean, var = var)
}

# Weighted references, in long double through sum().
reference_weighted <- function(x, bin, nbins, w) {
  out <- lapply(seq_len(nbins), function(b) {
    keep <- !is.na(bin) & bin == b & !is.na(x) & !is.na(w)
    v <- x[keep]
    u <- w[keep]
    W <- sum(u)
    m <- sum(u * v) / W
    ssd <- sum(u * (v - m)^2)
    c(weight = W, mean = if (W > 0) m else NA, ssd = ssd,
      freq = if (W > 1) ssd / (W - 1) else NA,
      rel = if (sum(u > 0) > 1) ssd / (W - sum(u^2) / W) else NA)
  })
  as.data.frame(do.call(rbind, out))
}

rel_err <- function(a, b) max(abs(a / b - 1), na.rm = TRUE)

# Cuts 1..n into consecutive chunks at random places, some of them empty.
random_cuts <- function(n, k) {
  at <- sort(c(sample.int(n, k - 1L, replace = TRUE), 0L, n))
  lapply(seq_len(k), function(i) seq_len(at[i + 1L] - at[i]) + at[i])
}

chunks_of <- function(fields, cuts) {
  lapply(cuts, function(i) lapply(fields, function(v) v[i]))
}

plain <- function(s) {
  list(frame = as.data.frame(s), mean_lo = attr(s, "mean_lo"))
}
