#' Per-bin count, sum and missing-value count
#'
#' `binned_sum()` counts the values of `x` in each bin, sums them and counts
#' the missing ones. Given the result of an earlier call as `res`, it returns
#' those totals plus this call's contributions, so a vector too large for one
#' call can be fed through in consecutive pieces:
#' `acc <- binned_sum(x_piece, bin_piece, nbins, acc)`. The totals are
#' identical, to the last bit, to one call over all the data.
#'
#' Observations are added in order, each into its bin's cells. Only R's `NA`
#' counts as missing; other `NaN` values are ordinary values and turn their
#' bin's sum into `NaN`. Infinite values are summed like any other.
#'
#' @param x A numeric vector of values (double, integer or logical).
#' @param bin The bin of each value of `x`: an integer vector, a double vector
#'   of whole numbers, or a factor (whose levels are the bins), as long as `x`.
#'   Observations whose bin is `NA` or outside `1:nbins` count nowhere.
#' @param nbins The number of bins, a single non-negative whole number.
#'   Defaults to the number of levels when `bin` is a factor.
#' @param res `NULL` to start from zero, or the result of an earlier call with
#'   the same `nbins` to add to. It is not modified.
#' @return A double matrix with one row per bin and columns `count` (number of
#'   non-missing values), `sum` (their sum) and `na` (number of missing values).
#'   Rows are named by the levels of a factor `bin`.
#' @seealso [bySum()] for weighted sums, [binned_sumsq()] for squared deviations.
#' @export
#' @examples
#' x <- c(1.5, NA, 2, NaN, 4, 7)
#' bin <- c(1, 1, 3, 2, 0, 4)
#' binned_sum(x, bin, nbins = 3)
#'
#' # Feeding pieces gives the same totals as one call.
#' acc <- NULL
#' for (piece in split(seq_along(x), c(1, 1, 1, 2, 2, 2))) {
#'   acc <- binned_sum(x[piece], bin[piece], 3, acc)
#' }
#' identical(acc, binned_sum(x, bin, 3))
#'
#' # A factor names the bins.
#' g <- factor(c("a", "b", "a"))
#' binned_sum(c(1, 2, 3), g)
binned_sum <- function(x, bin, nbins = NULL, res = NULL) {
  x <- as_values(x)
  nbins <- as_count(nbins, "nbins", bin)
  names <- bin_names(bin, nbins)
  bin <- as_bins(bin, length(x))
  res <- own_result(res, nbins, c("count", "sum", "na"), 0, names)
  if (length(x) > limits$max_n) {
    for_pieces(length(x), function(i) native_sum(x[i], bin[i], nbins, res))
    return(res)
  }
  native_sum(x, bin, nbins, res)
}

#' Per-bin sum of squared deviations from a per-bin reference value
#'
#' `binned_sumsq()` sums, for each bin, the squared differences between the
#' values of `x` and that bin's reference value `mean[bin]`, and counts the
#' differences that are present and missing. With the bin means of a first
#' pass of [binned_sum()] as `mean`, the sums are the squared deviations from
#' which an accurate variance follows. It accumulates into `res` like
#' [binned_sum()].
#'
#' A difference is missing when it is R's `NA`: when the value is `NA`, or when
#' the bin's reference value is `NA` and the value is a number.
#'
#' @inheritParams binned_sum
#' @param mean The reference value of each bin, a numeric vector of `nbins`
#'   elements.
#' @return A double matrix with one row per bin and columns `count` (number of
#'   non-missing differences), `sumsq` (sum of their squares) and `na` (number
#'   of missing differences).
#' @export
#' @examples
#' x <- c(1, 3, NA, 5)
#' bin <- c(1, 1, 2, 2)
#' binned_sumsq(x, mean = c(2, 10, 0), bin, nbins = 3)
#'
#' # Two passes give an accurate per-bin variance.
#' x <- 1e9 + c(1, 2, 3, 4, 6, 8)
#' bin <- c(1, 1, 1, 2, 2, 2)
#' s <- binned_sum(x, bin, 2)
#' m <- s[, "sum"] / s[, "count"]
#' d <- binned_sumsq(x, m, bin, 2)
#' d[, "sumsq"] / (d[, "count"] - 1)
binned_sumsq <- function(x, mean, bin, nbins = NULL, res = NULL) {
  x <- as_values(x)
  nbins <- as_count(nbins, "nbins", bin)
  mean <- as_values(mean, "mean")
  if (length(mean) != nbins) {
    stop_arg("mean", sprintf("one reference value per bin (%s)", format_count(nbins)), mean)
  }
  names <- bin_names(bin, nbins)
  bin <- as_bins(bin, length(x))
  res <- own_result(res, nbins, c("count", "sumsq", "na"), 0, names)
  if (length(x) > limits$max_n) {
    for_pieces(length(x), function(i) native_sumsq(x[i], mean, bin[i], nbins, res))
    return(res)
  }
  native_sumsq(x, mean, bin, nbins, res)
}

