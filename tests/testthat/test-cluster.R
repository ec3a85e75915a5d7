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
    ser <- stream_stats(chunks, 9, weights = weights, nlevels = 2, warn = FALSE)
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
  ser <- stream_stats(src, 9, warn = FALSE)
  check_same(cluster_stats(cl, src, 9, task_size = 20000, progress = FALSE), ser)
  # A source of unknown length is summarised in this process.
  fun <- function(i) if (i <= length(chunks)) chunks[[i]]
  check_same(cluster_stats(cl, chunk_source(fun), 9, progress = FALSE),
             stream_stats(chunks, 9, warn = FALSE))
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

test_that("cluster_stats refuses what is not a cluster, or no timeout", {
  expect_error(cluster_stats(list(), list(), 1), "`cl` must be a cluster")
  expect_error(cluster_stats(0, list(), 1), "`cl` must be a cluster")
  for (bad in list(0, -1, NA_real_, "10", c(1, 2), NULL)) {
    expect_error(cluster_stats(2, list(), 1, timeout = bad),
                 "`timeout` must be a single positive number of seconds \\(Inf for no limit\\)")
  }
})

test_that("clusters of other kinds give the serial bits too", {
  cl <- new_cluster(2)
  on.exit(parallel::stopCluster(cl))
  # The same workers behind nodes of a kind that is not a socket node to the
  # package; parallel reaches them through these methods.
  registerS3method("sendData", "tolvic_test_node", function(node, data) serialize(data, node$con),
                   envir = asNamespace("parallel"))
  registerS3method("recvData", "tolvic_test_node", function(node) unserialize(node$con),
                   envir = asNamespace("parallel"))
  other <- structure(lapply(cl, function(node) {
    structure(unclass(node), class = "tolvic_test_node")
  }), class = class(cl))
  chunks <- block_source(3, function(i) i)
  expect_identical(cluster_stats(other, chunks, 1, task_size = block, progress = FALSE),
                   stream_stats(chunks, 1, progress = FALSE))
  bad <- chunk_source(on_workers(function(i) list(x = "a", bin = 1L)), n = 2)
  expect_error(cluster_stats(other, bad, 1, progress = FALSE), "Chunk [12]: `x` must be")
})

test_that("workers without the package are told where it is", {
  # Workers that search no library of this process's own.
  libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = tempfile())
  cl <- parallel::makePSOCKcluster(1)
  if (is.na(libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = libs)
  on.exit(parallel::stopCluster(cl))
  found <- parallel::clusterCall(cl, on_workers(function() {
    requireNamespace("tolvic", quietly = TRUE)
  }))[[1]]
  skip_if(found, "tolvic is installed in a library every R session searches")
  chunks <- list(list(x = c(1, 2), bin = c(1L, 1L)))
  err <- expect_error(cluster_stats(cl, chunks, 1, progress = FALSE),
                      paste("The package tolvic is not installed on worker 1 of `cl`: install",
                            "it there, or give the workers the libraries it has here with"))
  # The remedy it gives works.
  remedy <- regmatches(conditionMessage(err),
                       regexpr("parallel::clusterEvalQ\\(.*\\)\\)\\)", conditionMessage(err)))
  eval(parse(text = remedy))
  expect_identical(cluster_stats(cl, chunks, 1, progress = FALSE), stream_stats(chunks, 1))
})

test_that("workers with another version of the package are refused", {
  here <- as.character(packageVersion("tolvic"))
  expect_true(tolvic:::check_versions(c(here, here)))
  expect_error(tolvic:::check_versions(c(here, NA, NA)),
               "not installed on workers 2 and 3 of `cl`")
  expect_error(tolvic:::check_versions(c(here, "0.0.1")),
               sprintf("Worker 2 of `cl` has tolvic 0.0.1, this process %s: install the same",
                       here), fixed = TRUE)
})

