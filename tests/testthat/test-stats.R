test_that("binned_stats gives count, NA count, sum, mean, variance and sd per bin", {
  x <- c(1, 2, 4, NA, 10, 7, 3, 5)
  bin <- c(1, 1, 1, 1, 2, 4, 0, NA)
  s <- binned_stats(x, bin, 4)
  expect_s3_class(s, "binned_stats")
  expect_s3_class(s, "data.frame")
  expect_identical(s$bin, 1:4)
  expect_identical(s$n, c(3, 1, 0, 1))
  expect_identical(s$na, c(1, 0, 0, 0))
  expect_identical(s$sum, c(7, 10, 0, 7))
  expect_equal(s$mean, c(7 / 3, 10, NA, 7))
  expect_equal(s$var, c(var(c(1, 2, 4)), NA, NA, NA))
  expect_equal(s$sd, sqrt(s$var))
  expect_equal(s$ssd, c(sum((c(1, 2, 4) - 7 / 3)^2), 0, 0, 0))
})

test_that("binned_stats matches base R on random data", {
  set.seed(10)
  for (nbins in c(1L, 7L, 200L)) {
    n <- 5000
    x <- rnorm(n, mean = sample(c(-1e6, 0, 3e3), n, replace = TRUE))
    x[sample.int(n, 50)] <- NA
    bin <- random_bins(n, nbins)
    s <- binned_stats(x, bin, nbins)
    ref <- reference_stats(x, bin, nbins)
    expect_identical(s$n, ref$n)
    expect_identical(is.na(s$var), is.na(ref$var))
    expect_lt(rel_err(s$var, ref$var), 1e-12)
    expect_lt(max(abs(s$mean - ref$mean), na.rm = TRUE), 1e-9)
    expect_identical(s$na, bare(binned_sum(x, bin, nbins))[, 3])
  }
})

test_that("variances of 1e9 + noise keep a relative error within 1e-13", {
  set.seed(11)
  n <- 1e6
  x <- 1e9 + rnorm(n)
  bin <- sample.int(10, n, replace = TRUE)
  s <- binned_stats(x, bin, 10)
  exact <- tapply(x - 1e9, bin, var)
  expect_lte(rel_err(s$var, exact), 1e-13)
  # The means are as close as doubles near 1e9 can be.
  expect_lte(max(abs((s$mean - 1e9) - tapply(x - 1e9, bin, mean))), 1.2e-7)
  # A sum-of-squares formula loses everything here.
  q <- binned_sumsq(x, numeric(10), bin, 10)[, "sumsq"]
  naive <- (q - s$sum^2 / s$n) / (s$n - 1)
  expect_gt(rel_err(naive, exact), 1e-3)
})

test_that("NaN and infinite values are ordinary values and give NaN variances", {
  s <- binned_stats(c(1, NaN, 2, Inf, 3, -Inf, Inf), c(1, 1, 2, 2, 3, 3, 3), 3)
  expect_identical(s$n, c(2, 2, 3))
  expect_identical(s$na, c(0, 0, 0))
  expect_identical(s$mean, c(NaN, Inf, NaN))
  expect_identical(is.nan(s$var), c(TRUE, TRUE, TRUE))
})

test_that("a NaN value with a weight is an ordinary value on every path", {
  set.seed(31)
  n <- 3000
  bin <- rep_len(1:4, n)
  w <- runif(n)
  cases <- list(far = 1e6 + rnorm(n), spread = 10 + 5 * rnorm(n))
  for (kind in names(cases)) for (weights in c("frequency", "reliability")) {
    x <- cases[[kind]]
    x[c(5, 9)] <- NaN
    x[c(2, 6)] <- NA
    chunks <- chunk_source(lapply(split(seq_len(n), ceiling(seq_len(n) / 700)),
                                  function(i) list(x = x[i], bin = bin[i], w = w[i])))
    runs <- list(
      memory = binned_stats(x, bin, 4, w = w, weights = weights),
      chunks = stream_stats(chunks, nbins = 4, weights = weights, progress = FALSE),
      one_pass = stream_stats(chunks, nbins = 4, weights = weights, passes = 1,
                              progress = FALSE))
    for (run in names(runs)) {
      s <- runs[[run]]
      what <- paste(kind, weights, run)
      expect_identical(is.nan(s$sum), c(TRUE, FALSE, FALSE, FALSE), info = what)
      expect_identical(is.nan(s$mean), c(TRUE, FALSE, FALSE, FALSE), info = what)
      expect_identical(is.nan(s$var), c(TRUE, FALSE, FALSE, FALSE), info = what)
      expect_identical(s$n, c(750, 748, 750, 750), info = what)
      expect_identical(s$na, c(0, 2, 0, 0), info = what)
      expect_equal(s$weight[1], sum(w[bin == 1]), info = what)
    }
  }
})

