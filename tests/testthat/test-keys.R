# The statistics of a source of chunks, by `g`, as a plain data frame.
by_g <- function(chunks, ...) {
  as.data.frame(group_stats(chunk_source(chunks), "y", by = "g", ...))
}

test_that("a key keeps one type across chunks: NA-only logicals take it, other types are errors", {
  day <- as.Date("2024-03-01") + 0:2
  at <- as.POSIXct("2024-03-01 10:00", tz = "UTC") + c(0, 60, 60)
  paris <- as.POSIXct("2024-03-01 10:00", tz = "Europe/Paris")
  cases <- list(
    # Joined: the keys of a data frame holding all the rows.
    list(what = "NA logicals, then dates",
         chunks = list(data.frame(g = c(NA, NA), y = 1:2), data.frame(g = day, y = 3:5)),
         same = data.frame(g = c(as.Date(NA), as.Date(NA), day), y = 1:5)),
    list(what = "a Date chunk without rows, then times",
         chunks = list(data.frame(g = day[0], y = integer()), data.frame(g = at, y = 1:3)),
         same = data.frame(g = at, y = 1:3)),
    list(what = "dates, then NA logicals",
         chunks = list(data.frame(g = day, y = 1:3), data.frame(g = NA, y = 4)),
         same = data.frame(g = c(day, NA), y = 1:4)),
    list(what = "integers, then doubles",
         chunks = list(data.frame(g = 1:2, y = 1:2), data.frame(g = c(2.5, 1), y = 3:4)),
         same = data.frame(g = c(1, 2, 2.5, 1), y = 1:4)),
    # Doubles whose values the integers brought already: still doubles.
    list(what = "integers, then doubles of values met",
         chunks = list(data.frame(g = 1L, y = 1), data.frame(g = 7L, y = 2),
                       data.frame(g = 1, y = 3), data.frame(g = 1L, y = 4)),
         same = data.frame(g = c(1, 7, 1, 1), y = 1:4)),
    list(what = "doubles, then integers",
         chunks = list(data.frame(g = c(1, 2), y = 1:2), data.frame(g = 1L, y = 3)),
         same = data.frame(g = c(1, 2, 1), y = 1:3)),
    list(what = "dates stored as integers, then as doubles",
         chunks = list(data.frame(g = structure(19000L, class = "Date"), y = 1),
                       data.frame(g = structure(19000, class = "Date"), y = 2)),
         same = data.frame(g = structure(c(19000, 19000), class = "Date"), y = 1:2)),
    list(what = "strings, NA logicals, strings",
         chunks = list(data.frame(g = "b", y = 1), data.frame(g = NA, y = 2),
                       data.frame(g = c("a", NA), y = 3:4)),
         same = data.frame(g = c("b", NA, "a", NA), y = 1:4)),
    # Refused, naming the chunk, the column and both types.
    list(what = "dates, then times",
         chunks = list(data.frame(g = day, y = 1:3), data.frame(g = NA, y = 0),
                       data.frame(g = at, y = 1:3)),
         error = paste0("Chunk 3: the key column `g` is POSIXct \\(time zone \"UTC\"\\) here ",
                        "but Date in chunk 1")),
    list(what = "times in two time zones",
         chunks = list(data.frame(g = at, y = 1:3), data.frame(g = paris, y = 4)),
         error = "Chunk 2: .*`g` is POSIXct \\(time zone \"Europe/Paris\"\\) here but POSIXct \\(time zone \"UTC\"\\)"),
    list(what = "strings, then numbers",
         chunks = list(data.frame(g = "a", y = 1), data.frame(g = 1, y = 2)),
         error = "Chunk 2: the key column `g` is number here but character in chunk 1"),
    list(what = "numbers, then a factor",
         chunks = list(data.frame(g = NA, y = 1), data.frame(g = 1, y = 2),
                       data.frame(g = factor("a"), y = 3)),
         error = "Chunk 3: the key column `g` is factor here but number in chunk 2"),
    list(what = "logicals, then numbers",
         chunks = list(data.frame(g = TRUE, y = 1), data.frame(g = 0, y = 2)),
         error = "Chunk 2: the key column `g` is number here but logical in chunk 1")
  )
  for (case in cases) {
    if (!is.null(case$error)) {
      expect_error(by_g(case$chunks), case$error, label = case$what)
      next
    }
    got <- by_g(case$chunks)
    want <- as.data.frame(group_stats(case$same, "y", by = "g"))
    expect_identical(got, want, label = case$what)
    expect_identical(by_g(rev(case$chunks)), want, label = paste(case$what, "reversed"))
    # No group without rows; every row counted once.
    expect_true(all(got$y_n > 0), label = case$what)
    expect_identical(sum(got$y_n), as.double(sum(vapply(case$chunks, nrow, 0L))),
                     label = case$what)
  }
  # On workers, whose parts meet the types in another order.
  chunks <- list(data.frame(g = 1L, y = 1), data.frame(g = 7L, y = 2), data.frame(g = 1, y = 3),
                 data.frame(g = 1L, y = 4), data.frame(g = 1L, y = 5))
  expect_identical(by_g(chunks, cl = 2), by_g(chunks))
  p <- group_stats(data.frame(g = c(1L, 2L), y = 1:2), "y", by = "g")
  q <- group_stats(data.frame(g = c(2, 1), y = 3:4), "y", by = "g")
  expect_identical(as.data.frame(merge_stats(p, q)), as.data.frame(merge_stats(q, p)))
  expect_type(merge_stats(p, q)$g, "double")
})

