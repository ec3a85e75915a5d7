# Writes text to a fresh file byte for byte; returns its path.
write_text <- function(text, ext = ".csv", dir = tempdir()) {
  path <- tempfile("csv", tmpdir = dir, fileext = ext)
  writeBin(charToRaw(text), path)
  path
}

# All the chunks of a source, read in reverse order, bound into one list of
# fields.
read_all <- function(src) {
  n <- src$n
  chunks <- lapply(rev(seq_len(n)), src$read)[rev(seq_len(n))]
  expect_null(src$read(n + 1))
  fields <- names(chunks[[1L]])
  stats::setNames(lapply(fields, function(f) unlist(lapply(chunks, `[[`, f))), fields)
}

# A file with what cutting by bytes must survive: quoted fields holding the
# separator, a doubled quote and line ends, quoted numbers, missing values.
tricky_lines <- c(
  'id,name,value,group',
  '1,plain,1.5,1',
  '2,"with, comma",2.25,2',
  '3,"two',
  'lines",-3,1',
  '4,"say ""hi""","4",2',
  '5,,NA,1',
  '6,"three',
  '',
  'lines, even",6e3,2',
  '7,last,7,1'
)
tricky_rows <- data.frame(
  id = 1:7,
  name = c("plain", "with, comma", "two\nlines", "say \"hi\"", "", "three\n\nlines, even",
           "last"),
  value = c(1.5, 2.25, -3, 4, NA, 6000, 7),
  group = c(1L, 2L, 1L, 2L, 1L, 2L, 1L))

test_that("chunks cut at any byte give the rows of the whole file", {
  for (eol in c("\n", "\r\n")) {
    for (final in c(TRUE, FALSE)) {
      text <- paste0(paste(tricky_lines, collapse = eol), if (final) eol)
      path <- write_text(text)
      bytes <- charToRaw(text)
      # Cuts inside a quoted field, at a carriage return and in the last line.
      inside <- regexpr("two", text)[[1L]]
      cr <- which(bytes == as.raw(13L))
      last <- length(bytes) - 3
      for (step in c(1, 2, 5, 9, 17, 40, inside, if (length(cr)) cr[3L], last, 1e6, Inf)) {
        src <- csv_source(path, x = "value", bin = "group", columns = c("id", "name"),
                          chunk_bytes = step, cache = FALSE)
        got <- read_all(src)
        info <- sprintf("eol %s, final newline %s, chunk_bytes %s", deparse(eol), final, step)
        expect_identical(got$x, tricky_rows$value, info = info)
        expect_identical(got$bin, tricky_rows$group, info = info)
        expect_identical(got$id, tricky_rows$id, info = info)
        # Line ends inside quoted fields are kept as they are.
        expect_identical(got$name, gsub("\n", eol, tricky_rows$name), info = info)
      }
      unlink(path)
    }
  }
})

test_that("a quoted line end near a cut moves the cuts off it", {
  # Lines far apart from one another, so that only the windows at the cuts
  # see the quoted field; chunks of about 3 KiB put a cut inside it.
  n <- 4000
  name <- rep("x", n)
  name[2000] <- paste(c("start", rep("middle", 30), "end"), collapse = "\n")
  df <- data.frame(id = seq_len(n), name = name, value = seq_len(n) / 4)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(df, path)
  at <- regexpr("middle", rawToChar(readBin(path, "raw", file.size(path))))[[1L]]
  whole <- data.table::fread(path)
  for (step in c(3000, at - 2, at + 50)) {
    src <- csv_source(path, x = "value", bin = "id", columns = "name", chunk_bytes = step)
    got <- read_all(src)
    expect_identical(got$name, whole$name, info = step)
    expect_identical(got$x, whole$value, info = step)
  }
})

