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
    # Bins outside 1:13 count nowhere.
    s <- suppressWarnings(stream_stats(src, 13, weights = "frequency", nlevels = 3))
    expect_identical(plain(s), whole)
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