test_that("keys that no sort can order, named names and empty parts", {
  # Strings marked as bytes: an error before data.table, which stays usable.
  x <- c("\xe9t\xe9", "abc")
  Encoding(x) <- "bytes"
  expect_error(group_stats(data.frame(g = x, v = 1:2), "v", by = "g"),
               "The key column `g` holds strings marked as bytes")
  expect_error(group_stats(list(data.frame(g = x, v = 1:2)), "v", by = "g"),
               "Chunk 1: The key column `g` holds strings marked as bytes")
  expect_identical(data.table::frank(c("b", "c", "a")), c(2, 3, 1))
  d <- data.frame(g = c("a", "b", "a"), v = 1:3)
  # Names of `by` are not the result's.
  named <- group_stats(d, "v", by = c(k = "g"))
  expect_identical(attr(named, "by"), "g")
  expect_identical(merge_stats(named, group_stats(d, "v", by = "g"))$v_n, c(4, 2))
  # Dates against times among the groups: days are no seconds.
  day <- data.frame(g = as.Date("2020-01-01") + 0:1, v = 1:2)
  at <- as.POSIXct(c("2020-01-01", "2020-01-02"), tz = "UTC")
  for (data in list(day, list(day))) {
    expect_error(group_stats(data, "v", by = "g", groups = at),
                 "`g` is Date here but POSIXct among the groups")
  }
  # Doubles, dates and strings among the groups: strings of 15 digits would
  # make 0.1 + 0.2 the group "0.3". Whole numbers as strings still match.
  cases <- list(list(data = data.frame(g = c(0.1 + 0.2, 0.3), v = 1:2), groups = "0.3",
                     error = "holds numbers here but strings among the groups"),
                list(data = day, groups = "2020-01-01",
                     error = "holds Date values here but strings among the groups"),
                list(data = d, groups = 1.5, error = "holds strings here but numbers"))
  for (case in cases) {
    for (data in list(case$data, list(case$data))) {
      expect_error(group_stats(data, "v", by = "g", groups = case$groups), case$error)
    }
  }
  whole <- group_stats(data.frame(g = 1:2, v = 1:2), "v", by = "g", groups = c("1", "2"))
  expect_identical(whole$v_n, c(1, 1))
  # A part of no rows (an empty file read by fread(): a logical key) merges.
  empty <- group_stats(data.frame(g = logical(), v = numeric()), "v", by = "g")
  full <- group_stats(d, "v", by = "g")
  expect_identical(as.data.frame(merge_stats(full, empty)), as.data.frame(full))
})

