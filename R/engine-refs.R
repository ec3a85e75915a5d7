# The reference values of the deviations pass, from the totals of the sums:
# each bin's mean, and how the deviations pass finds the sum of the
# deviations from it.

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
