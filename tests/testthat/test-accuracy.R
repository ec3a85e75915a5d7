# Means against the exact means of their values (helper-exact.R), on data
# where a running sum loses digits: values far from zero, and values that
# drift within their bins, as temperatures do through a month.

accuracy_cases <- function() {
  set.seed(15)
  rows <- 3 * 12 * 720
  hour <- (seq_len(rows) - 1) %/% 3
  t <- hour / 24
  drift <- 55 + 20 * sin(2 * pi * (t - 100) / 365) + 8 * sin(2 * pi * t) + rnorm(rows, 0, 3)
  acc3 <- c(1000000.2, rep(c(1000000.1, 1000000.3), 500))
  list(
    # Three places side by side, 30-day months in order: the bins are long
    # runs that drift, their spread a tenth of their mean.
    list(name = "drifting temperatures", x = round(drift, 2),
         bin = (hour %/% 720) * 3L + rep(1:3, rows / 3),
         nbins = 36, spread_ok = TRUE),
    list(name = "NumAcc3-like", x = rep(acc3, 3), bin = rep(1:3, each = 1001), nbins = 3,
         spread_ok = TRUE),
    list(name = "1e7 + 0.1 steps", x = acc3 + 9e6, bin = rep(1L, 1001), nbins = 1,
         spread_ok = TRUE),
    list(name = "1e6 + rnorm(n)", x = 1e6 + rnorm(6000), bin = sample.int(3, 6000, TRUE),
         nbins = 3, spread_ok = TRUE),
    list(name = "spread equal to the mean", x = rnorm(6000, 5, 5), bin = rep(1:2, 3000),
         nbins = 2, spread_ok = TRUE),
    # Bins of such different scales that no one grid cuts all their values.
    list(name = "1e12 beside spread equal to the mean",
         x = c(1e12 + rnorm(3000), rnorm(3000, 5, 5)), bin = rep(1:2, each = 3000), nbins = 2,
         spread_ok = TRUE),
    list(name = "means near zero", x = rnorm(6000, 1e-3), bin = rep(1:3, 2000), nbins = 3,
         spread_ok = FALSE),
    # Values whose squares lose bits below the least double, or are 0.
    list(name = "values near -7.3e-200", x = -7.3e-200 * (1 + rnorm(6000) / 10),
         bin = rep(1:3, 2000), nbins = 3, spread_ok = TRUE),
    list(name = "equal values of 3e-300", x = rep(3e-300, 20000), bin = rep(1L, 20000),
         nbins = 1, spread_ok = TRUE)
  )
}

# The paths through the engine: in memory, in chunks, by groups of a data
# frame, and with weights in memory and in chunks (named "weighted ...").
accuracy_means <- function(cs) {
  x <- cs$x
  bin <- cs$bin
  w <- stats::runif(length(x))
  cuts <- random_cuts(length(x), 7L)
  chunks <- lapply(cuts, function(i) list(x = x[i], bin = bin[i]))
  wchunks <- lapply(cuts, function(i) list(x = x[i], bin = bin[i], w = w[i]))
  grouped <- group_stats(data.frame(x = x, g = bin), "x", by = "g")
  list(w = w,
       means = list(binned = binned_stats(x, bin, cs$nbins)$mean,
                    stream = stream_stats(chunks, nbins = cs$nbins, progress = FALSE)$mean,
                    group = grouped$x_mean[match(seq_len(cs$nbins), grouped$g)],
                    "weighted binned" = binned_stats(x, bin, cs$nbins, w = w)$mean,
                    "weighted stream" = stream_stats(wchunks, nbins = cs$nbins,
                                                     progress = FALSE)$mean))
}

test_that("means are within one rounding of the exact mean, on every path", {
  for (cs in accuracy_cases()) {
    got <- accuracy_means(cs)
    means <- got$means
    for (path in names(means)) {
      w <- if (startsWith(path, "weighted")) got$w
      err <- mean_error_ulps(means[[path]], cs$x, cs$bin, cs$nbins, w)
      if (cs$spread_ok) {
        expect_lte(max(abs(err)), 1, label = sprintf("%s, %s: ulps from the exact mean", cs$name, path))
      } else {
        # Spread far above the mean: no further than a few roundings of the spread.
        sds <- tapply(cs$x, cs$bin, sd)
        abs_err <- abs(err) * 2^(floor(log2(abs(means[[path]]))) - 52)
        expect_lte(max(abs_err / (.Machine$double.eps * sds)), 4,
                   label = sprintf("%s, %s: error in roundings of the spread", cs$name, path))
      }
    }
  }
})

