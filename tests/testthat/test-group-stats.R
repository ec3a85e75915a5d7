# Rows of a data frame cut into consecutive data frames at `cuts`.
frames_of <- function(d, cuts) lapply(cuts, function(i) d[i, , drop = FALSE])

# Each row's group: the row of `keys` (a data frame of distinct key
# combinations) holding its key, found by pasting, independently of the code
# under test.
row_groups <- function(d, keys) {
  paste_keys <- function(t) {
    do.call(paste, c(lapply(t, function(v) paste0(is.na(v), v)), sep = "\r"))
  }
  match(paste_keys(d[names(keys)]), paste_keys(keys))
}

stats_of <- function(s, v) {
  as.data.frame(s)[grep(paste0("^", v, "_"), names(s))]
}

test_that("groups are the keys found, sorted as keyby sorts them, NA last, typed as given", {
  lev <- c("zeta", "alpha", "unused", "beta")
  cases <- list(
    integer = c(3L, NA, -2L, 3L, 10L, -2L),
    double = c(2.5, -1, NA, 2.5, 1e10, -1),
    character = c("b", "B", NA, "a", "b", "_"),
    factor = factor(c("beta", "zeta", NA, "zeta", "alpha", "beta"), levels = lev),
    ordered = factor(c("lo", "hi", "hi", NA, "lo", "mid"), levels = c("lo", "mid", "hi"),
                     ordered = TRUE),
    logical = c(TRUE, NA, FALSE, TRUE, TRUE, FALSE),
    date = as.Date(c("2024-03-01", "2023-12-31", NA, "2024-03-01", "2024-01-15", "2023-12-31")),
    sparse = c(.Machine$integer.max, 1L, NA, -.Machine$integer.max, 1L, 5L),
    # Codes that are the group numbers already.
    dense = c(2L, 1L, 3L, 3L, 1L, 2L),
    full = factor(c("b", "a", "c", "a", "b", "c"), levels = c("c", "b", "a"))
  )
  y <- c(1.5, 2, 4, NA, 8, 16)
  for (kind in names(cases)) {
    g <- cases[[kind]]
    d <- data.frame(g = g, y = y)
    s <- group_stats(d, "y", by = "g")
    # The model: keys sorted by value, strings in the C locale, factors by
    # level (those that occur), NA last; statistics by base R.
    keys <- sort(unique(g), na.last = TRUE, method = "radix")
    at <- match(g, keys)
    dt <- data.frame(g = keys, n = tabulate(at[!is.na(y)], length(keys)),
                     na = tabulate(at[is.na(y)], length(keys)),
                     sum = vapply(seq_along(keys), function(k) sum(y[at == k], na.rm = TRUE), 0),
                     mean = vapply(seq_along(keys), function(k) mean(y[at == k], na.rm = TRUE), 0))
    expect_identical(s$g, dt$g, label = kind)
    expect_identical(class(s$g), class(g), label = kind)
    if (is.factor(g)) expect_identical(levels(s$g), levels(g), label = kind)
    expect_identical(s$y_n, as.double(dt$n), label = kind)
    expect_identical(s$y_na, as.double(dt$na), label = kind)
    expect_equal(s$y_sum, dt$sum, label = kind)
    expect_equal(s$y_mean, ifelse(is.nan(dt$mean), NA, dt$mean), label = kind)
    # Groups of one value have no variance; others that of base R.
    ref_var <- vapply(seq_len(nrow(s)), function(k) {
      v <- y[row_groups(d, as.data.frame(s)["g"]) == k]
      v <- v[!is.na(v)]
      if (length(v) > 1) var(v) else NA_real_
    }, 0)
    expect_equal(s$y_var, ref_var, label = kind)
    expect_equal(s$y_sd, sqrt(ref_var), label = kind)
  }
})

test_that("several keys and value columns give binned_stats() on the group numbers, bit for bit", {
  set.seed(31)
  n <- 2e5
  d <- data.frame(
    carrier = sample(c("UA", "AA", "B6", "DL", NA), n, replace = TRUE),
    month = sample(c(1:12, NA), n, replace = TRUE),
    delay = 1e6 + rnorm(n),
    dist = rpois(n, 500),
    flag = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    w = runif(n)
  )
  d$delay[sample.int(n, 300)] <- NA
  d$w[sample.int(n, 50)] <- NA
  d$w[sample.int(n, 50)] <- 0
  values <- c("delay", "dist", "flag")
  keys <- unique(d[c("carrier", "month")])
  keys <- keys[order(keys$carrier, keys$month, na.last = TRUE, method = "radix"), ]
  ids <- row_groups(d, keys)
  ng <- nrow(keys)
  for (kind in c("none", "frequency", "reliability")) {
    w <- if (kind != "none") "w"
    s <- group_stats(d, values, by = c("carrier", "month"), w = w,
                     weights = if (kind == "none") "frequency" else kind)
    expect_identical(s$carrier, keys$carrier)
    expect_identical(s$month, keys$month)
    for (v in values) {
      b <- binned_stats(d[[v]], ids, ng, w = if (kind != "none") d$w,
                        weights = if (kind == "none") "frequency" else kind)
      mine <- stats_of(s, v)
      stats <- c("n", "na", if (kind != "none") "weight", "sum", "mean", "var", "sd")
      expect_identical(names(mine), paste0(v, "_", stats))
      for (st in stats) {
        expect_identical(mine[[paste0(v, "_", st)]], b[[st]], label = paste(kind, v, st))
      }
    }
    # However the rows are cut into chunks (across blocks, some chunks empty).
    chunks <- frames_of(d, random_cuts(n, 17L))
    from_chunks <- group_stats(chunk_source(chunks), values, by = c("carrier", "month"), w = w,
                               weights = if (kind == "none") "frequency" else kind)
    expect_identical(as.data.frame(from_chunks), as.data.frame(s))
    expect_identical(attr(from_chunks, "chunks"), 17)
  }
})