test_that("statistics of a CSV file are those of its data in memory", {
  set.seed(41)
  n <- 20000
  df <- data.frame(group = sample(c("a", "b", "c", "zz"), n, TRUE),
                   value = round(rnorm(n, 100), 6), weight = round(runif(n), 4),
                   kind = sample(c("lo", "hi", "other"), n, TRUE))
  df$value[sample.int(n, 30)] <- NA
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  data.table::fwrite(df, path)
  labels <- c("a", "b", "c")
  # The values as fread() parses them: a few differ from R's in the last bit.
  df$value <- data.table::fread(path)$value
  whole <- plain(suppressWarnings(binned_stats(
    df$value, match(df$group, labels), 3, w = df$weight, codes = factor(df$kind, levels = c("lo", "hi")),
    nlevels = 2)))
  for (step in c(NA, 1e4, 3333)) {
    src <- csv_source(path, x = "value", bin = "group", w = "weight", codes = "kind",
                      labels = labels, levels = c("lo", "hi"),
                      chunk_bytes = if (!is.na(step)) step)
    # Bins not among the labels count nowhere.
    s <- suppressWarnings(stream_stats(src, weights = "frequency", nlevels = 2))
    expect_equal(attr(s, "chunks"), src$n)
    expect_same_parse(plain(s)$frame[-1], whole$frame[-1])
  }
  # Bin names without labels are left to the statistics function.
  src <- csv_source(path, x = "value", bin = "group", chunk_bytes = 5000)
  expect_type(src$read(2)$bin, "character")
  s <- suppressWarnings(stream_stats(src, labels = labels))
  expect_identical(s$n, whole$frame$n)
})

test_that("factor keys of a CSV file take the levels of the whole file, however it is cut", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("g,y", "b,1", "c,2", "a,3", "b,4", "d,5"), path)
  whole <- group_stats(csv_source(path, colClasses = c(g = "factor")), "y", by = "g")
  expect_identical(levels(whole$g), c("a", "b", "c", "d"))
  for (cut in list(list(1, NULL), list(5, NULL), list(9, 2))) {
    s <- group_stats(csv_source(path, colClasses = c(g = "factor"), chunk_bytes = cut[[1]]),
                     "y", by = "g", cl = cut[[2]])
    expect_identical(as.data.frame(s), as.data.frame(whole))
  }
})

test_that("headers, quoting, missing values and decimal commas are read as read.csv does", {
  cases <- list(
    list(text = '"a,b",c\n1,"2"\n"3",4\n', args = list(x = "a,b", bin = "c"),
         x = c(1, 3), bin = c(2L, 4L)),
    list(text = "v;g\n1,5;1\n-2,25;2\n;1\n", args = list(x = "v", bin = "g", sep = ";", dec = ","),
         x = c(1.5, -2.25, NA), bin = c(1L, 2L, 1L)),
    list(text = "v,g\n1,-\n-,2\n.,3\n", args = list(x = "v", bin = "g", na.strings = c("-", ".")),
         x = c(1, NA, NA), bin = c(NA, 2L, 3L)),
    list(text = "v\tg\n1\t1\n2\t\n", args = list(x = 1, bin = 2),
         x = c(1, 2), bin = c(1L, NA)),
    list(text = "1,1\n2,2\n3,1\n", args = list(x = 1, bin = 2, header = FALSE),
         x = c(1, 2, 3), bin = c(1L, 2L, 1L)),
    list(text = "\xef\xbb\xbfv,g\n1,1\n\n2,2\n", args = list(x = "v", bin = "g"),
         x = c(1, 2), bin = c(1L, 2L))
  )
  for (case in cases) {
    path <- write_text(case$text)
    for (step in c(1, Inf)) {
      src <- do.call(csv_source, c(list(path), case$args, list(chunk_bytes = step)))
      got <- read_all(src)
      expect_identical(got$x, case$x, info = case$text)
      expect_identical(got$bin, case$bin, info = case$text)
    }
    unlink(path)
  }
})

