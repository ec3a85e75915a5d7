test_that("chunks read twice give the in-memory statistics bit for bit", {
  set.seed(20)
  n <- 2e5
  x <- 1e9 + rnorm(n)
  x[sample.int(n, 100)] <- NA
  bin <- random_bins(n, 37L)
  w <- runif(n)
  w[sample.int(n, 100)] <- NA
  codes <- sample(c(NA, 1:4), n, replace = TRUE)
  fields <- list(x = x, bin = bin, w = w, codes = codes)
  # Cuts cross the blocks the running sums are kept in, and some are empty.
  chunks <- chunks_of(fields, random_cuts(n, 23L))
  expect_identical(plain(stream_stats(chunks, 37, weights = "none", nlevels = 4)),
                   plain(binned_stats(x, bin, 37, codes = codes, nlevels = 4)))
  for (weights in c("frequency", "reliability")) {
    expect_identical(plain(stream_stats(chunks, 37, weights = weights)),
                     plain(binned_stats(x, bin, 37, w = w, weights = weights)))
  }
  one <- chunks_of(fields, list(seq_len(n)))
  expect_identical(plain(stream_stats(chunks, 37)), plain(stream_stats(one, 37)))
  # Chunks that carry weights are weighted by default, as binned_stats() is.
  expect_identical(plain(stream_stats(chunks, 37)),
                   plain(binned_stats(x, bin, 37, w = w)))
})

test_that("chunks over blocks of many bins, added block by block, give the same bits", {
  # 2^18 bins make blocks of 2^20 observations: chunks of 1.2e6 cross them
  # and go to the routines one block's share at a time; chunks of 2^20 never
  # cross them; the whole vector crosses three at once.
  set.seed(21)
  n <- 2.5e6
  nb <- 2^18
  fields <- list(x = 1e6 + rnorm(n), bin = sample.int(nb, n, TRUE), w = runif(n),
                 codes = sample(1:3, n, TRUE))
  fields$x[sample.int(n, 50)] <- NA
  crossing <- chunks_of(fields, split(seq_len(n), ceiling(seq_len(n) / 1.2e6)))
  aligned <- chunks_of(fields, split(seq_len(n), ceiling(seq_len(n) / 2^20)))
  for (weights in c("none", "frequency")) {
    a <- plain(stream_stats(crossing, nb, weights = weights, nlevels = 3, progress = FALSE))
    expect_identical(a, plain(stream_stats(aligned, nb, weights = weights, nlevels = 3,
                                           progress = FALSE)), label = weights)
    expect_identical(a, plain(binned_stats(fields$x, fields$bin, nb, codes = fields$codes,
                                           nlevels = 3,
                                           w = if (weights != "none") fields$w)),
                     label = weights)
  }
})

test_that("a source read once gives exact counts and sums and accurate variances", {
  set.seed(21)
  n <- 2e5
  x <- 1e9 + rnorm(n)
  bin <- sample.int(10, n, replace = TRUE)
  w <- runif(n)
  chunks <- chunks_of(list(x = x, bin = bin, w = w), random_cuts(n, 9L))
  for (weights in c("none", "frequency", "reliability")) {
    once <- stream_stats(chunks, 10, weights = weights, passes = 1)
    twice <- stream_stats(chunks, 10, weights = weights)
    expect_identical(attr(once, "passes"), 1L)
    keep <- intersect(c("n", "na", "weight", "sum", "weight2", "n_pos"), names(once))
    expect_identical(once[keep], twice[keep])
    expect_lt(rel_err(once$var, twice$var), 1e-13)
    expect_lte(max(abs(once$mean - twice$mean)), 1.2e-7)
  }
  expect_lte(rel_err(stream_stats(chunks, 10, weights = "none", passes = 1)$var,
                     tapply(x - 1e9, bin, var)),
             1e-13)
})

test_that("one pass copes with bins that first appear in later chunks", {
  chunks <- list(list(x = c(1, 2), bin = c(1, 1)),
                 list(x = c(NA, 5, 6, 1e6), bin = c(2, 2, 2, 3)),
                 list(x = c(7, 3, 1e6 + 2), bin = c(2, 1, 3)))
  once <- stream_stats(chunks, 4, passes = 1)
  ref <- reference_stats(c(1, 2, NA, 5, 6, 1e6, 7, 3, 1e6 + 2), c(1, 1, 2, 2, 2, 3, 2, 1, 3), 4)
  expect_equal(once$mean, ref$mean)
  expect_equal(once$var, ref$var)
  expect_identical(once$na, c(0, 1, 0, 0))
})

