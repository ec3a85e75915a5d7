# Hostile input through every exported function. Each case is a call on the
# objects of `hostile_objects()` and either the error it must raise (a pattern
# that names the argument) or an expression, usually a plain model, whose
# value it must return. After every case the objects must be byte for byte as
# they were: nothing the caller can see is written, not even a result that is
# shared with another variable. Results have more than 16 cells, so a write
# past their end lands outside R's small-vector pools, where the sanitizers
# and valgrind see it.

hostile_objects <- function() {
  env <- new.env()
  local(envir = env, {
    big <- .Machine$integer.max
    x <- c(1.5, NA, -2, NaN, Inf, 0, -0, 1e308, 5e-324, -Inf, 4:13)
    bin <- c(1:7, 1:7, NA, 0L, -1L, 8L, big, -big)
    w <- seq(0.5, 10, by = 0.5)
    m <- seq_len(20) / 4
    mb <- c(1, NA, 3, 4, 5, 6, 7)
    codes <- c(0:4, NA, -1L, 5L, big, -big, 1:4, 4:1, 2L, 3L)
    acc <- binned_sum(x[1:10], bin[1:10], 7)
    alias <- acc
    tab <- binned_tabulate(codes[1:10], bin[1:10], 7, 4)
    tab_alias <- tab
    sizes <- c(3L, 2L, 5L, 0L, 6L, 1L, 4L, 1L, 1L, 2L, 7L, 0L, 5L, 3L, 2L, 2L, 1L, 9L, 1L, 1L)
  })
  env
}

snapshot <- function(env) serialize(mget(sort(ls(env)), envir = env), NULL)

refuses <- function(call, pattern) list(call = substitute(call), pattern = pattern)
returns <- function(call, value) list(call = substitute(call), value = substitute(value))

# Runs every case and fails once, listing each case that went wrong and how.
run_cases <- function(cases) {
  env <- hostile_objects()
  before <- snapshot(env)
  problems <- character()
  for (case in cases) {
    got <- tryCatch(eval(case$call, env), error = identity)
    failed <- inherits(got, "error")
    problem <- if (is.null(case$value)) {
      if (!failed) "returned instead of failing"
      else if (!grepl(case$pattern, conditionMessage(got))) paste("failed with", conditionMessage(got))
    } else if (failed) {
      paste("failed with", conditionMessage(got))
    } else if (!identical(bare(got), bare(eval(case$value, env)))) {
      "returned a wrong value"
    }
    if (!identical(snapshot(env), before)) {
      problem <- c(problem, "changed the caller's objects")
      env <- hostile_objects()
    }
    if (length(problem)) {
      problems <- c(problems, paste0(deparse1(case$call), ": ", paste(problem, collapse = "; ")))
    }
  }
  expect_identical(problems, character())
}