test_that("groups whose sums overflow get the finite means of binned_stats()", {
  big <- .Machine$double.xmax / 2
  d <- data.frame(g = c(2L, 1L, 2L, 1L, 2L), y = c(big, 1, big, 3, big * 0.75),
                  z = c(1, 2, 3, 4, 5), w = c(1, 2, 1, 1, 0.5))
  for (w in list(NULL, "w")) {
    s <- group_stats(d, c("z", "y"), by = "g", w = w)
    b <- binned_stats(d$y, d$g, 2L, w = if (!is.null(w)) d$w)
    expect_true(is.finite(s$y_mean[2]))
    for (st in c("n", "sum", "mean", "var", "sd")) {
      expect_identical(s[[paste0("y_", st)]], b[[st]], label = st)
    }
    expect_identical(s$z_mean, binned_stats(d$z, d$g, 2L, w = if (!is.null(w)) d$w)$mean)
  }
})

test_that("the formula names the same columns as the arguments", {
  d <- data.frame(g = c("a", "b", "a", "b", "a"), h = c(1L, 1L, 2L, 1L, 1L),
                  y = c(1, 2, 3, 4, 5), z = c(2L, NA, 4L, 1L, 0L), s = letters[1:5],
                  wt = c(1, 2, 1, 1, 3))
  same <- list(
    list(group_stats(y ~ g, data = d), group_stats(d, "y", by = "g")),
    list(group_stats(y ~ g, d), group_stats(d, "y", by = "g")),
    list(group_stats(cbind(y, z) ~ g + h, data = d), group_stats(d, c("y", "z"), by = c("g", "h"))),
    list(group_stats(d, cbind(z, y) ~ h), group_stats(d, c("z", "y"), by = "h")),
    # `.` on the left: the numeric columns but the keys and the weights.
    list(group_stats(. ~ g, data = d, w = "wt"),
         group_stats(d, c("h", "y", "z"), by = "g", w = "wt")),
    list(group_stats(y ~ ., data = d[c("y", "g", "h")]), group_stats(d, "y", by = c("g", "h"))),
    list(group_stats(`y` ~ g, data = d), group_stats(d, "y", by = "g"))
  )
  for (k in seq_along(same)) {
    expect_identical(as.data.frame(same[[k]][[1]]), as.data.frame(same[[k]][[2]]), label = k)
  }
  bad <- list(
    list(~ g, "no left-hand side"),
    list(y ~ 1, "names none"),
    list(log(y) ~ g, "`log\\(y\\)` in `log\\(y\\) ~ g` is not a column name"),
    list(y ~ g * h, "`g \\* h` in `y ~ g \\* h` is not a column name"),
    list(. ~ ., "one side")
  )
  for (b in bad) expect_error(group_stats(b[[1]], data = d), b[[2]])
  expect_error(group_stats(y ~ g, data = d, by = "h"), "`by` must be NULL when `x` is a formula")
  expect_error(group_stats(. ~ g + h + y + z + wt, data = d), "stands for no numeric column")
})

test_that("given groups keep their order and empty groups; other rows are dropped and counted", {
  d <- data.frame(g = c("a", "b", "a", "c", NA, "c"), h = c(1, 1, 2, 2, 1, 2), y = 1:6)
  s <- group_stats(d, "y", by = "g", groups = c("c", "zz", "a"), warn = FALSE)
  expect_identical(s$g, c("c", "zz", "a"))
  expect_identical(s$y_n, c(2, 0, 2))
  expect_identical(s$y_mean, c(5, NA, 2))
  expect_identical(attr(s, "dropped"), 2)
  expect_warning(group_stats(d, "y", by = "g", groups = c("c", "zz", "a")),
                 "2 of 6 rows had a key not among `groups`")
  expect_no_warning(group_stats(d, "y", by = "g", groups = c("a", "b", "c", NA)))
  two <- group_stats(d, "y", by = c("g", "h"), warn = FALSE,
                     groups = data.frame(h = c(2, 1, 9), g = c("c", "a", "a")))
  expect_identical(as.data.frame(two)[c("g", "h", "y_n", "y_sum")],
                   data.frame(g = c("c", "a", "a"), h = c(2, 1, 9), y_n = c(2, 1, 0),
                              y_sum = c(10, 1, 0)))
  # Keys match by value: factor data against strings, groups of a source.
  f <- transform(d, g = factor(g, levels = c("c", "b", "a")))
  given <- group_stats(f, "y", by = "g", groups = c("a", "c"), warn = FALSE)
  expect_identical(given$y_sum, c(4, 10))
  src <- chunk_source(frames_of(f, list(1:2, 3:6)))
  expect_identical(as.data.frame(group_stats(src, "y", by = "g", groups = c("a", "c"),
                                             warn = FALSE)),
                   as.data.frame(given))
  expect_error(group_stats(d, "y", by = "g", groups = c("a", "a")), "each group once")
  expect_error(group_stats(d, "y", by = c("g", "h"), groups = data.frame(g = "a")),
               "`groups` must be a data frame with the columns of `by` \\(g, h\\)")
  expect_error(group_stats(d, "y", by = c("g", "h"), groups = c("a", "b")),
               "`groups` must be a data frame with the columns of `by`")
})

test_that("NaN is an ordinary value unless nan_missing = TRUE", {
  d <- data.frame(g = c(1L, 1L, 2L, 2L, 2L), y = c(NaN, 1, NA, 2, 4))
  plain <- group_stats(d, "y", by = "g")
  expect_identical(plain$y_n, c(2, 2))
  expect_identical(plain$y_na, c(0, 1))
  expect_true(is.nan(plain$y_mean[1]))
  taken <- group_stats(d, "y", by = "g", nan_missing = TRUE)
  expect_identical(as.data.frame(taken),
                   as.data.frame(group_stats(transform(d, y = c(NA, 1, NA, 2, 4)), "y", by = "g")))
  expect_identical(d$y[1], NaN)
  expect_error(group_stats(d, "y", by = "g", nan_missing = NA),
               "`nan_missing` must be TRUE or FALSE")
})

