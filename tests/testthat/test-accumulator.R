test_that("an accumulator gives the totals of one call, whatever the pieces", {
  set.seed(7)
  n <- 4000
  nbins <- 30L
  x <- random_values(n)
  bin <- random_bins(n, nbins)
  mean <- rnorm(nbins)
  codes <- sample(c(NA, -1L, 0:5), n, replace = TRUE)
  pieces <- split(seq_len(n), findInterval(seq_len(n), sort(sample.int(n, 9))))
  s <- binned_accumulator("sum", nbins)
  q <- binned_accumulator("sumsq", nbins, mean = mean)
  t <- binned_accumulator("tabulate", nbins, nlevels = 4)
  for (i in pieces) {
    s$add(x[i], bin[i])
    q$add(x[i], as.double(bin[i]))
    t$add(codes[i], bin[i])
  }
  expect_identical(s$value(), binned_sum(x, bin, nbins))
  expect_identical(q$value(), binned_sumsq(x, mean, bin, nbins))
  expect_identical(t$value(), binned_tabulate(codes, bin, nbins, 4))
})

test_that("an accumulator never writes into an object the caller can see", {
  start <- binned_sum(c(1, 2), c(1L, 2L), 2)
  alias <- start
  acc <- binned_accumulator("sum", 2, res = start)
  first <- acc$add(5, 1L)$value()
  acc$add(c(7, NA), c(2L, 2L))
  expect_identical(start[, "sum"], c(1, 2))
  expect_identical(alias, start)
  expect_identical(first[, "sum"], c(6, 2))
  expect_identical(acc$value()[2, ], c(count = 2, sum = 9, na = 1))
  f <- factor(c("a", "b"))
  named <- binned_accumulator("sum", 2, names = levels(f))
  expect_identical(rownames(named$add(c(1, 2), f)$value()), c("a", "b"))
})

test_that("an accumulator checks its arguments and each piece", {
  acc <- binned_accumulator("sum", 3)
  expect_error(binned_accumulator("sum"), "`nbins` is missing")
  expect_error(binned_accumulator("mean", 3), "`type` must be one of \"sum\", \"sumsq\", \"tabulate\"")
  expect_error(binned_accumulator("sumsq", 3, mean = 1:2), "`mean` must be one reference value")
  expect_error(binned_accumulator("tabulate", 3), "`nlevels` is missing")
  expect_error(binned_accumulator("sum", 2, names = "a"), "`names` must be NULL or")
  expect_error(binned_accumulator("sum", 2, res = integer(6)), "`res` must be a double vector")
  expect_error(acc$add("a", 1L), "`x` must be a numeric vector")
  expect_error(acc$add(1, 1:2), "`bin` must be .* as long as `x`")
  expect_error(acc$add(1, 1.5), "`bin` must hold whole numbers")
  expect_identical(acc$value(), binned_sum(numeric(), integer(), 3))
  full <- matrix(c(.Machine$integer.max - 1L, 0L), 1)
  tab <- binned_accumulator("tabulate", 1, nlevels = 1, res = full)
  tab$add(NA_integer_, 1L)
  expect_error(tab$add(NA_integer_, 1L),
               "cannot take this code: the count of code 0 or NA in bin 1 would reach 2,147,483,648")
  expect_identical(tab$value()[[1, 1]], .Machine$integer.max)
})

test_that("an accumulator feeds long vectors in pieces", {
  old <- mget(c("max_n", "piece"), envir = tolvic:::limits)
  on.exit(list2env(old, tolvic:::limits))
  x <- c(1, 2, NA, 4, 8, 16, 32)
  bin <- c(1L, 2L, 1L, 1L, 2L, 1L, 2L)
  whole <- binned_sum(x, bin, 2)
  assign("max_n", 3, envir = tolvic:::limits)
  assign("piece", 2, envir = tolvic:::limits)
  expect_identical(binned_accumulator("sum", 2)$add(x, bin)$value(), whole)
})

