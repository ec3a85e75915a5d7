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
#' blocks of 65,536 consecutive observations (or four per bin, if more),
#' whose totals are then added, so no running sum grows long enough to lose
#' much to rounding. For data such as `1e9 + rnorm(n)` the variance keeps a
#' relative error near `1e-14`, where the formula
#' `(sum(x^2) - sum(x)^2 / n) / (n - 1)` loses every digit.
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
#'   of the squared weights. Scaling all weights leaves it unchanged.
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
                         codes = NULL, nlevels = NULL) {
  x <- as_values(x)
  n <- length(x)
  nbins <- as_count(nbins, "nbins", bin)
  labels <- bin_labels(bin, nbins)
  bin <- unclass(as_bins(bin, n))
  weights <- if (is.null(w)) "none" else match.arg(weights)
  if (!is.null(w)) w <- as_weights(w, n)
  if (!is.null(codes)) {
    codes <- as_codes(codes, n)
    nlevels <- as_count(nlevels, "nlevels", codes)
  } else {
    nlevels <- NULL
  }
  whole <- list(x = x, bin = bin, w = w, codes = codes)
  read <- if (n > limits$max_n) {
    pieces <- ceiling(n / limits$piece)
    function(i) {
      if (i > pieces) return(NULL)
      at <- seq((i - 1) * limits$piece + 1, min(i * limits$piece, n))
      lapply(whole, function(v) if (!is.null(v)) v[at])
    }
  } else {
    function(i) if (i == 1L) whole
  }
  run_stats(read, nbins, weights, nlevels, passes = 2L, labels = labels)
}

# Weights: non-negative and finite, or NA.
as_weights <- function(w, n, arg = "w") {
  w <- as_values_along(w, arg, n)
  bad <- which(w < 0 | is.infinite(w))
  if (length(bad)) {
    stop(sprintf("`%s` must hold non-negative finite weights or NA; element %s is %s.",
                 arg, format_count(bad[1L]), format(w[bad[1L]])), call. = FALSE)
  }
  w
}

# Codes to tabulate: a factor or whole numbers, as long as `x`.
as_codes <- function(codes, n, arg = "codes") {
  what <- "a factor or an integer vector of codes"
  if (length(codes) != n || !(is.numeric(codes) || is.logical(codes) || is.factor(codes))) {
    stop_arg(arg, sprintf("%s as long as `x` (%s)", what, format_count(n)), codes)
  }
  if (typeof(codes) == "integer") return(codes)
  as_whole(codes, arg, what, out_of_range = -1L)
}

bin_labels <- function(bin, nbins) {
  if (is.factor(bin) && nlevels(bin) == nbins) factor(levels(bin), levels(bin)) else seq_len(nbins)
}

is_r_na <- function(x) is.na(x) & !is.nan(x)

masked <- function(v, miss) {
  v[miss] <- NA
  v
}

# The reference value of each observation's bin, 0 for observations that
# count nowhere.
per_obs <- function(ref, bin, nbins) {
  if (!length(bin)) return(numeric())
  if (!anyNA(bin) && min(bin) >= 1L && max(bin) <= nbins) return(ref[bin])
  out <- bin < 1L | bin > nbins
  bin[is.na(out) | out] <- nbins + 1L
  c(ref, 0)[bin]
}

# The per-bin tallies of one run: sums of the first pass, deviations from the
# reference values `ref` of the second. Each field accumulates through the
# binned_ routines within blocks of `block` consecutive observations, counted
# from the first observation of the data, whatever its chunks; a finished
# block's totals are added to those of the blocks before it. Short running
# sums keep rounding small (a sum over 10^5 values in one running sum would
# lose about 10^-13 of its value), and since the blocks do not depend on the
# chunks, any chunking gives the same figures to the last bit.
new_tally <- function(nbins, weights, nlevels) {
  list(nbins = nbins, weights = weights, nlevels = nlevels, chunks = 0,
       block = max(2^16, 4 * nbins), pos = 0, cur = list(), tot = list(), tab = NULL)
}

tally_fold <- function(t) {
  for (f in names(t$cur)) {
    t$tot[[f]] <- if (is.null(t$tot[[f]])) t$cur[[f]] else t$tot[[f]] + t$cur[[f]]
  }
  t$cur <- list()
  t
}

