skip_if_not_installed("DBI")
skip_if_not_installed("RSQLite")

# An in-memory SQLite database with one table of observations.
obs_db <- function(n = 1000) {
  set.seed(61)
  obs <- data.frame(value = 100 + rnorm(n), grp = sample.int(4L, n, TRUE),
                    weight = runif(n), kind = sample(c("lo", "hi", "O'Brien"), n, TRUE))
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "obs", obs)
  list(con = con, obs = obs)
}

test_that("a query's rows read in chunks give the statistics of the rows in memory", {
  db <- obs_db()
  on.exit(DBI::dbDisconnect(db$con))
  obs <- db$obs
  # A value with a quote goes to the query as a parameter.
  keep <- obs$kind != "O'Brien" & obs$value > 99.5
  sel <- obs[keep, ]
  whole <- plain(binned_stats(sel$value, sel$grp, 4, w = sel$weight,
                              codes = factor(sel$kind, levels = c("lo", "hi")), nlevels = 2))
  query <- "SELECT * FROM obs WHERE kind != ? AND value > ? ORDER BY rowid"
  for (size in c(1, 77, 1e5)) {
    src <- dbi_source(db$con, query, params = list("O'Brien", 99.5), chunk_size = size,
                      rereadable = TRUE, x = "value", bin = "grp", w = "weight",
                      codes = "kind", levels = c("lo", "hi"))
    expect_true(is.na(src$n))
    s <- stream_stats(src, 4, weights = "frequency", nlevels = 2)
    expect_equal(attr(s, "chunks"), ceiling(nrow(sel) / size))
    expect_identical(plain(s), whole)
  }
  # Read once: one pass, the shifted sums of which match to rounding.
  src <- dbi_source(db$con, query, params = list("O'Brien", 99.5), chunk_size = 100,
                    x = 1, bin = "grp", columns = "kind")
  expect_false(src$rereadable)
  first <- src$read(1)
  expect_identical(names(first), c("x", "bin", "kind"))
  expect_identical(first$kind, sel$kind[1:100])
  expect_error(src$read(1), "read once, in order: chunk 1 was asked after chunk 1")
  expect_error(src$read(3), "read once, in order: chunk 3 was asked after chunk 1")
  src$close()
  src <- dbi_source(db$con, query, params = list("O'Brien", 99.5), chunk_size = 100,
                    x = "value", bin = "grp", labels = 4:1)
  s <- stream_stats(src)
  expect_identical(attr(s, "passes"), 1L)
  expect_identical(s$n, rev(whole$frame$n))
  expect_equal(s$var, rev(binned_stats(sel$value, sel$grp, 4)$var), tolerance = 1e-12)
})

test_that("an empty result is a source without chunks", {
  db <- obs_db(10)
  on.exit(DBI::dbDisconnect(db$con))
  src <- dbi_source(db$con, "SELECT value, grp FROM obs WHERE value > ?", params = list(1e9),
                    x = "value", bin = "grp")
  expect_null(src$read(1))
  src <- dbi_source(db$con, "SELECT value, grp FROM obs WHERE value > ?", params = list(1e9),
                    x = "value", bin = "grp")
  expect_identical(stream_stats(src, 4)$n, numeric(4))
})

test_that("bad database sources get errors that name the argument", {
  db <- obs_db(10)
  on.exit(DBI::dbDisconnect(db$con))
  con <- db$con
  q <- "SELECT * FROM obs"
  expect_error(dbi_source("con", q, x = 1), "`conn` must be a connection made by DBI::dbConnect\\(\\)")
  expect_error(dbi_source(con, c(q, q), x = 1), "`query` must be a single string")
  expect_error(dbi_source(con, q, chunk_size = 0, x = 1), "`chunk_size` must be at least 1")
  expect_error(dbi_source(con, q, params = "a", x = 1), "`params` must be NULL or a list")
  expect_error(dbi_source(con, q, rereadable = NA, x = 1), "`rereadable` must be TRUE or FALSE")
  expect_error(dbi_source(con, q, x = c("a", "b")), "`x` must be a column name or number")
  expect_identical(names(dbi_source(con, q)$read(1)), c("value", "grp", "weight", "kind"))
  src <- dbi_source(con, q, x = "nothing", bin = "grp")
  expect_error(stream_stats(src, 4, passes = 1),
               "Reading chunk 1 failed: `x` must name a column of the query's result \\(value, grp, weight, kind\\)")
  src <- dbi_source(con, "SELECT * FROM nowhere", x = 1, bin = 2)
  expect_error(stream_stats(src, 4, passes = 1), "Reading chunk 1 failed: .*no such table")
  # A statement that returns no rows runs once and is an error, on every
  # reading that would send it.
  for (rereadable in c(FALSE, TRUE)) {
    before <- DBI::dbGetQuery(con, "SELECT count(*) AS n FROM obs")$n
    src <- dbi_source(con, "INSERT INTO obs (value, grp) VALUES (1, 1)", x = "value",
                      bin = "grp", rereadable = rereadable)
    expect_error(suppressWarnings(stream_stats(src, 4, passes = if (rereadable) 2 else 1)),
                 "`query` must be a query that returns rows \\(SELECT ...\\); this one returns none")
    expect_identical(DBI::dbGetQuery(con, "SELECT count(*) AS n FROM obs")$n, before + 1L)
  }
  # Nor when a reading tries the first chunk again (a source without fields,
  # a formula).
  for (call in list(quote(stream_stats(src, 2, passes = 1)), quote(group_stats(src, value ~ grp)))) {
    before <- DBI::dbGetQuery(con, "SELECT count(*) AS n FROM obs")$n
    src <- dbi_source(con, "INSERT INTO obs (value, grp) VALUES (1, 1)", rereadable = TRUE)
    expect_error(suppressWarnings(eval(call)), "this one returns none, and it has been run once")
    expect_identical(DBI::dbGetQuery(con, "SELECT count(*) AS n FROM obs")$n, before + 1L)
  }
})

