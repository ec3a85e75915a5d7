# Exact references for means, from error-free transformations in doubles.

# a + b as a double and its rounding error.
exact_two_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(hi = s, lo = (a - (s - bb)) + (b - bb))
}

# a * b as a double and its rounding error (Veltkamp's split, Dekker's product).
exact_two_prod <- function(a, b) {
  split <- function(v) {
    t <- 134217729 * v
    hi <- t - (t - v)
    list(hi = hi, lo = v - hi)
  }
  p <- a * b
  sa <- split(a)
  sb <- split(b)
  list(hi = p, lo = ((sa$hi * sb$hi - p) + sa$hi * sb$lo + sa$lo * sb$hi) + sa$lo * sb$lo)
}

# The exact sum of the finite doubles `v` in each group `g` (1..ng), as a
# pair hi + lo accurate to about 2^-100 of the sum. Each value is cut into
# 26-bit whole limbs on grids common to all values; limb sums of fewer than
# 2^27 values are exact in any order, carried into digits below 2^26, and
# added from the smallest.
exact_group_sum <- function(v, g, ng) {
  stopifnot(all(is.finite(v)), length(v) < 2^27)
  top <- if (any(v != 0)) ceiling(log2(max(abs(v)))) + 1 else 0
  digits <- list()
  r <- v
  j <- 0
  while (any(r != 0) && j < 45) {
    j <- j + 1
    unit <- 2^(top - 26 * j)
    q <- trunc(r / unit)
    r <- r - q * unit
    digits[[j]] <- tabulate_sum(q, g, ng)
  }
  if (!j) return(list(hi = numeric(ng), lo = numeric(ng)))
  for (i in rev(seq_len(j))[-j]) {
    carry <- floor(digits[[i]] / 2^26)
    digits[[i]] <- digits[[i]] - carry * 2^26
    digits[[i - 1]] <- digits[[i - 1]] + carry
  }
  hi <- lo <- numeric(ng)
  for (i in rev(seq_len(j))) {
    s <- exact_two_sum(hi, digits[[i]] * 2^(top - 26 * i))
    hi <- s$hi
    lo <- lo + s$lo
  }
  s <- exact_two_sum(hi, lo)
  s
}

tabulate_sum <- function(q, g, ng) {
  out <- numeric(ng)
  s <- rowsum(q, g)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# The error of each computed mean `m` against the exact mean of the values
# `x` of its bin (weighted by `w`, when given), in units in the last place
# of the exact mean. Missing values and bins outside 1..nbins are left out.
mean_error_ulps <- function(m, x, bin, nbins, w = NULL) {
  # Values too small for the exact sums' digits are scaled by a power of
  # two, which changes no unit in the last place.
  top <- max(abs(x[is.finite(x)]), 0)
  if (top > 0 && top < 2^-400) {
    up <- 2^-floor(log2(top))
    x <- x * up
    m <- m * up
  }
  keep <- !is.na(x) & !is.na(bin) & bin >= 1 & bin <= nbins
  if (!is.null(w)) keep <- keep & !is.na(w)
  x <- x[keep]
  bin <- bin[keep]
  if (is.null(w)) {
    num <- exact_group_sum(x, bin, nbins)
    den <- list(hi = tabulate(bin, nbins), lo = numeric(nbins))
  } else {
    w <- w[keep]
    p <- exact_two_prod(w, x)
    num <- exact_group_sum(c(p$hi, p$lo), c(bin, bin), nbins)
    den <- exact_group_sum(w, bin, nbins)
  }
  # m * den - num, in pairs: the error of m times the exact weight.
  p <- exact_two_prod(m, den$hi)
  diff <- ((p$hi - num$hi) + (p$lo - num$lo)) + m * den$lo
  exact <- num$hi / den$hi
  diff / den$hi / 2^(floor(log2(abs(exact))) - 52)
}