test_that("several files, by name or pattern, are read as one source in order", {
  dir <- tempfile("parts")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (k in 1:3) {
    writeLines(c("v,g", paste(10 * k + 1:4, c(1, 2, 1, 2), sep = ",")),
               file.path(dir, sprintf("part-%d.csv", k)))
  }
  # A header-only file adds no chunk.
  writeLines("v,g", file.path(dir, "part-4.csv"))
  src <- csv_source(file.path(dir, "part-*.csv"), x = "v", bin = "g", chunk_bytes = 8)
  expect_identical(read_all(src)$x, c(11:14, 21:24, 31:34) + 0)
  one <- csv_source(file.path(dir, c("part-3.csv", "part-1.csv")), x = "v", bin = "g")
  expect_equal(one$n, 2)
  expect_identical(read_all(one)$x, c(31:34, 11:14) + 0)
  # The same names quoted are the same header; other names are not.
  writeLines(c('"v","g"', "41,1"), file.path(dir, "part-5.csv"))
  quoted <- csv_source(file.path(dir, "part-*.csv"), x = "v", bin = "g")
  expect_identical(read_all(quoted)$x, c(11:14, 21:24, 31:34, 41) + 0)
  writeLines(c("v,h", "1,1"), file.path(dir, "part-5.csv"))
  expect_error(csv_source(file.path(dir, "part-*.csv"), x = "v", bin = "g"),
               "part-5.csv: its header line differs from that of .*part-1.csv")

  # Sources of relative paths read their own files after a change of
  # working folder.
  in_dir <- function(path, expr) {
    old <- setwd(path)
    on.exit(setwd(old))
    expr
  }
  other <- file.path(dir, "other")
  dir.create(other)
  writeLines(c("v,g", "1000,1"), file.path(other, "part-1.csv"))
  made <- in_dir(dir, list(
    csv = csv_source("part-1.csv", x = "v", bin = "g"),
    text = text_source("part-1.csv", x = "v", bin = "g")))
  in_dir(other, for (src in made) {
    expect_identical(stream_stats(src, 2)$sum, c(24, 26))
  })
})

test_that("a gzip file is decompressed once, to a file removed on closing", {
  path <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(path))
  con <- gzfile(path, "w")
  writeLines(c("v,g", paste(1:50 / 4, rep(1:2, 25), sep = ",")), con)
  close(con)
  src <- csv_source(path, x = "v", bin = "g", chunk_bytes = 64)
  expect_true(is.na(src$n))
  s <- stream_stats(src, nbins = 2)
  expect_identical(s$sum, c(sum(seq(1, 49, 2) / 4), sum(seq(2, 50, 2) / 4)))
  expect_gt(attr(s, "chunks"), 1)
  rd <- environment(src$read)$rd
  expect_true(all(is.na(rd$real)))
  first <- src$read(1)
  copy <- rd$real[1L]
  expect_true(file.exists(copy))
  expect_identical(src$read(1), first)
  src$close()
  expect_false(file.exists(copy))
})

test_that("errors name the file's own line", {
  lines <- c("v,g", "1,1", "2,2", "3,1", "4,2", "5,1", "6,2", "7", "8,1", "9,2")
  path <- write_text(paste0(paste(lines, collapse = "\n"), "\n"))
  on.exit(unlink(path))
  name <- basename(path)
  for (step in c(1, 9, 20, Inf)) {
    src <- csv_source(path, x = "v", bin = "g", chunk_bytes = step, cache = FALSE)
    expect_error(stream_stats(src, nbins = 2),
                 paste0(name, " line 8: expected 2 fields but found 1"), info = step)
  }
  bad <- c("v,g", "1,1", "2,2", "x3,1", "4,2")
  path2 <- write_text(paste(c(bad, ""), collapse = "\n"))
  on.exit(unlink(path2), add = TRUE)
  for (step in c(1, 12, Inf)) {
    expect_error(stream_stats(csv_source(path2, x = "v", bin = "g", chunk_bytes = step), 2),
                 paste0(basename(path2), " line 4: column `v` holds \"x3\", not a number"))
  }
  # A type taken from the first lines that a later line does not fit.
  old <- csv_limits$sample
  csv_limits$sample <- 1000
  on.exit(csv_limits$sample <- old, add = TRUE)
  long <- c("v,g,note", paste(1:5000, 1, 1:5000, sep = ","), "5001,2,1.5")
  path3 <- write_text(paste(c(long, ""), collapse = "\n"))
  on.exit(unlink(path3), add = TRUE)
  src <- csv_source(path3, x = "v", bin = "g", columns = "note", chunk_bytes = 1e4)
  expect_error(stream_stats(src, 2),
               paste0("line 5,002: column `note` holds \"1.5\", not a whole number ",
                      ".*give colClasses = c\\(note = \"double\"\\)"))
  src <- csv_source(path3, x = "v", bin = "g", columns = "note", colClasses = c(note = "double"))
  expect_identical(stream_stats(src, 2)$n, c(5000, 1))
})