test_that("a statement runs once and is an error, whatever the driver says of its result", {
  # RSQLite gives a statement's result no columns; duckdb one column of the
  # rows it changed.
  drivers <- list(sqlite = function() DBI::dbConnect(RSQLite::SQLite(), ":memory:"))
  if (requireNamespace("duckdb", quietly = TRUE)) {
    drivers$duckdb <- function() suppressMessages(DBI::dbConnect(duckdb::duckdb()))
  }
  cases <- list(
    list(sql = "UPDATE t SET y = y + 100", after = c(101, 102)),
    list(sql = "INSERT INTO t VALUES ('c', 9)", after = c(1, 2, 9)),
    list(sql = "DELETE FROM t WHERE y > 1000", after = c(1, 2)))
  for (driver in names(drivers)) for (case in cases) for (rereadable in c(FALSE, TRUE)) {
    con <- drivers[[driver]]()
    DBI::dbWriteTable(con, "t", data.frame(g = c("a", "b"), y = c(1, 2)))
    src <- dbi_source(con, case$sql, rereadable = rereadable)
    expect_error(suppressWarnings(group_stats(src, "y", by = "g", groups = c("a", "b"))),
                 "this one returns none, and it has been run once", info = paste(driver, case$sql))
    expect_identical(DBI::dbGetQuery(con, "SELECT y FROM t ORDER BY y")$y, case$after,
                     info = paste(driver, case$sql, rereadable))
    if (driver == "duckdb") DBI::dbDisconnect(con, shutdown = TRUE) else DBI::dbDisconnect(con)
  }
  # A statement that returns rows is a query.
  if (!is.null(drivers$duckdb)) {
    con <- drivers$duckdb()
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    DBI::dbWriteTable(con, "t", data.frame(g = c("a", "b"), y = c(1, 2)))
    s <- stream_stats(dbi_source(con, "INSERT INTO t VALUES ('c', 9) RETURNING y, 1 AS k",
                                 x = "y", bin = "k"), nbins = 1)
    expect_identical(s$sum, 9)
  }
})

test_that("a query's columns cannot stand in for a chunk's fields", {
  db <- obs_db(10)
  on.exit(DBI::dbDisconnect(db$con))
  DBI::dbWriteTable(db$con, "fields", data.frame(value = 1:3, grp = c(1L, 2L, 1L), x = 7, bin = 2L,
                                                 w = 1, codes = "a"))
  for (col in c("x", "bin", "w", "codes")) {
    src <- dbi_source(db$con, "SELECT * FROM fields", x = "value", bin = "grp", columns = col)
    expect_error(stream_stats(src, 2, passes = 1),
                 sprintf("`columns` must not hold a column named `%s`: that is a chunk field's name", col),
                 info = col)
  }
  src <- dbi_source(db$con, "SELECT * FROM fields", x = "value", bin = "grp", columns = "nope")
  expect_error(stream_stats(src, 2, passes = 1), "`columns` must name a column of the query's result")
})

test_that("group_stats() reads a query sent again, any column by name", {
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  d <- data.frame(x = c(1.5, 2, 4, 8, 16, 3), bin = c(1L, 2L, 1L, 2L, 3L, 1L))
  DBI::dbWriteTable(con, "obs", d)
  src <- dbi_source(con, "SELECT x, bin FROM obs ORDER BY rowid", chunk_size = 2,
                    rereadable = TRUE)
  expect_identical(as.data.frame(group_stats(src, "x", by = "bin")),
                   as.data.frame(group_stats(d, "x", by = "bin")))
})
