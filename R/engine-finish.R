# The finishing arithmetic: each value column's statistics from the totals
# of both passes (the reference values of the deviations pass are in
# engine-refs.R).

# Value column j's counts, missing values, total weight and sum per bin:
# what the first pass alone gives; of those, only the fields `want` (each a
# new vector, of a million groups or more: a cost of its own), and without
# "na", `missing`, the missing values of all bins.
column_sums <- function(plan, tot1, j, want = c("n", "na", "weight", "sum")) {
  weighted <- plan$weights != "none"
  cnt <- tot1[[paste0(if (weighted) "counts_" else "sums_", j)]]
  # A column of the totals, without names (taken off only where there are
  # some: unname() copies a vector of a million groups or more).
  field <- function(f, m, k) {
    if (!f %in% want) return(NULL)
    v <- m[, k]
    if (!is.null(names(v))) names(v) <- NULL
    v
  }
  n <- field("n", cnt, 1L)
  list(n = n, na = field("na", cnt, 3L),
       weight = if (weighted) field("weight", tot1[[paste0("weights_", j)]], 2L) else n,
       sum = field("sum", tot1[[paste0(if (weighted) "weighted_sums_" else "sums_", j)]], 2L),
       missing = if (!"na" %in% want) .colSums(cnt, nrow(cnt), ncol(cnt))[3L])
}

# The statistics of value column j from the totals of the sums and the
# deviations. The mean is the bin's sum over its weight, or, where the
# deviations from the reference value `ref` measurably correct that, ref plus
# their mean; the sum of squared deviations is taken around `ref` and
# corrected for the distance between ref and the mean.
#
# Unweighted, the sum of the deviations d = x - ref comes in one of two ways
# (tally_refs() chooses):
# - From two sums of squares around ref and ref + h: sum((d - h)^2) =
#   sum(d^2) - 2 h sum(d) + n h^2. No per-observation vector is made for it.
#   Its rounding is at most about k * eps * (sum(d^2) + sum((d - h)^2)) / (2 h)
#   for running sums of k terms (k at most a block), which for h = s_up, the
#   upper estimate of the spread s, moves the mean by at most about
#   1.5 * k * eps * s_up; the correction is used only where it exceeds that
#   bound. tally_refs() takes this way only where the bound is below an
#   eighth of a unit in the last place of every mean: the mean is then within
#   0.5 + 0.125 units of its exact value.
# - Otherwise from the deviations themselves, each cut as d = dh + dl with dh
#   = (d + c) - c on the bin's grid G (c = 1.5 * 2^52 * G) and dl = d - dh,
#   both exact. Every partial sum of the dh is a multiple of G below 2^53 G,
#   so sum(dh) is exact; |dl| <= G / 2 with G <= 16 * n * s_up * 2^-53, so the
#   rounding of sum(dl) moves the mean by at most about (k + log2(blocks)) *
#   eps * G / 2 <= 2^-49 * k * eps * s_up: a tiny fraction of a unit in the
#   last place of the mean where s_up <= 2^20 |mean| / k, and otherwise far
#   below eps * s_up. The only other rounding is that of d = x - ref itself,
#   none for x within [ref / 2, 2 ref] (Sterbenz's lemma) and at most eps / 2 *
#   |d| for the others. The mean is then within about half a unit in its last
#   place of the exact mean wherever the spread is not far above |mean|.
stats_columns <- function(plan, tot1, tot2, refs, j) {
  r <- refs[[j]]
  base <- column_sums(plan, tot1, j)
  dev <- if (plan$weights == "none") {
    unweighted_deviations(plan, tot2, r, base$weight, j)
  } else {
    weighted_deviations(tot2, r, base$weight, j)
  }
  out <- c(base, corrected_moments(base, r$ref, dev, pmin(base$n, plan$block) + 64,
                                   isTRUE(plan$zero_noise)))
  if (plan$weights == "reliability") out <- c(out, squared_weight_sums(tot1, base$weight, j))
  out$wide <- squares_past(plan, tot1, base$n, j)
  out$tiny <- squares_lost(plan, tot1, base$weight, base$sum, j)
  out
}

# Bins whose sum of squares around 0 passed the largest double (values
# beyond about sqrt(xmax / n)): the deviations pass knows nothing of their
# spread, and rescue_overflow() reads them again scaled down.
squares_past <- function(plan, tot1, n, j) {
  z <- tot1[[paste0(if (plan$weights == "none") "squares_at_zero_" else
    "weighted_squares_at_zero_", j)]]
  if (is.null(z)) return(logical(length(n)))
  unname(n > 0 & is.infinite(z[, 2L]) & z[, 2L] > 0)
}

