# Writes fields to binary files in a fresh folder, in pieces as a program
# producing data would; returns their paths.
write_fields <- function(fields, types = c(x = "double", bin = "integer", w = "double",
                                           codes = "integer")) {
  dir <- tempfile("fields")
  dir.create(dir)
  paths <- list()
  for (f in names(fields)) {
    paths[[f]] <- file.path(dir, paste0(f, ".bin"))
    con <- file(paths[[f]], "wb")
    v <- fields[[f]]
    v <- if (types[[f]] == "double") as.double(v) else as.integer(v)
    for (i in split(seq_along(v), ceiling(seq_along(v) / 777))) writeBin(v[i], con)
    close(con)
  }
  paths
}

test_that("binary files read in chunks give the in-memory statistics bit for bit", {
  set.seed(30)
  n <- 1e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 13L), w = runif(n),
                 codes = sample(c(NA, 0:3), n, replace = TRUE))
  fields$x[sample.int(n, 40)] <- NA
  paths <- write_fields(fields)
  on.exit(unlink(dirname(paths$x), recursive = TRUE))
  whole <- plain(binned_stats(fields$x, fields$bin, 13, w = fields$w, codes = fields$codes,
                              nlevels = 3))
  for (size in c(1e5, 30011, 4096, 999)) {
    src <- binary_source(paths$x, paths$bin, w = paths$w, codes = paths$codes,
                         chunk_size = size)
    expect_identical(src$n, ceiling(n / size))
    expect_identical(src$sizes, c(rep(size, src$n - 1), n - (src$n - 1) * size))
    expect_identical(plain(stream_stats(src, 13, weights = "frequency", nlevels = 3)), whole)
  }
  # Chunks are read at their offsets, in any order, and hold chunk_size values.
  src <- binary_source(paths$x, paths$bin, chunk_size = 999)
  expect_identical(src$read(7)$x, fields$x[6 * 999 + 1:999])
  expect_identical(src$read(src$n)$bin, fields$bin[(n - n %% 999 + 1):n])
  expect_null(src$read(src$n + 1))
})

test_that("binary files may hold integers or doubles in any field", {
  x <- c(3L, NA, 5L, 7L, 1L)
  bin <- c(1, 2, 2, 1, 3)
  paths <- write_fields(list(x = x, bin = bin), types = c(x = "integer", bin = "double"))
  on.exit(unlink(dirname(paths$x), recursive = TRUE))
  src <- binary_source(paths$x, paths$bin, chunk_size = 2,
                       types = c(x = "integer", bin = "double"))
  expect_identical(plain(stream_stats(src, 3)), plain(binned_stats(x, bin, 3)))
})

test_that("bad binary files get errors that name the field", {
  paths <- write_fields(list(x = c(1, 2, 3), bin = c(1, 2, 1)))
  on.exit(unlink(dirname(paths$x), recursive = TRUE))
  short <- file.path(dirname(paths$x), "short.bin")
  writeBin(c(1L, 2L), short)
  odd <- file.path(dirname(paths$x), "odd.bin")
  writeBin(as.raw(1:5), odd)
  expect_error(binary_source(paths$x, short), "`bin`: file .*short.bin holds 2 numbers, but the file of `x` holds 3")
  expect_error(binary_source(odd, paths$bin), "`x`: file .*odd.bin holds 5 bytes, not a whole number of 8-byte doubles")
  expect_error(binary_source(paths$x, "no/such/file"), "`bin` must be the path of an existing file")
  expect_error(binary_source(paths$x, paths$bin, w = 1), "`w` must be the path of an existing file")
  expect_error(binary_source(paths$x, paths$bin, types = c(x = "float")), "`types` must be")
  expect_error(binary_source(paths$x, paths$bin, chunk_size = 0), "`chunk_size` must be at least 1")
  # A file cut short after the source was made.
  src <- binary_source(paths$x, paths$bin, chunk_size = 2)
  writeBin(1, paths$x)
  expect_error(stream_stats(src, 2), "Reading chunk 1 failed: file .* of `x` ended after 1 of 3")
})