test_that("chunks are read by other processes in any order", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("v,g", paste(1:300, 1:3, sep = ",")), path)
  # No cache: the worker parses the chunks itself.
  src <- csv_source(path, x = "v", bin = "g", chunk_bytes = 200, cache = FALSE)
  here <- lapply(seq_len(src$n), src$read)
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  there <- parallel::clusterCall(cl, function(src, idx) lapply(idx, src$read), src,
                                 rev(seq_len(src$n)))[[1L]]
  expect_identical(rev(there), here)
  # Each process copied its chunks into a file of its own in the source's
  # folder, which goes with the source.
  scratch <- environment(src$read)$rd$scratch_dir
  expect_length(list.files(scratch), 2L)
  src$close()
  expect_false(dir.exists(scratch))
})

test_that("strings read again from the binary copy are the strings parsed", {
  path <- write_text(paste0(paste(tricky_lines, collapse = "\n"), "\n"))
  on.exit(unlink(path))
  for (step in c(9, 40, 1e6)) {
    src <- csv_source(path, x = "value", bin = "group", columns = "name", chunk_bytes = step)
    first <- read_all(src)
    expect_identical(first$name, tricky_rows$name)
    expect_identical(read_all(src), first)
    src$close()
  }
})

test_that("strings read as codes are the strings parsed, NA and doubled quotes too", {
  # A stray quote and a doubled one that read as the same string: the codes
  # of that chunk give way to the strings.
  lines <- c("k,v", "a,1", 'x"y,2', "NA,3", "b,4", '"x""y",5', ",6", "a,7", "b,8")
  path <- write_text(paste0(paste(lines, collapse = "\n"), "\n"))
  on.exit(unlink(path))
  for (step in c(12, 25, 1e6)) {
    src <- csv_source(path, chunk_bytes = step)
    plain <- lapply(seq_len(src$n), function(i) src$read(i, "k")$k)
    # Parsed, then from the cache.
    for (round in 1:2) {
      coded <- lapply(seq_len(src$n), function(i) src$read(i, "k", coded = TRUE)$k)
      expect_identical(lapply(coded, as.character), plain)
    }
    # The whole file holds both spellings, and so does the first of two
    # chunks copied from it; chunks of 12 bytes never do.
    expect_identical(vapply(coded, is.factor, NA)[[1L]], step == 12)
    d <- data.table::fread(path, na.strings = "NA")
    d$k <- gsub('""', '"', d$k, fixed = TRUE)
    expect_identical(as.data.frame(group_stats(src, "v", by = "k")),
                     as.data.frame(group_stats(as.data.frame(d), "v", by = "k")))
    src$close()
  }
})

test_that("a column of many distinct strings has its doubled quotes made single, chunk by chunk", {
  # Such a column's chunks are searched for doubled quotes in their text,
  # not string by string.
  k <- sprintf("id%03d", 1:400)
  k[250] <- '"x""y"'
  k[380] <- '"say ""hi"""'
  path <- write_text(paste0(paste(c("k,v", paste(k, 1:400, sep = ",")), collapse = "\n"), "\n"))
  on.exit(unlink(path))
  want <- gsub('""', '"', data.table::fread(path)$k, fixed = TRUE)
  expect_identical(want[c(250, 380)], c('x"y', 'say "hi"'))
  for (step in c(500, 2000, 1e6)) {
    src <- csv_source(path, chunk_bytes = step)
    for (coded in c(FALSE, TRUE)) {
      got <- unlist(lapply(seq_len(src$n), function(i) {
        as.character(src$read(i, "k", coded = coded)$k)
      }))
      expect_identical(got, want, info = paste(step, coded))
    }
    src$close()
  }
})

