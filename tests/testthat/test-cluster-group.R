# group_stats() on workers: the bits of one process, whatever the workers,
# the chunking or a worker lost on the way.

skip_on_os("windows")

test_that("group_stats() on workers gives the bits of one process, in memory and from sources", {
  set.seed(61)
  n <- 2e5
  d <- data.frame(g = sample(c(letters, NA), n, TRUE), h = sample(1:40, n, TRUE),
                  y = 1e6 + rnorm(n), z = rnorm(n), w = runif(n))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(d, path)
  chunks <- unname(split(d, rep(1:13, length.out = n)))
  groups <- unique(d[c("g", "h")])
  cases <- list(
    list(data = d, w = "w"),
    list(data = chunk_source(chunks), w = NULL),
    # Chunks of columns, their rows known without a key round.
    list(data = chunks, w = "w", groups = groups),
    list(data = lapply(chunks, as.list), w = NULL, groups = groups, stats = c("n", "sum")),
    list(data = csv_source(path, chunk_bytes = 2e5), w = "w"),
    list(data = csv_source(path, chunk_bytes = 2e5), w = NULL, stats = c("n", "sum"))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    one <- group_stats(cs$data, c("y", "z"), by = c("g", "h"), w = cs$w, groups = cs$groups,
                       stats = cs$stats, progress = FALSE)
    expect_identical(sum(one$y_n) + sum(one$y_na), as.double(n), info = sprintf("case %d", k))
    for (workers in c(2, 3)) {
      many <- group_stats(cs$data, c("y", "z"), by = c("g", "h"), w = cs$w, groups = cs$groups,
                          stats = cs$stats, progress = FALSE, cl = workers)
      expect_identical(many, one, info = sprintf("case %d, %d workers", k, workers))
    }
  }
  # Few groups: small blocks, many pieces for the workers, one chunk read.
  few <- data.frame(g = sample(letters, 3e5, TRUE), y = rnorm(3e5))
  expect_identical(group_stats(few, "y", by = "g", cl = 2, progress = FALSE),
                   group_stats(few, "y", by = "g", progress = FALSE))
  # No rows at all.
  for (cs in list(list(), list(w = "w"), list(stats = c("n", "sum")), list(groups = groups))) {
    none <- c(list(d[0, ], c("y", "z"), by = c("g", "h"), progress = FALSE), cs)
    expect_identical(do.call(group_stats, c(none, list(cl = 2))), do.call(group_stats, none))
  }
})

test_that("chunks in a list of any shape count their rows alike in one process and on workers", {
  set.seed(65)
  groups <- lapply(1:3, function(k) {
    list(id = paste0("c", k), g = sample(letters[1:3], 10, TRUE), v = rnorm(10))
  })
  extra_x <- lapply(groups, function(ch) c(ch[-1L], list(x = 1)))
  extra_bin <- lapply(groups, function(ch) c(ch[-1L], list(bin = 7L)))
  for (chunks in list(groups, extra_x, extra_bin)) {
    src <- chunk_source(chunks)
    expect_null(src$sizes)
    expect_identical(group_stats(src, "v", by = "g", cl = 2, progress = FALSE),
                     group_stats(src, "v", by = "g", progress = FALSE))
  }
  # Fields whose values are a matrix: as many values as bins.
  fields <- list(list(x = matrix(rnorm(6), 3), bin = rep(1:2, 3)), list(x = 1, bin = 2L))
  expect_identical(chunk_source(fields)$sizes, c(6, 1))
  expect_identical(cluster_stats(2, fields, nbins = 2, progress = FALSE),
                   stream_stats(fields, nbins = 2, progress = FALSE))
  expect_error(chunk_source(groups, sizes = c(10, 10)), "`sizes` must be one size per chunk \\(3\\)")
})

test_that("chunks of other sizes than their source declares are an error on every path", {
  chunks <- lapply(1:4, function(i) data.frame(g = rep(1:2, 50), v = i + seq_len(100)))
  groups <- data.frame(g = 1:2)
  # Where several chunks are wrong, workers may find any of them first.
  cases <- list(list(sizes = c(0, 0, 0, 0), chunk = "[1-4]", declared = 0),
                list(sizes = c(100, 0, 100, 100), chunk = "2", declared = 0),
                list(sizes = c(100, 100, 100, 99), chunk = "4", declared = 99))
  for (cs in cases) {
    src <- chunk_source(chunks, sizes = cs$sizes)
    fields <- chunk_source(lapply(chunks, function(ch) list(x = ch$v, bin = ch$g)), sizes = cs$sizes)
    message <- sprintf("Chunk %s has 100 rows where its source declares %d", cs$chunk,
                       cs$declared)
    for (cl in list(NULL, 2)) {
      info <- sprintf("sizes %s, cl %s", toString(cs$sizes), format(cl))
      expect_error(group_stats(src, "v", by = "g", groups = groups, cl = cl, progress = FALSE),
                   message, info = info, class = "tolvic_error_source")
      expect_error(group_stats(src, "v", by = "g", cl = cl, progress = FALSE), message,
                   info = info, class = "tolvic_error_source")
      expect_error(if (is.null(cl)) stream_stats(fields, nbins = 2, progress = FALSE) else
                     cluster_stats(cl, fields, nbins = 2, progress = FALSE),
                   message, info = info, class = "tolvic_error_source")
    }
  }
})