test_that("data frames, data.tables, tibbles and lists of columns agree; none is changed", {
  set.seed(32)
  d <- data.frame(g = sample(letters[1:4], 50, TRUE), y = rnorm(50), k = sample(1:3, 50, TRUE))
  d$f <- factor(d$g)
  before <- d
  ref <- as.data.frame(group_stats(d, "y", by = c("g", "k")))
  for (by in c("k", "f")) group_stats(d, "y", by = by)
  expect_identical(d, before)
  dt <- data.table::as.data.table(d)
  dt_before <- data.table::copy(dt)
  expect_identical(as.data.frame(group_stats(dt, "y", by = c("g", "k"))), ref)
  expect_identical(dt, dt_before)
  expect_null(data.table::key(dt))
  expect_identical(as.data.frame(group_stats(as.list(d), "y", by = c("g", "k"))), ref)
  # A tibble is a data frame with classes of its own in front.
  tb <- structure(d, class = c("tbl_df", "tbl", "data.frame"))
  expect_identical(as.data.frame(group_stats(tb, "y", by = c("g", "k"))), ref)
})

test_that("bad arguments get errors naming them and what they must be", {
  d <- data.frame(g = c("a", "b"), y = c(1, 2), s = c("u", "v"), day = Sys.Date() + 0:1)
  d$l <- list(1, 2)
  cases <- list(
    list(quote(group_stats(d, "yy", by = "g")),
         "`x` names a column that `data` lacks: `yy`; its columns are: g, y, s, day, l\\."),
    list(quote(group_stats(d, c("y", "q"), by = c("gg", "g"))), "`x` names a column .*`q`"),
    list(quote(group_stats(d, "y", by = c("gg", "hh"))),
         "`by` names columns that `data` lacks: `gg`, `hh`"),
    list(quote(group_stats(d, "s", by = "g")),
         "`x` must name numeric columns \\(double, integer or logical\\); `s` is a character"),
    list(quote(group_stats(d, "day", by = "g")), "`day` is of class \"Date\""),
    list(quote(group_stats(d, "y", by = "l")), "`by` must name columns of .*; `l` is a list"),
    list(quote(group_stats(d, "y", by = "g", w = "s")), "`w` must name a numeric column; `s`"),
    list(quote(group_stats(d, "y", by = "g", w = "q")), "`w` names a column that `data` lacks"),
    list(quote(group_stats(d, "y", by = "g", w = 1)), "`w` must be NULL or the name of a column"),
    list(quote(group_stats(transform(d, v = c(-1, 1)), "y", by = "g", w = "v")),
         "`w` must hold non-negative finite weights or NA; element 1 is -1"),
    list(quote(group_stats(d, "y", by = "g", w = "y", weights = "counts")),
         "`weights` must be one of \"frequency\", \"reliability\""),
    list(quote(group_stats(d, "y")), "`by` must be the names of the grouping columns, not NULL"),
    list(quote(group_stats(d, NULL, by = "g")), "`x` must be the names of the value columns"),
    list(quote(group_stats(d, c("y", "y"), by = "g")),
         "`x` must name each column once; `y` comes twice"),
    list(quote(group_stats(d, "y", by = c("g", "y"))), "`x` and `by` must not share columns; `y`"),
    list(quote(group_stats(data.frame(y_n = 1, y = 2), "y", by = "y_n")),
         "two columns named `y_n`"),
    list(quote(group_stats(1:3, "y", by = "g")), "`data` must be a data frame or a chunk source"),
    list(quote(group_stats(d, "y", by = "g", warn = "no")), "`warn` must be TRUE or FALSE")
  )
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], label = deparse(k[[1]]))
})

test_that("sources: chunks checked by number, read once only with groups, one pass close to two", {
  set.seed(33)
  d <- data.frame(g = sample(c("x", "y", "z"), 3000, TRUE), v = 1e7 + rnorm(3000))
  chunks <- frames_of(d, random_cuts(3000, 6L))
  bad <- chunks
  bad[[4]] <- bad[[4]]["g"]
  expect_error(group_stats(chunk_source(bad), "v", by = "g"),
               "Chunk 4: `x` names a column that the chunk lacks: `v`; its columns are: g")
  # The chunk's own columns, not only those read.
  expect_error(group_stats(chunk_source(chunks), "zz", by = "g"),
               "Chunk 1: `x` names a column that the chunk lacks: `zz`; its columns are: g, v")
  bad[[4]] <- transform(chunks[[4]], v = as.character(v))
  expect_error(group_stats(chunk_source(bad), "v", by = "g"), "Chunk 4: `x` must name numeric")
  bad[[4]] <- 1:3
  expect_error(group_stats(chunk_source(bad), "v", by = "g"),
               "Chunk 4 must be a data frame or a named list of columns, not an integer vector")
  expect_error(group_stats(chunk_source(function(i) stop("disk gone")), "v", by = "g"),
               "Reading chunk 1 failed: disk gone")

  # A stream that cannot be restarted.
  stream <- function() {
    k <- 0L
    chunk_source(function(i) {
      k <<- k + 1L
      if (k <= length(chunks)) chunks[[k]]
    }, rereadable = FALSE)
  }
  expect_error(group_stats(stream(), "v", by = "g"), "needs `passes = 1` and `groups`")
  once <- group_stats(stream(), "v", by = "g", groups = c("x", "y", "z"), passes = 1)
  twice <- group_stats(d, "v", by = "g")
  expect_identical(attr(once, "passes"), 1L)
  expect_identical(as.data.frame(once[c("g", "v_n", "v_na", "v_sum")]),
                   as.data.frame(twice[c("g", "v_n", "v_na", "v_sum")]))
  expect_lt(max(abs(once$v_var / twice$v_var - 1)), 1e-12)
  expect_error(group_stats(chunk_source(chunks), "v", by = "g", passes = 3),
               "`passes` must be 1 or 2")

  # A source read once keeps the first chunk it was asked for by a formula's `.`.
  dot <- group_stats(. ~ g, data = stream(), groups = c("x", "y", "z"), passes = 1)
  expect_identical(as.data.frame(dot), as.data.frame(once))

  # Factor keys whose levels differ between chunks; empty chunks and no chunks.
  f1 <- data.frame(g = factor(c("b", "a"), levels = c("b", "a")), v = c(1, 2))
  f2 <- data.frame(g = factor(c("c", "a"), levels = c("c", "a")), v = c(3, 4))
  s <- group_stats(chunk_source(list(f1[0, ], f1, f2)), "v", by = "g")
  expect_identical(s$g, factor(c("b", "a", "c"), levels = c("b", "a", "c")))
  expect_identical(s$v_sum, c(1, 6, 3))
  none <- group_stats(chunk_source(list(d[0, ])), "v", by = "g")
  expect_identical(nrow(none), 0L)
  expect_identical(none$g, character())
  expect_identical(nrow(group_stats(d[0, ], c("v"), by = "g")), 0L)
})

