# The reader contract: schemas, columns by name, signatures and lifetimes.

test_that("a CSV file declares its schema and every chunk keeps to it", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # Dates, times, big integers, logicals and a column empty in the sample.
  writeLines(c("d,t,b,l,e,v",
               sprintf("2020-01-%02d,2020-01-02 1%d:00:00,1234567890123%d,%s,,%d", 1:9, 0:8,
                       0:8, c("TRUE", "FALSE", "TRUE"), 1:9)), path)
  src <- csv_source(path, chunk_bytes = 60)
  types <- vapply(src$schema, tolvic:::type_name, "")
  expect_identical(unname(types), c("Date", "POSIXct (UTC)", if (requireNamespace("bit64", quietly = TRUE)) "integer64" else "double", "logical", "logical", "integer"))
  for (i in seq_len(src$n)) {
    ch <- src$read(i)
    expect_identical(lapply(ch, function(v) class(v)), lapply(src$schema, class))
  }
  # As keys, and the types the user gives first.
  whole <- data.table::fread(path, data.table = FALSE)
  s <- group_stats(src, "v", by = c("d", "l"))
  expect_identical(s$d, as.Date(whole$d))
  expect_identical(group_stats(src, "v", by = "t")$t, whole$t)
  expect_identical(group_stats(src, "v", by = "e")$v_sum, 45)
  dated <- csv_source(path, colClasses = c(d = "Date", v = "double", e = "character"))
  expect_identical(vapply(dated$schema[c("d", "v", "e")], tolvic:::type_name, ""),
                   c(d = "Date", v = "double", e = "character"))
  expect_error(csv_source(path, colClasses = c(zz = "Date")), "no column `zz`")
})

test_that("value columns are read as doubles whatever the sample held", {
  limits <- tolvic:::csv_limits
  old <- c(limits$sample, limits$spread_count)
  limits$sample <- 200
  limits$spread_count <- 0L
  on.exit({
    limits$sample <- old[1L]
    limits$spread_count <- old[2L]
  })
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  later <- c("2.5", "1e5", "-Inf", "0.125")
  writeLines(c("v,g", paste(1:300, 1:2, sep = ","), paste(later, 1, sep = ",")), path)
  expect_identical(tolvic:::type_name(csv_source(path)$schema$v), "integer")
  s <- group_stats(csv_source(path, chunk_bytes = 300), "v", by = "g")
  v <- c(1:300, as.numeric(later))
  expect_identical(s$v_n, c(154, 150))
  expect_identical(s$v_mean, as.vector(tapply(v, c(rep(1:2, 150), rep(1, 4)), mean)))
  # A value that is no number is named with its file, line and text.
  writeLines(c("v,g", paste(1:300, 1:2, sep = ","), "n/a,1"), path)
  expect_error(group_stats(csv_source(path, chunk_bytes = 300), "v", by = "g"),
               "line 302: column `v` holds \"n/a\", not a number")
  # A key sampled as whole numbers that holds a fraction later is named too.
  writeLines(c("v,g", paste(1:300, 1:2, sep = ","), "1,2.5"), path)
  expect_error(group_stats(csv_source(path, chunk_bytes = 300), "v", by = "g"),
               "line 302: column `g` holds \"2.5\", not a whole number .*colClasses = c\\(g = \"double\"\\)")
})

test_that("file columns of any name are read by name, with or without a header", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("x,w,bin,codes", "1,2,3,4", "5,6,3,4", "2,1,7,4"), path)
  s <- group_stats(csv_source(path), c("x", "w"), by = c("bin", "codes"))
  expect_identical(s$bin, c(3L, 7L))
  expect_identical(s$x_sum, c(6, 2))
  expect_identical(s$w_sum, c(8, 1))
  writeLines(c("1,a", "2,b", "3,a"), path)
  s <- group_stats(csv_source(path, header = FALSE), "V1", by = "V2")
  expect_identical(s$V1_sum, c(4, 2))
  expect_identical(names(tolvic:::source_read(csv_source(path, header = FALSE), 1L, "V2")), "V2")
})