test_that("a tabulating accumulator is refused only when some cell would pass the largest count", {
  old <- mget(c("max_n", "piece", "max_count"), envir = tolvic:::limits,
              ifnotfound = list(NULL))
  on.exit(list2env(old, tolvic:::limits))
  assign("max_count", 6L, envir = tolvic:::limits)
  # One code in each of the four cells per piece: 24 codes in all, 6 in each cell.
  x <- c(NA, 1L, 0L, 1L)
  bin <- c(1L, 1L, 2L, 2L)
  for (split in list(c(max_n = 2^31 - 1, piece = 2^24), c(max_n = 3, piece = 2))) {
    list2env(as.list(split), tolvic:::limits)
    acc <- binned_accumulator("tabulate", 2, nlevels = 1)
    for (i in 1:3) acc$add(x, bin)
    acc$add(rep(x, 3), rep(bin, 3))
    full <- acc$value()
    expect_identical(bare(full), matrix(6L, 2, 2))
    expect_error(acc$add(x, bin), "The accumulator cannot take .* would reach 7, past 6")
    expect_error(acc$add(c(-1L, 2L, 1L), c(1L, 1L, 2L)), "code 1 in bin 2 would reach 7")
    expect_identical(acc$value(), full)
    # Codes that count nowhere still go in.
    acc$add(c(-1L, 2L, 1L, NA), c(1L, 1L, 3L, 0L))
    expect_identical(acc$value(), full)

    acc <- binned_accumulator("tabulate", 2, nlevels = 1, res = matrix(c(6L, 0L, 0L, 5L), 2))
    acc$add(rep(1L, 6), rep(1L, 6))$add(1L, 2L)
    expect_identical(bare(acc$value()), matrix(c(6L, 0L, 6L, 6L), 2))
  }
  # A long piece refused at its last two codes, after two calls of two codes
  # each went in, leaves nothing behind.
  acc <- binned_accumulator("tabulate", 2, nlevels = 1)
  acc$add(rep(x, 5), rep(bin, 5))
  before <- acc$value()
  expect_error(acc$add(c(x, NA, NA), c(bin, 1L, 1L)), "code 0 or NA in bin 1 would reach 8")
  expect_identical(acc$value(), before)
})

test_that("an add that stops part-way leaves the accumulator as it was", {
  old <- mget(c("max_n", "piece"), envir = tolvic:::limits)
  on.exit(list2env(old, tolvic:::limits))
  assign("max_n", 3, envir = tolvic:::limits)
  assign("piece", 2, envir = tolvic:::limits)
  set.seed(8)
  x <- random_values(9)
  codes <- sample(c(NA, 0:3), 9, replace = TRUE)
  bin <- sample.int(4, 9, replace = TRUE)
  types <- list(
    sum = list(shim = "native_sum", make = function() binned_accumulator("sum", 4), x = x),
    sumsq = list(shim = "native_sumsq", x = x,
                 make = function() binned_accumulator("sumsq", 4, mean = 1:4)),
    tabulate = list(shim = "native_tabulate", x = codes,
                    make = function() binned_accumulator("tabulate", 4, nlevels = 3))
  )
  # The second native call of a long add fails, or the user interrupts it.
  stops <- list(
    error = quote(stop("the routine failed")),
    interrupt = quote(signalCondition(structure(class = c("interrupt", "condition"),
                                                list(message = "", call = NULL))))
  )
  ns <- asNamespace("tolvic")
  for (type in names(types)) for (how in names(stops)) {
    t <- types[[type]]
    acc <- t$make()
    acc$add(t$x[1:2], bin[1:2])
    before <- acc$value()
    calls <- new.env()
    calls$n <- 0
    tracer <- bquote({
      assign("n", .(calls)$n + 1, envir = .(calls))
      if (.(calls)$n == 2) .(stops[[how]])
    })
    suppressMessages(trace(t$shim, tracer = tracer, where = ns, print = FALSE))
    got <- tryCatch(acc$add(t$x, bin), error = function(e) "error",
                    interrupt = function(e) "interrupt")
    suppressMessages(untrace(t$shim, where = ns))
    label <- paste(type, how)
    expect_identical(got, how, label = label)
    expect_identical(calls$n, 2, label = label)
    expect_identical(acc$value(), before, label = label)
    # The accumulator goes on as if the stopped add had never been made.
    acc$add(t$x, bin)
    whole <- t$make()
    whole$add(c(t$x[1:2], t$x), c(bin[1:2], bin))
    expect_identical(acc$value(), whole$value(), label = label)
  }
})
