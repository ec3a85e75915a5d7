test_that("binned_sum counts, sums and counts missing values per bin", {
  res <- binned_sum(c(1.5, NA, 2, NaN, 4, 7), c(1, 1, 3, 2, 0, 4), 3)
  expect_identical(res, matrix(c(1, 1, 1, 1.5, NaN, 2, 1, 0, 0), 3,
                               dimnames = list(NULL, c("count", "sum", "na"))))
  res <- binned_sum(10, 3L, 3, res)
  expect_identical(res[3, ], c(count = 2, sum = 12, na = 0))
  expect_identical(binned_sum(c(Inf, 1, -Inf), c(1L, 1L, 2L), 2)[, "sum"], c(Inf, -Inf))
})

test_that("binned_sumsq takes differences from the bin's reference value", {
  res <- binned_sumsq(c(1, 3, NA, 5), c(2, 10, 0), c(1, 1, 2, 2), 3)
  expect_identical(bare(res), matrix(c(2, 1, 0, 2, 25, 0, 0, 1, 0), 3))
  # A missing reference value makes the bin's differences missing.
  expect_identical(bare(binned_sumsq(c(1, 2), c(NA, 0), c(1L, 1L), 2)),
                   matrix(c(0, 0, 0, 0, 2, 0), 2))
})

test_that("binned_tabulate counts codes per bin, NA and 0 in the first column", {
  res <- binned_tabulate(c(1, 2, NA, 0, 2, 1), c(1, 1, 2, 2, 3, 4), 3, 2)
  expect_identical(res, matrix(c(0L, 2L, 0L, 1L, 0L, 0L, 1L, 0L, 1L), 3,
                               dimnames = list(NULL, c("na", "1", "2"))))
  # Codes outside 0..nlevels count nowhere.
  res <- binned_tabulate(c(-1L, 3L, 2L, .Machine$integer.max), c(1L, 1L, 1L, 1L), 1, 2)
  expect_identical(bare(res), matrix(c(0L, 0L, 1L), 1))
  f <- factor(c("lo", "hi", NA, "hi"), levels = c("lo", "hi"))
  res <- binned_tabulate(f, factor(c("a", "a", "b", "b")))
  expect_identical(res, matrix(c(0L, 1L, 1L, 0L, 1L, 1L), 2,
                               dimnames = list(c("a", "b"), c("na", "lo", "hi"))))
})

test_that("the tabulating routine writes only cells that its result holds", {
  # Results that end part-way through a column, or before the first one ends:
  # a code counts in its cell when the cell exists, and nowhere otherwise.
  # Results of more than 32 cells lie outside R's small-vector pools, where the
  # sanitizers see a write past their end.
  nbins <- 41L
  big <- .Machine$integer.max
  codes <- c(NA, 0:5, -1L, big, -big)
  x <- rep(codes, each = nbins, times = 2)
  bin <- rep(seq_len(nbins), 2 * length(codes))
  cell <- bin + ifelse(is.na(x), 0, x) * nbins
  for (len in c(0L, 5L, 40L, 204L, 205L, 253L, 287L)) {
    keep <- x >= 0 & cell <= len | is.na(x) & bin <= len
    expected <- tabulate(cell[keep], len)
    expect_identical(tolvic:::native_tabulate(x, bin, nbins, 5L, integer(len)), expected,
                     label = paste("a result of", len, "cells"))
  }
})

test_that("the binned functions match the plain models, bins in any order", {
  set.seed(5)
  n <- 3001
  # Random order; sorted bins; runs of random length with invalid bins among
  # them; and a mixture that turns from runs to random order and back.
  s <- function(bin) sort(bin, na.last = TRUE)
  orders <- list(random = identity, sorted = s,
                 runs = function(bin) rep(bin, sample(1:400, length(bin), TRUE))[seq_len(n)],
                 mixed = function(bin) c(s(bin[1:1000]), bin[1001:2000], s(bin[2001:n])))
  for (nbins in c(1L, 7L, 300L)) for (order in orders) {
    x <- random_values(n)
    bin <- order(random_bins(n, nbins))
    mean <- random_values(nbins)
    codes <- sample(c(NA, -2L, 0:6), n, replace = TRUE)
    expect_identical(bare(binned_sum(x, bin, nbins)), model_binned_sum(x, bin, nbins))
    expect_identical(bare(binned_sumsq(x, mean, bin, nbins)),
                     model_binned_sumsq(x, mean, bin, nbins))
    expect_identical(bare(binned_tabulate(codes, bin, nbins, 5)),
                     model_binned_tabulate(codes, bin, nbins, 5))
    # Starting from an earlier result: runs add to what the cells hold.
    res <- binned_sum(x, rev(bin), nbins)
    expect_identical(bare(binned_sum(x, bin, nbins, res)), model_binned_sum(x, bin, nbins, bare(res)))
  }
})