test_that("a file changed between readings is read as it is now, never stale", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("v,g", paste(1:1000, 1:2, sep = ",")), path)
  src <- csv_source(path, x = "v", bin = "g", chunk_bytes = 500)
  part <- src[1:2]
  expect_identical(sum(stream_stats(src, nbins = 2)$n), 1000)
  stream_stats(part, nbins = 2)
  # The subset shares the source's cache, and removes it with its reading.
  expect_null(environment(src$read)$rd$cache_dir)
  # Appended rows are read.
  cat(paste(1001:2000, 1:2, sep = ","), file = path, sep = "\n", append = TRUE)
  s <- stream_stats(src, nbins = 2)
  expect_identical(s$sum, c(sum(seq(1, 1999, 2)), sum(seq(2, 2000, 2))))
  expect_identical(group_stats(src, "v", by = "g")$v_sum, s$sum)
  # A subset taken before the change is refused.
  expect_error(stream_stats(part, nbins = 2), "changed since its chunks 1 and 2 were taken",
               class = "tolvic_error_source")
  # A rewrite of the same layout is read anew, not from the old chunks.
  writeLines(c("v,g", paste(2000 + 1:2000, 1:2, sep = ",")), path)
  s2 <- stream_stats(src, nbins = 2)
  expect_identical(sum(s2$sum), sum(2000 + 1:2000))
})

test_that("a source changed while it is read is an error that says what changed", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("v,g", paste(1:200, 1:2, sep = ",")), path)
  src <- csv_source(path, chunk_bytes = 300)
  n <- src$n
  touched <- FALSE
  grow <- function(i, ...) {
    ch <- inner(i, ...)
    if (i == n && !touched) {
      touched <<- TRUE
      cat("7,3\n", file = path, append = TRUE)
    }
    ch
  }
  inner <- src$read
  src$read <- grow
  expect_error(group_stats(src, "v", by = "g"), "changed while it was read \\(file .* went from",
               class = "tolvic_error_source")
  # A source of a function whose keys change between readings.
  readings <- 0
  fun <- function(i) {
    if (i == 1) readings <<- readings + 1
    if (i <= 2) data.frame(g = if (readings > 1 && i == 2) "new" else "a", v = i)
  }
  expect_error(group_stats(chunk_source(fun), "v", by = "g"),
               "chunk 2 holds a key \\(new\\) not in its first reading", class = "tolvic_error_source")
  # The same on workers, which keep no places of rows for such a source
  # (the readings of chunk 2 counted in a file, as workers share no memory).
  skip_on_os("windows")
  marks <- tempfile()
  on.exit(unlink(marks), add = TRUE)
  fun <- function(i) {
    if (i > 2) return(NULL)
    if (i == 2) cat("read\n", file = marks, append = TRUE)
    later <- file.exists(marks) && length(readLines(marks)) > 1
    data.frame(g = rep(if (later && i == 2) "new" else "a", 10), v = i)
  }
  expect_error(group_stats(chunk_source(fun, n = 2), "v", by = "g", cl = 2, progress = FALSE),
               "holds a key \\(new\\) not in its first reading", class = "tolvic_error_source")
})

test_that("a first chunk read ahead is not kept by the source or its copies", {
  value <- 1
  fun <- function(i) if (i <= 2) list(x = value * i, bin = 1L)
  src <- chunk_source(fun, n = 2)
  expect_identical(stream_stats(src, nbins = 1)$sum, 3)
  value <- 10
  expect_identical(stream_stats(src, nbins = 1)$sum, 30)
  expect_identical(stream_stats(src[1:2], nbins = 1)$sum, 30)
  # The formula's `.` of a function source.
  f <- function(i) if (i <= 2) data.frame(g = c("a", "b"), v = value * i)
  expect_identical(group_stats(. ~ g, chunk_source(f))$v_sum, c(30, 30))
})

test_that("temporary space is the session's unless the option names another", {
  expect_identical(tolvic:::scratch_dir(), tempdir())
  dir <- tempfile("scratch")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  withr_old <- options(tolvic.tmpdir = dir)
  on.exit(options(withr_old), add = TRUE)
  expect_identical(tolvic:::scratch_dir(), dir)
  options(tolvic.tmpdir = file.path(dir, "none"))
  expect_error(tolvic:::scratch_dir(), "`tolvic.tmpdir` must name a folder")
})