test_that("means of nycflights13's weather by origin and month are within one rounding", {
  skip_if_not_installed("nycflights13")
  w <- nycflights13::weather
  g <- interaction(w$origin, w$month, drop = TRUE)
  bin <- as.integer(g)
  s <- binned_stats(w$temp, bin, nlevels(g))
  expect_lte(max(abs(mean_error_ulps(s$mean, w$temp, bin, nlevels(g)))), 1)
})

test_that("merged parts keep the variance and mean of the whole", {
  set.seed(16)
  x <- 1e6 + rnorm(30000)
  bin <- sample.int(4, 30000, TRUE)
  whole <- binned_stats(x, bin, 4)
  parts <- lapply(split(seq_along(x), rep(1:3, c(7000, 11000, 12000))),
                  function(i) binned_stats(x[i], bin[i], 4))
  both <- merge_stats(parts)
  expect_lte(max(abs(both$var / whole$var - 1)), 1e-13)
  expect_lte(max(abs(mean_error_ulps(both$mean, x, bin, 4))), 1)
})

test_that("values too small for their squares keep their spread, on every path", {
  set.seed(18)
  for (v in c(-7.3e-200, 1e-150, 3e-300)) {
    z <- 1 + rnorm(3000) / 10
    x <- v * z
    bin <- rep(1L, length(x))
    sds <- c(binned_stats(x, bin, 1)$sd,
             stream_stats(list(list(x = x[1:7], bin = bin[1:7]), list(x = x[-(1:7)], bin = bin[-(1:7)])),
                          nbins = 1, progress = FALSE)$sd,
             group_stats(data.frame(x = x, g = 1L), "x", by = "g")$x_sd,
             binned_stats(x, bin, 1, w = rep(1, length(x)))$sd)
    expect_lte(max(abs(sds / (abs(v) * sd(z)) - 1)), 1e-12, label = format(v))
  }
})

test_that("tiny values are scaled by their own size, not their mean's", {
  # sd against exact values: a mean far below the values, subnormal values,
  # and large weights on tiny values (frequency weights: the population sd).
  cases <- list(list(x = c(1e-146, -1e-146, 2e-305), sd = 1e-146),
                list(x = 1e-320 * (1:10), sd = 3.027634e-320, tol = 1e-6),
                list(x = c(1e-300, -1e-300, 3e-316), sd = 1e-300),
                list(x = 1e-200 * c(1, 2, 3), w = rep(1e250, 3), sd = 1e-200 * sqrt(2 / 3)))
  for (case in cases) {
    s <- binned_stats(case$x, rep(1L, length(case$x)), 1, w = case$w)
    tol <- if (is.null(case$tol)) 1e-12 else case$tol
    expect_lte(abs(s$sd / case$sd - 1), tol, label = format(case$x[1]))
  }
  # Keys of big integers take their groups as strings still.
  skip_if_not_installed("bit64")
  d <- data.frame(k = bit64::as.integer64(c("9007199254740993", "9007199254740993")), v = 1:2)
  expect_identical(group_stats(d, "v", by = "k", groups = "9007199254740993")$v_n, 2)
})

test_that("merged means are exact where the parts' means are far larger", {
  # Parts of either sign, or far apart: the merged mean is that of the whole.
  cases <- list(list(2e6 + 1, c(-1e6, -1e6)), list(1e9 + 0.001, -1e9), list(c(1e15, 3), -1e15),
                list(2^990 * (2e6 + 1), 2^990 * c(-1e6, -1e6)),
                list(round(runif(500, 100, 1000), 2), -round(runif(501, 100, 1000), 2)))
  for (case in cases) {
    part <- function(v) binned_stats(v, rep(1L, length(v)), 1)
    merged <- merge_stats(part(case[[1]]), part(case[[2]]))
    whole <- part(c(case[[1]], case[[2]]))
    expect_lte(abs(merged$mean / whole$mean - 1), 2 * .Machine$double.eps)
    g <- function(v) group_stats(data.frame(v = v, k = "a"), "v", by = "k")
    expect_lte(abs(merge_stats(g(case[[1]]), g(case[[2]]))$v_mean / whole$mean - 1),
               2 * .Machine$double.eps)
  }
})