test_that("keys equal by value are one group, however hashed; NA and NaN are two", {
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  d <- data.frame(x = c(0, -0, NaN, NA, 1, NaN), s = c("caf\u00e9", latin, "a", "a", NA, "a"),
                  y = 1:6)
  s <- group_stats(d, "y", by = "x")
  expect_identical(s$x, c(0, 1, NaN, NA))
  expect_identical(s$y_sum, c(3, 5, 9, 4))
  s2 <- group_stats(d, "y", by = c("s", "x"))
  expect_identical(s2$y_sum, c(9, 4, 3, 5))
  expect_identical(nrow(s2), 4L)
  # The same from chunks, and against the groups given.
  chunks <- list(d[1:2, ], d[3, ], d[4:6, ])
  expect_identical(as.data.frame(group_stats(chunk_source(chunks), "y", by = c("s", "x"))),
                   as.data.frame(s2))
  given <- group_stats(d, "y", by = "x", groups = c(NA, -0, NaN, 2), warn = FALSE)
  expect_identical(given$y_sum, c(4, 3, 9, 0))
})

test_that("big integers group by value in memory, in chunks and against groups given", {
  skip_if_not_installed("bit64")
  # The missing big integer is stored as the bits of -0.
  g <- bit64::as.integer64(c(0, NA, 5, 0, NA, -7))
  d <- data.frame(g = g, h = c("a", "a", "b", "a", "b", "b"), y = c(1, 2, 4, 8, 16, 32))
  s <- group_stats(d, "y", by = "g")
  expect_identical(as.character(s$g), c("-7", "0", "5", NA))
  expect_identical(s$y_sum, c(32, 9, 4, 18))
  expect_s3_class(s$g, "integer64")
  expect_identical(by_g(list(d[1:2, ], d[3:4, ], d[5:6, ])), as.data.frame(s))
  two <- group_stats(d, "y", by = c("g", "h"), warn = FALSE,
                     groups = data.frame(g = g[c(2, 1)], h = c("a", "a")))
  expect_identical(two$y_sum, c(2, 9))
})