test_that("a cluster's errors reach the caller with the chunk, and its losses are classed", {
  cl <- new_cluster(2)
  on.exit(tolvic:::close_cluster(cl))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path), add = TRUE)
  writeLines(c("x,bin", "1,1", "2,1", "3,2", "4,2", "abc,1", "6,1"), path)
  failing <- chunk_source(on_workers(function(i) {
    if (i == 3) stop("the disk is on fire")
    list(x = i, bin = 1L)
  }), n = 4)
  cases <- list(
    list(source = text_source(path, "x", "bin", chunk_size = 2),
         error = "Reading chunk 3 failed: .*line 6: column `x` holds \"abc\""),
    list(source = failing, error = "Reading chunk 3 failed: the disk is on fire"),
    list(source = block_source(2, function(i) if (i == 2) "two" else i),
         error = "Chunk 2: `x` must be a numeric vector")
  )
  fast <- block_source(2, function(i) i)
  for (case in cases) {
    expect_error(cluster_stats(cl, case$source, 2, progress = FALSE),
                 paste0("^On a worker of `cl`: ", case$error), class = "tolvic_error_source")
    # The cluster stays in step.
    expect_identical(cluster_stats(cl, fast, 2, progress = FALSE),
                     stream_stats(fast, 2, progress = FALSE))
  }
  dying <- block_source(4, on_workers(function(i) {
    if (i == 3 && Sys.getpid() != master) tools::pskill(Sys.getpid(), tools::SIGKILL)
    i
  }, master = Sys.getpid()))
  expect_error(cluster_stats(cl, dying, 1, weights = "none", task_size = 2 * block,
                             progress = FALSE),
               "A worker of `cl` stopped \\(killed, or out of memory\\), or its connection broke",
               class = "tolvic_error_worker")
  tolvic:::close_cluster(cl)
  expect_error(cluster_stats(cl, list(list(x = 1, bin = 1L)), 1, progress = FALSE),
               "`cl` must be a running cluster, but the connection to workers 1 and 2 is closed")
})

test_that("any number of workers and any split of the work give the serial bits", {
  skip_on_os("windows")
  set.seed(51)
  n <- 3e5
  fields <- list(x = 1e9 + rnorm(n), bin = random_bins(n, 5L), w = runif(n),
                 codes = sample(c(NA, 1:3), n, replace = TRUE))
  fields$x[sample.int(n, 40)] <- NA
  chunks <- chunks_of(fields, random_cuts(n, 17L))
  # More forked workers than two where R CMD check allows it.
  limited <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  many_workers <- if (nzchar(limited) && limited != "false") c(1, 2) else c(1, 2, 3, 8)
  # Small blocks, so that tasks split the data at many places.
  old <- tolvic:::limits$per_bin
  assign("per_bin", 100, envir = tolvic:::limits)
  on.exit(assign("per_bin", old, envir = tolvic:::limits))
  for (weights in c("none", "frequency", "reliability")) {
    serial <- stream_stats(chunks, 5, weights = weights, nlevels = 3, progress = FALSE,
                           warn = FALSE)
    expect_identical(plain(serial), plain(binned_stats(fields$x, fields$bin, 5,
                                          w = if (weights != "none") fields$w,
                                          weights = if (weights == "none") "frequency" else weights,
                                          codes = fields$codes, nlevels = 3, warn = FALSE)))
    for (workers in many_workers) {
      par <- cluster_stats(workers, chunks, 5, weights = weights, nlevels = 3,
                           progress = FALSE, task_size = sample(c(1e4, 3e4, 1e5), 1))
      expect_identical(par, serial)
    }
    # With a timeout too.
    expect_identical(cluster_stats(2, chunks, 5, weights = weights, nlevels = 3,
                                   progress = FALSE, timeout = 60), serial)
  }
  # Their jobs named the chunks they were forked with, which are let go after.
  expect_length(tolvic:::forked$sources, 0L)
  # Chunks of unknown size are measured by the workers first.
  fun <- chunk_source(function(i) if (i <= length(chunks)) chunks[[i]], n = length(chunks))
  expect_identical(cluster_stats(2, fun, 5, progress = FALSE),
                   stream_stats(chunks, 5, warn = FALSE))
  if (requireNamespace("future", quietly = TRUE)) {
    oplan <- future::plan("sequential")
    on.exit(future::plan(oplan), add = TRUE)
    expect_identical(cluster_stats("future", chunks, 5, progress = FALSE),
                     stream_stats(chunks, 5, warn = FALSE))
  }
})