test_that("feeding pieces gives the totals of one call, bit for bit", {
  set.seed(2)
  n <- 5000
  nbins <- 40L
  x <- random_values(n)
  bin <- random_bins(n, nbins)
  mean <- rnorm(nbins)
  codes <- sample(c(NA, 0:4), n, replace = TRUE)
  cuts <- sort(sample.int(n, 12))
  pieces <- split(seq_len(n), findInterval(seq_len(n), cuts))
  s <- q <- t <- NULL
  for (i in pieces) {
    s <- binned_sum(x[i], bin[i], nbins, s)
    q <- binned_sumsq(x[i], mean, bin[i], nbins, q)
    t <- binned_tabulate(codes[i], bin[i], nbins, 4, t)
  }
  expect_identical(s, binned_sum(x, bin, nbins))
  expect_identical(q, binned_sumsq(x, mean, bin, nbins))
  expect_identical(t, binned_tabulate(codes, bin, nbins, 4))
})

test_that("an accumulating call leaves the caller's result untouched", {
  acc <- binned_sum(c(1, 2), c(1L, 2L), 2)
  alias <- acc
  new <- binned_sum(5, 1L, 2, acc)
  expect_identical(acc[, "sum"], c(1, 2))
  expect_identical(alias, acc)
  expect_identical(new[, "sum"], c(6, 2))

  tab <- matrix(0L, 20, 3)
  alias <- tab
  out <- binned_tabulate(rep(1L, 40), rep(1:20, 2), 20, 2, tab)
  expect_identical(sum(tab), 0L)
  expect_identical(sum(alias), 0L)
  expect_identical(out[, 2], rep(2L, 20))

  # A bare vector of the right size is taken and shaped.
  res <- binned_sumsq(3, c(1, 1), 2L, 2, res = numeric(6))
  expect_identical(dim(res), c(2L, 3L))
  expect_identical(res[2, ], c(count = 1, sumsq = 4, na = 0))
})

test_that("bins may be whole doubles or a factor; other numbers count nowhere", {
  x <- c(1, 2, 4, 8, 16)
  expect_identical(binned_sum(x, c(1, 2, 1, Inf, 3e9), 2),
                   binned_sum(x, c(1L, 2L, 1L, 0L, 0L), 2))
  f <- factor(c("b", "a", "b", NA, "c"), levels = c("a", "b", "c"))
  res <- binned_sum(x, f)
  expect_identical(rownames(res), c("a", "b", "c"))
  expect_identical(res[, "sum"], c(a = 2, b = 5, c = 16))
})

test_that("an empty x leaves the result as it was", {
  acc <- binned_sum(c(1, 2), c(1L, 2L), 2)
  expect_identical(binned_sum(numeric(), integer(), 2, acc), acc)
  expect_identical(bare(binned_sum(numeric(), integer(), 0)), matrix(0, 0, 3))
  expect_identical(binned_tabulate(integer(), integer(), 2, 1),
                   binned_tabulate(integer(), integer(), 2, 1, matrix(0L, 2, 2)))
})

test_that("long vectors are fed in pieces with the same totals", {
  old <- mget(c("max_n", "piece"), envir = tolvic:::limits)
  on.exit(list2env(old, tolvic:::limits))
  set.seed(3)
  n <- 1000
  x <- random_values(n)
  bin <- random_bins(n, 9L)
  codes <- sample(c(NA, 0:3), n, replace = TRUE)
  whole <- list(binned_sum(x, bin, 9), binned_sumsq(x, 1:9, bin, 9),
                binned_tabulate(codes, bin, 9, 3))
  assign("max_n", 100, envir = tolvic:::limits)
  assign("piece", 37, envir = tolvic:::limits)
  expect_identical(list(binned_sum(x, bin, 9), binned_sumsq(x, 1:9, bin, 9),
                        binned_tabulate(codes, bin, 9, 3)), whole)
})