test_that("one pass keeps its accuracy where a bin's first chunk holds one value", {
  # Each bin's reference value comes from its first chunk; with one value
  # there, its spread is unknown, and the deviations' sum from two sums of
  # squares once cancelled to nothing (means off by 2%, variances by 100%).
  set.seed(5)
  n <- 6000
  bin <- sample.int(300, n, replace = TRUE)
  for (offset in c(0, 1e3, 1e6)) {
    x <- offset + rnorm(n)
    want_var <- tapply(x - offset, bin, var)
    want_mean <- tapply(x - offset, bin, mean) + offset
    for (size in c(1, 7, 2000)) {
      at <- ceiling(seq_len(n) / size)
      chunks <- lapply(split(seq_len(n), at), function(i) list(x = x[i], bin = bin[i]))
      once <- stream_stats(chunks, 300, passes = 1)
      case <- sprintf("offset %g, chunks of %g", offset, size)
      expect_lte(rel_err(once$var, want_var), 1e-13, label = case)
      # Within a rounding of the exact mean where the spread is below it,
      # otherwise within the double precision of the spread.
      ulps <- abs(mean_error_ulps(once$mean, x, bin, 300))
      if (offset > 0) {
        expect_lte(max(ulps), 1, label = case)
      } else {
        err <- ulps * 2^(floor(log2(abs(want_mean))) - 52)
        expect_lte(max(err / tapply(x, bin, sd)), 16 * .Machine$double.eps, label = case)
      }
      if (size == 7) {
        d <- data.frame(x = x, g = bin)
        by_group <- group_stats(chunk_source(split(d, at)), "x", by = "g", passes = 1)
        expect_identical(by_group$x_var, once$var, label = case)
      }
    }
  }
})

test_that("a function source is read in order until it returns NULL", {
  set.seed(22)
  data <- lapply(1:5, function(i) list(x = rnorm(100, i), bin = sample.int(3, 100, TRUE)))
  asked <- integer()
  fun <- function(i) {
    asked <<- c(asked, i)
    if (i <= 5) data[[i]]
  }
  s <- stream_stats(chunk_source(fun), 3)
  expect_identical(asked, c(1:6, 1:6))
  expect_identical(plain(s), plain(stream_stats(data, 3)))
  asked <- integer()
  s <- stream_stats(chunk_source(fun, rereadable = FALSE), 3)
  expect_identical(asked, 1:6)
  expect_identical(attr(s, "passes"), 1L)
  expect_error(stream_stats(chunk_source(fun, rereadable = FALSE), 3, passes = 2),
               "`passes` must be 1 for a source that can be read only once")
})

test_that("a source that changes between readings is caught", {
  count <- 0
  fun <- function(i) {
    if (i == 1) count <<- count + 1
    if (i <= count) list(x = 1, bin = 1)
  }
  expect_error(stream_stats(chunk_source(fun), 1), "more than 1 chunks on its second reading",
               class = "tolvic_error_source")
  fun <- function(i) {
    if (i == 1) count <<- count + 1
    if (i <= 3 - count) list(x = 1, bin = 1)
  }
  count <- 0
  expect_error(stream_stats(chunk_source(fun), 1), "different chunk 2 on its second reading",
               class = "tolvic_error_source")
})

test_that("bad chunks get errors that name the chunk and the field", {
  good <- list(x = c(1, 2), bin = c(1L, 2L), w = c(1, 1))
  cases <- list(
    list(list(good, "chunk"), "none", "Chunk 2 must be a list or data frame with fields `x`, `bin`, not a character"),
    list(list(good, good, list(x = 1)), "none", "Chunk 3 has no field `bin`"),
    list(list(good, list(x = 1)), "frequency", "Chunk 2 has no field `bin`"),
    list(list(list(x = 1, bin = 1)), "frequency", "Chunk 1 has no field `w`"),
    list(list(good, list(x = c(1, 2), bin = 1L)), "none",
         "Chunk 2: `bin` must be an integer vector, whole numbers or a factor as long as `x` \\(2\\), not an integer 1"),
    list(list(list(x = "a", bin = 1)), "none", "Chunk 1: `x` must be a numeric vector, not a character"),
    list(list(good, list(x = 1, bin = 1, w = c(1, 2))), "frequency",
         "Chunk 2: `w` must be as long as `x` \\(1\\)"),
    list(list(good, list(x = 1, bin = 1, w = -2)), "reliability",
         "Chunk 2: `w` must hold non-negative finite weights"),
    list(list(list(x = 1, bin = 1.5)), "none", "Chunk 1: `bin` must hold whole numbers"),
    list(function(i) if (i == 2) stop("disk on fire") else good, "none",
         "Reading chunk 2 failed: disk on fire")
  )
  for (case in cases) {
    expect_error(stream_stats(case[[1]], 2, weights = case[[2]]), case[[3]])
  }
  expect_error(stream_stats(list(good), 2, nlevels = 2), "Chunk 1 has no field `codes`")
  expect_error(stream_stats(list(list(x = 1, bin = 1, codes = "a")), 2, nlevels = 2),
               "Chunk 1: `codes` must be a factor or an integer vector")
})

