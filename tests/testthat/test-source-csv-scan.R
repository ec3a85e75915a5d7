# The byte-range scan against fread() of the whole file, over generated files
# with what cutting must survive.

# A file of `rows` records: a key, a number and a text field that may hold a
# stray quote, doubled quotes, separators or line ends inside quotes.
awkward_csv <- function(seed, rows, eol = "\n", bom = FALSE, final = TRUE, blank = FALSE,
                        long = FALSE) {
  set.seed(seed)
  text <- sample(c("plain", "5\" screen", "a \"b\" c", "\"q, \"\"x\"\" y\"",
                   "\"two\nlines\"", "\"\"", "\"ends\"\"\"", "x\"\"y"),
                 rows, replace = TRUE, prob = c(8, 2, 1, 2, 2, 1, 1, 1))
  if (long) text[sample.int(rows, 3)] <- strrep("w", 70000)
  text <- gsub("\n", eol, text, fixed = TRUE)
  body <- sprintf("%s,%s,%s", sample(c("a", "b", "c"), rows, replace = TRUE),
                  format(round(rnorm(rows), 3), trim = TRUE), text)
  if (blank) body[sample.int(rows, 5)] <- paste0(body[sample.int(rows, 5)], eol)
  out <- paste0(if (bom) "\ufeff", "k,v,note", eol, paste(body, collapse = eol),
                if (final) eol)
  path <- tempfile(fileext = ".csv")
  writeBin(charToRaw(enc2utf8(out)), path)
  path
}

test_that("chunks of awkward files hold the rows fread() reads from the whole file", {
  cases <- expand.grid(eol = c("\n", "\r\n"), bom = c(FALSE, TRUE), final = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  cases$blank <- c(FALSE, TRUE)
  cases$long <- c(FALSE, FALSE, FALSE, TRUE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    path <- awkward_csv(k, 400, cs$eol, cs$bom, cs$final, cs$blank, cs$long)
    whole <- data.table::fread(path, data.table = FALSE, blank.lines.skip = TRUE)
    # The source makes a doubled quote inside quotes one, as read.csv() does,
    # and leaves those of a field that is not quoted (x""y) as they are.
    quoted <- whole$note != "x\"\"y"
    whole$note[quoted] <- gsub("\"\"", "\"", whole$note[quoted], fixed = TRUE)
    for (bytes in c(37, 301, 4096)) {
      src <- csv_source(path, chunk_bytes = bytes, cache = FALSE)
      got <- lapply(seq_len(src$n), function(i) src$read(i))
      info <- sprintf("case %d, chunk_bytes %d", k, bytes)
      expect_identical(unlist(lapply(got, `[[`, "k")), whole$k, info = info)
      expect_identical(unlist(lapply(got, `[[`, "v")), whole$v, info = info)
      expect_identical(unlist(lapply(got, `[[`, "note")), whole$note, info = info)
    }
  }
})

test_that("a stray quote in an unquoted field leaves the groups those of the file", {
  path <- tempfile(fileext = ".csv")
  writeLines(c("g,v,note", "a,1,5\" screen", rep(c("b,2,\"x,\ny\"", "a,3,plain"), 200)), path)
  whole <- data.table::fread(path, data.table = FALSE)
  s <- group_stats(csv_source(path, chunk_bytes = 64), "v", by = "g")
  expect_identical(s$g, c("a", "b"))
  expect_identical(s$v_n, as.double(table(whole$g)))
  expect_identical(s$v_sum, as.vector(tapply(as.double(whole$v), whole$g, sum)))
})

test_that("a copied range tells whether it holds two quotes in a row, across pieces too", {
  path <- tempfile()
  on.exit(unlink(path))
  cases <- list(list('ab""cd', TRUE), list('""', TRUE), list('a"b"c"', FALSE),
                list('abc""', TRUE), list('"a"', FALSE), list("abc", FALSE))
  for (case in cases) {
    writeBin(charToRaw(case[[1L]]), path)
    size <- file.size(path)
    for (piece in 1:3) {
      out <- rawConnection(raw(), "wb")
      seen <- tolvic:::copy_range(path, 0, size, out, look = charToRaw('""'), piece = piece)
      copied <- rawConnectionValue(out)
      close(out)
      expect_identical(rawToChar(copied), case[[1L]])
      expect_identical(seen, case[[2L]], info = paste(case[[1L]], piece))
    }
  }
})