test_that("frequency weights count repeated observations", {
  set.seed(12)
  n <- 3000
  x <- 50 + rnorm(n)
  bin <- sample.int(9, n, replace = TRUE)
  w <- sample(0:4, n, replace = TRUE)
  s <- binned_stats(x, bin, 9, w = w)
  rep_s <- binned_stats(rep(x, w), rep(bin, w), 9)
  expect_identical(s$n, as.double(tabulate(bin, 9)))
  expect_identical(s$weight, rep_s$n)
  expect_lt(rel_err(s$mean, rep_s$mean), 1e-14)
  expect_lt(rel_err(s$var, rep_s$var), 1e-12)
  expect_lt(rel_err(s$sum, rep_s$sum), 1e-14)
})

test_that("weighted statistics match the weighted formulas; both kinds share mean and ssd", {
  set.seed(13)
  n <- 4000
  x <- 1e6 + rnorm(n)
  bin <- random_bins(n, 6L)
  w <- runif(n) * sample(c(0, 1), n, replace = TRUE, prob = c(0.1, 0.9))
  w[sample.int(n, 30)] <- NA
  x[sample.int(n, 30)] <- NA
  ref <- reference_weighted(x, bin, 6, w)
  f <- binned_stats(x, bin, 6, w = w)
  r <- binned_stats(x, bin, 6, w = w, weights = "reliability")
  expect_lt(rel_err(f$weight, ref$weight), 1e-13)
  expect_lt(rel_err(f$mean, ref$mean), 1e-14)
  expect_lt(rel_err(f$ssd, ref$ssd), 1e-11)
  expect_lt(rel_err(f$var, ref$freq), 1e-11)
  expect_lt(rel_err(r$var, ref$rel), 1e-11)
  expect_identical(r[c("n", "na", "weight", "sum", "mean", "ssd")],
                   f[c("n", "na", "weight", "sum", "mean", "ssd")])
  # A value missing or of missing weight is counted as missing.
  valid <- !is.na(bin) & bin >= 1 & bin <= 6
  expect_identical(f$na, as.double(tabulate(bin[valid & (is.na(x) | is.na(w))], 6)))
  # Reliability weights: scaling every weight changes nothing but the totals.
  r3 <- binned_stats(x, bin, 6, w = 3 * w, weights = "reliability")
  expect_lt(rel_err(r3$var, r$var), 1e-13)
  expect_lt(rel_err(r3$weight, 3 * r$weight), 1e-15)
})

test_that("zero weights count in n and nowhere else; too few weights give NA", {
  x <- c(1, 2, 3, 100, 5, 6)
  bin <- c(1, 1, 1, 1, 2, 3)
  w <- c(1, 1, 1, 0, 0.5, 2)
  f <- binned_stats(x, bin, 3, w = w)
  without <- binned_stats(x[-4], bin[-4], 3, w = w[-4])
  expect_identical(f$n, c(4, 1, 1))
  expect_identical(f[c("weight", "sum", "mean", "var")], without[c("weight", "sum", "mean", "var")])
  expect_equal(f$var, c(1, NA, 6 * 0 / 1))
  r <- binned_stats(x, bin, 3, w = w, weights = "reliability")
  expect_identical(r$n_pos, c(3, 1, 1))
  expect_equal(r$var, c(1, NA, NA))
  # A bin whose values all weigh 0 has no mean.
  z <- binned_stats(c(1, 2), c(1, 1), 1, w = c(0, 0))
  expect_identical(c(z$n, z$weight, z$mean, z$var), c(2, 0, NA, NA))
})

test_that("codes are tabulated per bin alongside", {
  set.seed(14)
  n <- 2000
  bin <- random_bins(n, 5L)
  codes <- factor(sample(c("lo", "mid", "hi", NA), n, replace = TRUE),
                  levels = c("lo", "mid", "hi"))
  s <- binned_stats(rnorm(n), bin, 5, codes = codes)
  tab <- binned_tabulate(codes, bin, 5)
  expect_identical(colnames(tab), c("na", "lo", "mid", "hi"))
  expect_identical(s$codes, tab)
  s <- binned_stats(rnorm(n), bin, 5, codes = as.integer(codes), nlevels = 3)
  expect_identical(colnames(s$codes), c("na", "1", "2", "3"))
  expect_identical(sum(s$codes), sum(!is.na(bin) & bin >= 1 & bin <= 5))
})

test_that("no bins, or bins of missing values only, give empty rows", {
  s <- binned_stats(c(1, 2), c(1, 2), 0)
  expect_identical(nrow(s), 0L)
  expect_identical(names(s), c("bin", "n", "na", "sum", "mean", "var", "sd", "ssd"))
  s <- binned_stats(c(NA, 3), c(1, 1), 2, w = c(1, NA))
  expect_identical(s$na, c(2, 0))
  expect_identical(c(s$n, s$weight, s$sum, s$ssd), numeric(8))
  expect_identical(s$mean, c(NA_real_, NA_real_))
})

test_that("a factor of bins names them", {
  g <- factor(c("b", "a", "b", "c"), levels = c("a", "b", "c", "d"))
  s <- binned_stats(c(1, 2, 3, 4), g)
  expect_identical(s$bin, factor(c("a", "b", "c", "d")))
  expect_identical(s$n, c(1, 2, 1, 0))
})