test_that("room for garbage raises the trigger of collections, takes no memory, and is set by an option", {
  rss <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  # The trigger of a fresh session, with room asked for or not (this one's
  # may be high already). A collection lowers it by a fifth at most.
  trigger <- function(call) {
    code <- sprintf("suppressMessages(library(tolvic)); %s; cat(gc()[2L, 'gc trigger'] * 8)", call)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
    as.numeric(out[length(out)])
  }
  # (system2() passes no environment on Windows.)
  if (.Platform$OS.type != "windows") {
    expect_lt(trigger("NULL"), 2^28)
    expect_gte(trigger("tolvic:::gc_room(2^29)"), 2^28)
  }
  linux <- file.exists("/proc/self/status")
  before <- if (linux) rss()
  tolvic:::gc_room(2^29)
  if (linux) expect_lt(rss() - before, 2^26)
  # Room the system refuses is no error.
  expect_silent(tolvic:::gc_room(2^60))

  old <- options(tolvic.gc_room = 0)
  on.exit(options(old))
  expect_identical(tolvic:::room_size(4), 0)
  for (bad in list(-1, NA_real_, Inf, "1e8", c(1, 2))) {
    options(tolvic.gc_room = bad)
    expect_error(tolvic:::room_size(), "`tolvic.gc_room` must be a finite number of bytes")
  }
  options(tolvic.gc_room = NULL)
  expect_lte(tolvic:::room_size(NA), 2^30)

  # Files say their size; other sources none, and get no room.
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  data.table::fwrite(data.frame(k = 1:10, v = 1:10), path)
  paths <- write_fields(list(x = as.double(1:100), bin = rep(1:2, 50)))
  expect_identical(csv_source(path)$bytes, as.double(file.size(path)))
  expect_identical(binary_source(paths$x, paths$bin)$bytes, 1200)
  expect_null(tolvic:::chunk_source(list(list(x = 1, bin = 1L)))$bytes)
  expect_false(tolvic:::wants_room(csv_source(path)))
})

test_that("binary files changed since their source was made are refused", {
  paths <- write_fields(list(x = as.double(1:100), bin = rep(1:2, 50)))
  src <- binary_source(paths$x, paths$bin, chunk_size = 32)
  expect_identical(stream_stats(src, 2)$n, c(50, 50))
  con <- file(paths$x, "ab")
  writeBin(1, con)
  close(con)
  expect_error(stream_stats(src, 2), "changed since it was made \\(file .* went from 800 to 808",
               class = "tolvic_error_source")
})

test_that("a file removed since its source was made is named as removed", {
  path <- tempfile(fileext = ".csv")
  data.table::fwrite(data.frame(g = c("a", "b"), v = 1:2), path)
  src <- csv_source(path)
  expect_identical(group_stats(src, "v", by = "g")$v_n, c(1, 1))
  unlink(path)
  expect_error(group_stats(src, "v", by = "g"),
               "changed since it was made \\(file .* was removed\\)", class = "tolvic_error_source")
})

test_that("a chunk read by several tasks of the last reading is released by the last of them", {
  released <- integer()
  src <- tolvic:::new_source(function(i) if (i <= 3) list(x = i, bin = 1L), n = 3,
                    release = function(i) released <<- c(released, as.integer(i)))
  marks <- tempfile()
  dir.create(marks)
  on.exit(unlink(marks, recursive = TRUE))
  # Chunk 2 is read by three tasks, chunk 3 by two; the first task reads
  # chunks 1 and 2, the second 2 and 3, the third 2 and 3.
  task <- function(name, keep, counts) {
    tolvic:::releasing(function(i) src$read(i), src, keep = keep,
                       shared = list(dir = marks, counts = counts, name = name))
  }
  first <- task("a", keep = 2L, counts = 3L)
  first(1)
  first(2)
  expect_identical(released, 1L)
  second <- task("b", keep = 2:3, counts = c(3L, 2L))
  second(2)
  second(3)
  expect_identical(released, 1L)
  third <- task("c", keep = 2:3, counts = c(3L, 2L))
  third(3)
  expect_identical(released, c(1L, 3L))
  third(2)
  expect_identical(released, c(1L, 3L, 2L))
  # Without the folder, shared chunks are kept.
  released <- integer()
  plain <- tolvic:::releasing(function(i) src$read(i), src, keep = 2L)
  for (i in 1:3) plain(i)
  expect_identical(released, c(1L, 3L))
})
