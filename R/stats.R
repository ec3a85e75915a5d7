#' Per-bin summary statistics of vectors in memory
#'
#' `binned_stats()` computes, for each bin, the number of values, the number
#' of missing values, their sum, mean, variance and standard deviation in one
#' call, optionally weighted and with a tabulation of codes alongside.
#'
#' The variance comes from squared deviations around the bin means, never from
#' a sum of squares: a first pass sums the values of each bin ([binned_sum()]);
#' a second pass sums the deviations `d = x - m` from the first pass's bin means
#' `m` and their squares ([binned_sumsq()]). The mean is then `m + sum(d) / n`
#' and the sum of squared deviations `sum(d^2) - sum(d)^2 / n`, which corrects
#' the rounding of the first pass's mean. The running sums are kept in
#' blocks of consecutive observations at fixed positions of the data (about
#' 1,024 observations per bin, at least 65,536 and at most 2^22 or four per
#' bin, whichever is more), and the blocks' totals are added in a fixed binary
#' tree over the block numbers, so no running sum grows long enough to lose
#' much to rounding, and the figures do not depend on how the data are cut
#' into chunks or spread over processes (see [stream_stats()]). A running sum
#' of k squares rounds by up to about `k * eps` of itself: for data such as
#' `1e9 + rnorm(n)` or `1e12 + rnorm(n)` the variance keeps a relative error
#' near `1e-15` where a block holds a few thousand values of a bin or fewer
#' (16 bins or more: measured 2e-15 to 9e-15), and up to about `5e-13` for a
#' bin alone in its blocks of 65,536 values (a single bin), where the formula
#' `(sum(x^2) - sum(x)^2 / n) / (n - 1)` loses every digit.
#'
#' Without weights, the sum of the deviations `d` comes from two sums of
#' squares, around `m` and around `m + h` for a small shift `h`, since
#' `sum((d - h)^2) = sum(d^2) - 2 * h * sum(d) + n * h^2`: the routines make
#' no vector per observation for it. The mean is `m + sum(d) / n` where that
#' correction is larger than its own rounding, and the plain `sum / n`
#' otherwise (for whole numbers whose sum is exact, for instance).
#'
#' Only R's `NA` is a missing value: any other `NaN`, and infinite values, are
#' ordinary values and make their bin's mean and variance `NaN` or infinite,
#' as in base R. Observations whose bin is `NA` or outside `1:nbins` count
#' nowhere.
#'
#' @section Empty bins and bins of one value:
#' A bin without values has `n` 0, `sum` 0, `ssd` 0 and `NA` mean, variance
#' and standard deviation. A bin with one value (with frequency weights: a
#' total weight of at most 1; with reliability weights: one value of positive
#' weight) has its mean and `NA` variance and standard deviation.
#'
#' @section Weights:
#' With `w`, each value counts with its weight, and `weights` says what the
#' weights mean; both kinds give the same weighted mean and sum of squared
#' deviations `ssd = sum(w * (x - mean)^2)`, and differ in the variance:
#' * `"frequency"`: `w` counts repeated observations, the way `rep(x, w)`
#'   would. The variance is `ssd / (weight - 1)`, so integer weights give
#'   exactly the variance of the repeated data.
#' * `"reliability"`: `w` is the relative precision of each value (for
#'   instance its inverse variance). The variance is unbiased for such
#'   weights: `ssd / (weight - weight2 / weight)`, where `weight2` is the sum
#'   of the squared weights. Scaling all weights leaves it unchanged. Where
#'   one weight so outweighs the others (by about 1e15) that the divisor is
#'   lost in the rounding of the weights' sums, the variance is `NaN`: the
#'   sums cannot tell it.
#'
#' Weights must be non-negative and finite, or `NA`. A value with an `NA`
#' weight is treated as missing: it is counted in `na` and nowhere else. A
#' zero weight keeps its value in `n` but gives it no say in the sum, the mean
#' or the variance (a zero weight times an infinite value is still `NaN`, as
#' in R). Negative and infinite weights are refused.
#'
#' @param x The values, a numeric vector (double, integer or logical).
#' @param bin The bin of each value: an integer vector, a double vector of
#'   whole numbers, or a factor (whose levels are the bins), as long as `x`.
#' @param nbins The number of bins. Defaults to the number of levels when
#'   `bin` is a factor.
#' @param w `NULL` for unweighted statistics, or the weight of each value, a
#'   numeric vector as long as `x` (see the section on weights).
#' @param weights What the weights mean: `"frequency"` (the default) or
#'   `"reliability"`. Ignored without `w`.
#' @param codes `NULL`, or codes to tabulate per bin alongside: a factor, or
#'   integer codes `1:nlevels` (see [binned_tabulate()]), as long as `x`.
#' @param nlevels The number of codes. Defaults to the number of levels when
#'   `codes` is a factor.
#' @param warn Whether to warn when observations count in no bin (their
#'   number is kept in the result's attribute `"dropped"` either way); the
#'   default is the option `tolvic.warn`, or `TRUE`.
#' @return A `binned_stats` object: a data frame with one row per bin and
#'   columns `bin` (the bin number, or the level of a factor `bin`), `n`
#'   (number of non-missing values), `na` (number of missing values), `weight`
#'   (total weight of the non-missing values; weighted only), `sum` (sum of
#'   the values, or of weight times value), `mean`, `var`, `sd`, `ssd` (sum
#'   of squared deviations from the mean, weighted if `w` is given, which lets
#'   results be merged by [merge_stats()]), `weight2` and `n_pos` (sum of
#'   squared weights and number of values of positive weight; reliability
#'   weights only) and, with `codes`, `codes`: an integer matrix column of
#'   per-bin code counts as [binned_tabulate()] gives them.
#' @seealso [stream_stats()] for data read in chunks, [merge_stats()] to
#'   combine results, [cluster_stats()] to spread the work over a cluster.
#' @export
#' @examples
#' set.seed(1)
#' x <- 1e9 + rnorm(1000)
#' bin <- sample.int(4, 1000, replace = TRUE)
#' s <- binned_stats(x, bin, nbins = 4)
#' s
#' # The variances agree with base R's on the shifted data.
#' s$var / tapply(x - 1e9, bin, var) - 1
#'
#' # Weights, a factor of bins and codes tabulated alongside.
#' g <- factor(c("a", "b", "a", "b", "c"))
#' binned_stats(c(1, 2, 3, NA, 5), g, w = c(1, 2, 1, 1, 0),
#'              codes = factor(c("lo", "hi", "hi", "lo", "lo")))
binned_stats <- function(x, bin, nbins = NULL, w = NULL,
                         weights = c("frequency", "reliability"),
                         codes = NULL, nlevels = NULL,
                         warn = getOption("tolvic.warn", TRUE)) {
  as_flag(warn, "warn")
  x <- as_values(x)
  n <- length(x)
  nbins <- as_count(nbins, "nbins", bin)
  labels <- bin_labels(bin, nbins)
  bin <- unclass(as_bins(bin, n))
  weights <- if (is.null(w)) "none" else arg_choice(weights, "weights", c("frequency", "reliability"))
  if (!is.null(w)) w <- as_weights(w, n)
  if (!is.null(codes)) {
    given <- codes
    codes <- as_codes(codes, n)
    nlevels <- as_count(nlevels, "nlevels", given)
    code_labels <- if (is.factor(given) && nlevels(given) == nlevels) levels(given)
  } else {
    nlevels <- NULL
    code_labels <- NULL
  }
  plan <- engine_plan(nbins, weights, nlevels, labels, code_labels = code_labels)
  whole <- list(x = list(x), bin = bin, w = w, codes = codes)
  read <- if (n > limits$max_n) {
    pieces <- ceiling(n / limits$piece)
    function(i) {
      if (i > pieces) return(NULL)
      at <- seq((i - 1) * limits$piece + 1, min(i * limits$piece, n))
      list(x = list(x[at]), bin = bin[at], w = if (!is.null(w)) w[at],
           codes = if (!is.null(codes)) codes[at])
    }
  } else {
    function(i) if (i == 1L) whole
  }
  out <- engine_run(read, plan, passes = 2L, stable = TRUE, cache = TRUE)
  out <- rescue_overflow(out, read, plan)
  if (warn) warn_dropped(out)
  out
}

