skip_if_not_installed("nanoparquet")

# Writes data frames as Parquet files under a fresh folder, at the paths
# given by the list's names; returns the folder.
write_parquet_files <- function(frames) {
  dir <- tempfile("parquet")
  for (name in names(frames)) {
    path <- file.path(dir, name)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    nanoparquet::write_parquet(frames[[name]], path)
  }
  dir
}

test_that("Parquet files give the statistics of their data in memory, one chunk per file", {
  set.seed(51)
  frames <- lapply(c(300, 1, 2000), function(n) {
    data.frame(id = seq_len(n), value = 1e6 + rnorm(n), group = sample.int(5L, n, TRUE),
               weight = runif(n), name = sample(c("p", "q", "r"), n, TRUE))
  })
  names(frames) <- c("b/part-0.parquet", "b/part-1.parquet", "c.parquet")
  dir <- write_parquet_files(frames)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines("", file.path(dir, "b", "_SUCCESS"))
  all <- do.call(rbind, frames)
  whole <- plain(binned_stats(all$value, all$group, 5, w = all$weight,
                              codes = factor(all$name, levels = c("p", "q")), nlevels = 2))
  src <- parquet_source(dir, x = "value", bin = "group", w = "weight", codes = "name",
                        levels = c("p", "q"))
  expect_equal(src$n, 3)
  expect_equal(src$sizes, c(300, 1, 2000))
  expect_identical(plain(stream_stats(src, 5, weights = "frequency", nlevels = 2)), whole)
  # Files by name, in the order given; columns by number; extra columns.
  files <- file.path(dir, rev(names(frames)))
  src <- parquet_source(files, x = 2, bin = "group", columns = c("id", "name"))
  third <- src$read(3)
  expect_identical(third, list(x = frames[[1]]$value, bin = frames[[1]]$group,
                               id = frames[[1]]$id, name = frames[[1]]$name))
  expect_null(src$read(4))
  labelled <- parquet_source(files[3], x = "value", bin = "name", labels = c("r", "q", "p"))
  expect_identical(labelled$read(1)$bin, match(frames[[1]]$name, c("r", "q", "p")))
})

test_that("factor columns anywhere in the files leave the columns and their types true", {
  frames <- list(
    "1.parquet" = data.frame(g = factor(c("b", "c")), y = c(1, 2), k = factor(c("u", "v"))),
    "2.parquet" = data.frame(g = factor(c("a", "b")), y = c(3, 4), k = factor(c("v", "v"))))
  dir <- write_parquet_files(frames)
  on.exit(unlink(dir, recursive = TRUE))
  src <- parquet_source(dir)
  expect_identical(names(src$schema), c("g", "y", "k"))
  expect_type(src$schema$y, "double")
  all <- do.call(rbind, frames)
  expect_identical(as.data.frame(group_stats(src, "y", by = c("g", "k"))),
                   as.data.frame(group_stats(all, "y", by = c("g", "k"))))
  # A relative path is the file it named when the source was made.
  old <- setwd(dir)
  relative <- parquet_source("1.parquet")
  setwd(tempdir())
  on.exit(setwd(old), add = TRUE)
  expect_identical(relative$read(1)$y, c(1, 2))
})

test_that("folders named key=value give partition columns", {
  frames <- list(
    "year=2020/month=1/part-0.parquet" = data.frame(v = c(1, 2), g = 1:2),
    "year=2020/month=12/part-0.parquet" = data.frame(v = 3, g = 1L),
    "year=2021/month=1/part-0.parquet" = data.frame(v = c(4, 5, 6), g = c(2L, 2L, 1L)))
  dir <- write_parquet_files(frames)
  on.exit(unlink(dir, recursive = TRUE))
  src <- parquet_source(dir, x = "v", bin = "year", columns = c("month", "g"),
                        labels = 2020:2021)
  chunks <- lapply(seq_len(src$n), src$read)
  expect_identical(unlist(lapply(chunks, `[[`, "bin")), c(1L, 1L, 1L, 2L, 2L, 2L))
  expect_identical(unlist(lapply(chunks, `[[`, "month")), c(1L, 1L, 12L, 1L, 1L, 1L))
  s <- stream_stats(src)
  expect_identical(s$sum, c(6, 15))
})

