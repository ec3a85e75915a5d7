test_that("binary files read in chunks give the in-memory statistics bit for bit", {
  set.seed(30)
  n <- 1e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 13L), w = runif(n),
                 codes = sample(c(NA, 0:3), n, replace = TRUE))
  fields$x[sample.int(n, 40)] <- NA
  paths <- write_fields(fields)
  on.exit(unlink(dirname(paths$x), recursive = TRUE))
  whole <- plain(suppressWarnings(binned_stats(fields$x, fields$bin, 13, w = fields$w,
                                               codes = fields$codes, nlevels = 3)))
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
  expect_error(binary_source(paths$x, paths$bin, types = c(x = "long")),
               "`types` must give each field \"double\", \"float\" or \"integer\"; `x` is a character \"long\"")
  expect_error(binary_source(paths$x, paths$bin, types = c(y = "float")),
               "`types` must name fields among x, bin, w, codes, not `y`")
  expect_error(binary_source(paths$x, paths$bin, types = "float"),
               "`types` must be a named character vector of types by field, not a character \"float\"")
  expect_error(binary_source(paths$x, paths$bin, endian = "middle"),
               "`endian` must be \"little\", \"big\" or \"swap\", not a character \"middle\"")
  expect_error(binary_source(paths$x, paths$bin, chunk_size = 0), "`chunk_size` must be at least 1")
  # A file cut short after the source was made: refused, and if read
  # regardless, a short read names the file.
  src <- binary_source(paths$x, paths$bin, chunk_size = 2)
  writeBin(1, paths$x)
  expect_error(stream_stats(src, 2), "changed since it was made \\(file .* went from 24 to 8 bytes")
  expect_error(src$read(1), "file .* of `x` ended after 1 of 3")
})

test_that("binary files may hold 4-byte floats, in either byte order", {
  x <- c(1.5, -2.25, NA, 1e10, 3.1)
  bin <- c(1L, 2L, 2L, 1L, 1L)
  dir <- tempfile("floats")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  xf <- file.path(dir, "x.f32")
  bf <- file.path(dir, "bin.i32")
  writeBin(x, xf, size = 4, endian = "big")
  writeBin(bin, bf, endian = "big")
  src <- binary_source(xf, bf, chunk_size = 2, types = list(x = "float"), endian = "big")
  expect_equal(src$n, 3)
  # The values as 4-byte floats hold them.
  stored <- readBin(xf, "double", 5, size = 4, endian = "big")
  expect_identical(unlist(lapply(1:3, function(i) src$read(i)$x)), stored)
  expect_equal(stored, x, tolerance = 1e-7)
  expect_identical(plain(stream_stats(src, 2)), plain(binned_stats(stored, bin, 2)))
  # Files whose sizes suggest another type.
  expect_error(binary_source(xf, bf, endian = "big"),
               "holds 20 bytes, not a whole number of 8-byte doubles. Perhaps the file of `x` holds 4-byte values \\(types = c\\(x = \"float\"\\)\\)\\?")
  bd <- file.path(dir, "bin.f64")
  writeBin(as.double(bin), bd)
  x10 <- file.path(dir, "x10.f32")
  b10 <- file.path(dir, "b10.i32")
  writeBin(c(x, x), x10, size = 4)
  writeBin(c(bin, bin), b10)
  expect_error(binary_source(x10, b10),
               paste0("holds 10 numbers, but the file of `x` holds 5. Perhaps .*",
                      "the file of `x` holds 4-byte values \\(types = c\\(x = \"float\"\\)\\)\\?"))
  expect_error(binary_source(xf, bd, types = c(x = "float")),
               "Perhaps the file of `bin` holds 8-byte values \\(types = c\\(bin = \"double\"\\)\\)\\?")
  # Bins written as R's doubles, values as doubles: both readings fit, the
  # bins' first.
  x5 <- file.path(dir, "x5.f64")
  writeBin(x, x5)
  expect_error(binary_source(x5, bd),
               paste0("Perhaps the file of `bin` holds 8-byte values \\(types = c\\(bin = \"double\"\\)\\), ",
                      "or the file of `x` holds 4-byte values \\(types = c\\(x = \"float\"\\)\\)\\?"))
})
