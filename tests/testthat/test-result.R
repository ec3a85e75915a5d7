test_that("the result prints a heading and its first bins", {
  set.seed(60)
  s <- binned_stats(c(rnorm(100), NA), c(sample.int(30, 100, TRUE), 1), 30)
  out <- capture.output(print(s, n = 4))
  expect_match(out[1], "<binned_stats: 30 bins, 100 values, 1 missing; 2 passes over 1 chunk>")
  expect_match(out[2], "bin +n +na +sum +mean +var +sd +ssd")
  expect_length(out, 7)
  expect_match(out[7], "# ... with 26 more bins")
  w <- binned_stats(1:3, c(1, 1, 2), 2, w = c(1, 2, 3), weights = "reliability")
  expect_match(capture.output(print(w))[1], "reliability weights")
  expect_identical(print(s), s) |> capture.output() |> invisible()
})

test_that("the result is a data frame underneath", {
  s <- binned_stats(c(1, 2, 3), c(1, 2, 2), 2)
  df <- as.data.frame(s)
  expect_identical(class(df), "data.frame")
  expect_null(attr(df, "mean_lo"))
  expect_identical(names(df), c("bin", "n", "na", "sum", "mean", "var", "sd", "ssd"))
  expect_identical(df$var, c(NA, 0.5))
  expect_identical(s[s$n > 1, "mean"], 2.5)
})

test_that("plot draws each bin's mean with its uncertainty band", {
  set.seed(61)
  bin <- c(sample.int(20, 2000, TRUE), 21)
  x <- bin / 4 + rnorm(length(bin))
  pdf(NULL)
  on.exit(dev.off())
  for (weights in c("frequency", "reliability")) {
    s <- binned_stats(x, bin, 22, w = rep(2, length(x)), weights = weights)
    band <- plot(s, level = 0.9)
    z <- qnorm(0.95)
    se <- if (weights == "frequency") s$sd / sqrt(s$weight) else s$sd * sqrt(s$weight2) / s$weight
    expect_equal(band$upper - band$mean, z * se)
    expect_true(all(band$lower[1:20] < band$mean[1:20]))
    # One value (of weight 2: two observations with frequency weights), then none.
    expect_identical(is.na(band$upper[21:22]), c(weights == "reliability", TRUE))
    expect_identical(is.na(band$mean[21:22]), c(FALSE, TRUE))
  }
  s <- binned_stats(x[1:3], factor(c("a", "b", "a")))
  expect_identical(plot(s)$at, 1:2)
  expect_error(plot(s, level = 1), "`level` must be a single number from 0 to less than 1")
})

test_that("an empty result prints and refuses to plot with a clear error", {
  s <- binned_stats(numeric(), integer(), 0)
  expect_output(print(s), "0 bins, 0 values")
  expect_error(plot(s), "`x` must have at least one bin to plot")
})