test_that("bad arguments of stream_stats get errors that name them", {
  chunks <- list(list(x = 1, bin = 1))
  expect_error(stream_stats(chunks), "`nbins` is missing")
  expect_error(stream_stats(chunks, -1), "`nbins` must be")
  expect_error(stream_stats(chunks, 1, passes = 3), "`passes` must be 1 or 2")
  expect_error(stream_stats(chunks, 1, progress = NA), "`progress` must be TRUE or FALSE")
  expect_error(stream_stats(chunks, 2, labels = "a"), "`labels` must be one label per bin \\(2\\)")
  expect_error(stream_stats(chunks, labels = c("a", "a")), "`labels` must be distinct names")
  expect_error(stream_stats(chunks, 1, passes = "2"), "`passes` must be 1 or 2")
  expect_error(stream_stats(42, 1), "`source` must be a chunk source, a list of chunks or a function")
  expect_error(chunk_source(function(i) NULL, sizes = c(1, 2), n = 3), "`sizes` must be one size per chunk")
})

test_that("an empty source gives empty bins", {
  s <- stream_stats(list(), 3, weights = "frequency")
  expect_identical(s$n, c(0, 0, 0))
  expect_identical(s$weight, c(0, 0, 0))
  expect_identical(s$mean, rep(NA_real_, 3))
  expect_identical(s$var, rep(NA_real_, 3))
  expect_identical(attr(s, "chunks"), 0)
})

test_that("labels name the bins, and nbins follows from them", {
  s <- stream_stats(list(list(x = c(1, 2, 3), bin = c(1, 2, 2))), labels = c("lo", "hi"))
  expect_identical(s$bin, factor(c("lo", "hi"), levels = c("lo", "hi")))
  expect_identical(s$n, c(1, 2))
})

test_that("the progress bar goes to standard error when asked for", {
  chunks <- rep(list(list(x = 1, bin = 1)), 4)
  quiet <- capture.output(invisible(stream_stats(chunks, 1, progress = FALSE)), type = "message")
  expect_identical(quiet, character())
  shown <- capture.output(invisible(stream_stats(chunks, 1, progress = TRUE)), type = "message")
  expect_match(paste(shown, collapse = ""), "100%")
  src <- chunk_source(function(i) if (i <= 4) chunks[[i]])
  shown <- capture.output(invisible(stream_stats(src, 1, progress = TRUE)), type = "message")
  expect_match(paste(shown, collapse = ""), "chunks read: 8")
})

test_that("the progress bar names each pass as it ends, for every function; one default", {
  chunks <- rep(list(list(x = 1, bin = 1)), 3)
  frames <- rep(list(data.frame(g = "a", y = 1)), 3)
  cases <- list(
    list(quote(stream_stats(chunks, 1, progress = TRUE)),
         c("sums\\s+\\|=+ *\\|\\s+50% 3/6", "deviations\\s+\\|=+\\| 100% 6/6")),
    list(quote(stream_stats(chunks, 1, passes = 1, progress = TRUE)), "one pass\\s+\\|=+\\| 100% 3/3"),
    list(quote(group_stats(chunk_source(frames), "y", by = "g", progress = TRUE)),
         c("keys\\s+\\|=+ *\\| +33% 3/9", "sums\\s+\\|=+ *\\| +67% 6/9",
           "deviations\\s+\\|=+\\| 100% 9/9")),
    list(quote(cluster_stats(1, chunks, 1, progress = TRUE)),
         c("sums\\s+\\|", "deviations\\s+\\|=+\\| 100%"))
  )
  for (k in cases) {
    if (identical(k[[1]][[1]], as.name("cluster_stats")) && .Platform$OS.type == "windows") next
    shown <- paste(capture.output(invisible(eval(k[[1]])), type = "message"), collapse = "")
    for (p in k[[2]]) expect_match(shown, p, label = deparse(k[[1]]))
  }
  for (f in list(stream_stats, cluster_stats, group_stats)) {
    expect_identical(formals(f)$progress, quote(interactive()))
  }
})

test_that("a source that changes its values between the passes is an error naming the chunk", {
  readings <- 0
  fun <- function(i) {
    if (i == 1) readings <<- readings + 1
    if (i > 2) return(NULL)
    # The second reading gives other values and bins, as many as the first.
    if (readings == 1) list(x = c(1, 5), bin = c(1L, 1L)) else list(x = c(3, 3), bin = c(1L, 2L))
  }
  expect_error(stream_stats(chunk_source(fun, n = 2), 2, progress = FALSE),
               "different chunk 1 on its second reading \\(other values or bins")
})

