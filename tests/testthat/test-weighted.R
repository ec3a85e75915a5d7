test_that("bySum sums weights and weighted values per bin", {
  res <- bySum(c(1, NA, 2, NaN, 4), c(1, 1, 2, 3, 4), 3, c(0.5, 2, 3, 1, 9))
  expect_identical(res, matrix(c(0.5, 3, 1, 0.5, 6, NaN, 2, 0, 0), 3,
                               dimnames = list(NULL, c("weight", "sum", "na_weight"))))
  # Without weights every observation weighs 1.
  expect_identical(bySum(c(1, NA, 3), c(1, 1, 2), 2),
                   bySum(c(1, NA, 3), c(1, 1, 2), 2, c(1, 1, 1)))
})

test_that("bySumsq sums (w * d) * d of per-observation differences", {
  res <- bySumsq(c(1, 3, NA, 5, 6), c(2, 1, 0, 4, 100), c(1, 1, 2, 3, 0), 3, c(1, 2, 0.5, 3, 7))
  expect_identical(bare(res), matrix(c(3, 0, 3, 9, 0, 3, 0, 0.5, 0), 3))
  expect_identical(colnames(res), c("weight", "sumsq", "na_weight"))
})

test_that("the weighted functions match the plain models on random data", {
  set.seed(4)
  for (nbins in c(1L, 13L, 500L)) {
    n <- 3000
    x <- random_values(n)
    mean <- random_values(n)
    w <- random_values(n)
    bin <- random_bins(n, nbins)
    expect_identical(bare(bySum(x, bin, nbins, w)), model_bySum(x, bin, nbins, w))
    expect_identical(bare(bySumsq(x, mean, bin, nbins, w)), model_bySumsq(x, mean, bin, nbins, w))
  }
})

test_that("the weighted functions match the plain models on bins in long runs", {
  set.seed(6)
  n <- 3001
  for (nbins in c(1L, 13L, 500L)) {
    x <- random_values(n)
    mean <- random_values(n)
    w <- random_values(n)
    bin <- sort(random_bins(n, nbins), na.last = TRUE)
    bin[sample.int(n, 20)] <- NA
    expect_identical(bare(bySum(x, bin, nbins, w)), model_bySum(x, bin, nbins, w))
    expect_identical(bare(bySumsq(x, mean, bin, nbins, w)), model_bySumsq(x, mean, bin, nbins, w))
  }
})

test_that("each call returns a new, zeroed matrix", {
  expect_identical(bare(bySum(numeric(), integer(), 20)), matrix(0, 20, 3))
  expect_identical(bare(bySumsq(numeric(), numeric(), integer(), 0)), matrix(0, 0, 3))
  a <- bySum(c(1, 2), c(1L, 2L), 20, c(1, 1))
  b <- bySum(c(1, 2), c(1L, 2L), 20, c(1, 1))
  a[1, 1] <- 99
  expect_identical(b[1, 1], c(weight = 1))
  f <- factor(c("x", "y", "x"))
  expect_identical(rownames(bySum(1:3, f)), c("x", "y"))
})

test_that("long vectors are summed piece by piece", {
  old <- mget(c("max_n", "piece"), envir = tolvic:::limits)
  on.exit(list2env(old, tolvic:::limits))
  x <- c(1, 2, NA, 4, 8, 16, 32)
  bin <- c(1L, 2L, 1L, 1L, 2L, 1L, 2L)
  w <- c(1, 1, 2, 1, 1, 1, 1)
  whole <- list(bySum(x, bin, 2, w), bySumsq(x, rep(1, 7), bin, 2, w))
  assign("max_n", 3, envir = tolvic:::limits)
  assign("piece", 2, envir = tolvic:::limits)
  expect_identical(list(bySum(x, bin, 2, w), bySumsq(x, rep(1, 7), bin, 2, w)), whole)
})

test_that("weighted sums past the largest double still give the finite means of one pass", {
  x <- c(1e308, 1.5e308, 1.2e308, 1.1e308)
  ch <- list(list(x = x[1:2], bin = c(1, 1), w = c(1, 1)),
             list(x = x[3:4], bin = c(1, 1), w = c(1, 1)))
  d <- data.frame(g = 1, y = x, wt = 1)
  once <- function() {
    i <- 0
    function(k) {
      i <<- i + 1
      if (i <= 2) d[(2 * i - 1):(2 * i), ]
    }
  }
  whole <- binned_stats(x, rep(1, 4), 1, w = rep(1, 4))$mean
  cases <- list(
    "chunks, one pass" = stream_stats(ch, 1, passes = 1)$mean,
    "read once" = group_stats(chunk_source(once(), rereadable = FALSE), "y", by = "g",
                              w = "wt", passes = 1, groups = data.frame(g = 1))$y_mean)
  for (nm in names(cases)) expect_equal(cases[[nm]], whole, tolerance = 1e-15, info = nm)
})
