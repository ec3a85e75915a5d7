# The finishing arithmetic: the reference values of the deviations pass from
# the totals of the sums, and each value column's statistics from the totals of
# both passes.

# Reference values for the deviations pass from the sums: each bin's mean,
# or 0 where there is no finite mean, and how the deviations pass finds the
# sum of the deviations from them (see stats_columns()). Without weights, the
# sums of squares around 0 (Z, the field squares_at_zero) give an upper
# estimate of each bin's spread,
#   s_up = sqrt(max(Z / n - ref^2, 0) + k * eps * Z / n),
# where the second term bounds the rounding of the first for running sums of
# k terms: the shift h of the second sum of squares is the estimate of the
# spread, or, where the rounding of that sum could move a mean by more than
# an eighth of a unit in its last place (some bin with 12 * k * s > |ref|),
# the deviations are cut on a grid instead.
tally_refs <- function(plan, tot) {
  eps <- .Machine$double.eps
  lapply(seq_len(plan$nx), function(j) {
    if (plan$weights == "none") {
      s <- tot[[paste0("sums_", j)]]
      n <- s[, 1L]
      ref <- s[, 2L] / n
    } else {
      ref <- tot[[paste0("weighted_sums_", j)]][, 2L] / tot[[paste0("weights_", j)]][, 2L]
    }
    ref[!is.finite(ref)] <- 0
    ref <- unname(ref)
    if (plan$weights != "none") return(weighted_refs(plan, tot, ref, j))
    ms <- unname(tot[[paste0("squares_at_zero_", j)]][, 2L] / n)
    k <- pmin(n, plan$block) + 64
    v <- pmax(ms - ref * ref, 0)
    s_up <- sqrt(v + k * eps * ms)
    known <- is.finite(s_up) & s_up > 0
    # Where the spread is lost in the typical rounding of v, about
    # sqrt(k) * eps * ms (values far from zero), h is kept well below its
    # upper estimate s_typ, at the geometric mean of s_typ and |ref| * 2^-40,
    # but no lower than sqrt(k) * s_typ^2 / |ref|, where the typical rounding
    # of the second sum of squares stays a small part of a unit in the last
    # place of the mean: the variance, whose correction for the distance
    # between ref and the mean takes it from the same sums, wants h near the
    # spread.
    floor_typ <- 2 * sqrt(k) * eps * ms
    lost <- v <= 4 * floor_typ
    s_typ <- sqrt(v + floor_typ)
    h_lost <- pmin(s_typ, pmax(sqrt(s_typ * abs(ref) * 2^-40), sqrt(k) * s_typ^2 / abs(ref)))
    h <- ifelse(lost, h_lost, sqrt(v))
    h[!known] <- abs(ref[!known]) * 2^-40
    h[!(h > 0) | !is.finite(h)] <- 1
    out <- shifted(ref, h)
    if (!any(known & !lost & n > 1 & 12 * k * sqrt(v) > abs(ref))) return(out)
    cut <- value_cut(n, ms, ref, k, v)
    if (!is.null(cut)) {
      out$route <- "values"
      out$cut <- cut
      return(out)
    }
    # Every partial sum of a bin's deviations d is at most sum(|d|) <=
    # n * rms(d) <= n * s_up in magnitude: on the grid G = 2^ceiling(log2(8 *
    # n * s_up)) * 2^-53 they are whole multiples of G below 2^53 G, so that
    # the sums of the cut parts round nowhere.
    grid <- 2^(ceiling(log2(8 * n * s_up)) - 53)
    cut <- 1.5 * 2^52 * grid
    cut[!known | !is.finite(cut)] <- 0
    out$route <- "deviations"
    out$cut <- unname(cut)
    out
  })
}

