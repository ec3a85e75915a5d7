test_that("the chunk size follows the memory budget", {
  expect_identical(chunk_size_for(6e7), 1e6)
  expect_identical(chunk_size_for(6e7, weighted = TRUE), 5e5)
  expect_lt(chunk_size_for(6e7, codes = TRUE), 1e6)
  expect_error(chunk_size_for(6e7, weighted = 1), "`weighted` must be TRUE or FALSE")
  expect_error(chunk_size_for(6e7, codes = "yes"), "`codes` must be TRUE or FALSE")
  expect_identical(chunk_size_for(1), 1000)
  old <- options(tolvic.memory = 6e6)
  on.exit(options(old))
  expect_identical(chunk_size_for(), 1e5)
  paths <- write_fields(list(x = numeric(250001), bin = integer(250001)))
  on.exit(unlink(dirname(paths$x), recursive = TRUE), add = TRUE)
  # The largest power of two within the budget: 65,536 values a chunk.
  expect_identical(binary_source(paths$x, paths$bin)$n, 4)
  expect_error(chunk_size_for(-1), "`memory` must be a single positive number")
})

test_that("a function source with a known number of chunks is read no further", {
  asked <- integer()
  forever <- function(i) {
    asked <<- c(asked, i)
    list(x = i, bin = 1L)
  }
  s <- stream_stats(chunk_source(forever, n = 3), 1, progress = FALSE)
  expect_identical(s$n, 3)
  expect_true(all(asked <= 3))
  s1 <- stream_stats(chunk_source(forever, n = 3, rereadable = FALSE), 1, progress = FALSE)
  expect_identical(s1$sum, 6)
})

test_that("binary files rewritten between the two passes are caught", {
  paths <- write_fields(list(x = c(1, 2, 3, 4), bin = c(1L, 1L, 2L, 2L)))
  on.exit(unlink(dirname(paths$x), recursive = TRUE))
  src <- binary_source(paths$x, paths$bin, chunk_size = 2)
  n <- 0
  src$read <- local({
    read <- src$read
    function(i) {
      n <<- n + 1
      # Rewritten in place, same size, while the first pass reads.
      if (n == 2) {
        writeBin(c(1, 2, 30, 40), paths$x)
        Sys.setFileTime(paths$x, Sys.time() + 10)
      }
      read(i)
    }
  })
  expect_error(stream_stats(src, 2, progress = FALSE), "changed while it was read")
})