test_that("factor bins and codes are matched by name, chunk by chunk", {
  chunks <- list(
    list(x = c(1, 100), bin = factor(c("a", "b")), codes = factor(c("lo", "hi"))),
    list(x = c(2, 200), bin = factor(c("b", "c"), levels = c("b", "c")),
         codes = factor(c("hi", "lo"), levels = c("hi", "lo"))),
    list(x = 7, bin = "d", codes = factor("lo")))
  s <- stream_stats(chunks, labels = c("a", "b", "c"), nlevels = 2, warn = FALSE)
  expect_identical(s$sum, c(1, 102, 200))
  # The first chunk's code levels (hi, lo) number the codes; later chunks are
  # matched to them by name.
  expect_identical(unname(s$codes[, -1]), matrix(c(0L, 2L, 0L, 1L, 0L, 1L), 3))
  expect_identical(attr(s, "dropped"), 1)
  # The levels name the code counts, as binned_stats() names them, so that
  # the results merge; on workers too.
  expect_identical(colnames(s$codes), c("na", "hi", "lo"))
  x <- c(1, 2, 3, 4)
  bin <- c(1L, 1L, 2L, 2L)
  codes <- factor(c("lo", "hi", "lo", "hi"))
  whole <- binned_stats(x, bin, 2, codes = codes)
  halves <- list(list(x = x[1:2], bin = bin[1:2], codes = codes[1:2]),
                 list(x = x[3:4], bin = bin[3:4], codes = codes[3:4]))
  for (cl in list(NULL, 2L)) {
    part <- if (is.null(cl)) stream_stats(halves, 2, nlevels = 2) else
      cluster_stats(cl, halves, 2, nlevels = 2)
    expect_identical(part$codes, whole$codes)
    expect_identical(merge_stats(whole, part)$codes, 2L * whole$codes)
  }
})

test_that("observations in no bin are counted, shown and warned about", {
  chunks <- list(list(x = c(1, 2, 3), bin = c(1L, NA, 5L)), list(x = c(4, NA, 6), bin = c(0L, 2L, 2L)))
  expect_warning(s <- stream_stats(chunks, 2, warn = TRUE),
                 "3 observations had a bin that is NA, outside 1:2")
  expect_identical(attr(s, "dropped"), 3)
  expect_output(print(s), "2 bins, 2 values, 1 missing, 3 in no bin")
  expect_silent(stream_stats(chunks, 2, warn = FALSE))
  expect_warning(binned_stats(c(1, 2), c(1, 3), 2, warn = TRUE), "1 observations had a bin")
  expect_warning(cluster_stats(1, chunks, 2, progress = FALSE, warn = TRUE), "3 observations")
  expect_identical(attr(binned_stats(1:3, 1:3, 3), "dropped"), 0)
})

test_that("streamed values near the largest double have finite means; infinite ones stay", {
  chunks <- list(list(x = c(1.7e308, 1, Inf), bin = c(1L, 2L, 3L)),
                 list(x = c(1.7e308, 2, 5), bin = c(1L, 2L, 3L)))
  for (passes in 1:2) {
    s <- stream_stats(chunks, 3, passes = passes, progress = FALSE)
    expect_equal(s$mean, c(1.7e308, 1.5, Inf), info = passes)
    expect_identical(s$var[2], 0.5, info = passes)
    expect_identical(s$sum[1], Inf, info = passes)
  }
  # One pass reads no chunk again: its reference values are taken near such
  # values, so that their deviations stay finite.
  near <- list(list(x = c(1.7e308, 1.7e308), bin = c(1L, 1L)),
               list(x = c(1.6e308, 1.7e308), bin = c(1L, 1L)))
  expect_equal(stream_stats(near, 1, passes = 1)$mean, 1.675e308, tolerance = 1e-15)
})

test_that("weights that only a later chunk carries are an error, on every path", {
  ch <- list(list(x = c(1, 2, 3), bin = c(1, 1, 2)),
             list(x = c(4, 5, 6), bin = c(1, 2, 2), w = c(10, 10, 10)))
  msg <- "Chunk 2 has a field `w` where the first chunk has none: give `weights`"
  expect_error(stream_stats(ch, 2), msg)
  expect_error(cluster_stats(2, ch, 2), msg)
  expect_error(stream_stats(rev(ch), 2), "Chunk 2 has no field `w`")
  expect_identical(stream_stats(ch, 2, weights = "none")$n, c(3, 3))
})
