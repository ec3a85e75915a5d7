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
  # The values as fread() parses them: a few differ from R's in the last bit.
  value <- data.table::fread(path)$value
  whole <- plain(suppressWarnings(binned_stats(value, bin, 3, w = df$weight, codes = codes,
                                               nlevels = 2)))
  for (size in c(n, 1234, 100)) {
    src <- text_source(path, x = "value", bin = "group", w = "weight", codes = "kind",
                       labels = labels, levels = c("lo", "hi"), chunk_size = size)
    # Bins not among the labels count nowhere.
    s <- suppressWarnings(stream_stats(src, weights = "frequency", nlevels = 2))
    expect_equal(attr(s, "chunks"), ceiling(n / size))
    expect_identical(s$bin, factor(labels, labels))
    expect_same_parse(plain(s)$frame[-1], whole$frame[-1])
    expect_same_parse(plain(s)$mean_lo, whole$mean_lo)
  }
  # Without a header, columns are taken by number; chunks can be read out of order.
  path2 <- write_csv(df, header = FALSE)
  on.exit(unlink(path2), add = TRUE)
  src <- text_source(path2, x = 3, bin = 1, header = FALSE, chunk_size = 700)
  expect_same_parse(src$read(3)$x, df$value[1401:2100])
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
  expect_error(stream_stats(src, 2),
               sprintf("Reading chunk 2 failed: .*%s line 4: expected 2 fields but found 1",
                       basename(path)))
  src <- text_source(path, x = "a", bin = "b", chunk_size = 3)
  expect_error(stream_stats(src, 2), "Reading chunk 1 failed: .* line 4: expected 2 fields")
  writeLines(c("a,b", "1,1", "2,2", "3,3", "4,4", "5,5", "6,6", "x7,7"), path)
  src <- text_source(path, x = "a", bin = "b", chunk_size = 3)
  expect_error(stream_stats(src, 7), "Reading chunk 3 failed: .* line 8: column `a` holds \"x7\", not a number")
  con <- file(path)
  src <- text_source(con, x = "a", bin = "b", chunk_size = 2)
  expect_error(stream_stats(src, 7), "Reading chunk 4 failed: connection .* line 8: column `a` holds \"x7\"")
  close(con)
  # The advice (a connection's types come from its first chunk) is the
  # source's own argument, from a connection or a file.
  writeLines(c("a,b", "1,1", "2,2", "3,x3"), path)
  con <- file(path)
  src <- text_source(con, x = "a", bin = "b", chunk_size = 2)
  expect_error(stream_stats(src, labels = c("1", "2", "x3")), "give colClasses = c\\(b = \"character\"\\)")
  close(con)
  con <- file(path)
  src <- text_source(con, x = "a", bin = "b", chunk_size = 2, colClasses = c(b = "character"))
  expect_identical(stream_stats(src, labels = c("1", "2", "x3"))$sum, c(1, 2, 3))
  close(con)
  src <- text_source(path, x = "a", bin = "b", chunk_size = 2, colClasses = c(b = "character"))
  expect_identical(src$read(1)$bin, c("1", "2"))
  expect_identical(stream_stats(src, labels = c("1", "2", "x3"))$sum, c(1, 2, 3))
  con <- textConnection(character())
  # Checked when the source is made, though a connection's reader comes at
  # its first chunk.
  expect_error(text_source(con, x = 1, bin = 2, colClasses = 5), "`colClasses` must be a named",
               class = "tolvic_error_input")
  expect_error(stream_stats(text_source(con, x = 1, bin = 2), 2),
               "connection \"character\\(\\)\" holds no columns")
  close(con)
})

test_that("text files are read as read.csv reads them", {
  lines <- c('"id, first",value,group', '1,"1.5",1', '2,"2",2', '"3",-3,1', '4,"",2')
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(lines, path)
  base <- utils::read.csv(path, check.names = FALSE)
  expect_identical(names(base)[1L], "id, first")
  for (size in c(1, 2, 10)) {
    src <- text_source(path, x = "value", bin = "id, first", chunk_size = size)
    expect_equal(src$n, ceiling(4 / size))
    got <- lapply(seq_len(src$n), src$read)
    expect_identical(unlist(lapply(got, `[[`, "x")), base$value)
    expect_identical(unlist(lapply(got, `[[`, "bin")), base[["id, first"]])
  }
  # A quoted field holding a line end stays in its chunk.
  writeLines(c("v,name,g", '1,"a', 'b",1', "2,c,2", '3,"d', '', 'e",1'), path)
  src <- text_source(path, x = "v", bin = "g", chunk_size = 1)
  expect_equal(src$n, 3)
  expect_identical(lapply(1:3, function(i) src$read(i)$x), list(1, 2, 3))
  con <- file(path)
  src <- text_source(con, x = "v", bin = "g", chunk_size = 1)
  expect_identical(lapply(1:3, function(i) src$read(i)$x), list(1, 2, 3))
  close(con)
})