test_that("doubled quotes are one quote in quoted fields and two in fields that are not", {
  cases <- list(
    list(lines = c('5"" screen,1', '5" screen,2', 'ab""cd,3'),
         keys = c('5" screen', '5"" screen', 'ab""cd')),
    list(lines = c('"5"" screen",1', '5" screen,2', '"x,""y""",3', '"""hi""",4', 'x""y,5'),
         keys = c('"hi"', '5" screen', 'x""y', 'x,"y"')),
    list(lines = c('"",1', 'ab""c,2', 'ab"c,3'), keys = c("", 'ab""c', 'ab"c')))
  for (case in cases) {
    path <- write_text(paste0(paste(c("g,v", rep(case$lines, 50)), collapse = "\r\n"), "\r\n"))
    for (step in c(40, 1e6)) {
      s <- group_stats(csv_source(path, chunk_bytes = step), "v", by = "g")
      expect_identical(s$g, case$keys, info = paste(case$lines[1], step))
      expect_identical(sum(s$v_n), 50 * length(case$lines))
    }
    unlink(path)
  }
  # Each column on its own: another's field that is not quoted, blanks
  # around quotes, factors, and blanks kept.
  cases <- list(
    list(lines = c('k,m,v', 'a""b,x,1', 'z, "a""b",2'), by = "m", keys = c('a"b', "x")),
    list(lines = c('k,v', '"a""b",1', '"a""b",2', 'c,3'), args = list(colClasses = c(k = "factor")),
         keys = factor(c('a"b', "c"))),
    list(lines = c('k,v', '"a""b",1', 'c,3'), args = list(stringsAsFactors = TRUE),
         keys = factor(c('a"b', "c"))),
    list(lines = c('k,v', '"c""d",1', ' a""b,2'), args = list(strip.white = FALSE),
         keys = c(' a""b', 'c"d')),
    list(lines = c('k,v', '"a""b",1', ' "c""d" ,2'), args = list(strip.white = FALSE),
         keys = c(' "c""d" ', 'a"b')),
    list(lines = c('k,v', '"a""b",1', '\tc""d\t,2'), keys = c('\tc""d\t', 'a"b')))
  for (case in cases) {
    path <- write_text(paste0(paste(case$lines, collapse = "\n"), "\n"))
    for (bytes in list(NULL, 9)) {
      src <- do.call(csv_source, c(list(path, chunk_bytes = bytes), case$args))
      expect_identical(group_stats(src, "v", by = if (is.null(case$by)) "k" else case$by)[[1]],
                       case$keys, info = case$lines[2])
    }
    unlink(path)
  }
  # One value read from both kinds of field in the lines of one chunk: the
  # values read cannot tell them apart.
  for (quoted in c('"5"" screen"', ' "5"" screen" ')) {
    path <- write_text(paste0('g,v\n', quoted, ',1\n5"" screen,2\n'))
    expect_error(group_stats(csv_source(path), "v", by = "g"),
                 "chunk 1 read '5\"\" screen' in column `g` both from a quoted field")
    unlink(path)
  }
})

test_that("a cut never falls inside a quoted field, however the fields before it end", {
  # A quoted field that ends in a separator, then a row of 64 KiB: from the
  # window before the cut, its closing quote looks like an opening one.
  normal <- paste0(sprintf("%d,x,y,z\n", 1:100), collapse = "")
  special <- paste0("101,\"ab\ncd,\",", strrep("z", 65536), ",\"p\n5,x,y,z\"\n")
  path <- write_text(paste0("id,a,b,c\n", normal, special,
                            paste0(sprintf("%d,x,y,z\n", 102:110), collapse = "")))
  on.exit(unlink(path))
  want <- as.data.frame(group_stats(data.table::fread(path, data.table = FALSE), "id", by = "a"))
  step <- nchar(normal) + nchar("101,\"ab") + 65536
  for (bytes in c(step - 9, step, step + 3, 1e6)) {
    expect_identical(as.data.frame(group_stats(csv_source(path, chunk_bytes = bytes), "id",
                                               by = "a")), want, info = bytes)
  }
})

