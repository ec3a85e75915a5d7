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
    expect_identical(as.data.frame(merged[exact]), as.data.frame(whole[exact]))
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

test_that("means whose difference is not finite merge as the whole data give them", {
  whole <- function(x) binned_stats(x, rep(1L, length(x)), 1)
  cases <- list(list(c(Inf, 1), c(Inf, 3), Inf), list(c(Inf, 1), c(-Inf, 3), NaN),
                list(c(1.7e308, 1.6e308), c(-1.7e308, -1.6e308), 0))
  for (cs in cases) {
    m <- merge_stats(whole(cs[[1]]), whole(cs[[2]]))
    expect_identical(m$mean, cs[[3]])
  }
  expect_identical(m$var, Inf)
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

# Results of group_stats() ----------------------------------------------------

# Three parts of 3,000 rows: the key "h" is in the first only, "z" and k = 5
# in the third only, NA keys of g in the second only; the factor f lacks
# "mid" in the first part and "top" in the others. x holds multiples of
# 1/8 (exact sums), y values near 1e9, w halves from 0 to 3.
merge_fixture <- function() {
  set.seed(14)
  n <- 3000
  part <- rep(1:3, c(1000, 1200, 800))
  g <- sample(letters[1:6], n, replace = TRUE)
  g[sample(which(part == 1), 30)] <- "h"
  g[sample(which(part == 3), 30)] <- "z"
  g[sample(which(part == 2), 40)] <- NA
  k <- sample(c(1:4, NA), n, replace = TRUE)
  k[sample(which(part == 3), 25)] <- 5L
  f <- ifelse(part == 1, sample(c("lo", "hi", "top"), n, TRUE),
              sample(c("lo", "mid", "hi"), n, TRUE))
  d <- data.frame(g = g, k = k, f = factor(f, levels = c("lo", "mid", "hi", "top")),
                  x = 1e6 + sample(-8000:8000, n, replace = TRUE) / 8, y = 1e9 + rnorm(n),
                  w = sample(0:6, n, replace = TRUE) / 2)
  d$x[sample.int(n, 60)] <- NA
  d$y[sample.int(n, 60)] <- NA
  list(data = d, cuts = split(seq_len(n), part))
}

test_that("group_stats() results of parts merge into those of the whole", {
  fx <- merge_fixture()
  d <- fx$data
  cases <- list(
    list(by = "g", kind = "none"),
    list(by = c("g", "k"), kind = "frequency"),
    list(by = c("k", "g"), kind = "reliability"),
    # Factor levels that differ between the parts join in the order met, as
    # in the chunks of a source.
    list(by = c("f", "g"), kind = "none", levels = "dropped"),
    list(by = "f", kind = "frequency", levels = "dropped")
  )
  for (cs in cases) {
    w <- if (cs$kind != "none") "w"
    weights <- if (cs$kind == "none") "frequency" else cs$kind
    pieces <- lapply(fx$cuts, function(i) d[i, ])
    if (identical(cs$levels, "dropped")) pieces <- lapply(pieces, droplevels)
    stats_of <- function(data) group_stats(data, c("x", "y"), by = cs$by, w = w, weights = weights)
    whole <- stats_of(if (is.null(cs$levels)) d else chunk_source(pieces))
    merged <- merge_stats(lapply(pieces, stats_of))
    label <- paste(c(cs$by, cs$kind), collapse = " ")
    expect_identical(as.data.frame(merged)[cs$by], as.data.frame(whole)[cs$by], label = label)
    exact <- c("x_n", "x_na", "y_n", "y_na", if (!is.null(w)) c("x_weight", "y_weight"),
               "x_sum")
    expect_identical(as.data.frame(merged)[exact], as.data.frame(whole)[exact], label = label)
    expect_lt(rel_err(merged$y_sum, whole$y_sum), 1e-14, label = label)
    # Means within the engine's own bound of the exact ones, variances
    # close to those of the whole.
    key <- function(t) do.call(paste, unname(lapply(as.data.frame(t)[cs$by], as.character)))
    id <- match(key(d), key(whole))
    for (v in c("x", "y")) {
      err <- mean_error_ulps(merged[[paste0(v, "_mean")]], d[[v]], id, nrow(whole),
                             if (!is.null(w)) d[[w]])
      expect_lte(max(abs(err), na.rm = TRUE), 0.625, label = paste(label, v))
      expect_lte(rel_err(merged[[paste0(v, "_var")]], whole[[paste0(v, "_var")]]), 1e-13,
                 label = paste(label, v))
    }
    expect_identical(is.na(merged$y_var), is.na(whole$y_var), label = label)
    expect_identical(attributes(merged)[c("by", "values", "stats", "weights", "rows", "dropped")],
                     attributes(whole)[c("by", "values", "stats", "weights", "rows", "dropped")],
                     label = label)
    expect_identical(attr(merged, "chunks"), 3)
  }
})

test_that("merged group_stats() results keep the shape of the parts", {
  fx <- merge_fixture()
  d <- fx$data
  a <- d[fx$cuts[[1]], ]
  b <- d[fx$cuts[[3]], ]
  # The statistics asked for, the row counts too; merging with a part of no
  # rows changes nothing.
  st <- c("rows", "sum", "n", "mean", "sd")
  whole <- group_stats(rbind(a, b), c("x", "y"), by = "g", stats = st)
  merged <- merge_stats(group_stats(a, c("x", "y"), by = "g", stats = st),
                        group_stats(b[0, ], c("x", "y"), by = "g", stats = st),
                        group_stats(b, c("x", "y"), by = "g", stats = st))
  expect_identical(names(merged), names(whole))
  exact <- c("g", "rows", "x_sum", "x_n", "y_n")
  expect_identical(as.data.frame(merged[exact]), as.data.frame(whole[exact]))
  expect_lte(rel_err(merged$y_sd, whole$y_sd), 1e-13)
  # A data.table stays one, so does a tibble; a subset of the groups in
  # another order merges as the whole result.
  s <- group_stats(data.table::as.data.table(a), "x", by = "g")
  expect_s3_class(merge_stats(s, s), c("group_stats", "data.table"))
  if (requireNamespace("tibble", quietly = TRUE)) {
    tb <- group_stats(tibble::as_tibble(a), "x", by = "g")
    expect_s3_class(merge_stats(tb, tb), c("group_stats", "tbl_df"))
  }
  s <- group_stats(a, "x", by = "g")
  expect_identical(merge_stats(s[rev(seq_len(nrow(s))), ], s), merge_stats(s, s))
  # Groups given to every part stay in their order, empty ones too.
  given <- c("h", "a", "none")
  m <- merge_stats(group_stats(a, "x", by = "g", groups = given, warn = FALSE),
                   group_stats(b, "x", by = "g", groups = given, warn = FALSE))
  expect_identical(m$g, given)
  both <- rbind(a, b)
  expect_identical(m$x_n, c(sum(!is.na(a$x[a$g %in% "h"])), sum(!is.na(both$x[both$g %in% "a"])), 0))
  expect_identical(attr(m, "dropped"), as.double(sum(!both$g %in% given)))
})

test_that("a part whose weights in a group are all zero adds nothing to its spread", {
  d <- data.frame(g = c("a", "b", "a", "a", "a"), y = c(5, 3, 1, 2, 4), w = c(0, 1, 1, 2, 1))
  for (weights in c("frequency", "reliability")) {
    whole <- group_stats(d, "y", by = "g", w = "w", weights = weights)
    merged <- merge_stats(group_stats(d[1:2, ], "y", by = "g", w = "w", weights = weights),
                          group_stats(d[3:5, ], "y", by = "g", w = "w", weights = weights))
    expect_equal(merged$y_var, whole$y_var, tolerance = 1e-14)
    expect_identical(merged$y_mean, whole$y_mean)
  }
})

test_that("group_stats() results that do not fit together are refused", {
  d <- data.frame(g = c("a", "b", "a"), k = 1:3, t = as.Date("2024-03-01") + 0:2, y = c(1, 2, 4),
                  w = c(1, 2, 1))
  s <- group_stats(d, "y", by = "g")
  as_time <- transform(d, t = as.POSIXct(t))
  by_sum <- group_stats(d, "y", by = "g", stats = "sum")
  cases <- list(
    list(quote(merge_stats(s, binned_stats(1, 1, 1))), "`..2` must be a result of group_stats()"),
    list(quote(merge_stats(s, group_stats(d, "y", by = "k"))),
         "`..2` must have the key columns of `..1` \\(g\\), not k"),
    list(quote(merge_stats(s, group_stats(d, "k", by = "g"))),
         "the value columns of `..1` \\(y\\), not k"),
    list(quote(merge_stats(s, group_stats(d, "y", by = "g", w = "w"))),
         "the kind of weights of `..1` \\(none\\), not frequency"),
    list(quote(merge_stats(group_stats(d, "y", by = "g", w = "w"),
                           group_stats(d, "y", by = "g", w = "k"))),
         "the weight column of `..1` \\(w\\), not k"),
    list(quote(merge_stats(s, group_stats(d, "y", by = "g", stats = "n"))),
         "the statistics of `..1`"),
    list(quote(merge_stats(group_stats(d, "y", by = "t"), group_stats(as_time, "y", by = "t"))),
         "`..2` must have keys of the types of `..1`: its key column `t` is POSIXct .*, not Date"),
    list(quote(merge_stats(group_stats(d, "y", by = "k"),
                           group_stats(transform(d, k = letters[k]), "y", by = "k"))),
         "its key column `k` is character, not number"),
    list(quote(merge_stats(group_stats(d, "y", by = "g", stats = c("n", "var")))),
         "must have the statistics \"n\" and \"mean\" to merge its variances; it lacks \"mean\""),
    list(quote(merge_stats(group_stats(d, "y", by = "g", w = "w", stats = c("n", "mean")))),
         "\"weight\" and \"mean\" to merge its means; it lacks \"weight\""),
    list(quote(merge_stats(rbind(s, s))), "`..1` lacks the tallies of `y`"),
    list(quote(merge_stats(rbind(by_sum, by_sum))), "`..1` must hold each group once"),
    # Rows reordered (as dplyr's arrange() does) or changed with the
    # attributes kept: the tallies no longer fit them.
    list(quote(merge_stats(s, structure(as.data.frame(s)[2:1, ], class = class(s), by = "g",
                                        values = "y", stats = attr(s, "stats"),
                                        weights = "none", moments = attr(s, "moments")))),
         "`..2`'s rows were reordered or changed since group_stats\\(\\) made them")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "tolvic_error_input")
})

test_that("tallies kept by row follow their rows through verbs that keep attributes", {
  skip_if_not_installed("data.table")
  # Equal means in both groups: only the tallies tell the groups apart.
  d <- data.frame(g = rep(c("a", "b"), each = 4), y = c(1, 3, 1, 3, 0, 4, 0, 4),
                  w = c(1, 2, 3, 4, 4, 3, 2, 1))
  whole <- group_stats(rbind(d, d), "y", by = "g")
  s <- group_stats(d, "y", by = "g")
  reordered <- list(
    # as dplyr's arrange() leaves it: rows reordered, attributes as they were
    arranged = structure(s[2:1, ], moments = attr(s, "moments"),
                         tally_keys = attr(s, "tally_keys")),
    set_order = data.table::setorder(data.table::as.data.table(s)[, names(s), with = FALSE],
                                     -y_sd))
  reordered$set_order <- structure(reordered$set_order, class = class(s), by = "g",
                                   values = "y", stats = attr(s, "stats"), weights = "none",
                                   moments = attr(s, "moments"),
                                   tally_keys = attr(s, "tally_keys"))
  for (nm in names(reordered)) {
    m <- merge_stats(reordered[[nm]], s)
    expect_equal(m$y_var, whole$y_var, tolerance = 1e-15, info = nm)
  }
  # Reliability weights: the plot's bands after a reorder.
  r <- group_stats(d, "y", by = "g", w = "w", weights = "reliability")
  back <- structure(r[2:1, ], w2w = attr(r, "w2w"), tally_keys = attr(r, "tally_keys"))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_equal(plot(back)[2:1, ], plot(r), ignore_attr = TRUE)
  # A key changed: the tallies are lost, not taken for another group's.
  lost <- s
  lost$g <- c("a", "z")
  expect_error(merge_stats(lost, s), "lacks the tallies of `y`", class = "tolvic_error_input")
})

test_that("results share no vectors with the caller's groups or the parts merged", {
  skip_if_not_installed("data.table")
  dt <- data.table::data.table(g = rep(1:3, each = 4), y = as.double(1:12))
  G <- data.frame(g = 1:3)
  s <- group_stats(dt, "y", by = "g", groups = G)
  # In place, as `:=` does.
  data.table::set(s, which(s$g == 2L), "g", 7L)
  A <- group_stats(dt, "y", by = "g")
  before <- data.table::copy(A)
  one <- merge_stats(A)
  data.table::set(one, j = "y_n", value = 0L)
  two <- merge_stats(A, A)
  data.table::set(two, 1L, "g", 5L)
  df <- as.data.frame(A)
  data.table::setDT(df)
  data.table::set(df, j = "y_n", value = -1L)
  expect_identical(G$g, 1:3)
  expect_identical(A, before)
  # The means changed in place are seen.
  data.table::set(A, 3L, "y_mean", 0)
  expect_error(merge_stats(A, before), "rows were reordered or changed",
               class = "tolvic_error_input")
})

test_that("merging results without a count column, or with columns of their own", {
  skip_if_not_installed("data.table")
  dt <- data.table::data.table(g = rep(1:3, each = 4), y = as.double(1:12))
  a <- group_stats(dt, "y", by = "g")
  data.table::set(a, j = "y_n", value = NULL)
  expect_error(merge_stats(a, a), "must have the columns `y_n` and `y_mean`.* lacks `y_n`",
               class = "tolvic_error_input")
  s <- group_stats(as.data.frame(dt), "y", by = "g", stats = c("n", "mean"))
  s$half <- s$y_mean / 2
  m <- merge_stats(s, s)
  expect_identical(names(m), c("g", "y_n", "y_mean"))
  # Row counts alone: a subset merges with the whole.
  r <- group_stats(as.data.frame(dt), "y", by = "g", stats = "rows")
  expect_identical(merge_stats(r, r[r$g == 3L, ])$rows, c(4, 4, 8))
})

test_that("binned results keep their means' corrections and squared weights by bin", {
  set.seed(5)
  n <- 3000
  bin <- sample.int(3, n, TRUE)
  x <- 1e9 + c(0.001, 0.002, 0.003)[bin] * rnorm(n) + bin / 7
  w <- runif(n)^4
  i <- seq_len(n) <= 1400
  for (kind in c("none", "reliability")) {
    ww <- if (kind != "none") w
    a <- binned_stats(x[i], bin[i], 3, w = ww[i], weights = kind)
    b <- binned_stats(x[!i], bin[!i], 3, w = ww[!i], weights = kind)
    m1 <- merge_stats(a, b)
    m2 <- merge_stats(a, b[c(3, 1, 2), ])
    expect_equal(m2$var, m1$var, tolerance = 1e-15, info = kind)
    expect_equal(m2$mean, m1$mean, tolerance = 0, info = kind)
  }
  r <- binned_stats(x, bin, 3, w = w, weights = "reliability")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_equal(plot(r[3:1, ])$lower, rev(plot(r)$lower))
})

test_that("tallies of keys that repeat (rbind() of parts of the same groups) do not follow a reorder", {
  d <- data.frame(g = rep(c("a", "b"), each = 5), y = as.double(1:10))
  a <- group_stats(d, "y", by = "g", w = "y", weights = "reliability")
  b <- group_stats(transform(d, y = y^2), "y", by = "g", w = "y", weights = "reliability")
  both <- rbind(a, b)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_equal(plot(both)$lower, c(plot(a)$lower, plot(b)$lower))
  msg <- "lost the sums of squared weights"
  expect_error(plot(both[4:1, ]), msg)
  kept <- structure(both[4:1, ], w2w = attr(both, "w2w"), tally_keys = attr(both, "tally_keys"))
  expect_error(plot(kept), msg)
})
