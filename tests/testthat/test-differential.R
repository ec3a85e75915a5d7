# A seeded random differential run: every routine against its plain-R model
# on adversarial data. Every pairing of a kind of values with a kind of bins
# runs once; further random rounds follow until the time budget is spent, so
# the run stays short also under valgrind. A mismatch names its round, which
# the seed reproduces.

differential_budget <- 2 # seconds

# A double from its two 32-bit words, to make NaN values with chosen payloads.
double_from_words <- function(hi, lo) {
  words <- if (.Platform$endian == "little") c(lo, hi) else c(hi, lo)
  readBin(writeBin(as.integer(words), raw()), "double")
}

odd_nans <- c(
  double_from_words(0x7FF80000L, 0L), # R's NaN
  double_from_words(-524288L, 0L), # the sign bit set, as 0/0 gives on x86
  double_from_words(0x7FF00000L, 1L), # signalling
  double_from_words(0x7FF12345L, 678L),
  double_from_words(0x7FF00000L, 1955L), # one past NA's payload
  double_from_words(-1L, -1L), # every payload bit set
  double_from_words(0x7FF80000L, 1954L), # NA, quieted: still NA
  double_from_words(-1048576L, 1954L) # NA with the sign bit: still NA
)

tiny <- c(5e-324, -5e-324, 2.2250738585072009e-308, -1e-310, 1e-320, .Machine$double.xmin)
huge <- c(.Machine$double.xmax, -.Machine$double.xmax, 1e308, -1e308, 2^1000, 1.5e300)

value_kinds <- list(
  ordinary = function(n) rnorm(n) * 10^sample(-3:6, n, replace = TRUE),
  nans = function(n) sample(c(odd_nans, NA, 1, -2.5), n, replace = TRUE),
  zeros = function(n) sample(c(0, -0, 5e-324, -5e-324), n, replace = TRUE),
  tiny = function(n) sample(tiny, n, replace = TRUE) * sample(c(1, 0.5, 3), n, replace = TRUE),
  huge = function(n) sample(c(huge, Inf, -Inf, 1), n, replace = TRUE),
  mixed = function(n) {
    x <- rnorm(n)
    pick <- runif(n) < 0.5
    x[pick] <- sample(c(odd_nans, NA, tiny, huge, Inf, -Inf, 0, -0), sum(pick), replace = TRUE)
    x
  }
)

invalid_bins <- function(n, nbins) {
  sample(c(NA, 0L, -1L, nbins + 1L, .Machine$integer.max, -.Machine$integer.max), n, replace = TRUE)
}

bin_kinds <- list(
  one = function(n, nbins) rep(sample.int(max(nbins, 1L), 1L), n),
  runs = function(n, nbins) {
    b <- rep(sample.int(max(nbins, 1L), n, replace = TRUE), sample(1:40, n, replace = TRUE))
    b[seq_len(n)]
  },
  invalid = invalid_bins,
  edges = function(n, nbins) sample(c(1L, max(nbins, 1L), nbins + 1L), n, replace = TRUE),
  mixed = function(n, nbins) if (nbins > 0) random_bins(n, nbins) else invalid_bins(n, nbins)
)

# Non-missing cells equal bit for bit (signed zeros included), NaN cells NaN
# in both. Which NaN a sum of two NaN values carries is the platform's.
same_cells <- function(a, b) {
  a <- bare(a)
  b <- bare(b)
  identical(typeof(a), typeof(b)) && identical(dim(a), dim(b)) &&
    identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)], num.eq = FALSE)
}