test_that("CSV and Parquet files give the statistics of their data in memory", {
  set.seed(34)
  n <- 5000
  d <- data.frame(carrier = sample(c("UA", "AA", "9E", NA), n, TRUE),
                  month = sample(1:12, n, TRUE),
                  day = as.Date("2013-01-01") + sample(0:30, n, TRUE),
                  arr = round(rnorm(n, 5, 30)), dep = rnorm(n), dist = runif(n, 100, 3000))
  d$arr[sample.int(n, 40)] <- NA
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  data.table::fwrite(d, path, na = "NA")
  back <- data.table::fread(path, data.table = FALSE, na.strings = "NA")
  src <- csv_source(path, columns = c("carrier", "month", "arr", "dep", "dist"),
                    chunk_bytes = 20000)
  expect_gt(src$n, 5)
  s <- group_stats(src, c("arr", "dep"), by = c("carrier", "month"), w = "dist")
  expect_identical(as.data.frame(s),
                   as.data.frame(group_stats(back, c("arr", "dep"), by = c("carrier", "month"),
                                             w = "dist")))
  # Any column of the file can be read, by name, as its own type.
  by_day <- group_stats(src, "arr", by = "day")
  expect_identical(by_day$day, sort(unique(as.Date(back$day))))
  expect_identical(by_day$arr_sum, as.vector(tapply(as.double(back$arr), back$day, sum,
                                                    na.rm = TRUE)))
  skip_if_not_installed("nanoparquet")
  pq <- tempfile(fileext = ".parquet")
  on.exit(unlink(pq), add = TRUE)
  nanoparquet::write_parquet(d, pq)
  p <- group_stats(parquet_source(pq, columns = c("day", "arr", "dep")), c("arr", "dep"),
                   by = "day")
  back <- as.data.frame(nanoparquet::read_parquet(pq))
  expect_identical(as.data.frame(p), as.data.frame(group_stats(back, c("arr", "dep"), by = "day")))
  expect_s3_class(p$day, "Date")
})

test_that("print shows the heading and readable numbers; as.data.frame() is plain", {
  d <- data.frame(g = rep(c("a", "b", NA), c(2000, 1, 2)),
                  y = 1e8 + c(seq(0, 0.5, length.out = 2000), 7, 8, 9))
  s <- group_stats(d, "y", by = "g")
  out <- capture.output(print(s))
  expect_identical(out[1], "<group_stats: 3 groups by g; 2,003 rows; 2 passes over 1 chunk>")
  # The value column's name over its statistics; sums with thousands marks;
  # each column with one number of decimals.
  expect_match(out[2], "^\\s+y$")
  expect_match(out[3], "g\\s+n\\s+na\\s+sum\\s+mean\\s+var\\s+sd$")
  expect_match(out[4],
               "^1\\s+a\\s+2,000\\s+0\\s+200,000,000,500\\s+100000000\\s+0.0208646\\s+0.1444459$")
  expect_match(out[5], "b\\s+1\\s+0\\s+100,000,007\\s+100000007\\s+NA\\s+NA$")
  expect_match(out[6], "<NA>.*200,000,017\\s+100000008\\s+0.5000000\\s+0.7071068$")
  expect_false(any(grepl("e\\+", out)))
  # Rows taken by other packages' verbs keep the attributes as they are
  # (dplyr's filter()): without counts to tell them, the rows are not said.
  means <- group_stats(data.frame(g = rep(c("a", "b", "c"), c(10, 20, 30)), y = 1:60), "y",
                       by = "g", stats = c("mean", "sd"))
  kept <- as.data.frame(means)[1, , drop = FALSE]
  attributes(kept) <- c(attributes(means)[setdiff(names(attributes(means)), c("names", "row.names"))],
                        list(names = names(means), row.names = 1L))
  expect_identical(capture.output(print(kept))[1],
                   "<group_stats: 1 group by g; 2 passes over 1 chunk>")
  expect_identical(capture.output(print(means))[1],
                   "<group_stats: 3 groups by g; 60 rows; 2 passes over 1 chunk>")
  # Numeric keys in one notation for the column.
  keys <- capture.output(print(group_stats(data.frame(k = c(1e5, 150000, 2e5, 0.5), y = 1:4),
                                           "y", by = "k", stats = "n")))
  expect_identical(sub("^\\d+\\s+(\\S+).*$", "\\1", keys[4:7]),
                   c("5.0e-01", "1.0e+05", "1.5e+05", "2.0e+05"))
  long <- capture.output(print(group_stats(data.frame(g = 1:30, y = 1), "y", by = "g"), n = 3))
  expect_identical(long[length(long)], "# ... with 27 more groups")
  w <- group_stats(transform(d, w = 2), "y", by = "g", w = "w", weights = "reliability",
                   groups = c("a", "b"), warn = FALSE)
  expect_match(capture.output(print(w))[1],
               "3 rows \\(2 outside the groups\\); reliability weights `w`; 2 passes")
  plain <- as.data.frame(s)
  expect_identical(class(plain), "data.frame")
  expect_setequal(names(attributes(plain)), c("names", "class", "row.names"))
})