test_that("merged parts of equal values have no spread", {
  # Each part's mean is exact; the noise its correction leaves below it
  # must not become a spread when the parts' means are merged.
  n <- 131073
  half <- seq_len(65536)
  for (v in c(0.1, 1/3, 1e200, 1e300)) {
    x <- rep(v, n)
    bin <- rep(1L, n)
    m <- merge_stats(binned_stats(x[half], bin[half], 1), binned_stats(x[-half], bin[-half], 1))
    expect_identical(c(m$mean, m$var), c(v, 0), label = format(v))
  }
  d <- data.frame(v = rep(1e200, n), g = 1L)
  g <- merge_stats(group_stats(d[half, , drop = FALSE], "v", by = "g"),
                   group_stats(d[-half, , drop = FALSE], "v", by = "g"))
  expect_identical(g$v_sd, 0)
})

test_that("values whose squares pass the largest double keep their means and spreads", {
  set.seed(17)
  n <- 4000
  bin <- rep(1:2, n / 2)
  pieces <- split(seq_len(n), rep(1:3, c(1000, 1700, 1300)))
  ulp <- function(v) 2^(floor(log2(abs(v))) - 52)
  for (offset in c(1e150, 1e165, 1e200, 1e300)) for (spread in c(0, 1e-14)) {
    x <- offset * (1 + spread * rnorm(n))
    # x - offset is exact (Sterbenz's lemma): base R's figures of it are the
    # reference.
    d <- x - offset
    want_mean <- as.vector(offset + tapply(d, bin, mean))
    want_var <- as.vector(tapply(d, bin, var))
    grouped <- group_stats(data.frame(x = x, g = bin), "x", by = "g")
    got <- list(
      binned = binned_stats(x, bin, 2),
      weighted = binned_stats(x, bin, 2, w = rep(1, n)),
      stream = stream_stats(lapply(pieces, function(i) list(x = x[i], bin = bin[i])), 2,
                            progress = FALSE),
      group = data.frame(mean = grouped$x_mean, var = grouped$x_var))
    for (path in names(got)) {
      label <- sprintf("%g, spread %g, %s", offset, spread, path)
      expect_lte(max(abs(got[[path]]$mean - want_mean) / ulp(want_mean)), 1, label = label)
      expect_equal(got[[path]]$var, want_var, tolerance = 1e-12, label = label)
    }
  }
})

test_that("a weighted mean of one value, or of equal values, is that value in one pass", {
  x <- c(0.1, 0.7, 1e9 + 0.3, 1/3, 1/3, 1/3)
  w <- c(3, 0.7, 0.3, 0.2, 5, 1e-3)
  bin <- c(1:3, 4L, 4L, 4L)
  one <- stream_stats(list(list(x = x, bin = bin, w = w)), nbins = 4, passes = 1,
                      progress = FALSE)
  expect_identical(one$mean, c(0.1, 0.7, 1e9 + 0.3, 1/3))
  g <- group_stats(data.frame(v = x, g = bin, w = w), "v", by = "g", w = "w", passes = 1)
  expect_identical(g$v_mean, c(0.1, 0.7, 1e9 + 0.3, 1/3))
})

test_that("reliability weights give the variance, or NaN where one weight drowns the rest", {
  # Two values: the variance is (x1 - x2)^2 / 2 whatever their weights.
  x <- c(0.66545307059297232, 0.12834060727169094)
  exact <- (x[1] - x[2])^2 / 2
  # (A weight 1e-10 of the other leaves the divisor some 1e-6 of its digits.)
  cases <- list(list(w = c(3, 5), var = exact, tol = 1e-12),
                list(w = c(1, 1e-10), var = exact, tol = 1e-5),
                list(w = c(2.9036220001289621, 6.2336290255188943e-17), var = NaN),
                list(w = c(1, 1e-300), var = NaN))
  for (case in cases) {
    s <- binned_stats(x, c(1L, 1L), 1, w = case$w, weights = "reliability")
    g <- group_stats(data.frame(x = x, g = 1L, w = case$w), "x", by = "g", w = "w",
                     weights = "reliability")
    one <- function(i) binned_stats(x[i], 1L, 1, w = case$w[i], weights = "reliability")
    m <- merge_stats(one(1), one(2))
    for (v in list(s$var, g$x_var, m$var)) {
      if (is.nan(case$var)) expect_identical(v, NaN) else expect_equal(v, case$var, tolerance = case$tol)
    }
  }
})