# The constant c = 1.5 * 2^52 * G that cuts every value x of a column on one
# grid G, as xh = (x + c) - c and xl = x - xh, both exact, or NULL where that
# grid is too coarse for some bin. With B an upper bound of sum(|x|) over any
# bin, from its count and sum of squares (Cauchy-Schwarz, its rounding
# allowed for), and G = 2^(ceiling(log2(B)) + 2 - 53), every partial sum of a
# bin's xh (in a block, and through the tree) is a multiple of G below
# 2 B < 2^53 G: the sums of the xh are exact. |xl| <= G / 2 <= 2 eps B, so the
# rounding of running sums of k of them moves a mean by at most about k * eps
# * G / 2 <= 2 k eps^2 B: this cut is taken where that is at most a 32nd of a
# unit in the last place of every bin's mean, or, for a mean nearer zero than
# the spread s of its values, of the double precision of s (64 k eps B <=
# max(|mean|, s), with s estimated as sqrt(v), which stays far below |mean|
# where the spread is lost in the rounding of v). It costs three vector
# operations per value, where cutting the deviations from each bin's own
# reference value costs seven.
value_cut <- function(n, ms, ref, k, v) {
  eps <- .Machine$double.eps
  has <- n > 0
  if (!any(has)) return(NULL)
  bound <- max(sqrt(n[has] * n[has] * ms[has] * (1 + 4 * k[has] * eps)))
  if (!is.finite(bound) || !(bound > 0) || bound > 2^900) return(NULL)
  if (any(64 * k[has] * eps * bound > pmax(abs(ref[has]), sqrt(v[has])))) return(NULL)
  1.5 * 2^52 * 2^(ceiling(log2(bound)) + 2 - 53)
}

# With weights, the weighted deviations w * d are summed as they are, or,
# where the rounding of those running sums could move a mean by more than an
# eighth of a unit in its last place (12 * k * s_up > |ref|, as without
# weights, with the weighted squares around 0, Zw, for the spread), each is
# cut on its bin's grid G = 2^(ceiling(log2(B)) + 2 - 53), where B =
# sqrt(W * Zw) + |ref| * W bounds sum(w * |x - ref|) (Cauchy-Schwarz;
# weights are not negative): the sums of the cut parts are exact, those of
# the remainders round by a tiny part of a unit in the last place of the
# mean, and what is left is the rounding of each product w * d, at most half
# a unit in the last place of the mean where the spread is at most |mean|.
weighted_refs <- function(plan, tot, ref, j) {
  eps <- .Machine$double.eps
  out <- shifted(ref, abs(ref) * 2^-40)
  squares <- tot[[paste0("weighted_squares_at_zero_", j)]]
  if (is.null(squares)) return(out)
  W <- unname(tot[[paste0("weights_", j)]][, 2L])
  n <- unname(tot[[paste0("counts_", j)]][, 1L])
  Zw <- unname(squares[, 2L]) / 4
  k <- pmin(n, plan$block) + 64
  ms <- Zw / W
  s_up <- sqrt(pmax(ms - ref * ref, 0) + k * eps * ms)
  if (!any(n > 1 & W > 0 & is.finite(s_up) & 12 * k * s_up > abs(ref))) return(out)
  bound <- sqrt(W * Zw * (1 + 4 * k * eps)) + abs(ref) * W * (1 + 4 * k * eps)
  cut <- 1.5 * 2^52 * 2^(ceiling(log2(bound)) + 2 - 53)
  cut[!(W > 0) | !is.finite(cut)] <- 0
  out$route <- "deviations"
  out$cut <- cut
  # One grid for every bin where the coarsest is still fine enough for each
  # (the remainders' rounding, k * eps * n * G / (2 * W), at most a 32nd of a
  # unit, eps * |mean|, in the last place of its mean): no vector of the
  # bins' cuts.
  has <- W > 0
  top <- max(cut[has], 0)
  grid <- top / (1.5 * 2^52)
  if (top > 0 && all(cut[has] > 0) && all(16 * k[has] * n[has] * grid <= W[has] * abs(ref[has]))) {
    out$cut <- top
  }
  out
}

# Whether the first pass's sums are exact for every value column and bin, so
# that each mean is the sum over the count, correctly rounded, with no
# deviations pass: every value a whole number (by its type, or with no
# fractions: a sum of non-negative parts is 0 only when each is) and every
# partial sum a whole number below 2^53 (sum(|x|) <= sqrt(n * Z),
# Cauchy-Schwarz, its rounding allowed for). A pass without the fields that
# show it (one pass, learning its references) proves nothing.
whole_sums <- function(plan, tot) {
  eps <- .Machine$double.eps
  if (isFALSE(plan$whole)) return(FALSE)
  check <- plan$whole == "check"
  all(vapply(seq_len(plan$nx), function(j) {
    s <- tot[[paste0("sums_", j)]]
    squares <- tot[[paste0("squares_at_zero_", j)]]
    fractions <- tot[[paste0("fractions_", j)]]
    if (is.null(s) || is.null(squares) || (check && is.null(fractions))) return(FALSE)
    n <- s[, 1L]
    has <- n > 0
    if (!any(has)) return(TRUE)
    frac <- if (check) fractions[has, 2L] else 0
    z <- squares[has, 2L]
    k <- pmin(n[has], plan$block) + 64
    bound <- sqrt(n[has] * z * (1 + 4 * k * eps))
    all(frac == 0) && all(is.finite(bound) & bound < 2^53)
  }, TRUE))
}