test_that("plot draws each group's mean with its band and returns them", {
  d <- data.frame(g = factor(rep(c("lo", "hi", "mid"), each = 4), levels = c("lo", "mid", "hi")),
                  t = rep(c(2, 1, 3), 4), y = c(1:12) * 1.5, w = rep(1:3, 4))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  # No means to draw: an empty frame, without warnings.
  expect_no_warning(plot(group_stats(data.frame(k = 1:3, y = NA_real_), "y", by = "k")))
  expect_no_warning(plot(binned_stats(c(NA_real_, NA), 1:2, 2)))
  s <- group_stats(d, "y", by = "g")
  b <- plot(s, level = 0.9)
  z <- qnorm(0.95)
  expect_identical(names(b), c("g", "mean", "lower", "upper"))
  expect_equal(b$lower, s$y_mean - z * s$y_sd / 2)
  expect_equal(b$upper, s$y_mean + z * s$y_sd / 2)
  fw <- group_stats(d, "y", by = "t", w = "w")
  expect_equal(plot(fw)$upper, fw$y_mean + qnorm(0.975) * fw$y_sd / sqrt(fw$y_weight))
  rw <- group_stats(d, "y", by = "t", w = "w", weights = "reliability")
  se <- rw$y_sd * vapply(split(d$w, d$t), function(w) sqrt(sum(w^2)) / sum(w), 0)
  expect_equal(plot(rw)$upper, rw$y_mean + qnorm(0.975) * unname(se))
  two <- group_stats(d, c("y", "w"), by = c("g", "t"))
  expect_identical(nrow(plot(two, value = "w", level = 0)), 9L)
  # Groups taken out keep their sums of squared weights.
  expect_identical(plot(rw[2:3, ])$upper, plot(rw)$upper[2:3])
  expect_error(plot(structure(rw, w2w = NULL)), "lost the sums of squared weights")
  expect_error(plot(s, level = 1), "`level` must be a single number from 0 to less than 1")
  expect_error(plot(s, value = "w"), "`value` must be the name of one value column \\(y\\)")
})

test_that("stats = chooses the statistics and their order; rows counts each group's rows", {
  d <- data.frame(g = c("a", "b", "a", "a", NA), y = c(1, NA, 3, 4, 5), z = c(2, 2, NA, 1, 1),
                  w = c(1, 2, NA, 1, 3))
  whole <- as.data.frame(group_stats(d, c("y", "z"), by = "g", w = "w"))
  cases <- list(
    list(stats = c("n", "mean", "sd"), cols = c("y_n", "y_mean", "y_sd", "z_n", "z_mean", "z_sd")),
    list(stats = c("sd", "rows"), cols = c("rows", "y_sd", "z_sd")),
    list(stats = c("weight", "sum", "sum"), cols = c("y_weight", "y_sum", "z_weight", "z_sum"))
  )
  for (k in cases) {
    s <- group_stats(d, c("y", "z"), by = "g", w = "w", stats = k$stats)
    expect_identical(names(s), c("g", k$cols), label = toString(k$stats))
    expect_identical(attr(s, "stats"), unique(k$stats))
    shared <- intersect(k$cols, names(whole))
    expect_identical(as.data.frame(s)[shared], whole[shared], label = toString(k$stats))
  }
  # Rows of each group, whatever is missing in the value columns or weights.
  r <- group_stats(d, c("y", "z"), by = "g", w = "w", stats = "rows")
  expect_identical(r$rows, c(3, 1, 1))
  expect_identical(group_stats(d, "y", by = "g")$y_n, c(3, 0, 1))
  expect_identical(names(group_stats(d, "y", by = "g")),
                   c("g", "y_n", "y_na", "y_sum", "y_mean", "y_var", "y_sd"))
  bad <- list(
    list(quote(group_stats(d, "y", by = "g", stats = "median")),
         "`stats` must be some of \"rows\", \"n\", \"na\", \"weight\", \"sum\", \"mean\", \"var\", \"sd\", not \"median\""),
    list(quote(group_stats(d, "y", by = "g", stats = 1)), "`stats` must be NULL or some of \"rows\""),
    list(quote(group_stats(d, "y", by = "g", stats = character())), "`stats` must be NULL or some of"),
    list(quote(group_stats(d, "y", by = "g", stats = "weight")),
         "`stats` may include \"weight\" only with weights: give `w`"),
    list(quote(group_stats(transform(d, rows = 1), "y", by = "rows", stats = "rows")),
         "two columns named `rows`")
  )
  for (k in bad) expect_error(eval(k[[1]]), k[[2]], label = deparse(k[[1]]))
})

