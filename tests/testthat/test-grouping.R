test_that("both grouping routines follow their boundary rules", {
  cases <- list(
    list(c(1, 2, 3, 4, 5, 6), c(1, 1, 2, 3, 4, 5), c(0, 0, 1, 0, 2, 2), 0),
    list(c(2, 3), c(1, 1), c(0, 1), 0),
    list(c(2, 4), c(1, 2), c(0, 1), 0),
    list(c(10, 1), c(1, 2), c(2, 0), 1),
    list(c(1, 10, 1), c(1, 2, 3), c(0, 2, 0), 1),
    list(c(5, 5, 5), c(1, 2, 3), c(2, 2, 2), 0),
    list(c(0, 0, 0), c(1, 1, 1), c(0, 0, 0), 0),
    list(c(7, 1, 1), c(1, 2, 2), c(2, 0, 0), 2),
    list(c(3, 5), c(1, 2), c(0, 2), 0),
    list(c(4, -3, 4, 4), c(1, 1, 1, 2), c(0, 0, 1, 0), 4),
    list(c(1, 10, -8), c(1, 2, 2), c(0, 2, 0), -8)
  )
  for (case in cases) {
    expect_identical(grouprunningcumsum(case[[1]], 5), as.integer(case[[2]]))
    expect_identical(grouprunningcumsumindex(case[[1]], 5),
                     list(code = as.integer(case[[3]]), carry = as.integer(case[[4]])))
  }
  expect_identical(grouprunningcumsum(1e6, 5), 1L)
  expect_identical(grouprunningcumsum(integer(), 5), integer())
  expect_identical(grouprunningcumsumindex(integer(), 5, carry = 3),
                   list(code = integer(), carry = 3L))
  expect_identical(grouprunningcumsumindex(1L, 5, carry = 4), list(code = 1L, carry = 0L))
})

test_that("the grouping routines match the plain models on random sizes", {
  set.seed(5)
  for (limit in c(-3L, 0L, 20L, 1000L)) {
    x <- sample(c(-5:40, 2000L), 2000, replace = TRUE)
    expect_identical(grouprunningcumsum(x, limit), model_grouprunningcumsum(x, limit))
    expect_identical(grouprunningcumsumindex(x, limit, 7L),
                     model_grouprunningcumsumindex(x, limit, 7L))
  }
})

test_that("pieces chained through the carry give the codes of the whole", {
  set.seed(6)
  x <- sample(0:30, 500, replace = TRUE)
  carry <- 0L
  code <- integer()
  for (i in split(seq_along(x), sort(rep(1:7, length.out = 500)))) {
    out <- grouprunningcumsumindex(x[i], 50, carry)
    code <- c(code, out$code)
    carry <- out$carry
  }
  whole <- grouprunningcumsumindex(x, 50)
  expect_identical(code, whole$code)
  expect_identical(carry, whole$carry)
})

test_that("running sums beyond the 32-bit range stay exact or are refused", {
  big <- .Machine$integer.max
  # A sum of 2 * big would wrap in 32 bits; the groups are still exact.
  expect_identical(grouprunningcumsum(c(big, big, 1L), big), c(1L, 2L, 3L))
  expect_identical(grouprunningcumsum(c(-big, -big, 5L), 0L), c(1L, 1L, 1L))
  expect_identical(grouprunningcumsumindex(c(big - 1L, big - 1L), big)$code, c(0L, 1L))
  expect_error(grouprunningcumsumindex(c(-big, -big), 0L), "could fall")
  expect_error(grouprunningcumsumindex(-1L, 0L, carry = -big), "running sum of `carry` and `x` could fall")
  expect_identical(grouprunningcumsumindex(c(-big, 1L), 5L)$carry, -big + 1L)
  # A size at the limit starts the sum again: the carry does not reach past
  # it, and the whole plans as its pieces do.
  x <- c(2L, 20L, -big + 5L)
  a <- grouprunningcumsumindex(x[1:2], 5, carry = -10)
  b <- grouprunningcumsumindex(x[3], 5, carry = a$carry)
  expect_identical(grouprunningcumsumindex(x, 5, carry = -10),
                   list(code = c(a$code, b$code), carry = b$carry))
})