# Feeds a chunk to `step` in segments that end at block boundaries.
tally_chunk <- function(t, ch, step, ...) {
  n <- length(ch$x)
  from <- 1
  while (from <= n) {
    room <- t$block - t$pos %% t$block
    to <- min(n, from + room - 1)
    seg <- if (from == 1 && to == n) ch else lapply(ch, function(v) if (!is.null(v)) v[from:to])
    t <- step(t, seg, ...)
    t$pos <- t$pos + (to - from + 1)
    if (t$pos %% t$block == 0) t <- tally_fold(t)
    from <- to + 1
  }
  t
}

# Restarts the block count for the next pass.
tally_pass <- function(t) {
  t <- tally_fold(t)
  t$pos <- 0
  t
}

step_sums <- function(t, ch) {
  nb <- t$nbins
  cur <- t$cur
  if (t$weights == "none") {
    cur$s <- binned_sum(ch$x, ch$bin, nb, cur$s)
  } else {
    miss <- is_r_na(ch$x) | is.na(ch$w)
    cur$s <- binned_sum(masked(ch$w * ch$x, miss), ch$bin, nb, cur$s)
    # Count only positive weights; the total weight is the same.
    cur$sw <- binned_sum(masked(ch$w, miss | ch$w == 0), ch$bin, nb, cur$sw)
    if (t$weights == "reliability") {
      cur$sww <- binned_sum(masked(ch$w * ch$w, miss), ch$bin, nb, cur$sww)
    }
  }
  t$cur <- cur
  if (!is.null(t$nlevels)) {
    t$tab <- binned_tabulate(ch$codes, ch$bin, nb, t$nlevels, t$tab)
  }
  t
}

step_devs <- function(t, ch, ref) {
  nb <- t$nbins
  cur <- t$cur
  d <- ch$x - per_obs(ref, ch$bin, nb)
  if (t$weights == "none") {
    cur$d1 <- binned_sum(d, ch$bin, nb, cur$d1)
    cur$d2 <- binned_sumsq(ch$x, ref, ch$bin, nb, cur$d2)
  } else {
    miss <- is_r_na(ch$x) | is.na(ch$w)
    wd <- ch$w * d
    cur$d1 <- binned_sum(masked(wd, miss), ch$bin, nb, cur$d1)
    cur$d2 <- binned_sum(masked(wd * d, miss), ch$bin, nb, cur$d2)
  }
  t$cur <- cur
  t
}

# The running total of a field over the finished blocks and the open one.
tally_get <- function(t, f) {
  a <- t$tot[[f]]
  b <- t$cur[[f]]
  if (is.null(a)) b else if (is.null(b)) a else a + b
}

tally_weight <- function(t) {
  s <- tally_get(t, if (t$weights == "none") "s" else "sw")
  if (is.null(s)) numeric(t$nbins) else unname(s[, if (t$weights == "none") "count" else "sum"])
}

# Bin means of the sums so far as reference values: 0 where there is no
# finite mean (an empty bin, or one holding NaN or infinite values).
tally_ref <- function(t) {
  s <- tally_get(t, "s")
  ref <- if (is.null(s)) numeric(t$nbins) else unname(s[, "sum"]) / tally_weight(t)
  ref[!is.finite(ref)] <- 0
  ref
}