binned_round <- function(values, bins) {
  nbins <- sample(c(0L, 1L, 2L, 6L, 17L, 64L), 1L)
  n <- sample(c(0L, 1L, 3L, 17L, 64L, 300L), 1L)
  x <- values(n)
  bin <- bins(n, nbins)
  w <- sample(list(values(n), runif(n), -rexp(n), rep(1, n)), 1L)[[1]]
  mean_obs <- values(n)
  mean_bin <- values(nbins)
  nlevels <- sample(0:5, 1L)
  codes <- sample(c(NA, -1L, 0:(nlevels + 1L), .Machine$integer.max), n, replace = TRUE)
  start <- matrix(values(3L * nbins), nbins, 3)
  counts <- matrix(sample(0:1000, nbins * (nlevels + 1L), replace = TRUE), nbins, nlevels + 1L)
  cuts <- sort(sample(0:n, sample(0:4, 1L), replace = TRUE))
  pieces <- split(seq_len(n), findInterval(seq_len(n), cuts, left.open = TRUE))
  fed <- binned_sum(numeric(), integer(), nbins)
  for (i in pieces) fed <- binned_sum(x[i], bin[i], nbins, fed)
  list(
    binned_sum = same_cells(binned_sum(x, bin, nbins, start), model_binned_sum(x, bin, nbins, start)),
    binned_sum_pieces = same_cells(fed, binned_sum(x, bin, nbins)),
    binned_sumsq = same_cells(binned_sumsq(x, mean_bin, bin, nbins, start),
                              model_binned_sumsq(x, mean_bin, bin, nbins, start)),
    binned_tabulate = same_cells(binned_tabulate(codes, bin, nbins, nlevels, counts),
                                 model_binned_tabulate(codes, bin, nbins, nlevels, counts)),
    bySum = same_cells(bySum(x, bin, nbins, w), model_bySum(x, bin, nbins, w)),
    bySumsq = same_cells(bySumsq(x, mean_obs, bin, nbins, w),
                         model_bySumsq(x, mean_obs, bin, nbins, w))
  )
}

# Sizes made of groups that sum exactly to the limit, sizes at the limit,
# negative sizes, and sizes near the ends of the integer range.
size_kinds <- list(
  exact = function(n, limit) {
    parts <- unlist(lapply(seq_len(n), function(i) diff(c(0L, sort(sample(0:limit, 2L, replace = TRUE)), limit))))
    as.integer(parts[seq_len(n)])
  },
  at_limit = function(n, limit) sample(c(limit, limit - 1L, limit + 1L, 0L, 1L), n, replace = TRUE),
  negative = function(n, limit) sample(-50:50, n, replace = TRUE),
  huge = function(n, limit) {
    big <- .Machine$integer.max
    sample(c(big, big - 1L, 0L, 1L, big %/% 2L), n, replace = TRUE)
  }
)

grouping_round <- function(sizes) {
  limit <- sample(c(0L, 1L, 5L, 100L, 1000L), 1L)
  n <- sample(c(0L, 1L, 2L, 17L, 200L), 1L)
  x <- sizes(n, limit)
  carry <- sample(c(0L, limit - 1L, limit, -1000L), 1L)
  cuts <- sort(sample(0:n, sample(0:3, 1L), replace = TRUE))
  pieces <- split(seq_len(n), findInterval(seq_len(n), cuts, left.open = TRUE))
  chained <- list(code = integer(), carry = carry)
  for (i in pieces) {
    out <- grouprunningcumsumindex(x[i], limit, chained$carry)
    chained <- list(code = c(chained$code, out$code), carry = out$carry)
  }
  list(
    grouprunningcumsum = identical(grouprunningcumsum(x, limit),
                                   model_grouprunningcumsum(as.double(x), limit)),
    grouprunningcumsumindex = identical(grouprunningcumsumindex(x, limit, carry),
                                        model_grouprunningcumsumindex(as.double(x), limit, carry)),
    grouprunningcumsumindex_pieces = identical(chained, grouprunningcumsumindex(x, limit, carry))
  )
}

test_that("every routine matches its plain model on adversarial data", {
  set.seed(20261222)
  pairs <- expand.grid(values = names(value_kinds), bins = names(bin_kinds),
                       stringsAsFactors = FALSE)
  mismatches <- character()
  deadline <- Sys.time() + differential_budget
  round <- 0L
  repeat {
    round <- round + 1L
    k <- (round - 1L) %% nrow(pairs) + 1L
    if (round > nrow(pairs)) k <- sample.int(nrow(pairs), 1L)
    sizes <- names(size_kinds)[(round - 1L) %% length(size_kinds) + 1L]
    ok <- c(binned_round(value_kinds[[pairs$values[k]]], bin_kinds[[pairs$bins[k]]]),
            grouping_round(size_kinds[[sizes]]))
    if (!all(unlist(ok))) {
      mismatches <- c(mismatches, sprintf("round %d (values %s, bins %s, sizes %s): %s", round,
                                          pairs$values[k], pairs$bins[k], sizes,
                                          paste(names(ok)[!unlist(ok)], collapse = ", ")))
    }
    if (round >= nrow(pairs) && Sys.time() > deadline) break
  }
  expect_identical(mismatches, character())
})