test_that("the key set gathers the same sorted keys however often it joins its chunks", {
  set.seed(41)
  n <- 4000
  keys <- list(a = sample(c(letters, NA), n, TRUE), b = sample(c(1:30, NA), n, TRUE),
               f = factor(sample(c("u", "v", "w"), n, TRUE), levels = c("w", "v", "u")))
  cuts <- random_cuts(n, 25L)
  ref <- find_groups(keys)$table
  for (join_at in c(1, 50, 1e9)) {
    set <- key_set(names(keys), join_at = join_at)
    for (k in seq_along(cuts)) set$add(lapply(keys, function(v) v[cuts[[k]]]), k)
    got <- set$table()
    attr(got, "key_index") <- NULL
    expect_identical(got, ref, label = paste("join_at", join_at))
  }
  # Key sets of parts of the chunks, found apart (as on workers) and joined
  # in their order, give the same table and index; so do keys whose codes
  # are too many to be marked in a table of them (three columns) or to be
  # one number (six). Each chunk's rows, placed among their part's rows,
  # find through the part's groups the groups that matching them gives.
  wide <- list(a = runif(600), b = sample(c(runif(599), NA)), c = sprintf("k%03d", 1:600),
               d = runif(600), e = runif(600), h = c(NaN, runif(599)))
  wide <- lapply(wide, function(v) v[sample(600, n, TRUE)])
  for (keys in list(keys, wide[1:3], wide)) {
    ref <- find_groups(keys)
    whole <- key_set(names(keys))
    apart <- lapply(1:2, function(k) key_set(names(keys), keep_rows = TRUE, place_share = 1))
    for (k in seq_along(cuts)) {
      chunk <- lapply(keys, function(v) v[cuts[[k]]])
      whole$add(chunk, k)
      apart[[1L + (k > 12)]]$add(chunk, k)
    }
    parts <- lapply(apart, function(set) set$part())
    joined <- key_set(names(keys))
    ids <- lapply(parts, function(p) joined$add_part(p, keep = TRUE))
    for (got in list(whole$table(), joined$table())) {
      expect_identical(match_groups(keys, got), ref$id)
      attr(got, "key_index") <- NULL
      expect_identical(got, ref$table)
    }
    placed <- unlist(lapply(1:2, function(p) joined$part_groups(ids[[p]])[unlist(parts[[p]]$rows)]))
    expect_identical(placed, ref$id[unlist(cuts)])
    # Rows nearly all distinct are not placed.
    few <- key_set(names(keys), keep_rows = TRUE)
    few$add(lapply(keys, function(v) v[1:3]), 1)
    expect_null(few$part()$rows)
  }
  # Rows marked, then a value met later: the marks give way to codes of the
  # new sizes, on their own and in parts.
  grid <- expand.grid(a = c(5L, 2L, 9L), b = c("y", "x"), stringsAsFactors = FALSE)
  late <- list(list(a = grid$a, b = grid$b), list(a = c(2L, 1L), b = c("x", "x")),
               list(a = c(9L, 9L), b = c("z", "y")))
  keys <- lapply(c(a = "a", b = "b"), function(j) unlist(lapply(late, `[[`, j)))
  ref <- find_groups(keys)
  set <- key_set(names(keys), join_at = 1)
  for (k in seq_along(late)) set$add(late[[k]], k)
  first <- key_set(names(keys))
  first$add(late[[1L]], 1)
  rest <- key_set(names(keys))
  for (k in 2:3) rest$add(late[[k]], k)
  joined <- key_set(names(keys), join_at = 1)
  joined$add_part(first$part())
  joined$add_part(rest$part())
  for (got in list(set$table(), joined$table())) {
    expect_identical(match_groups(keys, got), ref$id)
    attr(got, "key_index") <- NULL
    expect_identical(got, ref$table)
  }
  # Integer keys at the ends of the integers, met in later chunks.
  big <- .Machine$integer.max
  ends <- list(list(1L, -big), list(0L, c(-big, NA)), list(big, -big + 1L), list(-big, big))
  for (chunks in ends) {
    keys <- list(k = unlist(chunks))
    set <- key_set("k")
    for (k in seq_along(chunks)) set$add(list(k = chunks[[k]]), k)
    got <- set$table()
    expect_identical(match_groups(keys, got), find_groups(keys)$id, label = deparse(chunks))
    attr(got, "key_index") <- NULL
    expect_identical(got, find_groups(keys)$table, label = deparse(chunks))
  }
  # A type that differs between parts names the chunk of the later part.
  two <- key_set("g")
  two$add(list(g = c(NA, NA)), 4)
  two$add(list(g = c("a", "b")), 5)
  three <- key_set("g")
  three$add(list(g = 1:3), 1)
  expect_error(three$add_part(two$part()),
               "Chunk 5: the key column `g` is character here but number in chunk 1")
  # Factor levels of later chunks join after those met first.
  set <- key_set("f")
  set$add(list(f = factor("b", levels = c("c", "b"))), 1)
  set$add(list(f = factor(c("a", "c"), levels = c("a", "c"))), 2)
  expect_identical(set$table()$f, factor(c("c", "b", "a"), levels = c("c", "b", "a")))
  expect_null(key_set("f")$table())
})

test_that("distinct keys rank in keyby's order, whichever sort ranks them", {
  set.seed(44)
  latin <- `Encoding<-`(c("caf\xe9", "\xe9t\xe9"), "latin1")
  cases <- list(
    ascii = c(sprintf("k%04d", sample.int(5000, 300)), NA, "", " ", "B", "b", "a b"),
    utf8 = c(enc2utf8("\u00e9t\u00e9"), "e", enc2utf8("\u4e2d"), NA),
    latin1 = c(latin, "cafe", "z"),
    mixed = c(latin, enc2utf8("\u00e9t\u00e9x"), "abc"),
    # Bytes of UTF-8, and of no encoding, with no mark.
    unmarked = c("a", "Z", "<", "b", "\xc3\xa9t\xc3\xa9", "\xe9", NA, "", "~"),
    integer = c(sample.int(1e6, 300), NA, -.Machine$integer.max, .Machine$integer.max),
    double = c(rnorm(300), NA, NaN, -Inf, Inf),
    factor = factor(c("b", "a", NA, "c"), levels = c("c", "b", "a")))
  for (nm in names(cases)) {
    v <- cases[[nm]]
    expect_identical(tolvic:::key_rank(list(v)),
                     data.table::frank(v, ties.method = "first", na.last = TRUE), label = nm)
  }
})