test_that("bad Parquet sources get errors that name the argument or the file", {
  dir <- write_parquet_files(list("a.parquet" = data.frame(v = 1, g = 1L),
                                  "b.parquet" = data.frame(v = 2, h = 1L)))
  on.exit(unlink(dir, recursive = TRUE))
  empty <- tempfile("empty")
  dir.create(empty)
  on.exit(unlink(empty, recursive = TRUE), add = TRUE)
  notparquet <- tempfile(fileext = ".parquet")
  writeLines("not parquet", notparquet)
  on.exit(unlink(notparquet), add = TRUE)
  a <- file.path(dir, "a.parquet")
  expect_error(parquet_source(1, x = 1), "`path` must be paths of Parquet files or of folders")
  expect_error(parquet_source(file.path(dir, "none.parquet"), x = 1), "`path` must name existing files or folders")
  expect_error(parquet_source(empty, x = 1), "`path` must hold Parquet files; folder .* holds none")
  expect_error(parquet_source(notparquet, x = 1), "is not a Parquet file that can be read")
  expect_error(parquet_source(a, x = "u"), "`x` must name a column of the file \\(v, g\\), not \"u\"")
  expect_error(parquet_source(a, x = "v", bin = 3), "`bin` must be a column name or number of the file \\(1 to 2\\)")
  expect_identical(names(parquet_source(a)$read(1)), c("v", "g"))
  expect_error(parquet_source(dir, x = "v", bin = "g"), "b.parquet has no column `g`")
})

test_that("partition folders: hidden ones left out, default partitions missing, values typed", {
  skip_if_not_installed("nanoparquet")
  dir <- tempfile("hive")
  on.exit(unlink(dir, recursive = TRUE))
  put <- function(sub, v) {
    dir.create(file.path(dir, sub), recursive = TRUE, showWarnings = FALSE)
    nanoparquet::write_parquet(data.frame(v = v), file.path(dir, sub, "part-0.parquet"))
  }
  put("k=7", 1:2)
  put("k=007", 3L)
  put("k=__HIVE_DEFAULT_PARTITION__", 4L)
  put("_temporary/k=7", 100L)
  put(".staging/k=7", 200L)
  s <- group_stats(parquet_source(dir), "v", by = "k")
  expect_identical(s$k, c("007", "7", NA))
  expect_identical(s$v_sum, c(3, 3, 4))
  unlink(file.path(dir, "k=007"), recursive = TRUE)
  put("k=2.5", 5L)
  put("k=10", 6L)
  s <- group_stats(parquet_source(dir), "v", by = "k")
  expect_identical(s$k, c(2.5, 7, 10, NA))
  expect_identical(s$v_sum, c(5, 3, 6, 4))
  unlink(file.path(dir, "k=2.5"), recursive = TRUE)
  expect_identical(group_stats(parquet_source(dir), "v", by = "k")$k, c(7L, 10L, NA))
  # Numbers that R would print in scientific form are numbers too.
  put("k=100000", 7L)
  put("k=3000000000", 8L)
  s <- group_stats(parquet_source(dir), "v", by = "k")
  expect_identical(s$k, c(7, 10, 1e5, 3e9, NA))
  # Only folders below the one given make partitions: the same files give
  # the same columns however the path is written.
  inner <- file.path(dir, "k=7")
  expect_identical(names(parquet_source(inner)$schema), "v")
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  expect_identical(names(parquet_source("k=7")$schema), "v")
})

test_that("files that differ in their columns are read by the columns asked for", {
  dir <- write_parquet_files(list("1.parquet" = data.frame(g = "a", y = 1, z = 5),
                                  "2.parquet" = data.frame(g = "b", y = 2, w = 3)))
  on.exit(unlink(dir, recursive = TRUE))
  src <- parquet_source(dir)
  expect_identical(group_stats(src, "y", by = "g")$y_sum, c(1, 2))
  # A column of a later file only.
  s <- group_stats(src[2], "y", by = "g", w = "w")
  expect_identical(s$y_sum, 6)
  expect_error(group_stats(src, "y", by = "g", w = "w"),
               "1.parquet has no column `w`; its columns are: g, y, z")
  expect_error(group_stats(src, "y", by = "g", w = "z"),
               "2.parquet has no column `z`; its columns are: g, y, w")
})