test_that("tree nodes that travel trimmed add up to the bits of whole ones", {
  set.seed(52)
  field <- function(counts, na) cbind(count = counts, sum = rnorm(length(counts)), na = na)
  counts <- as.double(sample(0:9, 6, TRUE))
  na <- as.double(sample(0:2, 6, TRUE))
  # q counts as s does; r and t differ from s in one count column each.
  node <- function() {
    list(s = field(counts, na), r = field(counts, na + 1), q = field(counts, na),
         t = field(counts + 1, na))
  }
  a <- node()
  b <- node()
  b$q[2, 3] <- 5
  # In c, q counts as r does, not as s.
  c <- node()
  c$q[, 3] <- na + 1
  ta <- tolvic:::trim_node(a)
  tb <- tolvic:::trim_node(b)
  tc <- tolvic:::trim_node(c)
  expect_identical(vapply(ta, ncol, 0L), c(s = 3L, r = 3L, q = 1L, t = 3L))
  expect_identical(vapply(tb, ncol, 0L), c(s = 3L, r = 3L, q = 3L, t = 3L))
  expect_identical(attr(tc$q, "counts"), "r")
  add <- function(x, y, ...) tolvic:::untrim_node(tolvic:::leaf_add(x, y, ...))
  expect_identical(add(ta, tb), tolvic:::leaf_add(a, b))
  expect_identical(add(ta, tc), tolvic:::leaf_add(a, c))
  expect_identical(add(ta, tolvic:::trim_node(a)), tolvic:::leaf_add(a, a))
  # In place, into a node of its own (setop() writes into its matrices).
  own <- lapply(tb, function(m) m + 0)
  expect_identical(add(own, ta, in_place = TRUE), tolvic:::leaf_add(b, a))
  # A node of fewer rows, trimmed, counts zero in the rows it lacks.
  short <- lapply(a, function(m) m[1:4, , drop = FALSE])
  expect_identical(add(tolvic:::trim_node(short), ta), tolvic:::leaf_add(short, a))
  # Nodes of no rows (no bins) keep their marks through the sum.
  none <- lapply(a, function(m) m[0L, , drop = FALSE])
  expect_identical(add(tolvic:::trim_node(none), tolvic:::trim_node(none)),
                   tolvic:::leaf_add(none, none))
  chunks <- lapply(1:6, function(i) list(x = rnorm(2^15), bin = rep(1L, 2^15)))
  expect_identical(cluster_stats(2, chunks, nbins = 0, warn = FALSE, progress = FALSE),
                   stream_stats(chunks, nbins = 0, warn = FALSE, progress = FALSE))
})

test_that("a round's many reference values and groups reach forked workers by file, then gone", {
  skip_on_os("windows")
  set.seed(53)
  # Several blocks (of four rows a group), and reference values of two
  # columns past the size that goes by file.
  old <- tolvic:::limits$per_bin
  assign("per_bin", 4, envir = tolvic:::limits)
  on.exit(assign("per_bin", old, envir = tolvic:::limits), add = TRUE)
  n <- 1e6
  d <- data.frame(g = sample.int(1e5, n, TRUE), v = 50 + rnorm(n), u = rnorm(n))
  in_chunks <- function(cols) {
    chunk_source(lapply(split(seq_len(n), ceiling(seq_len(n) / 1e5)), function(i) {
      lapply(cols, function(v) v[i])
    }))
  }
  chunks <- in_chunks(d)
  before <- list.files(tempdir(), pattern = "^tolvic-round")
  written <- new.env()
  written$n <- 0
  written$tables <- 0
  trace("payload_file", tracer = bquote({
    assign("n", .(written)$n + 1, envir = .(written))
    if (identical(names(value), "k")) assign("tables", .(written)$tables + 1, envir = .(written))
  }), print = FALSE, where = asNamespace("tolvic"))
  on.exit(untrace("payload_file", where = asNamespace("tolvic")), add = TRUE)
  expect_identical(group_stats(chunks, c("v", "u"), by = "g", cl = 2, progress = FALSE),
                   group_stats(chunks, c("v", "u"), by = "g", progress = FALSE))
  expect_identical(c(written$n, written$tables), c(1, 0))
  # Groups given, so the workers match keys among them: many string keys go
  # by file in each round, where blocks small enough make several tasks.
  assign("per_bin", 0.1, envir = tolvic:::limits)
  keys <- sprintf("key%07d", sample.int(5e6, 6e5))
  n <- 6e5
  chunks <- in_chunks(list(k = keys, v = rnorm(n)))
  groups <- data.frame(k = sort(unique(keys)))
  written$n <- 0
  expect_identical(group_stats(chunks, "v", by = "k", groups = groups, cl = 2, progress = FALSE),
                   group_stats(chunks, "v", by = "k", groups = groups, progress = FALSE))
  expect_identical(written$tables, 2)
  expect_identical(list.files(tempdir(), pattern = "^tolvic-round"), before)
  # A worker reads the file once for all its tasks of the round.
  p <- tolvic:::payload_file(list(ref = 1:3))
  on.exit(unlink(p$path), add = TRUE)
  expect_identical(tolvic:::payload_value(p), list(ref = 1:3))
  unlink(p$path)
  expect_identical(tolvic:::payload_value(p), list(ref = 1:3))
  expect_identical(tolvic:::payload_value(list(ref = 4)), list(ref = 4))
})