# Bins whose sum or sum of squared deviations is not finite, or whose squares
# around 0 are not (values past about sqrt(xmax / n), whose spread the
# deviations pass cannot tell), are read again (`read`, a reader of checked
# chunks) with each such bin's values scaled down by a power of two, which
# changes no bit of a normal double (a value some 2^1000 below its bin's
# mean loses bits: far below the precision of that mean and spread). Where
# that gives a finite
# mean (finite values whose sum, or whose squared deviations, passed the
# largest double) the bin's figures are scaled back up: their means and
# variances are then finite where base R's are, while a sum or variance
# beyond the largest double stays infinite. Bins holding infinite or NaN
# values stay as they were. Bins of values too small for their squares
# (`tiny`) are read again the same way, scaled up to values near 1.
# `stable` is as for engine_run(); `between` checks the source after.
rescue_overflow <- function(out, read, plan, stable = TRUE, between = NULL) {
  wide <- attr(out, "wide")
  tiny <- attr(out, "tiny")
  attr(out, "wide") <- NULL
  attr(out, "tiny") <- NULL
  bad <- which(overflowed(out, wide, tiny))
  if (!length(bad)) return(out)
  # Each bin its own power of two: down by its count, so that its sum
  # fits; and where a mean is known, so that W squares of values of its size
  # fit (its squares around 0 are then finite), but no further, which would
  # take small spreads below the least normal double; without a known mean,
  # where its squares around 0 passed the largest double, 2^512 further
  # down (no value's square then passes xmax / n, a value being below
  # 2^1024).
  W <- if (is.null(out$weight)) out$n else out$weight
  base <- ceiling(log2(pmax(out$n[bad], 2))) + 2
  fit <- function(size) {
    need <- ceiling(log2(size) + log2(W[bad]) / 2) + 4 - 511
    known <- is.finite(need) & size > 0
    k <- base
    k[known] <- pmax(base[known], need[known])
    list(k = k, known = known)
  }
  first <- fit(abs(out$mean[bad]))
  k <- first$k
  far <- !first$known & if (is.null(wide)) FALSE else wide[bad]
  k[far] <- k[far] + 512
  # Bins of values too small for their squares (see squares_lost()): up by
  # the size of their values, from their squares, to values near 1; where
  # those squares were all lost (values below about 1e-162), by 2^537, which
  # takes no value past 1.
  small <- if (is.null(tiny)) logical(length(bad)) else tiny[bad]
  small <- small & !(if (is.null(wide)) FALSE else wide[bad])
  small[is.na(small)] <- FALSE
  size <- attr(tiny, "size")[bad]
  if (is.null(size)) size <- numeric(length(bad))
  k[small] <- ifelse(size[small] > 0, floor(log2(size[small])), -537)
  far[small] <- FALSE
  plan$zero_noise <- TRUE
  run <- function(k) {
    scale <- rep(1, nrow(out))
    scale[bad] <- 2^-k
    scaled <- function(i) {
      ch <- read(i)
      if (!is.null(ch)) {
        # Values in no bin (NA, 0, below or above the bins) count nowhere.
        at <- ch$bin
        at[!is.na(at) & (at < 1L | at > length(scale))] <- NA
        ch$x <- lapply(ch$x, function(v) v * scale[at])
      }
      ch
    }
    again <- engine_run(scaled, plan, passes = 2L, stable = stable)
    if (!is.null(between)) between()
    again
  }
  again <- run(k)
  # Bins scaled 2^512 further for want of a mean have one now: read again at
  # the scale of their size, where that is less far down, and taken from
  # that reading.
  less <- rep(FALSE, length(bad))
  if (any(far)) {
    then <- fit(abs(again$mean[bad] * 2^k))
    less <- far & then$known & then$k < k
  }
  # A reading is taken where its mean is finite, and its spread too where
  # the first one's was.
  kept_spread <- function(run) is.finite(run$ssd[bad]) | !is.finite(out$ssd[bad])
  took <- !less & is.finite(again$mean[bad]) & kept_spread(again)
  out <- take_scaled(out, again, bad[took], 2^k[took])
  if (any(less)) {
    k[less] <- then$k[less]
    closer <- run(k)
    took <- less & is.finite(closer$mean[bad]) & kept_spread(closer)
    out <- take_scaled(out, closer, bad[took], 2^k[took])
  }
  out
}

# Which bins' figures passed the largest double: their sum, the sum of their
# squared deviations (values of a spread above sqrt(xmax / n)), or their
# squares around 0 (`wide`, from squares_past()); or whose squares around 0
# lost bits below the least double (`tiny`, from squares_lost()).
overflowed <- function(col, wide = col$wide, tiny = col$tiny) {
  if (is.null(wide)) wide <- FALSE
  if (is.null(tiny)) tiny <- FALSE
  col$n > 0 & (!is.finite(col$sum) | !is.finite(col$ssd) | wide | tiny)
}

# The figures of bins `bad` from a run on values scaled down by `1 / up`
# (one power of two for each).
take_scaled <- function(out, again, bad, up) {
  out$sum[bad] <- again$sum[bad] * up
  out$mean[bad] <- again$mean[bad] * up
  out$ssd[bad] <- again$ssd[bad] * up * up
  out$var[bad] <- again$var[bad] * up * up
  out$sd[bad] <- again$sd[bad] * up
  lo <- attr(out, "mean_lo")
  lo[bad] <- attr(again, "mean_lo")[bad] * up
  attr(out, "mean_lo") <- lo
  out
}