test_that("a reading sees the files as they are, or says why it cannot", {
  # Line ends of carriage returns alone.
  path <- write_text("g,y\ra,1\rb,2\ra,3\r")
  for (header in c(TRUE, FALSE)) {
    expect_error(csv_source(path, header = header), "lines end in carriage returns alone")
  }
  # Nor where a quoted cell holds a line feed.
  writeBin(charToRaw('g,y\ra,1\rb,"line\nbreak"\rc,3\r'), path)
  expect_error(csv_source(path), "lines end in carriage returns alone")
  # A carriage return in a quoted name of a header alone is no line end.
  writeBin(charToRaw('"a\rb",c'), path)
  expect_identical(csv_source(path)$n, 0L)
  # The first file rewritten with its columns in another order.
  writeLines(c("g,y", "1,10", "2,20", "1,30"), path)
  for (bytes in c(4, Inf)) {
    src <- csv_source(path, chunk_bytes = bytes)
    expect_identical(group_stats(src, "y", by = "g")$y_sum, c(40, 20))
    writeLines(c("y,g", "10,1", "20,2", "30,1"), path)
    expect_error(group_stats(src, "y", by = "g"), "header line changed since the source was made")
    writeLines(c("g,y", "1,10", "2,20", "1,30"), path)
  }
  unlink(path)
  # A compressed file rewritten after the source was made.
  gz <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(gz))
  put <- function(lines) {
    con <- gzfile(gz, "wb")
    writeLines(lines, con)
    close(con)
  }
  put(c("g,y", "a,1"))
  src <- csv_source(gz, x = "y", bin = "g", labels = c("a", "b", "c"))
  put(c("g,y", "a,1", "b,2", "a,3", "c,5", "c,6", "c,0"))
  expect_identical(stream_stats(src)$sum, c(4, 2, 11))
})

test_that("errors name the value the parser refused, and fread()'s own arguments type the columns", {
  refused <- list(list(value = "1e400", line = 4), list(value = "0x1p3", line = 4),
                  list(value = "1e-400", line = 4), list(value = '" 4"', line = 4, shown = " 4"))
  for (case in refused) {
    path <- write_text(paste0(paste(c("g,y", "a,1", "a,NaN", paste0("b,", case$value), "b,3"),
                                    collapse = "\n"), "\n"))
    shown <- if (is.null(case$shown)) case$value else case$shown
    expect_error(group_stats(csv_source(path), "y", by = "g"),
                 sprintf("line %d: column `y` holds \"%s\", not a number", case$line, shown),
                 fixed = TRUE, info = case$value)
    unlink(path)
  }
  # Whole numbers of 19 digits as values: doubles, as in memory.
  path <- write_text("k,v\na,1\na,2\nb,1000000000000000000\nb,\n")
  for (bytes in list(NULL, 5)) {
    expect_identical(group_stats(csv_source(path, chunk_bytes = bytes), "v", by = "k")$v_sum,
                     c(3, 1e18))
  }
  unlink(path)
  typed <- list(
    list(lines = c("g,y", "b,1", "a,2", "b,3"), args = list(stringsAsFactors = TRUE),
         keys = factor(c("a", "b"))),
    list(lines = c("g,y", "001,1", "01,2", "1,3"), args = list(keepLeadingZeros = TRUE),
         keys = c("001", "01", "1")),
    list(lines = c("g,y", "0,1", "1,2", "1,3"), args = list(logical01 = TRUE),
         keys = c(FALSE, TRUE)))
  for (case in typed) {
    path <- write_text(paste0(paste(case$lines, collapse = "\n"), "\n"))
    for (bytes in list(NULL, 5)) {
      src <- do.call(csv_source, c(list(path, chunk_bytes = bytes), case$args))
      expect_identical(group_stats(src, "y", by = "g")$g, case$keys, info = names(case$args))
    }
    unlink(path)
  }
  # A file removed since the source was made, on workers as in one process.
  path <- write_text("g,y\na,1\nb,2\n")
  for (arg in c("showProgress", "data.table")) {
    expect_error(do.call(csv_source, stats::setNames(list(path, TRUE), c("", arg))),
                 sprintf("`%s` is set by the source", arg))
  }
  src <- csv_source(path)
  unlink(path)
  for (cl in list(NULL, 2)) {
    expect_error(group_stats(src, "y", by = "g", cl = cl), "was removed\\): make it again")
  }
})