test_that("the chunk size follows the memory budget", {
  expect_identical(chunk_size_for(6e7), 1e6)
  expect_identical(chunk_size_for(6e7, weighted = TRUE), 5e5)
  expect_lt(chunk_size_for(6e7, codes = TRUE), 1e6)
  expect_identical(chunk_size_for(1), 1000)
  old <- options(tolvic.memory = 6e6)
  on.exit(options(old))
  expect_identical(chunk_size_for(), 1e5)
  paths <- write_fields(list(x = numeric(250001), bin = integer(250001)))
  on.exit(unlink(dirname(paths$x), recursive = TRUE), add = TRUE)
  expect_identical(binary_source(paths$x, paths$bin)$n, 3)
  expect_error(chunk_size_for(-1), "`memory` must be a single positive number")
})

# Writes a CSV file of the fields; returns its path.
write_csv <- function(df, header = TRUE) {
  path <- tempfile(fileext = ".csv")
  utils::write.table(df, path, sep = ",", row.names = FALSE, col.names = header, quote = TRUE)
  path
}

test_that("a text file read in chunks gives the in-memory statistics bit for bit", {
  set.seed(31)
  n <- 5000
  df <- data.frame(id = seq_len(n), group = sample(c("a", "b", "c", "zz"), n, TRUE),
                   value = round(rnorm(n, 100), 6), weight = round(runif(n), 4),
                   kind = sample(c("lo", "hi", "other"), n, TRUE))
  df$value[sample.int(n, 30)] <- NA
  path <- write_csv(df)
  on.exit(unlink(path))
  labels <- c("a", "b", "c")
  bin <- match(df$group, labels)
  codes <- factor(df$kind, levels = c("lo", "hi"))
  whole <- plain(binned_stats(df$value, bin, 3, w = df$weight, codes = codes))
  for (size in c(n, 1234, 100)) {
    src <- text_source(path, x = "value", bin = "group", w = "weight", codes = "kind",
                       labels = labels, levels = c("lo", "hi"), chunk_size = size)
    s <- stream_stats(src, weights = "frequency", nlevels = 2)
    expect_identical(attr(s, "chunks"), ceiling(n / size))
    expect_identical(s$bin, factor(labels, labels))
    expect_identical(plain(s)$frame[-1], whole$frame[-1])
    expect_identical(plain(s)$mean_lo, whole$mean_lo)
  }
  # Without a header, columns are taken by number; chunks can be read out of order.
  path2 <- write_csv(df, header = FALSE)
  on.exit(unlink(path2), add = TRUE)
  src <- text_source(path2, x = 3, bin = 1, header = FALSE, chunk_size = 700)
  expect_identical(src$read(3)$x, df$value[1401:2100])
  expect_identical(src$read(1)$bin, 1:700)
  expect_identical(src$read(2)$bin, 701:1400)
  src$close()
})

test_that("a text connection is read once, in one pass", {
  x <- c(1.5, 2.5, NA, 4, 8)
  lines <- c("v;b", paste(ifelse(is.na(x), "NA", x), c(1, 1, 2, 2, 2), sep = ";"))
  con <- textConnection(lines)
  on.exit(close(con))
  src <- text_source(con, x = "v", bin = "b", sep = ";", chunk_size = 2)
  expect_false(src$rereadable)
  s <- stream_stats(src, 2)
  expect_identical(attr(s, "passes"), 1L)
  expect_identical(s$n, c(2, 2))
  expect_identical(s$na, c(0, 1))
  expect_equal(s$var, c(var(c(1.5, 2.5)), var(c(4, 8))))
  expect_error(src$read(1), "read once, in order")
})

test_that("bad text sources get errors that name the argument or the chunk", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("a,b", "1,1", "2,2", "3", "4,x"), path)
  expect_error(text_source(path, x = "c", bin = "b"), "`x` must name a column of the file \\(a, b\\), not \"c\"")
  expect_error(text_source(path, x = "a", bin = 3), "`bin` must be a column name or number of the file \\(1 to 2\\)")
  expect_error(text_source("no/such.csv", x = 1, bin = 2), "`file` must be the path of an existing file")
  expect_error(text_source(path, x = 1, bin = 2, sep = ",,"), "`sep` must be a single character")
  src <- text_source(path, x = "a", bin = "b", chunk_size = 2)
  expect_error(stream_stats(src, 2), "Reading chunk 2 failed: .*line 1 did not have 2 elements")
})
