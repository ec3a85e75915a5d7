test_that("parts merge into the statistics of the whole", {
  set.seed(40)
  n <- 60000
  x <- 1e9 + rnorm(n)
  x[sample.int(n, 50)] <- NA
  bin <- random_bins(n, 17L)
  w <- runif(n)
  codes <- sample(c(NA, 1:3), n, replace = TRUE)
  cuts <- random_cuts(n, 5L)
  for (weights in c("none", "frequency", "reliability")) {
    ww <- if (weights != "none") w
    whole <- binned_stats(x, bin, 17, w = ww, weights = weights, codes = codes, nlevels = 3)
    parts <- lapply(cuts, function(i) {
      binned_stats(x[i], bin[i], 17, w = ww[i], weights = weights, codes = codes[i], nlevels = 3)
    })
    merged <- merge_stats(parts)
    exact <- intersect(c("bin", "n", "na", "n_pos", "codes"), names(whole))
    expect_identical(merged[exact], whole[exact])
    for (col in intersect(c("weight", "weight2", "sum"), names(whole))) {
      expect_lt(rel_err(merged[[col]], whole[[col]]), 1e-14)
    }
    # Means near 1e9 merge to the last bit a double near 1e9 has.
    expect_lte(max(abs(merged$mean - whole$mean)), 1.2e-7)
    expect_lte(rel_err(merged$var, whole$var), 1e-13)
    expect_identical(merge_stats(parts[[1]]), parts[[1]])
    expect_lt(rel_err(merge_stats(rev(parts))$var, merged$var), 1e-13)
  }
})

test_that("whole-number data merges to identical sums and means", {
  set.seed(41)
  x <- sample(-50:50, 1e4, replace = TRUE)
  bin <- sample.int(4, 1e4, replace = TRUE)
  whole <- binned_stats(x, bin, 4)
  merged <- merge_stats(binned_stats(x[1:3000], bin[1:3000], 4),
                        binned_stats(x[-(1:3000)], bin[-(1:3000)], 4))
  expect_identical(merged$sum, whole$sum)
  expect_identical(merged$n, whole$n)
  # Means agree to rounding at the scale of the data.
  expect_lt(max(abs(merged$mean - whole$mean) / whole$sd), 1e-14)
  expect_lt(rel_err(merged$var, whole$var), 1e-14)
})

test_that("empty parts and empty bins merge as nothing", {
  a <- binned_stats(c(1, 2, 3), c(1, 1, 2), 3)
  empty <- binned_stats(numeric(), integer(), 3)
  expect_identical(plain(merge_stats(a, empty))$frame, plain(a)$frame)
  expect_identical(plain(merge_stats(empty, a))$frame, plain(a)$frame)
  b <- binned_stats(5, 2, 3)
  m <- merge_stats(a, b)
  expect_identical(m$n, c(2, 2, 0))
  expect_equal(m$var, c(0.5, 2, NA))
  expect_identical(attr(m, "chunks"), 2)
})

test_that("results that do not fit together are refused", {
  a <- binned_stats(c(1, 2), c(1, 2), 2)
  expect_error(merge_stats(a, binned_stats(1, 1, 3)), "`..2` must have the bins.*2 bins, not 3")
  expect_error(merge_stats(a, binned_stats(1, 1, 2, w = 1)), "none weights, not frequency")
  expect_error(merge_stats(binned_stats(1, 1, 2, codes = 1, nlevels = 1),
                           binned_stats(1, 1, 2, codes = 1, nlevels = 2)), "the same codes")
  expect_error(merge_stats(a, data.frame(n = 1)), "`..2` must be a result of binned_stats")
  expect_error(merge_stats(), "at least one result")
})

test_that("parts are merged by bin label, and parts with other bins are refused", {
  a <- binned_stats(c(1, 10), factor(c("a", "b")))
  b <- binned_stats(c(20, 2), factor(c("b", "a"), levels = c("b", "a")))
  m <- merge_stats(a, b)
  expect_identical(as.character(m$bin), c("a", "b"))
  expect_identical(m$sum, c(3, 30))
  expect_identical(m$n, c(2, 2))
  c3 <- binned_stats(c(1, 2), factor(c("a", "c")))
  expect_error(merge_stats(a, c3), "`..2` must have the bins, weights and codes of the first result: a bin b")
  s <- binned_stats(1:3, 1:3, 3)
  expect_identical(merge_stats(s, s[c(3, 1, 2), ])$sum, c(2, 4, 6))
  expect_error(merge_stats(s, s[c(1, 1, 2), ]), "bin 1 twice")
})