test_that("a part whose strings come by a dictionary of the set's values joins as itself", {
  # Strings sent as their places among the values the set held after its
  # first part, and the strings not there: the same table, and each part's
  # rows the same groups, as the strings themselves. A later part's strings
  # not in the dictionary may be those an earlier part brought after it.
  latin <- `Encoding<-`("caf\xe9", "latin1")
  cases <- list(
    list(c("x", "y", NA, "", "x"), c("y", "z", "", "w", NA)),
    list(c(enc2utf8("\u00e9t\u00e9"), "a\x1fb", "q"), c("q", "a\x1fb", "new", "q")),
    list(c(latin, "m"), c("m", latin, "n")),
    list(c("a", "b"), c("c", "d")),
    list(c("a", "b"), c("c", "d", "a"), c("e", "d", "b", "c", "f"), c("f", "g", "c")),
    list(c("a", NA), c("b", "c"), c(NA, "c", "b", "d"))
  )
  path <- tempfile()
  on.exit(unlink(path))
  by <- c("s", "n")
  part_of <- function(s, sort_strings = TRUE) {
    set <- key_set(by, keep_rows = TRUE)
    set$add(list(s = s, n = seq_along(s) %% 2L), 1)
    set$part(sort_strings)
  }
  for (case in cases) {
    label <- deparse(case)
    parts <- lapply(case, part_of)
    plain <- key_set(by)
    coded <- key_set(by)
    ids <- list(plain$add_part(parts[[1L]], keep = TRUE), coded$add_part(parts[[1L]], keep = TRUE))
    write_copy(list(cols = 1L, values = list(pack_strings(coded$values()[[1L]]))), path)
    rows <- list()
    for (k in seq_along(case)[-1L]) {
      # A task that finds the dictionary leaves its strings in the order met.
      unsorted <- part_of(case[[k]], sort_strings = FALSE)
      later <- unpack_part(pack_part(dict_part(unsorted, path)))
      expect_s3_class(later$values[[1L]], "tolvic_dict_coded")
      ids <- rbind(ids, list(plain$add_part(parts[[k]], keep = TRUE),
                             coded$add_part(later, keep = TRUE)))
      rows[[k]] <- list(coded = unsorted$rows[[1L]], plain = parts[[k]]$rows[[1L]])
    }
    expect_identical(coded$table(), plain$table(), label = label)
    expect_identical(coded$part_groups(ids[[1L, 2L]]), plain$part_groups(ids[[1L, 1L]]),
                     label = label)
    # Each row of a later chunk finds the same group either way.
    for (k in seq_along(case)[-1L]) {
      expect_identical(coded$part_groups(ids[[k, 2L]])[rows[[k]]$coded],
                       plain$part_groups(ids[[k, 1L]])[rows[[k]]$plain], label = label)
    }
  }
})

test_that("rows find their group among many keys of many values, whatever the key types", {
  set.seed(42)
  # Four columns of 2,000 distinct doubles: their codes combined pass 2^53,
  # and are renumbered on the way.
  ng <- 2000
  table <- list(a = runif(ng), b = runif(ng), c = sample(c(runif(ng - 1), NA)),
                e = sprintf("k%05d", sample.int(ng)))
  rows <- sample(c(seq_len(ng), NA), 10000, TRUE)
  keys <- lapply(table, function(v) v[ifelse(is.na(rows), 1L, rows)])
  keys$a[is.na(rows)] <- -1
  expect_identical(match_groups(keys, table), rows)
  expect_identical(match_groups(keys, structure(table, key_index = key_index(table))), rows)
  # A factor against strings, numbers against strings, logicals against numbers.
  expect_identical(match_groups(list(factor(c("b", NA, "z"))), list(c(NA, "b"))), c(2L, 1L, NA))
  expect_identical(match_groups(list(c(2L, 10L)), list(c("10", "2"))), c(2L, 1L))
  expect_identical(match_groups(list(c(TRUE, NA, FALSE)), list(c(0, 1))), c(2L, NA, 1L))
})