test_that("a data.table gives a data.table and a tibble a tibble, grouped ones their groups", {
  set.seed(33)
  d <- data.frame(g = sample(c("p", "q"), 40, TRUE), k = sample(1:3, 40, TRUE), y = rnorm(40))
  ref <- as.data.frame(group_stats(d, "y", by = c("g", "k")))
  dt <- group_stats(data.table::as.data.table(d), "y", by = c("g", "k"))
  expect_true(data.table::is.data.table(dt))
  expect_s3_class(dt, "group_stats")
  expect_identical(as.data.frame(dt), ref)
  # Room for new columns in place, and subsets that stay data.tables.
  data.table::set(dt, j = "y_cv", value = dt$y_sd / dt$y_mean)
  expect_equal(dt$y_cv, ref$y_sd / ref$y_mean)
  part <- dt[dt$g == "p", ]
  expect_true(data.table::is.data.table(part))
  expect_identical(part$y_n, ref$y_n[ref$g == "p"])
  skip_if_not_installed("tibble")
  tb <- tibble::as_tibble(d)
  st <- group_stats(tb, "y", by = c("g", "k"))
  expect_s3_class(st, c("group_stats", "tbl_df", "tbl", "data.frame"), exact = TRUE)
  expect_identical(as.data.frame(st), ref)
  # A grouped tibble's groups, read from its attribute without dplyr.
  grouped <- structure(tb, class = c("grouped_df", class(tb)),
                       groups = structure(list(g = c("p", "q"), .rows = list(1L, 2L)),
                                          class = c("tbl_df", "tbl", "data.frame"),
                                          row.names = c(NA, -2L)))
  expect_identical(as.data.frame(group_stats(grouped, "y")),
                   as.data.frame(group_stats(d, "y", by = "g")))
  expect_identical(as.data.frame(group_stats(grouped, "y", by = c("g", "k"))), ref)
  skip_if_not_installed("dplyr")
  by_two <- dplyr::group_by(tb, k, g)
  expect_identical(as.data.frame(group_stats(by_two, "y")),
                   as.data.frame(group_stats(d, "y", by = c("k", "g"))))
  # dplyr's verbs subset without `[`: the heading still counts the rows shown.
  heading <- capture.output(print(dplyr::filter(st, g == "p")))[1]
  expect_match(heading, sprintf("groups by g, k; %d rows;", sum(d$g == "p")), fixed = TRUE)
})

test_that("bare column names get an error saying to write strings or a formula", {
  d <- data.frame(g = c("a", "b"), y = c(1, 2), v = c(3, 4))
  cases <- list(
    list(quote(group_stats(d, y, by = "g")), "`x` must be column names as strings: write \"y\", not y"),
    list(quote(group_stats(d, c(y, v), by = "g")), "write c\\(\"y\", \"v\"\\), not c\\(y, v\\)"),
    list(quote(group_stats(d, "y", by = g)), "`by` must be column names as strings: write \"g\""),
    list(quote(group_stats(d, "y", by = "g", w = v)), "`w` must be column names as strings"),
    list(quote(group_stats(d, "y", by = ~ g)),
         "a formula goes in `x`, its groups on the right: `x = y ~ g`")
  )
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], label = deparse(k[[1]]))
  # A variable of the same name as a column, holding numbers, is no name.
  y <- c(10, 20)
  expect_error(group_stats(d, y, by = "g"), "write \"y\", not y")
  # Variables holding names, and other failures, are left as they are.
  vars <- c("y", "v")
  expect_identical(names(group_stats(d, vars, by = "g"))[2], "y_n")
  expect_error(group_stats(d, stop("boom"), by = "g"), "boom")
})

test_that("columns print as a whole; value columns that do not fit go below; [ and rbind() keep the heading true", {
  d <- data.frame(g = rep(c("a", "b", "c"), c(2, 1, 1)), y = c(1.5, 2.25, 3, 1234567.5),
                  z = c(1, 2, 3, 4))
  s <- group_stats(d, c("y", "z"), by = "g")
  wide <- capture.output(print(s, width = 200))
  expect_identical(wide[1], "<group_stats: 3 groups by g; 4 rows; 2 passes over 1 chunk>")
  expect_match(wide[2], "^\\s+y\\s+z$")
  body <- wide[4:6]
  means <- vapply(strsplit(trimws(body), " +"), `[`, "", 6)
  # One number of decimals for the column: seven significant digits of the
  # largest value, two of the smallest.
  expect_identical(means, c("1.9", "3.0", "1234567.5"))
  sums <- vapply(strsplit(trimws(body), " +"), `[`, "", 5)
  expect_identical(sums, c("3.8", "3.0", "1,234,567.5"))
  tiny <- capture.output(print(group_stats(data.frame(g = 1:3, y = c(1e-20, 0, 2.5e-20)), "y",
                                           by = "g")))
  for (k in 1:3) expect_match(tiny[3 + k], c("1.0e-20 +1.0e-20", " 0 +0 ", "2.5e-20 +2.5e-20")[k])
  narrow <- capture.output(print(s, width = 60))
  expect_identical(sum(grepl("^\\s+[yz]$", narrow)), 2L)
  expect_identical(sum(grepl("^1\\s+a", narrow)), 2L)
  expect_true(all(nchar(narrow[-1]) <= 60))

  part <- s[s$g != "a", ]
  expect_s3_class(part, "group_stats")
  expect_identical(capture.output(print(part))[1],
                   "<group_stats: 2 groups by g; 2 rows; 2 passes over 1 chunk>")
  both <- rbind(s[1, ], s[2:3, ])
  expect_identical(as.data.frame(both), as.data.frame(s))
  expect_match(capture.output(print(both))[1], "^<group_stats: 3 groups by g; 4 rows; 2 passes")
  expect_identical(capture.output(print(both))[-1], capture.output(print(s))[-1])
  # Columns of one value column, or of the keys alone.
  expect_identical(attr(s[c("g", "z_n", "z_mean")], "values"), "z")
  expect_identical(class(s["g"]), "data.frame")
  expect_null(attr(s["g"], "by"))
  # A group_stats of other columns binds as plain data frames.
  expect_identical(class(rbind(s, as.data.frame(s))), "data.frame")

  # Columns chosen by `x[, j]` keep the keys' name and the heading, and
  # still merge.
  cols <- s[, c("g", "y_n", "y_sum", "y_mean", "y_var")]
  expect_identical(attr(cols, "by"), "g")
  expect_identical(capture.output(print(cols))[1], capture.output(print(s))[1])
  expect_identical(merge_stats(cols, cols)$y_var, merge_stats(s, s)$y_var)
  dt <- group_stats(data.table::as.data.table(d), "y", by = "g")
  # data.table's `j`, as a session that attached data.table writes it.
  picked <- eval(quote(dt[, list(g, y_n, y_mean)]), list(dt = dt), globalenv())
  expect_identical(attr(picked, "by"), "g")
  expect_identical(capture.output(print(picked))[1], capture.output(print(dt))[1])
  # Figures computed from the columns are a plain table.
  summed <- eval(quote(dt[, list(g = g[1], y_n = sum(y_n))]), list(dt = dt), globalenv())
  expect_false(inherits(summed, "group_stats"))
  expect_null(attr(summed, "moments"))
  # `:=` changes it in place and prints nothing, as on a data.table.
  expect_identical(capture.output(print(eval(quote(dt[, extra := 1]), list(dt = dt),
                                             globalenv()))), character())
  expect_identical(dt$extra, c(1, 1, 1))
  # Row counts alone print as a table, and their subsets stay results.
  r <- group_stats(d, "y", by = "g", stats = "rows")
  expect_identical(capture.output(print(r))[-1], c("  g rows", "1 a    2", "2 b    1", "3 c    1"))
  expect_s3_class(r[1, ], "group_stats")
  expect_identical(capture.output(print(s, n = Inf)), capture.output(print(s)))
  expect_error(print(s, n = -1), "`n` must be a single non-negative whole number")
})