test_that("integer counts that could pass 2^31 - 1 are refused", {
  full <- matrix(c(.Machine$integer.max - 1L, 0L), 1)
  expect_error(binned_tabulate(c(NA, NA), c(1L, 1L), 1, 1, full),
               "code 0 or NA in bin 1 would reach 2,147,483,648, past 2,147,483,647")
  expect_identical(binned_tabulate(NA_integer_, 1L, 1, 1, full)[[1, 1]], .Machine$integer.max)
  # Codes for the other cell, and codes that count nowhere, still fit.
  expect_identical(bare(binned_tabulate(c(1L, 1L, 2L, NA), c(1L, 1L, 1L, 2L), 1, 1, full)),
                   matrix(c(.Machine$integer.max - 1L, 2L), 1))
})

test_that("a tabulation is refused only when some cell would pass the largest count", {
  old <- mget(c("max_n", "piece", "max_count"), envir = tolvic:::limits,
              ifnotfound = list(NULL))
  on.exit(list2env(old, tolvic:::limits))
  assign("max_count", 6L, envir = tolvic:::limits)
  # Two bins, one code: cells (1, na), (2, na), (1, code 1), (2, code 1).
  one_each <- list(x = c(NA, 1L, 0L, 1L), bin = c(1L, 1L, 2L, 2L))
  cases <- list(
    # 24 codes in all, but no cell past 6.
    list(start = NULL, pieces = rep(list(one_each), 6), counts = rep(6L, 4)),
    list(start = NULL, pieces = rep(list(one_each), 7),
         error = "code 0 or NA in bin 1 would reach 7, past 6"),
    # A full cell stops neither codes for other cells nor codes that count nowhere.
    list(start = c(6L, 0L, 0L, 0L), pieces = list(list(x = rep(1L, 6), bin = rep(1L, 6))),
         counts = c(6L, 0L, 6L, 0L)),
    list(start = c(6L, 0L, 6L, 6L), pieces = list(list(x = c(2L, -1L, NA, 1L), bin = c(1L, 1L, 3L, 0L))),
         counts = c(6L, 0L, 6L, 6L)),
    list(start = c(6L, 0L, 0L, 0L), pieces = list(list(x = c(1L, 1L, NA), bin = c(2L, 1L, 1L))),
         error = "code 0 or NA in bin 1 would reach 7"),
    list(start = c(0L, 0L, 0L, 5L), pieces = list(list(x = c(1L, 1L), bin = c(2L, 2L))),
         error = "code 1 in bin 2 would reach 7"),
    list(start = c(0L, 0L, 0L, 5L), pieces = list(list(x = c(1L, 0L, 1L), bin = c(2L, 2L, 1L))),
         counts = c(0L, 1L, 1L, 6L))
  )
  # One call per piece, and (with max_n lowered) each call in pieces of one or
  # two codes.
  for (split in list(c(max_n = 2^31 - 1, piece = 2^24), c(max_n = 1, piece = 1),
                     c(max_n = 2, piece = 2))) {
    list2env(as.list(split), tolvic:::limits)
    for (case in cases) {
      start <- if (!is.null(case$start)) matrix(case$start, 2)
      feed <- function() {
        res <- start
        for (p in case$pieces) res <- binned_tabulate(p$x, p$bin, 2, 1, res)
        res
      }
      label <- paste(deparse(case$start), length(case$pieces), "pieces, max_n", split[["max_n"]])
      if (is.null(case$error)) {
        expect_identical(bare(feed()), matrix(case$counts, 2), label = label)
      } else {
        expect_error(feed(), paste("`res` cannot take .*", case$error), label = label)
      }
      expect_identical(start, if (!is.null(case$start)) matrix(case$start, 2))
    }
  }
})

test_that("the native routines read only the first element of nbins", {
  res <- tolvic:::native_sum(c(1, 2), c(1L, 2L), c(1L, 5L), numeric(3))
  expect_identical(res, c(1, 1, 0))
  res <- tolvic:::native_wsum(c(1, 2), c(1L, 2L), c(1L, 5L), c(1, 1))
  expect_identical(dim(res), c(1L, 3L))
})
