#' Per-bin weighted sums
#'
#' `bySum()` sums, for each bin, the weights of the present values, the
#' weighted values and the weights of the missing values. Each call returns a
#' new matrix; unlike [binned_sum()] it does not accumulate.
#'
#' Only R's `NA` counts as missing; other `NaN` values are ordinary values.
#' Weights are used as given: an `NA` or `NaN` weight makes the cells it
#' reaches `NA` or `NaN`, and negative weights are subtracted.
#'
#' @inheritParams binned_sum
#' @param w The weight of each observation, a numeric vector as long as `x`.
#'   `NULL` gives every observation weight 1.
#' @return A double matrix with one row per bin and columns `weight` (sum of the
#'   weights of non-missing values), `sum` (sum of weight times value) and
#'   `na_weight` (sum of the weights of missing values).
#' @details Vectors longer than `.Machine$integer.max` are summed in pieces and
#'   the pieces' sums added, so their last bits may differ from a single
#'   sequential pass.
#' @export
#' @examples
#' bySum(x = c(1, NA, 2, NaN, 4), bin = c(1, 1, 2, 3, 4), nbins = 3,
#'       w = c(0.5, 2, 3, 1, 9))
bySum <- function(x, bin, nbins = NULL, w = NULL) {
  x <- as_values(x)
  n <- length(x)
  nbins <- as_count(nbins, "nbins", bin)
  names <- bin_names(bin, nbins)
  bin <- as_bins(bin, n)
  w <- if (is.null(w)) rep(1, n) else as_values_along(w, "w", n)
  weighted_result(n, nbins, c("weight", "sum", "na_weight"), names, function(i) {
    if (is.null(i)) native_wsum(x, bin, nbins, w) else native_wsum(x[i], bin[i], nbins, w[i])
  })
}

#' Per-bin weighted sums of squared deviations
#'
#' `bySumsq()` sums, for each bin, the weights of the present differences
#' `x - mean`, the weighted squared differences `(w * d) * d` and the weights of
#' the missing differences. Here `mean` holds one reference value per
#' observation (for instance its bin's mean, `m[bin]`). Each call returns a new
#' matrix.
#'
#' @inheritParams bySum
#' @param mean The reference value of each observation, a numeric vector as
#'   long as `x`.
#' @return A double matrix with one row per bin and columns `weight`, `sumsq`
#'   (sum of weight times squared difference) and `na_weight`.
#' @inherit bySum details
#' @export
#' @examples
#' bySumsq(x = c(1, 3, NA, 5, 6), mean = c(2, 1, 0, 4, 100),
#'         bin = c(1, 1, 2, 3, 0), nbins = 3, w = c(1, 2, 0.5, 3, 7))
bySumsq <- function(x, mean, bin, nbins = NULL, w = NULL) {
  x <- as_values(x)
  n <- length(x)
  mean <- as_values_along(mean, "mean", n)
  nbins <- as_count(nbins, "nbins", bin)
  names <- bin_names(bin, nbins)
  bin <- as_bins(bin, n)
  w <- if (is.null(w)) rep(1, n) else as_values_along(w, "w", n)
  weighted_result(n, nbins, c("weight", "sumsq", "na_weight"), names, function(i) {
    if (is.null(i)) {
      native_wsumsq(x, mean, bin, nbins, w)
    } else {
      native_wsumsq(x[i], mean[i], bin[i], nbins, w[i])
    }
  })
}

# Runs one native call, or one per piece for long vectors, adding the pieces'
# matrices in order; then names the result.
weighted_result <- function(n, nbins, cols, rows, run) {
  if (n > limits$max_n) {
    res <- NULL
    for_pieces(n, function(i) {
      piece <- run(i)
      res <<- if (is.null(res)) piece else res + piece
    })
  } else {
    res <- run(NULL)
  }
  dimnames(res) <- list(rows, cols)
  res
}