test_that("a NULL chunk inside a list is missing on every path, not the end of the data", {
  frame <- data.frame(g = c("a", "b"), v = c(1, 2))
  fields <- list(x = c(1, 2), bin = 1:2)
  for (cl in list(NULL, 2)) {
    expect_error(group_stats(list(frame, frame, NULL, frame), "v", by = "g", cl = cl,
                             progress = FALSE),
                 "^(On a forked worker: )?Chunk 3 is missing\\.$", class = "tolvic_error_source")
    expect_error(if (is.null(cl)) stream_stats(list(fields, NULL, fields), 2, progress = FALSE)
                 else cluster_stats(cl, list(fields, NULL, fields), 2, progress = FALSE),
                 "^(On a forked worker: )?Chunk 2 is missing\\.$", class = "tolvic_error_source")
  }
})

test_that("a value column shorter than its chunk's keys is the same error on every path", {
  make <- function(i) {
    if (i <= 4) list(g = rep(c("a", "b"), 50), v = as.double(seq_len(if (i == 3) 99 else 100)))
  }
  # In a list, the workers that read the keys leave the rows' places, and
  # the readings after read no key to compare the values with.
  for (src in list(lapply(1:4, make), chunk_source(make, n = 4))) {
    for (cl in list(NULL, 2)) {
      expect_error(group_stats(src, "v", by = "g", cl = cl, progress = FALSE),
                   "Chunk 3: Column `v` must be as long as the others \\(100\\), not of length 99")
    }
  }
})

test_that("a chunk without a value column is the same error on every path", {
  chunks <- rep(list(data.frame(g = c("a", "b"), y = c(1, 2))), 4)
  chunks[[3]]$y <- NULL
  for (cl in list(NULL, 2)) {
    expect_error(group_stats(chunks, "y", by = "g", cl = cl, progress = FALSE),
                 "Chunk 3: `x` names a column that the chunk lacks: `y`; its columns are: g\\.")
  }
})