test_that("bins of equal values never have a negative variance", {
  # Many equal values whose reference lies some roundings off them: the
  # difference of the squares and the squared sum could fall below 0.
  cases <- expand.grid(value = c(1, 0.1, 1/3, -3.7, 1e10), n = c(3, 131072, 100003))
  for (i in seq_len(nrow(cases))) {
    x <- rep(cases$value[[i]], cases$n[[i]])
    bin <- rep(1L, length(x))
    s <- list(binned_stats(x, bin, 1),
              binned_stats(x, bin, 1, w = rep(0.5, length(x))),
              stream_stats(list(list(x = x[1:2], bin = bin[1:2]), list(x = x[-(1:2)], bin = bin[-(1:2)])),
                           nbins = 1, progress = FALSE))
    for (r in s) {
      expect_true(r$var >= 0 && r$ssd >= 0, label = paste(cases$value[[i]], cases$n[[i]]))
      expect_false(is.nan(r$sd))
    }
  }
  expect_no_warning(g <- group_stats(data.frame(v = rep(1, 131072), g = 1L), "v", by = "g"))
  expect_identical(g$v_sd, 0)
})

test_that("bins of equal values whose squares pass the largest double have no spread", {
  # Read again scaled down, their rounding is no spread scaled up past the
  # largest double.
  for (value in c(1e160, 1e200, 1e300)) {
    n <- 7500
    x <- rep(value, n)
    bin <- rep(1:3, n / 3)
    w <- exp(stats::rnorm(n, 0, 2))
    chunks <- lapply(split(seq_len(n), rep(1:4, length.out = n)),
                     function(i) list(x = x[i], bin = bin[i]))
    got <- list(binned = binned_stats(x, bin, 3)$var,
                weighted = binned_stats(x, bin, 3, w = w)$var,
                reliability = binned_stats(x, bin, 3, w = w, weights = "reliability")$var,
                stream = stream_stats(chunks, 3, progress = FALSE)$var,
                group = group_stats(data.frame(x = x, g = bin), "x", by = "g")$x_var)
    for (path in names(got)) expect_identical(got[[path]], c(0, 0, 0), label = paste(value, path))
  }
})

test_that("the overflow rescue keeps spreads that overflow, and those of huge weights", {
  # Squared deviations past the largest double in one pass stay so.
  y <- rep(c(1e154, -1e154), 10)
  chunks <- list(list(x = y[1:6], bin = rep(1L, 6)), list(x = y[7:20], bin = rep(1L, 14)))
  # var() of values scaled down by a power of two, scaled back up: base R's
  # own squares need long doubles to stay finite.
  want <- var(y * 2^-600) * 2^600 * 2^600
  for (passes in 1:2) {
    expect_equal(stream_stats(chunks, 1, passes = passes, progress = FALSE)$var, want,
                 tolerance = 1e-12, label = paste(passes, "passes"))
  }
  # Weights whose squares pass it, on values of a small spread: that spread.
  set.seed(18)
  for (spread in c(1e-5, 1e-8)) {
    x <- 1e5 + spread * rnorm(10)
    s <- binned_stats(x, rep(1L, 10), 1, w = rep(1e300, 10))
    expect_equal(s$var, var(x) * 9 / 10, tolerance = 1e-12, label = paste("spread", spread))
  }
  # Each bin at its own scale, whatever the others; weighted sums past the
  # largest double too.
  xb <- 1e5 + 1e-10 * rnorm(10)
  xa <- 1e154 * (1 + 1e-10 * rnorm(10))
  alone <- binned_stats(xb, rep(1L, 10), 1, w = rep(1e300, 10))$var
  both <- binned_stats(c(xa, xb), rep(1:2, each = 10), 2, w = c(rep(1, 10), rep(1e300, 10)))
  expect_identical(both$var[2], alone)
  expect_equal(alone, var(xb) * 9 / 10, tolerance = 1e-6)
  x <- 1e5 + 1e-5 * rnorm(10)
  expect_equal(binned_stats(x, rep(1L, 10), 1, w = rep(5e302, 10))$var, var(x) * 9 / 10,
               tolerance = 1e-12)
  # Beside values in no bin, of every kind.
  big <- 1e160 + 1e150 * rnorm(40)
  for (none in list(0L, -1L, NA_integer_, 3L, 1e10)) {
    bin <- rep(c(1L, 2L), 20)
    bin[c(3, 8)] <- none
    s <- suppressWarnings(binned_stats(big, bin, 2))
    keep <- bin %in% 1:2
    want <- vapply(1:2, function(b) var(big[keep & bin == b] - 1e160), 0)
    expect_equal(s$var, want, tolerance = 1e-9, label = paste("no bin", none))
  }
  # A bin of all but one equal values keeps its spread.
  x <- c(rep(0.3, 99999), 0.1 + 0.2)
  expect_equal(binned_stats(x, rep(1L, 1e5), 1)$var, ((0.1 + 0.2) - 0.3)^2 / 1e5,
               tolerance = 1e-4)
})