test_that("rows in memory get the same sorted groups by counting, ranking or hashing", {
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  lev <- c("z", "y", "x", "w")
  cases <- list(
    list(what = "doubles", keys = list(c(0, -0, NaN, NA, 1, NaN)), id = c(1, 1, 3, 4, 2, 3)),
    list(what = "strings in two encodings",
         keys = list(c("caf\u00e9", latin, "b", NA, "B")), id = c(3, 3, 2, 4, 1)),
    list(what = "a factor with unused levels and NA",
         keys = list(factor(c("x", NA, "z", "x"), levels = lev)), id = c(2, 3, 1, 2)),
    list(what = "an ordered factor, every level met",
         keys = list(factor(c("y", "z", "y"), levels = c("z", "y"), ordered = TRUE)),
         id = c(2, 1, 2)),
    list(what = "integers of a narrow range", keys = list(c(5L, -3L, NA, 5L, 0L)),
         id = c(3, 1, 4, 3, 2)),
    list(what = "integers from 1", keys = list(c(3L, 1L, 3L)), id = c(2, 1, 2)),
    list(what = "integers of a wide range", keys = list(c(2e9L, -2e9L, NA, -2e9L)),
         id = c(2, 1, 3, 1)),
    list(what = "integers all NA", keys = list(c(NA_integer_, NA)), id = c(1, 1)),
    list(what = "logicals", keys = list(c(TRUE, NA, FALSE, TRUE)), id = c(2, 3, 1, 2)),
    list(what = "dates stored as integers",
         keys = list(structure(c(19003L, 19000L, NA), class = "Date")), id = c(2, 1, 3)),
    list(what = "two columns", keys = list(c("b", "a", "b", NA), c(2, 1, -0, 0)),
         id = c(3, 1, 2, 4))
  )
  for (case in cases) {
    want <- as.integer(case$id)
    first <- match(seq_len(max(want)), want)
    for (by_hash in c(FALSE, TRUE)) {
      label <- sprintf("%s, %s", case$what, if (by_hash) "hashed" else "ranked")
      g <- find_groups(case$keys, by_hash = by_hash)
      expect_identical(g$id, want, label = label)
      expect_identical(g$n, max(want), label = label)
      expect_identical(g$table, lapply(case$keys, function(k) k[first]), label = label)
    }
  }
})

test_that("keys of a narrow range of whole numbers find their group by value", {
  table <- list(k = c(-3, 0, 2, 7, NA, NaN))
  keys <- list(k = c(7, 2.5, -0, 8, -4, Inf, NaN, NA, -3, 1e300))
  expect_identical(match_groups(keys, table), c(4L, NA, 2L, NA, NA, NA, 6L, 5L, 1L, NA))
  # NA and NaN find a group only where the table holds them.
  expect_identical(match_groups(keys, list(k = c(7, NaN, -3))),
                   c(1L, NA, NA, NA, NA, NA, 2L, NA, 3L, NA))
  expect_identical(match_groups(list(k = c(NA, 7L, NA, 3L)), list(k = c(NA, 7L))),
                   c(1L, 2L, 1L, NA))
  two <- list(a = c(1L, 1L, 2L), b = c("x", "y", "x"))
  expect_identical(match_groups(list(a = c(2L, 1L, 3L, 1L), b = c("x", "y", "x", "z")), two),
                   c(3L, 2L, NA, NA))
  # A key missing from the groups in any column of several, of sizes even
  # and odd, leaves its row without a group, and the others their own.
  three <- list(a = rep(1:2, each = 4), b = rep(rep(1:2, each = 2), 2), c = rep(c(5L, 9L), 4))
  keys <- list(a = c(2L, 3L, 1L, 2L, 1L), b = c(2L, 1L, 7L, 1L, 1L), c = c(9L, 5L, 5L, 4L, 5L))
  expect_identical(match_groups(keys, three), c(8L, NA, NA, NA, 1L))
  expect_identical(match_groups(lapply(keys, rev), three), c(1L, NA, NA, NA, 8L))
})