test_that("binned_sum refuses or handles hostile input", {
  run_cases(list(
    refuses(binned_sum(as.raw(1:20), bin, 7), "`x` must be a numeric vector, not a raw"),
    refuses(binned_sum(data.frame(x), bin, 7), "`x` must be a numeric vector, not a data frame"),
    refuses(binned_sum(x, list(bin), 7), "`bin` must be .*, not a list"),
    refuses(binned_sum(x, NULL, 7), "`bin` must be .*, not NULL"),
    refuses(binned_sum(x, bin + 0i, 7), "`bin` must be .*, not a complex"),
    refuses(binned_sum(x, c(bin[-1], 1.5), 7), "`bin` must hold whole numbers; element 20 is 1.5"),
    refuses(binned_sum(x, bin, NaN), "`nbins` must be"),
    refuses(binned_sum(x, bin, Inf), "`nbins` must be"),
    refuses(binned_sum(x, bin, -Inf), "`nbins` must be"),
    refuses(binned_sum(x, bin, NA_integer_), "`nbins` must be"),
    refuses(binned_sum(x, bin, TRUE), "`nbins` must be .*, not a logical TRUE"),
    refuses(binned_sum(x, bin, 7i), "`nbins` must be .*, not a complex"),
    refuses(binned_sum(x, bin, factor(7)), "`nbins` must be .*, not a factor"),
    refuses(binned_sum(x, bin, list(7)), "`nbins` must be .*, not a list"),
    refuses(binned_sum(x, bin, -2^31), "`nbins` must be"),
    refuses(binned_sum(x, bin, 1 + 2^-40), "`nbins` must be"),
    refuses(binned_sum(x, bin, 7, list(acc)), "`res` must be a double vector of 21 elements"),
    refuses(binned_sum(x, bin, 7, tab[1:21]), "`res` must be a double vector of 21"),
    refuses(binned_sum(x, bin, 7, acc > 0), "`res` must be a double vector of 21"),
    refuses(binned_sum(x, bin, 7, as.data.frame(acc)), "`res` must be a double vector of 21"),
    refuses(binned_sum(x, bin, 7, acc[-1]), "`res` must be a double vector of 21 elements .*, not a double vector of length 20"),
    refuses(binned_sum(x, bin, 7, c(acc, 0)), "`res` must be a double vector of 21 elements .*, not a double vector of length 22"),
    refuses(binned_sum(x, bin, 6, acc), "`res` must be a double vector of 18 elements"),
    # Bins: NA, 0, negative, past the end and both ends of the integer range count nowhere.
    returns(binned_sum(x, bin, 7), model_binned_sum(x, bin, 7)),
    returns(binned_sum(x, c(1:7, 1:7, NaN, 0, -1, 8, 2^31, -2^31), 7), model_binned_sum(x, bin, 7)),
    returns(binned_sum(x, c(1:7, 1:7, NA, -Inf, -2147483647, Inf, 2^53, -2^62), 7),
            model_binned_sum(x, bin, 7)),
    returns(binned_sum(x, rep(NA_integer_, 20), 7), matrix(0, 7, 3)),
    returns(binned_sum(x, bin, 0), matrix(0, 0, 3)),
    # Dimensions, names and other attributes of the inputs do not matter.
    returns(binned_sum(matrix(x, 4), array(bin, c(2, 2, 5)), matrix(7)),
            model_binned_sum(x, bin, 7)),
    returns(binned_sum(structure(x, names = letters[1:20], foo = "bar"), bin, 7),
            model_binned_sum(x, bin, 7)),
    returns(binned_sum(as.integer(c(1:19, NA)), bin, 7), model_binned_sum(c(1:19, NA), bin, 7)),
    returns(binned_sum(x > 0, bin, 7), model_binned_sum(as.double(x > 0), bin, 7)),
    # A shared, reshaped, compact or NA-holding result is added to, never written.
    returns(binned_sum(x, bin, 7, acc), model_binned_sum(x, bin, 7, bare(acc))),
    returns(binned_sum(x, bin, 7, alias), model_binned_sum(x, bin, 7, bare(acc))),
    returns(binned_sum(x, bin, 7, as.vector(acc)), model_binned_sum(x, bin, 7, bare(acc))),
    returns(binned_sum(x, bin, 7, matrix(acc, 3)), model_binned_sum(x, bin, 7, bare(acc))),
    returns(binned_sum(x, bin, 7, as.double(1:21)), model_binned_sum(x, bin, 7, matrix(1:21 + 0, 7))),
    returns(binned_sum(x, bin, 7, rep(c(NA, NaN, Inf), 7)),
            model_binned_sum(x, bin, 7, matrix(c(NA, NaN, Inf), 7, 3)))
  ))
})