test_that("factor codes are matched by the levels of the first chunk with rows on every task", {
  set.seed(66)
  B <- 65536
  make <- function(levels, n = B) {
    list(x = rnorm(n), bin = sample(1:2, n, TRUE),
         codes = factor(sample(c("a", "b", "c"), n, TRUE), levels = levels))
  }
  empty <- make(character(), 0)
  abc <- c("a", "b", "c")
  cases <- list(
    list(make(abc), make(abc), make(rev(abc)), make(c("b", "a", "c"))),
    # An empty chunk first, or first in a task, has no levels to go by.
    list(make(abc), empty, make(rev(abc)), make(abc)),
    list(empty, make(rev(abc)), make(abc))
  )
  for (k in seq_along(cases)) {
    one <- stream_stats(cases[[k]], 2, nlevels = 3, progress = FALSE)
    expect_identical(one$codes[, "na"], c(0L, 0L), info = k)
    bar <- capture.output(type = "message", {
      many <- cluster_stats(2, cases[[k]], 2, nlevels = 3, task_size = B, progress = TRUE)
    })
    expect_identical(many, one, info = k)
    # A round run again adds its tasks to the bar's end: it ends full, never
    # past it.
    steps <- regmatches(bar, gregexpr("[0-9]+/[0-9]+", bar))[[1L]]
    counts <- matrix(as.numeric(unlist(strsplit(steps, "/"))), 2)
    expect_true(all(counts[1L, ] <= counts[2L, ]), info = k)
    expect_identical(counts[1L, ncol(counts)], counts[2L, ncol(counts)], info = k)
  }
})

test_that("a copy that cannot be written whole leaves nothing behind", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  left <- function() list.files(dir, pattern = "part$", all.files = TRUE, recursive = TRUE)
  # Failing as it writes, as it closes (the last buffer), or as it renames.
  for (f in c("serialize", "close.connection")) {
    trace(f, exit = quote(stop("no space left on device")), print = FALSE, where = baseenv())
    expect_error(tolvic:::write_copy(1:10, file.path(dir, "a.rds")), "no space left", info = f)
    untrace(f, where = baseenv())
    expect_identical(left(), character(), info = f)
  }
  dir.create(file.path(dir, "b.rds", "full"), recursive = TRUE)
  expect_warning(tolvic:::write_copy(1:10, file.path(dir, "b.rds")))
  expect_identical(left(), character())
  expect_false(file.exists(file.path(dir, "a.rds")))
})

test_that("the number of workers defaults to the cores, two under R CMD check", {
  with_cores_env <- function(limit, option, code) {
    old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
    oo <- options(tolvic.workers = option)
    on.exit({
      options(oo)
      if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
        Sys.setenv("_R_CHECK_LIMIT_CORES_" = old)
    })
    if (is.na(limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
      Sys.setenv("_R_CHECK_LIMIT_CORES_" = limit)
    code
  }
  cores <- max(1L, parallel::detectCores() - 1L)
  cases <- list(list(NA, NULL, cores), list("TRUE", NULL, 2L), list("false", NULL, cores),
                list("TRUE", 5, 5L))
  for (case in cases) {
    expect_identical(with_cores_env(case[[1]], case[[2]], default_workers()), case[[3]])
  }
  expect_error(with_cores_env(NA, 0, default_workers()),
               "`options\\(tolvic.workers\\)` must be a whole number of workers, at least 1")
})

test_that("workers parse with one thread each, and keep their own setting after", {
  skip_on_os("windows")
  threads <- block_source(2, function(i) data.table::getDTthreads())
  cl <- new_cluster(1)
  on.exit(parallel::stopCluster(cl))
  before <- parallel::clusterCall(cl, data.table::getDTthreads)
  for (where in list(2, cl)) {
    s <- cluster_stats(where, threads, 1, task_size = block, progress = FALSE)
    expect_identical(s$mean, 1)
  }
  expect_identical(parallel::clusterCall(cl, data.table::getDTthreads), before)
})