# The result frame of a finished tally. The mean is ref + sum(d) / W, kept
# as a double and its rounding error (attribute "mean_lo"), so that merging
# results loses nothing to the rounding of means far from zero.
tally_stats <- function(t, ref, labels, passes) {
  t <- tally_fold(t)
  nb <- t$nbins
  col <- function(f, j) {
    m <- t$tot[[f]]
    if (is.null(m)) numeric(nb) else unname(m[, j])
  }
  W <- tally_weight(t)
  d1 <- col("d1", 2L)
  d2 <- col("d2", 2L)
  some <- W > 0
  off <- d1 / W
  mean <- two_sum(ref, off)
  out <- data.frame(bin = labels, n = col("s", 1L), na = col("s", 3L))
  if (t$weights != "none") out$weight <- W
  out$sum <- col("s", 2L)
  out$mean <- ifelse(some, mean$hi, NA_real_)
  out$var <- rep(NA_real_, nb)
  out$sd <- rep(NA_real_, nb)
  ssd <- d2 - d1 * off
  ssd[!is.na(ssd) & ssd < 0] <- 0
  out$ssd <- ifelse(some, ssd, 0)
  if (t$weights == "reliability") {
    out$weight2 <- col("sww", 2L)
    out$n_pos <- col("sw", 1L)
  }
  if (!is.null(t$nlevels)) {
    tab <- t$tab
    if (is.null(tab)) {
      tab <- matrix(0L, nb, t$nlevels + 1L, dimnames = list(NULL, c("na", seq_len(t$nlevels))))
    }
    rownames(tab) <- NULL
    out$codes <- tab
  }
  finish_stats(out, passes = passes, chunks = t$chunks, mean_lo = ifelse(some, mean$lo, 0))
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

# Fills in variance and standard deviation from the counts and `ssd`, and
# sets the class.
finish_stats <- function(out, passes, chunks, mean_lo) {
  kind <- stats_kind(out)
  ok <- switch(kind,
    none = out$n >= 2,
    frequency = out$weight > 1,
    reliability = out$n_pos >= 2
  )
  denom <- switch(kind,
    none = out$n - 1,
    frequency = out$weight - 1,
    reliability = out$weight - out$weight2 / out$weight
  )
  out$var <- ifelse(ok, out$ssd / denom, NA_real_)
  out$sd <- sqrt(out$var)
  structure(out, class = c("binned_stats", "data.frame"), passes = passes, chunks = chunks,
            mean_lo = mean_lo)
}

stats_kind <- function(s) {
  if ("weight2" %in% names(s)) "reliability" else if ("weight" %in% names(s)) "frequency" else "none"
}

# Runs the passes over a chunk reader: read(i) returns chunk i, already
# checked, or NULL after the last. Two passes read every chunk twice; one
# pass takes each bin's reference value from the first chunk that holds it.
run_stats <- function(read, nbins, weights, nlevels, passes, labels,
                      progress = NULL) {
  t <- new_tally(nbins, weights, nlevels)
  tick <- if (is.null(progress)) function() NULL else progress$tick
  sizes <- numeric()
  if (passes == 2L) {
    repeat {
      ch <- read(length(sizes) + 1L)
      if (is.null(ch)) break
      t <- tally_chunk(t, ch, step_sums)
      sizes[length(sizes) + 1L] <- length(ch$x)
      tick()
    }
    t <- tally_pass(t)
    ref <- tally_ref(t)
    for (i in seq_along(sizes)) {
      ch <- read(i)
      if (is.null(ch) || length(ch$x) != sizes[i]) {
        stop(sprintf(paste0("The source gave a different chunk %d on its second reading ",
                            "(%s values, first %s): it cannot be read twice; use `passes = 1`."),
                     i, if (is.null(ch)) "no" else format_count(length(ch$x)),
                     format_count(sizes[i])), call. = FALSE)
      }
      t <- tally_chunk(t, ch, step_devs, ref)
      tick()
    }
    if (!is.null(read(length(sizes) + 1L))) {
      stop(sprintf(paste0("The source gave more than %d chunks on its second reading: ",
                          "it cannot be read twice; use `passes = 1`."), length(sizes)),
           call. = FALSE)
    }
  } else {
    # The deviations run in a tally of their own, with their own blocks.
    devs <- t
    ref <- rep(NA_real_, nbins)
    repeat {
      ch <- read(length(sizes) + 1L)
      if (is.null(ch)) break
      # The chunk's sums come first, so that bins it opens take their
      # reference value from it.
      t <- tally_chunk(t, ch, step_sums)
      new <- is.na(ref) & tally_weight(t) > 0
      if (any(new)) ref[new] <- tally_ref(t)[new]
      devs <- tally_chunk(devs, ch, step_devs, ifelse(is.na(ref), 0, ref))
      sizes[length(sizes) + 1L] <- length(ch$x)
      tick()
    }
    ref[is.na(ref)] <- 0
    t <- tally_fold(t)
    t$tot[c("d1", "d2")] <- tally_fold(devs)$tot[c("d1", "d2")]
  }
  t$chunks <- as.double(length(sizes))
  tally_stats(t, ref, labels, passes)
}