test_that("time differences are matched in seconds, whatever their units", {
  d <- data.frame(k = as.difftime(c(1, 2, 1), units = "mins"), y = 1:3)
  s <- group_stats(d, "y", by = "k", groups = as.difftime(c(60, 1, 120), units = "secs"),
                   warn = FALSE)
  expect_identical(s$y_n, c(2, 0, 1))
  expect_identical(units(s$k), "secs")
  # Plain numbers match the numbers of the time differences, as they are.
  expect_identical(group_stats(d, "y", by = "k", groups = c(1, 2))$y_n, c(2, 1))
  expect_identical(group_stats(data.frame(k = c(1, 2), y = 1:2), "y", by = "k",
                               groups = as.difftime(c(1, 2), units = "mins"))$y_n, c(1, 1))
  mixed <- list(d, data.frame(k = as.difftime(60, units = "secs"), y = 10))
  expect_error(group_stats(mixed, "y", by = "k"),
               "`k` is difftime \\(units \"secs\"\\) here but difftime \\(units \"mins\"\\) in chunk 1")
})

test_that("subsets carry the tallies of their own groups, matched by key", {
  # Keys that print alike: times a tenth of a second apart, and the two
  # 01:30 of the night the clocks go back.
  t0 <- as.POSIXct("2024-01-01 12:00:00", tz = "UTC")
  dst <- as.POSIXct("2024-11-03 01:30:00", tz = "America/New_York") + c(0, 3600)
  for (keys in list(t0 + c(0.1, 0.2), dst, c(1, 1 + 2^-40))) {
    d <- data.frame(t = keys[c(1, 1, 2, 2, 2)], y = c(1, 3, 10, 20, 60))
    s <- group_stats(d, "y", by = "t")
    more <- data.frame(t = keys[2], y = c(5, 7))
    m <- merge_stats(s[2, ], group_stats(more, "y", by = "t"))
    expect_equal(m$y_var, var(c(10, 20, 60, 5, 7)), tolerance = 1e-14)
    expect_identical(attr(s[2:1, ], "moments")$y$ssd, attr(s, "moments")$y$ssd[2:1])
  }
})

test_that("plots of two keys draw one series per level of the second; value = takes any column", {
  d <- data.frame(day = rep(as.Date("2024-01-01") + 0:3, each = 6),
                  site = rep(c("n", "s", "t"), 8), y = seq_len(24) %% 7)
  s <- group_stats(d, "y", by = c("day", "site"))
  seen <- new.env()
  seen$drawn <- list()
  suppressMessages(trace("draw_series", where = asNamespace("tolvic"), print = FALSE,
        tracer = bquote(assign("drawn", c(get("drawn", .(seen)), list(list(pos = pos, col = col))),
                               envir = .(seen)))))
  on.exit(suppressMessages(untrace("draw_series", where = asNamespace("tolvic"))), add = TRUE)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  b <- plot(s)
  drawn <- seen$drawn
  expect_identical(names(b), c("day", "site", "mean", "lower", "upper"))
  expect_length(drawn, 3L)
  expect_identical(drawn[[1]]$pos, as.Date("2024-01-01") + 0:3)
  expect_length(unique(vapply(drawn, `[[`, "", "col")), 3L)
  seen$drawn <- list()
  flipped <- plot(group_stats(d, "y", by = c("site", "day")), value = "y_sd", col = "red")
  drawn <- seen$drawn
  expect_identical(names(flipped)[3], "y_sd")
  expect_true(all(is.na(flipped$lower)))
  expect_length(drawn, 4L)
  expect_identical(unique(vapply(drawn, `[[`, "", "col")), "red")
  one <- group_stats(d, "y", by = "site", stats = c("rows", "n"))
  expect_identical(plot(one, value = "rows")$rows, c(8, 8, 8))
  expect_error(plot(one), "`value`: the result has no means of `y`")
})

test_that("counts and sums alone take one reading of the data", {
  set.seed(41)
  d <- data.frame(g = sample(letters[1:5], 600, TRUE), y = rnorm(600), w = runif(600))
  full <- group_stats(d, "y", by = "g", w = "w")
  part <- group_stats(d, "y", by = "g", w = "w", stats = c("rows", "n", "sum", "weight"))
  expect_identical(attr(part, "passes"), 1L)
  for (f in c("y_n", "y_sum", "y_weight")) expect_identical(part[[f]], full[[f]])
  readings <- 0
  fun <- function(i) {
    if (i == 1) readings <<- readings + 1
    if (i <= 3) d[(i - 1) * 200 + 1:200, ]
  }
  s <- group_stats(chunk_source(fun), "y", by = "g", stats = c("n", "sum"))
  # One reading for the keys, one for the sums.
  expect_identical(readings, 2)
  expect_identical(s$y_sum, group_stats(d, "y", by = "g")$y_sum)
})