# Bins whose squares around 0 are so small (values below about 2^-480) that
# they lose bits to the doubles' lower limit: the deviations pass knows too
# little of their spread to correct their mean, and rescue_overflow() reads
# them again scaled up. Squares of 0 with a sum that is not 0 are those of
# values below about 1e-162; bins of zeros are exact.
squares_lost <- function(plan, tot1, W, sum, j) {
  z <- tot1[[paste0(if (plan$weights == "none") "squares_at_zero_" else
    "weighted_squares_at_zero_", j)]]
  if (is.null(z)) return(logical(length(W)))
  z <- z[, 2L]
  lost <- W > 0 & !is.na(z) & z < W * 2^-960 & (z > 0 | (is.finite(sum) & sum != 0))
  lost[is.na(lost)] <- FALSE
  # The size of their values, from their squares (0 where those are all
  # lost), for rescue_overflow()'s scale.
  size <- sqrt(z / W)
  size[!lost | !is.finite(size)] <- 0
  structure(unname(lost), size = unname(size))
}

# Value column j's sum of deviations from ref (`sum`), sum of their squares
# (`squares`) and whether the sum measurably corrects the mean
# (`significant`), without weights: from two sums of squares, or from the
# deviations cut on a grid (see stats_columns()).
unweighted_deviations <- function(plan, tot2, r, W, j) {
  eps <- .Machine$double.eps
  around_ref <- tot2[[paste0("squares_around_ref_", j)]][, 2L]
  route <- r$route
  k <- pmin(W, plan$block) + 64
  if (route == "deviations") {
    sum <- tot2[[paste0("grid_deviations_", j)]][, 2L] +
      tot2[[paste0("deviation_remainders_", j)]][, 2L]
    significant <- is.finite(sum)
    bound <- k * eps * abs(sum)
  } else if (route == "values") {
    sum <- deviations_of_sum(tot2[[paste0("grid_values_", j)]][, 2L],
                             tot2[[paste0("value_remainders_", j)]][, 2L], W, r$ref)
    significant <- is.finite(sum)
    bound <- k * eps * abs(sum)
  } else {
    around_shift <- tot2[[paste0("squares_around_shift_", j)]][, 2L]
    h <- r$h
    sum <- (around_ref - around_shift + W * h * h) / (2 * h)
    bound <- pmin(W, plan$block) * eps * (around_ref + around_shift) / (2 * h)
    significant <- h > 0 & is.finite(sum) & abs(sum) > bound
  }
  list(sum = sum, squares = around_ref, significant = significant, error = bound)
}

# The sum of the deviations from `ref` of values whose sum is the exact `hi`
# plus `lo` (cut on one grid, see value_cut()), and whose count is `n`: n *
# ref is taken exactly (Dekker's product), so that the only roundings are
# relative to the deviations' sum itself.
deviations_of_sum <- function(hi, lo, n, ref) {
  p <- two_prod(n, ref)
  d <- two_sum(hi, -p$hi)
  d$hi + ((d$lo - p$lo) + lo)
}

# a * b as a double and its rounding error (Dekker's product, with Veltkamp's
# split), for finite a and b whose product does not overflow.
two_prod <- function(a, b) {
  hi <- a * b
  split <- function(v) {
    t <- 134217729 * v
    h <- t - (t - v)
    list(h = h, l = v - h)
  }
  sa <- split(a)
  sb <- split(b)
  lo <- ((sa$h * sb$h - hi) + sa$h * sb$l + sa$l * sb$h) + sa$l * sb$l
  lo[!is.finite(lo)] <- 0
  list(hi = hi, lo = lo)
}

# The same with weights, from the weighted deviations (summed as they are,
# or cut on a grid: see weighted_refs()) and their squares.
weighted_deviations <- function(tot2, r, W, j) {
  eps <- .Machine$double.eps
  squares <- tot2[[paste0("weighted_squares_", j)]][, 2L]
  if (r$route == "deviations") {
    sum <- tot2[[paste0("weighted_grid_deviations_", j)]][, 2L] +
      tot2[[paste0("weighted_deviation_remainders_", j)]][, 2L]
    return(list(sum = sum, squares = squares, significant = is.finite(sum),
                error = 64 * eps * abs(sum)))
  }
  sum <- tot2[[paste0("weighted_deviations_", j)]][, 2L]
  # The bound in two roots, which do not overflow where W * squares would.
  bound <- 4 * eps * sqrt(W) * sqrt(pmax(squares, 0))
  # A sum of exactly 0 keeps the reference: the values of one value, or of
  # a constant bin, are their mean.
  list(sum = sum, squares = squares,
       significant = is.finite(sum) & (abs(sum) > bound | sum == 0), error = bound)
}

