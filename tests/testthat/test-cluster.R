test_that("a two-worker cluster gives the serial statistics", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # The workers take this library by name: a function made here would carry
  # the test's environment, and unserialising it would load the package on
  # the workers from their own libraries first.
  parallel::clusterCall(cl, do.call, ".libPaths", list(.libPaths()))
  set.seed(50)
  n <- 1e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 9L), w = runif(n),
                 codes = sample(c(NA, 1:2), n, replace = TRUE))
  chunks <- chunks_of(fields, random_cuts(n, 12L))
  check_same <- function(par, ser) expect_identical(par, ser)
  for (weights in c("none", "reliability")) {
    ser <- stream_stats(chunks, 9, weights = weights, nlevels = 2)
    par <- cluster_stats(cl, chunks, 9, weights = weights, nlevels = 2, progress = FALSE)
    check_same(par, ser)
    expect_identical(attr(par, "chunks"), 12)
  }
  # Workers read their own chunks of binary files.
  dir <- tempfile("cluster")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeBin(fields$x, file.path(dir, "x"))
  writeBin(fields$bin, file.path(dir, "bin"))
  src <- binary_source(file.path(dir, "x"), file.path(dir, "bin"), chunk_size = 7000)
  ser <- stream_stats(src, 9)
  check_same(cluster_stats(cl, src, 9, task_size = 20000, progress = FALSE), ser)
  # A source of unknown length is summarised in this process.
  fun <- function(i) if (i <= length(chunks)) chunks[[i]]
  check_same(cluster_stats(cl, chunk_source(fun), 9, progress = FALSE), stream_stats(chunks, 9))
  # A chunk that fails names itself.
  bad <- chunks
  bad[[8]]$bin <- "x"
  expect_error(cluster_stats(cl, bad, 9, progress = FALSE), "Chunk 8: `bin` must be")
  expect_identical(cluster_stats(cl, list(), 9, progress = FALSE)$n, numeric(9))
})

test_that("chunks are grouped into tasks of bounded size by their running sum", {
  sizes <- c(500, 300, 300, 900, 2000, 100, 100)
  chunks <- lapply(sizes, function(k) list(x = rep(1, k), bin = rep(1L, k)))
  src <- chunk_source(chunks)
  group <- grouprunningcumsum(sizes, 1000)
  tasks <- split(seq_along(sizes), group)
  expect_identical(unname(tasks), list(1:2, 3L, 4L, 5L, 6:7))
  # Each task is a source of its chunks that keeps their numbers.
  task <- tolvic:::subset_source(src, tasks[[5]])
  expect_identical(task$ids, 6:7)
  expect_identical(task$sizes, c(100, 100))
  expect_identical(tolvic:::read_chunk(task, 2), chunks[[7]])
  expect_null(tolvic:::read_chunk(task, 3))
  expect_identical(src[6:7], task)
  expect_error(src[8], "`i` must hold chunk numbers from 1 to 7")
  expect_error(chunk_source(function(i) NULL)[1], "`x` must know its number of chunks")
})

test_that("cluster_stats refuses what is not a cluster", {
  expect_error(cluster_stats(list(), list(), 1), "`cl` must be a cluster")
  expect_error(cluster_stats(0, list(), 1), "`cl` must be a cluster")
})

test_that("any number of workers and any split of the work give the serial bits", {
  skip_on_os("windows")
  set.seed(51)
  n <- 3e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 5L), w = runif(n),
                 codes = sample(c(NA, 1:3), n, replace = TRUE))
  fields$x[sample.int(n, 40)] <- NA
  chunks <- chunks_of(fields, random_cuts(n, 17L))
  # Small blocks, so that tasks split the data at many places.
  old <- tolvic:::limits$per_bin
  assign("per_bin", 100, envir = tolvic:::limits)
  on.exit(assign("per_bin", old, envir = tolvic:::limits))
  for (weights in c("none", "frequency", "reliability")) {
    serial <- stream_stats(chunks, 5, weights = weights, nlevels = 3, progress = FALSE)
    expect_identical(plain(serial), plain(binned_stats(fields$x, fields$bin, 5,
                                          w = if (weights != "none") fields$w,
                                          weights = if (weights == "none") "frequency" else weights,
                                          codes = fields$codes, nlevels = 3)))
    for (workers in c(1, 2, 3, 8)) {
      par <- cluster_stats(workers, chunks, 5, weights = weights, nlevels = 3,
                           progress = FALSE, task_size = sample(c(1e4, 3e4, 1e5), 1))
      expect_identical(par, serial)
    }
  }
  # Chunks of unknown size are measured by the workers first.
  fun <- chunk_source(function(i) if (i <= length(chunks)) chunks[[i]], n = length(chunks))
  expect_identical(cluster_stats(3, fun, 5, progress = FALSE), stream_stats(chunks, 5))
  if (requireNamespace("future", quietly = TRUE)) {
    oplan <- future::plan("sequential")
    on.exit(future::plan(oplan), add = TRUE)
    expect_identical(cluster_stats("future", chunks, 5, progress = FALSE),
                     stream_stats(chunks, 5))
  }
})
