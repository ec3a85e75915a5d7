test_that("bad arguments get an error that names them, and nothing is changed", {
  x <- c(1, 2, 3)
  bin <- c(1L, 2L, 1L)
  acc <- binned_sum(x, bin, 2)
  tab <- binned_tabulate(c(1L, 2L, 1L), bin, 2, 2)
  saved <- list(x, bin, acc, tab)
  big <- 2^31
  cases <- list(
    list(quote(binned_sum("a", bin, 2)), "`x` must be a numeric vector, not a character"),
    list(quote(binned_sum(list(1, 2, 3), bin, 2)), "`x` must be a numeric vector, not a list"),
    list(quote(binned_sum(NULL, bin, 2)), "`x` must be a numeric vector, not NULL"),
    list(quote(binned_sum(factor(x), bin, 2)), "`x` must be a numeric vector, not a factor"),
    list(quote(binned_sum(1i + x, bin, 2)), "not a complex vector"),
    list(quote(binned_sum(x, c(1.5, 1, 1), 2)), "`bin` must hold whole numbers; element 1 is 1.5"),
    list(quote(binned_sum(x, bin[-1], 2)), "`bin` must be .* as long as `x` \\(3\\)"),
    list(quote(binned_sum(x, c(bin, 1L), 2)), "`bin` must be .* as long as `x`"),
    list(quote(binned_sum(x, letters[1:3], 2)), "`bin` must be .*, not a character"),
    list(quote(binned_sum(x, bin)), "`nbins` is missing"),
    list(quote(binned_sum(x, bin, NA)), "`nbins` must be a single non-negative whole number"),
    list(quote(binned_sum(x, bin, -1)), "`nbins` must be .*, not a double -1"),
    list(quote(binned_sum(x, bin, c(2, 3))), "`nbins` must be .*, not a double vector of length 2"),
    list(quote(binned_sum(x, bin, big)), "`nbins` must be .* no larger than 2147483647"),
    list(quote(binned_sum(x, bin, 2.5)), "`nbins` must be"),
    list(quote(binned_sum(x, bin, "2")), "`nbins` must be"),
    list(quote(binned_sum(x, bin, 2, numeric(5))), "`res` must be a double vector of 6 elements"),
    list(quote(binned_sum(x, bin, 2, numeric(7))), "`res` must be a double vector of 6 elements"),
    list(quote(binned_sum(x, bin, 2, tab)), "`res` must be a double vector"),
    list(quote(binned_sum(x, bin, 3, acc)), "`res` must be a double vector of 9 elements"),
    list(quote(binned_sumsq(x, c(1, 2, 3), bin, 2)), "`mean` must be one reference value per bin"),
    list(quote(binned_sumsq(x, "a", bin, 1)), "`mean` must be a numeric vector"),
    list(quote(binned_tabulate(c(1.5, 1, 1), bin, 2, 2)), "`x` must hold whole numbers"),
    list(quote(binned_tabulate(c(1L, 2L, 1L), bin, 2)), "`nlevels` is missing"),
    list(quote(binned_tabulate(c(1L, 2L, 1L), bin, 2, -2)), "`nlevels` must be"),
    list(quote(binned_tabulate(c(1L, 2L, 1L), bin, 2, 2, acc)), "`res` must be an integer vector of 6"),
    list(quote(binned_tabulate(c(1L, 2L, 1L), bin, 2, 3, tab)), "`res` must be an integer vector of 8"),
    list(quote(bySum(x, bin, 2, c(1, 1))), "`w` must be as long as `x` \\(3\\)"),
    list(quote(bySum(x, bin, 2, "w")), "`w` must be a numeric vector"),
    list(quote(bySumsq(x, 1, bin, 2)), "`mean` must be as long as `x`"),
    list(quote(bySumsq(x, x, bin, NA_integer_)), "`nbins` must be"),
    list(quote(grouprunningcumsum(c(1L, NA), 5)), "`x` must not be NA; element 2 is"),
    list(quote(grouprunningcumsum(c(1, 2.5), 5)), "`x` must hold whole numbers"),
    list(quote(grouprunningcumsum(c(1, 3e9), 5)), "`x` must lie within"),
    list(quote(grouprunningcumsum("1", 5)), "`x` must be an integer vector of sizes"),
    list(quote(grouprunningcumsum(factor(1), 5)), "`x` must be an integer vector of sizes, not a factor"),
    list(quote(grouprunningcumsum(1:3, NA)), "`limit` must be a single whole number"),
    list(quote(grouprunningcumsum(1:3, c(1, 2))), "`limit` must be"),
    list(quote(grouprunningcumsum(1:3, big)), "`limit` must be"),
    list(quote(grouprunningcumsumindex(1:3, 5, NA)), "`carry` must be a single whole number"),
    list(quote(grouprunningcumsumindex(1:3, 5, 0.5)), "`carry` must be")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  expect_identical(list(x, bin, acc, tab), saved)
})

test_that("logical bins are refused, not taken as bins 1 and 0", {
  expect_error(binned_stats(c(1, 2), c(TRUE, FALSE), 2), "`bin` must be an integer vector, whole numbers or a factor")
  expect_error(binned_sum(c(1, 2), c(TRUE, FALSE), 2), "`bin` must be")
  expect_error(stream_stats(list(list(x = 1, bin = TRUE)), 1), "Chunk 1: `bin` must be")
})

test_that("integer64 values, weights and means are read by value", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  bin <- c(1L, 1L, 2L, 2L)
  x <- c(10, 20, 30, 40)
  acc <- binned_accumulator("sum", 2)
  acc$add(i64(x), bin)
  cases <- list(
    list(binned_sum(i64(x), bin, 2), binned_sum(x, bin, 2)),
    list(binned_sumsq(x, i64(c(1, 2)), bin, 2), binned_sumsq(x, c(1, 2), bin, 2)),
    list(bySum(x, bin, 2, w = i64(1:4)), bySum(x, bin, 2, w = 1:4)),
    list(binned_stats(i64(x), bin, 2, w = i64(1:4)), binned_stats(x, bin, 2, w = 1:4)),
    list(acc$value(), binned_sum(x, bin, 2)))
  for (k in seq_along(cases)) expect_identical(cases[[k]][[1]], cases[[k]][[2]], info = k)
})