#' Per-bin tabulation of codes
#'
#' `binned_tabulate()` counts, for each bin, how often each code `1:nlevels`
#' occurs in `x`, and how many codes are missing. It accumulates into `res`
#' like [binned_sum()].
#'
#' Missing codes and code 0 are counted in the first column. Codes below 0 or
#' above `nlevels` count nowhere, like observations in an invalid bin. A call
#' that would take a count past 2^31 - 1, the largest integer, is refused.
#'
#' @inheritParams binned_sum
#' @param x The codes: an integer vector, a double vector of whole numbers, or
#'   a factor (its level numbers are the codes).
#' @param nlevels The number of codes, a single non-negative whole number.
#'   Defaults to the number of levels when `x` is a factor.
#' @param res `NULL` to start from zero, or the integer result of an earlier
#'   call with the same `nbins` and `nlevels` to add to. It is not modified.
#' @return An integer matrix with one row per bin and `nlevels + 1` columns:
#'   `na` (missing codes and code 0), then one column per code, named by the
#'   levels of a factor `x` or by the codes.
#' @export
#' @examples
#' binned_tabulate(c(1, 2, NA, 0, 2, 1), bin = c(1, 1, 2, 2, 3, 4),
#'                 nbins = 3, nlevels = 2)
#'
#' f <- factor(c("lo", "hi", "hi", NA), levels = c("lo", "hi"))
#' binned_tabulate(f, bin = c(1, 1, 2, 2), nbins = 2)
binned_tabulate <- function(x, bin, nbins = NULL, nlevels = NULL, res = NULL) {
  nlevels <- as_count(nlevels, "nlevels", x)
  cols <- c("na", if (is.factor(x) && nlevels(x) == nlevels) levels(x) else seq_len(nlevels))
  if (typeof(x) != "integer") {
    x <- as_whole(x, "x", "an integer vector of codes, whole numbers or a factor",
                  out_of_range = -1L)
  }
  nbins <- as_count(nbins, "nbins", bin)
  names <- bin_names(bin, nbins)
  bin <- as_bins(bin, length(x))
  # An upper bound on the counts in the cells: none in a fresh result, not yet
  # known in the caller's.
  most <- if (is.null(res)) 0 else Inf
  res <- own_result(res, nbins, cols, 0L, names)
  n <- length(x)
  if (n > limits$max_n) {
    for_pieces(n, function(i) {
      codes <- x[i]
      bins <- bin[i]
      most <<- count_room(res, most, codes, bins, nbins, nlevels, "`res`")
      native_tabulate(codes, bins, nbins, nlevels, res)
    })
    return(res)
  }
  count_room(res, most, x, bin, nbins, nlevels, "`res`")
  native_tabulate(x, bin, nbins, nlevels, res)
}

# The largest count that a cell of an integer result may hold. Tests lower it
# through `limits$max_count` to reach the checks on small data.
max_count <- function() {
  top <- limits$max_count
  if (is.null(top)) max_int else top
}

# Integer counts must not pass max_count(), and an NA count cannot count on.
# `most` is an upper bound on the cells of `res` (Inf when unknown). Returns an
# upper bound on them once the codes `x` in bins `bin` are added, or stops if
# the addition would take a cell past the limit. The cheap bound, most plus
# the number of codes, almost always settles it; when it does not, the cells'
# real maximum plus that number; when that does not either, the real count of
# every cell after the addition.
count_room <- function(res, most, x, bin, nbins, nlevels, holder, top = max_count()) {
  n <- length(x)
  if (n == 0 || !length(res)) return(most)
  if (most + n <= top) return(most + n)
  if (anyNA(res)) stop_na("res", res)
  most <- as.double(max(res))
  if (most + n <= top) return(most + n)
  after <- as.double(res) + piece_counts(x, bin, nbins, nlevels, length(res))
  cell <- which.max(after)
  if (after[[cell]] > top) {
    code <- (cell - 1) %/% nbins
    stop(sprintf(paste0("%s cannot take %s: the count of code %s in bin %s would reach %s, ",
                        "past %s, the largest integer count."),
                 holder, if (n == 1) "this code" else paste("these", format_count(n), "codes"),
                 if (code == 0) "0 or NA" else code,
                 format_count((cell - 1) %% nbins + 1), format_count(after[[cell]]),
                 format_count(top)), call. = FALSE)
  }
  after[[cell]]
}

# The counts that the codes `x` in bins `bin` add to each cell of a result of
# `size` cells, as doubles. Each piece of at most `limits$piece` codes is
# tabulated into a zero result of its own, far from overflowing.
piece_counts <- function(x, bin, nbins, nlevels, size) {
  counts <- numeric(size)
  for_pieces(length(x), function(i) {
    counts <<- counts + native_tabulate(x[i], bin[i], nbins, nlevels, integer(size))
  })
  counts
}