# Reference values and their shifts h, with h the exact distance between
# ref and the double ref + h, as the routines see them.
shifted <- function(ref, h) {
  ref2 <- ref + h
  list(ref = ref, ref2 = ref2, h = ref2 - ref, route = "shift")
}

# Value column j's counts, missing values, total weight and sum per bin:
# what the first pass alone gives; of those, only the fields `want` (each a
# new vector, of a million groups or more: a cost of its own), and without
# "na", `missing`, the missing values of all bins.
column_sums <- function(plan, tot1, j, want = c("n", "na", "weight", "sum")) {
  weighted <- plan$weights != "none"
  cnt <- tot1[[paste0(if (weighted) "counts_" else "sums_", j)]]
  field <- function(f, m, k) if (f %in% want) unname(m[, k])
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
  out <- c(base, corrected_moments(base, r$ref, dev))
  if (plan$weights == "reliability") out <- c(out, squared_weight_sums(tot1, base$weight, j))
  out
}

# Value column j's sum of deviations from ref (`sum`), sum of their squares
# (`squares`) and whether the sum measurably corrects the mean
# (`significant`), without weights: from two sums of squares, or from the
# deviations cut on a grid (see stats_columns()).
unweighted_deviations <- function(plan, tot2, r, W, j) {
  eps <- .Machine$double.eps
  around_ref <- tot2[[paste0("squares_around_ref_", j)]][, 2L]
  route <- r$route
  if (route == "deviations") {
    sum <- tot2[[paste0("grid_deviations_", j)]][, 2L] +
      tot2[[paste0("deviation_remainders_", j)]][, 2L]
    significant <- is.finite(sum)
  } else if (route == "values") {
    sum <- deviations_of_sum(tot2[[paste0("grid_values_", j)]][, 2L],
                             tot2[[paste0("value_remainders_", j)]][, 2L], W, r$ref)
    significant <- is.finite(sum)
  } else {
    around_shift <- tot2[[paste0("squares_around_shift_", j)]][, 2L]
    h <- r$h
    sum <- (around_ref - around_shift + W * h * h) / (2 * h)
    bound <- pmin(W, plan$block) * eps * (around_ref + around_shift) / (2 * h)
    significant <- h > 0 & is.finite(sum) & abs(sum) > bound
  }
  list(sum = sum, squares = around_ref, significant = significant)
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
    return(list(sum = sum, squares = squares, significant = is.finite(sum)))
  }
  sum <- tot2[[paste0("weighted_deviations_", j)]][, 2L]
  bound <- 4 * eps * sqrt(pmax(W * squares, 0))
  list(sum = sum, squares = squares, significant = is.finite(sum) & abs(sum) > bound)
}

# The mean (as a double and its rounding error) and the sum of squared
# deviations from it, of a column whose counts and sums are `base`, from
# the deviations `dev` from its reference values `ref`.
corrected_moments <- function(base, ref, dev) {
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
  # A correction below its bound still beats the plain sum's deviation, whose
  # rounding is that of the whole sum: the variance takes it where finite.
  near <- !sig & is.finite(dev$sum)
  dev_sum[near] <- dev$sum[near]
  ssd <- dev$squares - dev_sum * (dev_sum / W)
  ssd[!is.na(ssd) & ssd < 0] <- 0
  # Squares of finite values past the largest double (a finite mean): the
  # deviations are that large too, and the sum of their squares is infinite,
  # not the NaN of Inf - Inf.
  ssd[is.nan(ssd) & is.finite(mean_hi) & !is.na(dev$squares) & dev$squares == Inf] <- Inf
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