test_that("binned_sumsq refuses or handles hostile input", {
  run_cases(list(
    refuses(binned_sumsq(NULL, mb, bin, 7), "`x` must be a numeric vector, not NULL"),
    refuses(binned_sumsq(list(x), mb, bin, 7), "`x` must be a numeric vector, not a list"),
    refuses(binned_sumsq(x + 0i, mb, bin, 7), "`x` must be a numeric vector, not a complex"),
    refuses(binned_sumsq(factor(x), mb, bin, 7), "`x` must be a numeric vector, not a factor"),
    refuses(binned_sumsq(x, mb[-1], bin, 7), "`mean` must be one reference value per bin \\(7\\), not a double vector of length 6"),
    refuses(binned_sumsq(x, c(mb, 8), bin, 7), "`mean` must be one reference value per bin \\(7\\), not a double vector of length 8"),
    refuses(binned_sumsq(x, NULL, bin, 7), "`mean` must be a numeric vector, not NULL"),
    refuses(binned_sumsq(x, as.list(mb), bin, 7), "`mean` must be a numeric vector, not a list"),
    refuses(binned_sumsq(x, as.character(mb), bin, 7), "`mean` must be a numeric vector, not a character"),
    refuses(binned_sumsq(x, mb + 0i, bin, 7), "`mean` must be a numeric vector, not a complex"),
    refuses(binned_sumsq(x, factor(mb), bin, 7), "`mean` must be a numeric vector, not a factor"),
    refuses(binned_sumsq(x, mb, bin[-1], 7), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(binned_sumsq(x, mb, c(bin, 1L), 7), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(binned_sumsq(x, mb, as.character(bin), 7), "`bin` must be .*, not a character"),
    refuses(binned_sumsq(x, mb, bin, NA), "`nbins` must be"),
    refuses(binned_sumsq(x, mb, bin, 7.5), "`nbins` must be"),
    refuses(binned_sumsq(x, mb, bin, -7), "`nbins` must be"),
    refuses(binned_sumsq(x, mb, bin, 2^31), "`nbins` must be"),
    refuses(binned_sumsq(x, mb, bin, 7, acc[-21]), "`res` must be a double vector of 21"),
    refuses(binned_sumsq(x, mb, bin, 7, c(acc, 1)), "`res` must be a double vector of 21"),
    refuses(binned_sumsq(x, mb, bin, 7, tab), "`res` must be a double vector of 21"),
    refuses(binned_sumsq(x, mb, bin, 7, "acc"), "`res` must be a double vector of 21"),
    returns(binned_sumsq(x, mb, bin, 7), model_binned_sumsq(x, mb, bin, 7)),
    returns(binned_sumsq(x, c(NaN, -Inf, Inf, 1e308, -0, 5e-324, NA), bin, 7),
            model_binned_sumsq(x, c(NaN, -Inf, Inf, 1e308, -0, 5e-324, NA), bin, 7)),
    returns(binned_sumsq(x, 1:7, bin, 7), model_binned_sumsq(x, as.double(1:7), bin, 7)),
    returns(binned_sumsq(x, numeric(), bin, 0), matrix(0, 0, 3)),
    returns(binned_sumsq(x, mb, rep(-.Machine$integer.max, 20), 7), matrix(0, 7, 3)),
    returns(binned_sumsq(x, mb, bin, 7, alias), model_binned_sumsq(x, mb, bin, 7, bare(acc)))
  ))
})

test_that("binned_tabulate refuses or handles hostile input", {
  run_cases(list(
    refuses(binned_tabulate(NULL, bin, 7, 4), "`x` must be an integer vector of codes.*, not NULL"),
    refuses(binned_tabulate(as.list(codes), bin, 7, 4), "`x` must be an integer vector of codes.*, not a list"),
    refuses(binned_tabulate(as.character(codes), bin, 7, 4), "`x` must be an integer vector of codes.*, not a character"),
    refuses(binned_tabulate(codes + 0i, bin, 7, 4), "`x` must be an integer vector of codes.*, not a complex"),
    refuses(binned_tabulate(codes, bin[-20], 7, 4), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(binned_tabulate(codes, c(bin, 1L), 7, 4), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(binned_tabulate(codes, list(bin), 7, 4), "`bin` must be .*, not a list"),
    refuses(binned_tabulate(codes, bin, NA, 4), "`nbins` must be"),
    refuses(binned_tabulate(codes, bin, 0.5, 4), "`nbins` must be"),
    refuses(binned_tabulate(codes, bin, 2^31, 4), "`nbins` must be"),
    refuses(binned_tabulate(codes, bin, 7, NA), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, NaN), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, Inf), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, 4.5), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, 2^31), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, "4"), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, c(4, 4)), "`nlevels` must be"),
    refuses(binned_tabulate(codes, bin, 7, factor(4)), "`nlevels` must be .*, not a factor"),
    refuses(binned_tabulate(codes, bin, 7, 4, tab[-1]), "`res` must be an integer vector of 35 elements"),
    refuses(binned_tabulate(codes, bin, 7, 4, c(tab, 0L)), "`res` must be an integer vector of 35 elements"),
    refuses(binned_tabulate(codes, bin, 7, 4, tab + 0), "`res` must be an integer vector of 35 elements"),
    refuses(binned_tabulate(codes, bin, 7, 4, tab > 0), "`res` must be an integer vector of 35 elements"),
    refuses(binned_tabulate(codes, bin, 7, 4, factor(tab)), "`res` must be an integer vector of 35 elements"),
    refuses(binned_tabulate(codes, bin, 7, 3, tab), "`res` must be an integer vector of 28 elements"),
    # An integer count cannot hold NA and still count.
    refuses(binned_tabulate(codes, bin, 7, 4, replace(tab, 9, NA)), "`res` must not be NA; element 9 is"),
    returns(binned_tabulate(integer(), integer(), 7, 4, replace(tab, 9, NA)), replace(tab, 9, NA)),
    # Codes of NA count in the first column; those outside 0..nlevels nowhere.
    returns(binned_tabulate(codes, bin, 7, 4), model_binned_tabulate(codes, bin, 7, 4)),
    returns(binned_tabulate(c(0:4, NaN, -1, 5, 2^31, -2^31, 1:4, 4:1, 2, 3), bin, 7, 4),
            model_binned_tabulate(replace(codes, 9:10, -1L), bin, 7, 4)),
    returns(binned_tabulate(c(0:4, NA, -Inf, Inf, 1:12), bin, 7, 4),
            model_binned_tabulate(c(0:4, NA, -1L, -1L, 1:12), bin, 7, 4)),
    returns(binned_tabulate(codes > 1, bin, 7, 1), model_binned_tabulate(as.integer(codes > 1), bin, 7, 1)),
    returns(binned_tabulate(codes, bin, 7, 0), model_binned_tabulate(codes, bin, 7, 0)),
    returns(binned_tabulate(codes, bin, 0, 4), matrix(0L, 0, 5)),
    returns(binned_tabulate(codes, rep(NA_integer_, 20), 7, 4), matrix(0L, 7, 5)),
    returns(binned_tabulate(matrix(codes, 5), matrix(bin, 5), 7, 4), model_binned_tabulate(codes, bin, 7, 4)),
    returns(binned_tabulate(codes, bin, 7, 4, tab_alias), model_binned_tabulate(codes, bin, 7, 4, bare(tab))),
    returns(binned_tabulate(codes, bin, 7, 4, 1:35), model_binned_tabulate(codes, bin, 7, 4, matrix(1:35, 7)))
  ))
})