test_that("integer keys find their group whether the groups hold their whole range or not", {
  # By their place less the range's start where the groups hold every number
  # of it; keys outside the range, or in a gap of it, find none.
  cases <- list(
    list(table = 1:5, keys = c(3L, 1L, 5L, 5L), want = c(3L, 1L, 5L, 5L)),
    list(table = 101:105, keys = c(105L, 101L, NA), want = c(5L, 1L, NA)),
    list(table = 1:5, keys = c(0L, 6L, -1L, 2L, NA), want = c(NA, NA, NA, 2L, NA)),
    list(table = c(1L, 3L, 4L), keys = c(2L, 3L, 1L, 4L), want = c(NA, 2L, 1L, 3L)),
    list(table = c(1:3, NA), keys = c(NA, 3L, 4L), want = c(4L, 3L, NA)),
    # The range's end past the largest integer from a start below zero.
    list(table = -1:3, keys = c(.Machine$integer.max, 2L), want = c(NA, 4L))
  )
  for (case in cases) {
    expect_identical(match_groups(list(k = case$keys), list(k = case$table)), case$want,
                     label = deparse(case$keys))
  }
  # Groups found by a key set from numbers met out of order, as codes of
  # places sorted: rows find their own keys again.
  set.seed(3)
  n <- 5000
  keys <- list(a = sample(c(7L, -2L, 40L), n, TRUE), b = sample(c(2.5, -1, 1e10), n, TRUE),
               d = as.Date("2024-03-01") - sample(0:9, n, TRUE), e = sample(c(TRUE, FALSE), n, TRUE))
  set <- key_set(names(keys))
  set$add(lapply(keys, `[`, 1:2000), 1)
  set$add(lapply(keys, `[`, -(1:2000)), 2)
  table <- set$table()
  expect_false(is.unsorted(do.call(order, unname(table))))
  g <- match_groups(keys, table)
  for (j in names(keys)) expect_identical(table[[j]][g], keys[[j]], label = j)
  expect_identical(g, match_groups(keys, lapply(table, identity)))
})

test_that("in a session of the C locale, keys of other bytes stay as the data hold them", {
  skip_on_os("windows")
  # A child session: the locale of this one is not to be changed.
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  on.exit(unlink(c(script, out)))
  writeLines(c(
    'library(tolvic)',
    'e <- rawToChar(as.raw(c(0xc3, 0xa9)))',
    'd <- data.frame(s = c(e, "a", e, "Z"), x = c(1, 2, 3, 4))',
    'f <- tempfile(fileext = ".csv"); data.table::fwrite(d, f)',
    'hex <- function(r) paste(vapply(as.character(r$s), function(s) paste(charToRaw(s), collapse = ""), ""), collapse = " ")',
    'got <- c(hex(group_stats(d, "x", by = "s")),',
    '         hex(group_stats(chunk_source(list(d[1:2, ], d[3:4, ])), "x", by = "s")),',
    '         hex(group_stats(csv_source(f), "x", by = "s")),',
    '         hex(group_stats(csv_source(f), "x", by = "s", cl = 2)),',
    '         hex(group_stats(data.frame(s = factor(d$s), x = d$x), "x", by = "s")))',
    '# What data.table gives, for strings and for the factor.',
    'dt <- function(s) hex(data.table::data.table(s = s)[, .N, keyby = s])',
    'want <- c(rep(dt(d$s), 4), dt(factor(d$s)))',
    sprintf('writeLines(c(got, want), "%s")', out)), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE,
                    env = c("LC_ALL=C", paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_identical(status, 0L)
  lines <- readLines(out)
  expect_identical(lines[1:5], lines[6:10])
  expect_true(all(grepl("c3a9", lines[1:5], fixed = TRUE)))
})