test_that("means of whole numbers with exact sums take one reading; others two", {
  set.seed(42)
  n <- 3000
  d <- data.frame(g = sample(letters[1:4], n, TRUE), i = sample(-1e6:1e6, n, TRUE),
                  f = round(rnorm(n, 50, 10), 1), big = sample(c(-1, 1), n, TRUE) * 2^52)
  d$i[7] <- NA
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(d, path)
  pieces <- chunk_source(split(d, rep(1:3, each = 1000)))
  # Whole numbers: the mean of the exact sum, as mean() gives it, in one
  # reading of the sums (after the keys', for a source).
  ones <- list(memory = group_stats(d, "i", by = "g", stats = c("n", "mean")),
               chunks = group_stats(pieces, "i", by = "g", stats = c("n", "mean")),
               csv = group_stats(csv_source(path), "i", by = "g", stats = c("n", "mean")),
               workers = group_stats(csv_source(path), "i", by = "g", stats = c("n", "mean"),
                                     cl = 2))
  ref <- as.vector(tapply(d$i, d$g, mean, na.rm = TRUE))
  for (k in names(ones)) {
    expect_identical(attr(ones[[k]], "passes"), 1L, label = k)
    expect_identical(ones[[k]]$i_mean, ref, label = k)
  }
  # A source whose schema says integers, with fractions in a later chunk.
  later <- d[1001:3000, ]
  later$i <- later$i + 0.5
  mixed <- rbind(d[1:1000, ], later)
  s <- group_stats(chunk_source(list(d[1:1000, ], later)), "i", by = "g", stats = "mean")
  expect_identical(attr(s, "passes"), 2L)
  expect_identical(s$i_mean, group_stats(mixed, "i", by = "g")$i_mean)
  # One pass learns its references and proves nothing exact: its means are
  # those of the same pass asked for every statistic.
  far <- data.frame(g = rep(1:3, 1000), i = 1e9L + sample.int(1000L, 3000, TRUE))
  far_later <- far[1001:3000, ]
  far_later$i <- far_later$i + 0.1
  far_src <- chunk_source(list(far[1:1000, ], far_later))
  expect_identical(group_stats(far_src, "i", by = "g", stats = "mean", passes = 1)$i_mean,
                   group_stats(far_src, "i", by = "g", passes = 1)$i_mean)
  # Fractions, sums past 2^53, a variance asked for: the deviations pass.
  for (case in list(list(x = "f", stats = c("n", "mean")), list(x = "big", stats = "mean"),
                    list(x = "i", stats = c("mean", "sd")), list(x = c("i", "f"), stats = "mean"))) {
    s <- group_stats(d, case$x, by = "g", stats = case$stats)
    expect_identical(attr(s, "passes"), 2L, label = paste(case$x, collapse = " "))
    all <- group_stats(d, case$x, by = "g")
    expect_identical(s[[paste0(case$x[1], "_mean")]], all[[paste0(case$x[1], "_mean")]])
  }
})

test_that("groups whose squared deviations overflow get the variances of base R", {
  set.seed(1)
  g <- rep(1:2, length.out = 2000)
  y <- rnorm(2000, sd = 1e153) / ifelse(g == 2, 1e150, 1)
  # var() of the values scaled down by a power of two (which changes no
  # digit), scaled back up: base R's own sums of squares need long doubles
  # to stay finite, which valgrind's machine lacks.
  want <- tapply(y * 2^-500, g, var) * 2^500 * 2^500
  d <- data.frame(g = g, y = y)
  chunks <- split(d, rep(1:7, length.out = 2000))
  got <- list(group_stats(d, "y", by = "g")$y_var,
              group_stats(chunk_source(chunks), "y", by = "g")$y_var,
              group_stats(chunk_source(chunks), "y", by = "g", cl = 2)$y_var,
              binned_stats(y, g, 2L)$var,
              stream_stats(chunk_source(lapply(chunks, function(p) list(x = p$y, bin = p$g))),
                           nbins = 2L)$var)
  for (v in got) expect_equal(unname(v), unname(c(want)), tolerance = 1e-13)
  expect_true(is.finite(binned_stats(y, g, 2L, w = rep(0.5, 2000))$var[1]))
})

test_that("groups whose sums overflow are rescued from sources as from data in memory", {
  d <- data.frame(g = c(1, 1, 2, 2, 1, 2), y = c(1.7e308, 1.7e308, 1, 2, 1e308, 4))
  mem <- group_stats(d, "y", by = "g")
  expect_true(is.finite(mem$y_mean[1L]))
  chunks <- list(d[1:2, ], d[3:4, ], d[5:6, ])
  for (passes in 1:2) {
    s <- group_stats(chunk_source(chunks), "y", by = "g", passes = passes)
    expect_identical(s$y_mean, mem$y_mean, info = passes)
  }
})

test_that("NaN keys print apart from NA; print and plot check what they are given", {
  s <- group_stats(data.frame(k = c(1, NA, NaN), y = 1:3), "y", by = "k")
  lines <- capture.output(print(s))
  expect_true(any(grepl("^[0-9]+ +NaN ", lines)) && any(grepl("^[0-9]+ +NA ", lines)))
  cases <- list(
    list(quote(print(s, digits = NA)), "`digits` must be a single whole number from 1 to 22"),
    list(quote(print(s, digits = 23)), "`digits` must be a single whole number from 1 to 22"),
    list(quote(as.data.frame(s, row.names = c("a", "b"))), "`row.names` must be NULL or one name per row \\(3\\)"),
    list(quote(plot(s[0, ])), "`x` must have at least one group to plot, not none"))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