test_that("bySum refuses or handles hostile input", {
  run_cases(list(
    refuses(bySum(NULL, bin, 7, w), "`x` must be a numeric vector, not NULL"),
    refuses(bySum(as.list(x), bin, 7, w), "`x` must be a numeric vector, not a list"),
    refuses(bySum(as.character(x), bin, 7, w), "`x` must be a numeric vector, not a character"),
    refuses(bySum(x + 0i, bin, 7, w), "`x` must be a numeric vector, not a complex"),
    refuses(bySum(factor(x), bin, 7, w), "`x` must be a numeric vector, not a factor"),
    refuses(bySum(x, bin[-1], 7, w), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(bySum(x, c(bin, 1L), 7, w), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(bySum(x, bin + 0.25, 7, w), "`bin` must hold whole numbers"),
    refuses(bySum(x, bin, NA, w), "`nbins` must be"),
    refuses(bySum(x, bin, -1, w), "`nbins` must be"),
    refuses(bySum(x, bin, 2^31, w), "`nbins` must be"),
    refuses(bySum(x, bin, 6.5, w), "`nbins` must be"),
    refuses(bySum(x, bin, integer(), w), "`nbins` must be .*, not an integer vector of length 0"),
    refuses(bySum(x, bin, 7, w[-1]), "`w` must be as long as `x` \\(20\\), not a double vector of length 19"),
    refuses(bySum(x, bin, 7, c(w, 1)), "`w` must be as long as `x` \\(20\\), not a double vector of length 21"),
    refuses(bySum(x, bin, 7, as.list(w)), "`w` must be a numeric vector, not a list"),
    refuses(bySum(x, bin, 7, w + 0i), "`w` must be a numeric vector, not a complex"),
    refuses(bySum(x, bin, 7, factor(w)), "`w` must be a numeric vector, not a factor"),
    refuses(bySum(x, bin, 7, 1), "`w` must be as long as `x`"),
    returns(bySum(x, bin, 7, w), model_bySum(x, bin, 7, w)),
    returns(bySum(x, bin, 7, rev(x)), model_bySum(x, bin, 7, rev(x))),
    returns(bySum(x, bin, 7, NULL), model_bySum(x, bin, 7, rep(1, 20))),
    returns(bySum(x, bin, 7, seq_len(20)), model_bySum(x, bin, 7, as.double(1:20))),
    returns(bySum(x, bin, 0, w), matrix(0, 0, 3)),
    returns(bySum(x, rep(c(NA, 0L, -1L, 8L), 5), 7, w), matrix(0, 7, 3)),
    returns(bySum(matrix(x, 2), matrix(bin, 2), 7, matrix(w, 2)), model_bySum(x, bin, 7, w))
  ))
})

test_that("bySumsq refuses or handles hostile input", {
  run_cases(list(
    refuses(bySumsq(NULL, m, bin, 7, w), "`x` must be a numeric vector, not NULL"),
    refuses(bySumsq(x, NULL, bin, 7, w), "`mean` must be a numeric vector, not NULL"),
    refuses(bySumsq(x, m[-1], bin, 7, w), "`mean` must be as long as `x` \\(20\\), not a double vector of length 19"),
    refuses(bySumsq(x, c(m, 1), bin, 7, w), "`mean` must be as long as `x` \\(20\\), not a double vector of length 21"),
    refuses(bySumsq(x, as.list(m), bin, 7, w), "`mean` must be a numeric vector, not a list"),
    refuses(bySumsq(x, as.character(m), bin, 7, w), "`mean` must be a numeric vector, not a character"),
    refuses(bySumsq(x, factor(m), bin, 7, w), "`mean` must be a numeric vector, not a factor"),
    refuses(bySumsq(x, m, bin[-1], 7, w), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(bySumsq(x, m, c(bin, 1L), 7, w), "`bin` must be .* as long as `x` \\(20\\)"),
    refuses(bySumsq(x, m, bin, NaN, w), "`nbins` must be"),
    refuses(bySumsq(x, m, bin, -7, w), "`nbins` must be"),
    refuses(bySumsq(x, m, bin, 2^31, w), "`nbins` must be"),
    refuses(bySumsq(x, m, bin, 0.1, w), "`nbins` must be"),
    refuses(bySumsq(x, m, bin, 7, w[-1]), "`w` must be as long as `x` \\(20\\)"),
    refuses(bySumsq(x, m, bin, 7, c(w, 1)), "`w` must be as long as `x` \\(20\\)"),
    refuses(bySumsq(x, m, bin, 7, "w"), "`w` must be a numeric vector, not a character"),
    returns(bySumsq(x, m, bin, 7, w), model_bySumsq(x, m, bin, 7, w)),
    returns(bySumsq(x, rev(x), bin, 7, rev(x)), model_bySumsq(x, rev(x), bin, 7, rev(x))),
    returns(bySumsq(x, 1:20, bin, 7, NULL), model_bySumsq(x, as.double(1:20), bin, 7, rep(1, 20))),
    returns(bySumsq(x, m, bin, 0, w), matrix(0, 0, 3)),
    returns(bySumsq(x, m, rep_len(bin[15:20], 20), 7, w), matrix(0, 7, 3))
  ))
})

test_that("the grouping functions refuse or handle hostile input", {
  run_cases(list(
    refuses(grouprunningcumsum(NULL, 5), "`x` must be an integer vector of sizes, not NULL"),
    refuses(grouprunningcumsum(as.list(sizes), 5), "`x` must be an integer vector of sizes, not a list"),
    refuses(grouprunningcumsum(sizes + 0i, 5), "`x` must be an integer vector of sizes, not a complex"),
    refuses(grouprunningcumsum(c(sizes, NaN), 5), "`x` must not be NA; element 21 is"),
    refuses(grouprunningcumsum(c(sizes, Inf), 5), "`x` must lie within"),
    refuses(grouprunningcumsum(c(-Inf, sizes), 5), "`x` must lie within"),
    refuses(grouprunningcumsum(c(sizes, -2^31), 5), "`x` must lie within"),
    refuses(grouprunningcumsum(sizes, NaN), "`limit` must be a single whole number"),
    refuses(grouprunningcumsum(sizes, Inf), "`limit` must be"),
    refuses(grouprunningcumsum(sizes, -Inf), "`limit` must be"),
    refuses(grouprunningcumsum(sizes, -2^31), "`limit` must be"),
    refuses(grouprunningcumsum(sizes, NA_integer_), "`limit` must be"),
    refuses(grouprunningcumsum(sizes, 5.5), "`limit` must be"),
    refuses(grouprunningcumsum(sizes, "5"), "`limit` must be .*, not a character"),
    refuses(grouprunningcumsum(sizes, NULL), "`limit` must be .*, not NULL"),
    refuses(grouprunningcumsum(sizes, list(5)), "`limit` must be .*, not a list"),
    refuses(grouprunningcumsum(sizes, 5i), "`limit` must be .*, not a complex"),
    refuses(grouprunningcumsum(sizes, factor(5)), "`limit` must be .*, not a factor"),
    refuses(grouprunningcumsum(sizes, integer()), "`limit` must be"),
    refuses(grouprunningcumsumindex(NULL, 5), "`x` must be an integer vector of sizes, not NULL"),
    refuses(grouprunningcumsumindex(as.character(sizes), 5), "`x` must be an integer vector of sizes"),
    refuses(grouprunningcumsumindex(factor(sizes), 5), "`x` must be an integer vector of sizes, not a factor"),
    refuses(grouprunningcumsumindex(c(sizes, NA), 5), "`x` must not be NA; element 21 is"),
    refuses(grouprunningcumsumindex(c(sizes, 1.5), 5), "`x` must hold whole numbers; element 21 is 1.5"),
    refuses(grouprunningcumsumindex(sizes, NA), "`limit` must be"),
    refuses(grouprunningcumsumindex(sizes, 2^31), "`limit` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, Inf), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, NaN), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, 2^31), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, -2^31), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, NA_integer_), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, NULL), "`carry` must be .*, not NULL"),
    refuses(grouprunningcumsumindex(sizes, 5, "0"), "`carry` must be .*, not a character"),
    refuses(grouprunningcumsumindex(sizes, 5, c(0, 0)), "`carry` must be"),
    refuses(grouprunningcumsumindex(sizes, 5, list(0)), "`carry` must be .*, not a list"),
    refuses(grouprunningcumsumindex(sizes, 5, factor(0)), "`carry` must be .*, not a factor"),
    refuses(grouprunningcumsumindex(sizes, 5, 0i), "`carry` must be .*, not a complex"),
    refuses(grouprunningcumsumindex(-sizes, 5, -big), "could fall"),
    refuses(grouprunningcumsumindex(c(-big, 0L, -1L), big), "could fall"),
    # The ends of the integer range are fine as sizes, limits and carries.
    returns(grouprunningcumsum(sizes, 5), model_grouprunningcumsum(sizes, 5)),
    returns(grouprunningcumsum(c(big, big, -big, -big, 1L, big), big),
            model_grouprunningcumsum(c(big, big, -big, -big, 1, big), big)),
    returns(grouprunningcumsum(c(-big, -big, -big, 3L), -big),
            model_grouprunningcumsum(c(-big, -big, -big, 3), -big)),
    returns(grouprunningcumsum(sizes, big), rep(1L, 20)),
    returns(grouprunningcumsum(sizes, -big), 1:20),
    returns(grouprunningcumsum(as.double(sizes), 5.0), model_grouprunningcumsum(sizes, 5)),
    returns(grouprunningcumsum(sizes > 2, 1L), model_grouprunningcumsum(as.integer(sizes > 2), 1)),
    returns(grouprunningcumsum(matrix(sizes, 4), matrix(5)), model_grouprunningcumsum(sizes, 5)),
    returns(grouprunningcumsumindex(sizes, 5, big), model_grouprunningcumsumindex(sizes, 5, as.double(big))),
    returns(grouprunningcumsumindex(sizes, big, big - 1L),
            model_grouprunningcumsumindex(as.double(sizes), big, big - 1)),
    returns(grouprunningcumsumindex(c(big, -big, big - 1L, 1L), big),
            model_grouprunningcumsumindex(c(big, -big, big - 1, 1), big)),
    # Sizes at or above the limit are never added, so they cannot take the sum low.
    returns(grouprunningcumsumindex(c(-big, -big, 0L), -big), list(code = c(2L, 2L, 2L), carry = 0L)),
    refuses(grouprunningcumsumindex(c(-big, -big, 0L), -big + 1L), "could fall"),
    # The running sum may reach -.Machine$integer.max exactly.
    returns(grouprunningcumsumindex(-sizes, 5, -big + 56L), model_grouprunningcumsumindex(-sizes, 5, -big + 56)),
    returns(grouprunningcumsumindex(integer(), -big, -big), list(code = integer(), carry = -big))
  ))
})