test_that("warnings given on workers are given in the calling process, as in one", {
  make <- function(i) {
    if (i == 3) warning("chunk 3 is odd")
    data.frame(g = c("a", "b"), y = c(i, i))
  }
  caught <- function(expr) {
    got <- character()
    withCallingHandlers(expr, warning = function(w) {
      got <<- c(got, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    got
  }
  alone <- caught(group_stats(chunk_source(make, n = 4), "y", by = "g"))
  expect_true(length(alone) > 0 && all(alone == "chunk 3 is odd"))
  expect_identical(caught(group_stats(chunk_source(make, n = 4), "y", by = "g", cl = 2)), alone)
  # A task that fails gives its warnings before its error.
  failing <- function(i) {
    if (i == 2) {
      warning("chunk 2 is odd")
      stop("chunk 2 is unreadable")
    }
    data.frame(g = "a", y = i)
  }
  expect_error(expect_warning(group_stats(chunk_source(failing, n = 2), "y", by = "g", cl = 2),
                              "chunk 2 is odd"),
               "chunk 2 is unreadable")
})

test_that("group_stats() on workers survives a worker killed mid-run", {
  master <- Sys.getpid()
  marks <- tempfile()
  on.exit(unlink(marks))
  frames <- lapply(1:6, function(i) data.frame(g = c("a", "b", "c")[(i %% 3) + 1], y = i + 0:99))
  fun <- function(i) {
    if (i == 4 && Sys.getpid() != master && !file.exists(marks)) {
      writeLines("killed", marks)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    if (i <= 6) frames[[i]]
  }
  environment(fun) <- list2env(list(master = master, marks = marks, frames = frames),
                               parent = globalenv())
  src <- chunk_source(fun, n = 6)
  serial <- group_stats(src, "y", by = "g", progress = FALSE)
  expect_message(s <- group_stats(src, "y", by = "g", progress = FALSE, cl = 2), "runs again")
  expect_identical(s, serial)
})

test_that("as many groups as rows, on workers, give the bits of one process", {
  set.seed(62)
  n <- 7e4
  d <- data.frame(g = sample.int(n), y = rnorm(n))
  src <- chunk_source(unname(split(d, rep(1:3, length.out = n))))
  expect_identical(group_stats(src, "y", by = "g", progress = FALSE, cl = 2),
                   group_stats(src, "y", by = "g", progress = FALSE))
})

test_that("groups of large tree nodes go to tasks of whole subtrees, with the bits of one process", {
  # Tasks cover the data with whole blocks, each task a run of blocks of a
  # power of two from a multiple of it: longer runs where they add little
  # to the longest a worker takes, and save many nodes.
  for (case in list(c(24, 14, 2), c(4, 2, 2), c(96, 14, 8), c(3, 8, 1), c(17, 1, 2),
                    c(1, 4, 1))) {
    nblocks <- case[1L]
    workers <- case[2L]
    tasks <- cluster_tasks(rep(100, nblocks), block = 100, slots = 3 * workers,
                           task_size = NULL, nbins = 2^20, workers = workers)
    from <- vapply(tasks, `[[`, 0, 1L) / 100
    to <- vapply(tasks, `[[`, 0, 2L) / 100
    run <- to[1L] - from[1L]
    label <- sprintf("%d blocks, %d workers", nblocks, workers)
    expect_identical(c(from, nblocks), c(0, to), label = label)
    expect_identical(run, case[3L], label = label)
    expect_true(all(from %% run == 0), label = label)
  }
  # 2^18 groups take blocks of 2^20 rows: four blocks, two tasks of two.
  set.seed(64)
  n <- 4 * 2^20 - 5
  d <- data.frame(g = sample.int(2^18, n, TRUE), y = rnorm(n))
  expect_identical(group_stats(d, "y", by = "g", progress = FALSE, cl = 2),
                   group_stats(d, "y", by = "g", progress = FALSE))
})

test_that("keys nearly all distinct, from a CSV file on workers, give the bits of one process", {
  # Rows that do not repeat are not placed: the second reading takes the
  # keys again, from the strings the first kept back until it knew.
  set.seed(65)
  n <- 3e4
  d <- data.frame(id = sprintf("k%06d", sample.int(1e6, n)), y = rnorm(n))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(d, path)
  src <- csv_source(path, chunk_bytes = 1e5)
  expect_identical(group_stats(src, "y", by = "id", progress = FALSE, cl = 2),
                   group_stats(src, "y", by = "id", progress = FALSE))
})

test_that("keys of few values each but nearly all distinct together find their groups by code", {
  # Rows of keys that do not repeat leave their codes of places: where a
  # task's columns hold the table's values, no more, they are the table's
  # own codes; a value met only by the other task, or an NA, makes them not.
  # In a full grid, codes wrongly taken as the table's would find groups,
  # the wrong ones.
  set.seed(66)
  n <- 1.2e5
  base <- data.frame(a = sample.int(400, n, TRUE), b = sample.int(400, n, TRUE), y = rnorm(n))
  late <- base
  late$a[n] <- 401L
  gap <- base
  gap$b[5] <- NA
  g <- expand.grid(a = 1:256, b = 1:256)
  grid <- rbind(rbind(g, g)[sample(2 * nrow(g)), ], data.frame(a = 0L, b = 1:256))
  grid$y <- rnorm(nrow(grid))
  three <- cbind(base[, 1:2], c = sample.int(3, n, TRUE), y = base$y)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (d in list(base, late, gap, grid, three)) {
    data.table::fwrite(d, path)
    src <- csv_source(path, chunk_bytes = 4e5)
    by <- setdiff(names(d), "y")
    for (stats in list(NULL, c("n", "sum"))) {
      expect_identical(group_stats(src, "y", by = by, stats = stats, progress = FALSE, cl = 2),
                       group_stats(src, "y", by = by, stats = stats, progress = FALSE))
    }
  }
  # The values read again, with the groups found by code (or place), are
  # those read with the keys: a file rewritten in between, of the same size
  # and time, is an error where the keys are not cached.
  d <- data.frame(a = base$a + 99L, b = base$b + 99L, y = sample(100:999, n, TRUE))
  data.table::fwrite(d, path)
  rows <- 20000:30000
  d[rows, c("a", "b")] <- d[rows, c("b", "a")]
  d$y[rows] <- 1099L - d$y[rows]
  rewrite <- function() {
    when <- file.mtime(path)
    data.table::fwrite(d, path)
    Sys.setFileTime(path, when)
  }
  ns <- asNamespace("tolvic")
  suppressMessages(trace("keys_table", exit = as.call(list(rewrite)), where = ns, print = FALSE))
  on.exit(untrace("keys_table", where = ns), add = TRUE)
  expect_error(group_stats(csv_source(path, chunk_bytes = 4e5, cache = FALSE), "y",
                           by = c("a", "b"), stats = c("n", "sum"), progress = FALSE, cl = 2),
               "changed while it was read", class = "tolvic_error_source")
})

test_that("many string keys travel by the first answer's dictionary, with the bits of one process", {
  # The first key task reads the first chunk alone; its 87k strings are the
  # dictionary by which the other tasks send their keys (rows placed by one,
  # not by the other).
  set.seed(67)
  n <- 6e5
  d <- data.frame(id = sprintf("k%06d", sample.int(2e5, n, TRUE)), y = rnorm(n))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(d, path)
  src <- csv_source(path, chunk_bytes = 3e6)
  expect_identical(lengths(key_groups(src$n, 2)), c(1L, 3L, 2L))
  expect_identical(group_stats(src, "y", by = "id", progress = FALSE, cl = 2),
                   group_stats(src, "y", by = "id", progress = FALSE))
})

test_that("answers taken as they come, in any order, give the bits of one process", {
  # A backend whose tasks answer last first, one by one, as a slow first
  # worker would make them: the key tables must still join in the order of
  # their chunks (factor levels join in the order met), and the tree nodes
  # add as the serial tree adds them.
  backwards <- list(workers = 3L, tasks_per_worker = 3L, share = function(src) NULL,
                    done = function() NULL,
                    run = function(jobs, tick = NULL, take = NULL) {
                      out <- lapply(jobs, tolvic:::guarded_task)
                      if (is.null(take)) return(out)
                      for (k in rev(seq_along(out))) take(k, out[[k]])
                    })
  set.seed(63)
  chunks <- lapply(1:6, function(i) {
    data.frame(g = factor(sample(c(paste0("only", i), "both"), 4000, TRUE),
                          levels = c(paste0("only", i), "both")),
               h = sample(c("x", "y"), 4000, TRUE), y = rnorm(4000, 1e5))
  })
  opts <- list(x = "y", by = c("g", "h"), w = NULL, kind = "none", nan = FALSE, stats = NULL)
  run <- function(backend) {
    tolvic:::group_from_source(chunk_source(chunks), opts, NULL, NULL, FALSE, backend)
  }
  serial <- run(NULL)
  expect_identical(levels(serial$g), c("only1", "both", paste0("only", 2:6)))
  expect_identical(run(backwards), serial)
})

test_that("workers kept between calls take each call's own groups", {
  # Kept workers hold the groups they unpacked for the tasks of one call: a
  # later call on other keys must not be matched against them.
  paths <- c(tempfile(fileext = ".csv"), tempfile(fileext = ".csv"))
  on.exit(unlink(paths))
  set.seed(64)
  data.table::fwrite(data.frame(k = sample(c("a", "b", "c"), 3e4, TRUE), y = rnorm(3e4)), paths[1])
  data.table::fwrite(data.frame(k = sample(c("b", "d"), 3e4, TRUE), y = rnorm(3e4)), paths[2])
  for (path in c(paths, paths[1])) {
    src <- csv_source(path, chunk_bytes = 1e5)
    expect_identical(group_stats(src, "y", by = "k", progress = FALSE, cl = 2),
                     group_stats(src, "y", by = "k", progress = FALSE))
  }
})

test_that("strings travel packed as one and come back as they were", {
  # Packed where no string holds the separator and the encodings allow it;
  # as they are otherwise.
  cases <- list(
    list(c("a", "", NA, "x\ny", "\"q\"", "", NA), TRUE),
    list(c("", ""), TRUE),
    list(NA_character_, TRUE),
    list(enc2utf8(c("\u00e9t\u00e9", "a")), TRUE),
    list(c("a\x1fb", "c"), FALSE),
    list(c("a", `Encoding<-`("caf\xe9", "latin1")), FALSE),
    list(character(), FALSE)
  )
  for (case in cases) {
    v <- case[[1L]]
    p <- tolvic:::pack_strings(v)
    expect_identical(inherits(p, "tolvic_packed"), case[[2L]])
    back <- if (inherits(p, "tolvic_packed")) tolvic:::unpack_strings(p) else p
    expect_identical(back, v)
    expect_identical(Encoding(back), Encoding(v))
  }
})