test_that("long vectors are fed in pieces with identical results", {
  old <- mget(c("max_n", "piece"), envir = tolvic:::limits)
  on.exit(list2env(old, tolvic:::limits))
  set.seed(15)
  n <- 3000
  x <- rnorm(n, 1e4)
  x[sample.int(n, 20)] <- NA
  bin <- random_bins(n, 11L)
  w <- runif(n)
  codes <- sample(c(NA, 0:3), n, replace = TRUE)
  whole <- list(plain(binned_stats(x, bin, 11, codes = codes, nlevels = 3)),
                plain(binned_stats(x, bin, 11, w = w, weights = "reliability")))
  assign("max_n", 1000, envir = tolvic:::limits)
  assign("piece", 337, envir = tolvic:::limits)
  expect_identical(list(plain(binned_stats(x, bin, 11, codes = codes, nlevels = 3)),
                        plain(binned_stats(x, bin, 11, w = w, weights = "reliability"))),
                   whole)
})

test_that("bad arguments of binned_stats get errors that name them", {
  x <- c(1, 2, 3)
  bin <- c(1L, 2L, 1L)
  cases <- list(
    list(quote(binned_stats("a", bin, 2)), "`x` must be a numeric vector"),
    list(quote(binned_stats(x, bin[-1], 2)), "`bin` must be .* as long as `x` \\(3\\)"),
    list(quote(binned_stats(x, bin)), "`nbins` is missing"),
    list(quote(binned_stats(x, bin, 2, w = c(1, 2))), "`w` must be as long as `x`"),
    list(quote(binned_stats(x, bin, 2, w = c(1, -1, 2))),
         "`w` must hold non-negative finite weights or NA; element 2 is -1"),
    list(quote(binned_stats(x, bin, 2, w = c(1, Inf, 2))), "`w` must hold non-negative finite"),
    # Infinite weights with no finite one beside them, with NA or alone.
    list(quote(binned_stats(x, bin, 2, w = c(NA, Inf, NA))),
         "`w` must hold non-negative finite weights or NA; element 2 is Inf"),
    list(quote(binned_stats(x, bin, 2, w = rep(Inf, 3))), "element 1 is Inf"),
    list(quote(binned_stats(x, bin, 2, w = x, weights = "prob")), '`weights` must be one of "frequency", "reliability"'),
    list(quote(binned_stats(x, bin, 2, codes = c(1, 2))), "`codes` must be .* as long as `x`"),
    list(quote(binned_stats(x, bin, 2, codes = c(1, 2, 3))), "`nlevels` is missing"),
    list(quote(binned_stats(x, bin, 2, codes = c(1, 2.5, 3), nlevels = 3)),
         "`codes` must hold whole numbers"),
    list(quote(binned_stats(x, bin, 2, codes = letters[1:3], nlevels = 3)),
         "`codes` must be a factor or an integer vector")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("reliability weights of any scale give the same variance", {
  x <- c(1, 2, 3, 4)
  for (w in c(1e-170, 1e-5, 1, 1e160, 1e300)) {
    s <- binned_stats(x, rep(1L, 4), 1, w = rep(w, 4), weights = "reliability")
    expect_equal(s$var, var(x), tolerance = 1e-14, info = format(w))
    expect_equal(s$mean, 2.5, info = format(w))
  }
  # Mixed scales within one bin, and merged parts.
  w <- c(1e-200, 1e-200, 1e200, 1e200)
  s <- binned_stats(c(1, 2, 3, 5), rep(1L, 4), 1, w = w, weights = "reliability")
  expect_equal(s$mean, 4)
  expect_equal(s$var, 2)
  a <- binned_stats(1:4, rep(1L, 4), 1, w = rep(1e160, 4), weights = "reliability")
  b <- binned_stats(5:6, rep(1L, 2), 1, w = rep(1e160, 2), weights = "reliability")
  expect_equal(merge_stats(a, b)$var, var(1:6), tolerance = 1e-14)
  # Weights whose total passes the largest double tell no mean, as in base R.
  for (kind in c("frequency", "reliability")) {
    s <- binned_stats(c(1, 2, 4), c(1L, 1L, 2L), 2, w = c(1e308, 1e308, 1), weights = kind)
    expect_identical(s$mean, c(NaN, 4), info = kind)
    expect_identical(is.nan(s$var), c(TRUE, FALSE), info = kind)
  }
})

test_that("values near the largest double have the mean base R gives", {
  x <- c(1.7e308, 1.7e308, 1e308, 1, 2)
  bin <- c(1L, 1L, 1L, 2L, 2L)
  s <- binned_stats(x, bin, 2)
  expect_equal(s$mean, as.vector(tapply(x, bin, mean)), tolerance = 1e-15)
  expect_identical(s$var[2], 0.5)
  expect_identical(s$var[1], Inf)
  expect_identical(binned_stats(c(Inf, 1), c(1L, 1L), 1)$mean, Inf)
  # A bin holding an infinite value leaves the others to be rescued.
  s <- binned_stats(c(1.7e308, 1.7e308, Inf, 1), c(1L, 1L, 2L, 2L), 2)
  expect_identical(s$mean, c(1.7e308, Inf))
})