# The mean (as a double and its rounding error) and the sum of squared
# deviations from it, of a column whose counts and sums are `base`, from
# the deviations `dev` from its reference values `ref`, whose squares are
# running sums of at most `k` terms; with `zero_noise`, a sum of squared
# deviations within its rounding bound is 0.
corrected_moments <- function(base, ref, dev, k, zero_noise = FALSE) {
  W <- base$weight
  total <- base$sum
  sig <- dev$significant
  sig[is.na(sig)] <- FALSE
  none <- !(W > 0)
  none[is.na(none)] <- FALSE
  mean_hi <- total / W
  mean_lo <- numeric(length(W))
  dev_sum <- total - W * ref
  if (all(sig)) {
    corr <- two_sum(ref, dev$sum / W)
    mean_hi <- corr$hi
    mean_lo <- corr$lo
    dev_sum <- dev$sum
  } else if (any(sig)) {
    corr <- two_sum(ref[sig], dev$sum[sig] / W[sig])
    mean_hi[sig] <- corr$hi
    mean_lo[sig] <- corr$lo
    dev_sum[sig] <- dev$sum[sig]
  }
  # A weighted sum past the largest double, of values whose mean is finite:
  # the deviations from the reference give the mean that the sum cannot.
  over <- which(!sig & !is.finite(mean_hi) & is.finite(ref) & is.finite(dev$sum / W) &
                  is.finite(W) & W > 0)
  if (length(over)) {
    corr <- two_sum(ref[over], dev$sum[over] / W[over])
    mean_hi[over] <- corr$hi
    mean_lo[over] <- corr$lo
  }
  # A correction below its bound still beats the plain sum's deviation, whose
  # rounding is that of the whole sum: the variance takes it where finite.
  near <- !sig & is.finite(dev$sum)
  dev_sum[near] <- dev$sum[near]
  ssd <- dev$squares - dev_sum * (dev_sum / W)
  # Rounding can take the difference below 0, as for equal values whose
  # reference lies some roundings off them (131,072 ones gave -2.8e-38, and
  # a standard deviation of NaN): no sum of squares is less than 0.
  ssd[!is.na(ssd) & ssd < 0] <- 0
  # A sum of squared deviations no larger than the bound of its rounding (that
  # of the squares it is taken from, k * eps * squares, and that of the square
  # of the deviations' sum, whose error is e: (2 |sum| + e) e / W) cannot be
  # told from 0. The overflow rescue, which scales it up by a large power of
  # two, takes it as 0: that of a bin of equal values, whose reference lies
  # off their value by some roundings, would pass the largest double. The
  # bound is that of the worst case, far above the usual rounding, so that
  # elsewhere the figure stays as computed.
  if (zero_noise) {
    e <- dev$error
    e[!is.finite(e)] <- 0
    noise <- k * .Machine$double.eps * dev$squares + (2 * abs(dev_sum) + e) * (e / W)
    ssd[is.finite(ssd) & is.finite(noise) & ssd <= noise] <- 0
  }
  # Squares of finite values past the largest double (a finite mean): the
  # deviations are that large too, and the sum of their squares is infinite,
  # not the NaN of Inf - Inf.
  ssd[is.nan(ssd) & is.finite(mean_hi) & !is.na(dev$squares) & dev$squares == Inf] <- Inf
  # A bin of no spread is one of equal values, whose mean is exact: the
  # error its correction left is noise (1e-22 of the mean for 65,536 equal
  # values), which merge_stats() would square into a spread (Inf at 1e200).
  mean_lo[!is.na(ssd) & ssd == 0] <- 0
  mean_hi[none] <- NA_real_
  ssd[none] <- 0
  mean_lo[none] <- 0
  # Finite weights whose total passed the largest double: no mean or spread
  # can be told from the sums (base R's weighted.mean() gives NaN too).
  past <- which(W == Inf)
  if (length(past)) {
    mean_hi[past] <- NaN
    ssd[past] <- NaN
    mean_lo[past] <- 0
  }
  list(mean = unname(mean_hi), ssd = unname(ssd), mean_lo = unname(mean_lo))
}

# With reliability weights: the sum of squared weights over the total weight
# `W` (what the variance needs), the sum of squared weights, and the number
# of positive weights, computed without overflow whatever the scale of the
# weights.
squared_weight_sums <- function(tot1, W, j) {
  sq <- function(f) unname(tot1[[paste0(f, j)]][, 2L])
  mid <- sq("squared_weights_")
  high <- sq("squared_weights_high_")
  low <- sq("squared_weights_low_")
  list(w2w = mid / W + (high / W) * 2^600 * 2^600 + (low / W) * 2^-600 * 2^-600,
       weight2 = mid + high * 2^600 * 2^600 + low * 2^-600 * 2^-600,
       n_pos = unname(tot1[[paste0("weights_", j)]][, 1L]))
}

# a + b as a double and its rounding error (Knuth's two-sum); a zero error
# where the sum is not finite.
two_sum <- function(a, b) {
  hi <- a + b
  bb <- hi - a
  lo <- (a - (hi - bb)) + (b - bb)
  lo[!is.finite(lo)] <- 0
  list(hi = hi, lo = lo)
}