test_that("a chunk read again comes from its binary copy, removed on closing", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("v,g,id", paste(1:100 / 8, 1:4, letters[1:4], sep = ",")), path)
  src <- csv_source(path, x = "v", bin = "g", columns = "id", chunk_bytes = 300)
  first <- lapply(seq_len(src$n), src$read)
  rd <- environment(src$read)$rd
  # One copy per chunk and column.
  expect_length(list.files(rd$cache_dir), 3 * src$n)
  # The copies, not the file, answer now.
  saved <- readBin(path, "raw", file.size(path))
  writeBin(charToRaw(chartr("abcd", "zzzz", rawToChar(saved))), path)
  expect_identical(lapply(seq_len(src$n), src$read), first)
  dir <- c(rd$cache_dir, rd$scratch_dir)
  expect_length(dir, 2L)
  src$close()
  expect_false(any(dir.exists(dir)))
  expect_identical(src$read(1)$id[1:2], c("z", "z"))
  src$close()
})

test_that("bad arguments to csv_source() get errors that name them", {
  path <- write_text("a,b\n1,2\n")
  on.exit(unlink(path))
  cases <- list(
    list(list(file.path(tempdir(), "no-such-*.csv"), x = 1), "`file` must name existing files; no file matches"),
    list(list(1, x = 1), "`file` must be paths of files or glob patterns, not a double"),
    list(list(path, x = "c"), "`x` must name a column of the file \\(a, b\\), not \"c\""),
    list(list(path, bin = 3), "`bin` must be a column name or number of the file \\(1 to 2\\)"),
    list(list(path, x = 1, columns = list(1)), "`columns` must be column names or numbers"),
    list(list(path, x = 1, sep = ";;"), "`sep` must be a single character or \"auto\""),
    list(list(path, x = 1, dec = ""), "`dec` must be a single character"),
    list(list(path, x = 1, quote = NA), "`quote` must be a single character or \"\""),
    list(list(path, x = 1, header = "yes"), "`header` must be TRUE or FALSE"),
    list(list(path, x = 1, chunk_bytes = 0), "`chunk_bytes` must be a single number of bytes, at least 1"),
    list(list(path, x = 1, colClasses = c(a = "float")), "`colClasses` must be a named character vector"),
    list(list(path, x = 1, nrows = 3), "`nrows` is set by the source"),
    list(list(path, x = 1, cache = NA), "`cache` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(do.call(csv_source, case[[1L]]), case[[2L]])
  dup <- write_text("x,b\n1,2\n")
  on.exit(unlink(dup), add = TRUE)
  expect_error(csv_source(dup, bin = "b", columns = "x"), "`columns` must not hold a column named `x`")
})

test_that("a CSV source without fields reads every column, or those a caller selects", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines(c("g,v,u", "a,1,10", "b,2,20", "a,3,30"), path)
  src <- csv_source(path)
  ch <- tolvic:::read_chunk(src, 1L)
  expect_identical(names(ch), c("g", "v", "u"))
  expect_identical(names(tolvic:::source_read(src, 1L, c("v", "g"))), c("v", "g"))
  s <- group_stats(src, "v", by = "g")
  expect_identical(s$v_sum, c(4, 2))
})

test_that("a CSV file on forked workers gives the serial bits, in finer chunks", {
  skip_on_os("windows")
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  set.seed(7)
  d <- data.frame(v = round(100 + rnorm(2e4), 5), g = sample.int(7L, 2e4, TRUE))
  data.table::fwrite(d, path)
  src <- csv_source(path, x = "v", bin = "g")
  serial <- stream_stats(src, 7, progress = FALSE)
  expect_identical(cluster_stats(2, csv_source(path, x = "v", bin = "g"), 7, progress = FALSE),
                   serial)
  expect_gt(csv_source(path, x = "v", bin = "g")$finer(8)$n, src$n)
})
