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
  cases <- list(
    list(data = d, w = "w"),
    list(data = chunk_source(chunks), w = NULL),
    list(data = csv_source(path, chunk_bytes = 2e5), w = "w"),
    list(data = csv_source(path, chunk_bytes = 2e5), w = NULL, stats = c("n", "sum"))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    one <- group_stats(cs$data, c("y", "z"), by = c("g", "h"), w = cs$w, stats = cs$stats,
                       progress = FALSE)
    for (workers in c(2, 3)) {
      many <- group_stats(cs$data, c("y", "z"), by = c("g", "h"), w = cs$w, stats = cs$stats,
                          progress = FALSE, cl = workers)
      expect_identical(many, one, info = sprintf("case %d, %d workers", k, workers))
    }
  }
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
