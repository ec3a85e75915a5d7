# Accuracy of the means (and variances) against exact references: NIST's
# NumAcc data, nycflights13's weather, values far from zero, means near zero
# and merged parts, on each path through the engine.
#   R_LIBS=.lib Rscript bench/accuracy.R
# Environment: BENCH_SRC (the package source, default "."), BENCH_OUT (the
# folder of the results, default bench/results). Writes accuracy.{csv,md}.
#
# The exact mean of the doubles comes from error-free sums (the tests'
# helper-exact.R); errors are in units in the last place (ulp) of the exact
# mean. Where Rmpfr is installed, the exact means of the NumAcc and weather
# cases are checked against Rmpfr's at 300 bits as well.
suppressPackageStartupMessages(library(tolvic))
options(tolvic.warn = FALSE)
src_dir <- Sys.getenv("BENCH_SRC", ".")
out_dir <- Sys.getenv("BENCH_OUT", file.path(src_dir, "bench", "results"))
source(file.path(src_dir, "tests", "testthat", "helper-exact.R"))
eps <- .Machine$double.eps

numacc <- function(first, lo, hi) c(first, rep(c(lo, hi), 500))
cases <- list(
  list(name = "NumAcc1", x = c(10000001, 10000003, 10000002), bin = rep(1L, 3),
       cert_mean = 10000002, cert_sd = 1),
  list(name = "NumAcc2", x = numacc(1.2, 1.1, 1.3), bin = rep(1L, 1001),
       cert_mean = 1.2, cert_sd = 0.1),
  list(name = "NumAcc3", x = numacc(1000000.2, 1000000.1, 1000000.3), bin = rep(1L, 1001),
       cert_mean = 1000000.2, cert_sd = 0.1),
  list(name = "NumAcc4", x = numacc(10000000.2, 10000000.1, 10000000.3), bin = rep(1L, 1001),
       cert_mean = 10000000.2, cert_sd = 0.1)
)
if (requireNamespace("nycflights13", quietly = TRUE)) {
  w <- nycflights13::weather
  g <- interaction(w$origin, w$month, drop = TRUE)
  cases[[length(cases) + 1L]] <- list(name = "weather temp, origin x month", x = w$temp,
                                      bin = as.integer(g))
}
set.seed(15)
for (e in c(3, 6, 9, 12)) {
  cases[[length(cases) + 1L]] <- list(name = sprintf("1e%d + rnorm(n), 10 bins", e),
                                      x = 10^e + rnorm(1e5), bin = sample.int(10L, 1e5, TRUE),
                                      offset = 10^e)
}
cases[[length(cases) + 1L]] <- list(name = "rnorm(n, 5, 5): spread = mean", x = rnorm(1e5, 5, 5),
                                    bin = sample.int(10L, 1e5, TRUE))
cases[[length(cases) + 1L]] <- list(name = "rnorm(n, 1e-3): means near zero", x = rnorm(1e5, 1e-3),
                                    bin = sample.int(10L, 1e5, TRUE), near_zero = TRUE)

# The means of each path.
paths <- function(x, bin, nb) {
  chunks <- lapply(split(seq_along(x), ceiling(seq_along(x) / 997)),
                   function(i) list(x = x[i], bin = bin[i]))
  # Small chunks for one pass: many bins' reference values come from a
  # first chunk of one value or two.
  small <- lapply(split(seq_along(x), ceiling(seq_along(x) / 13)),
                  function(i) list(x = x[i], bin = bin[i]))
  grouped <- group_stats(data.frame(x = x, g = bin), "x", by = "g")
  w1 <- rep(1, length(x))
  set.seed(3)
  wr <- runif(length(x))
  list(
    "binned_stats()" = list(s = binned_stats(x, bin, nb)),
    "stream_stats(), chunks of 997" = list(s = stream_stats(chunks, nbins = nb, progress = FALSE)),
    "stream_stats(), one pass, chunks of 13" = list(s = stream_stats(small, nbins = nb, passes = 1,
                                                                     progress = FALSE)),
    "cluster_stats(), 2 workers" = if (.Platform$OS.type == "unix") {
      list(s = cluster_stats(2L, chunks, nbins = nb, progress = FALSE))
    },
    "group_stats()" = list(s = list(mean = grouped$x_mean[match(seq_len(nb), grouped$g)])),
    "binned_stats(), w = runif()" = list(s = binned_stats(x, bin, nb, w = wr), w = wr)
  )
}

ulp <- function(m) 2^(floor(log2(abs(m))) - 52)
lre <- function(est, cert) pmin(-log10(abs(est - cert) / abs(cert)), 15)

rows <- list()
for (cs in cases) {
  nb <- max(cs$bin)
  ok <- !is.na(cs$x)
  sds <- as.vector(tapply(cs$x[ok], cs$bin[ok], sd))
  for (p in names(ps <- paths(cs$x, cs$bin, nb))) {
    r <- ps[[p]]
    if (is.null(r)) next
    m <- r$s$mean
    err <- mean_error_ulps(m, cs$x, cs$bin, nb, r$w)
    row <- data.frame(case = cs$name, path = p, bins = nb,
                      max_ulps = max(abs(err)), over_1_ulp = sum(abs(err) > 1),
                      max_err_per_eps_sd = if (isTRUE(cs$near_zero)) max(abs(err) * ulp(m) / (eps * sds)) else NA,
                      lre_mean = NA_real_, lre_sd = NA_real_, var_rel_err = NA_real_)
    if (!is.null(cs$cert_mean) && is.null(r$w)) {
      row$lre_mean <- lre(m, cs$cert_mean)
      if (!is.null(r$s$sd)) row$lre_sd <- lre(r$s$sd, cs$cert_sd)
    }
    if (!is.null(cs$offset) && !is.null(r$s$var) && is.null(r$w)) {
      row$var_rel_err <- max(abs(r$s$var / as.vector(tapply(cs$x - cs$offset, cs$bin, var)) - 1))
    }
    rows[[length(rows) + 1L]] <- row
  }
  base <- as.vector(tapply(cs$x[ok], cs$bin[ok], mean))
  err <- mean_error_ulps(base, cs$x, cs$bin, nb)
  rows[[length(rows) + 1L]] <- data.frame(case = cs$name, path = "base mean(), for scale",
                                          bins = nb, max_ulps = max(abs(err)),
                                          over_1_ulp = sum(abs(err) > 1),
                                          max_err_per_eps_sd = if (isTRUE(cs$near_zero)) max(abs(err) * ulp(base) / (eps * sds)) else NA,
                                          lre_mean = if (!is.null(cs$cert_mean)) lre(base, cs$cert_mean) else NA,
                                          lre_sd = NA, var_rel_err = NA)
}

# Merging three parts of 1e6 + rnorm(n) against the whole.
set.seed(16)
x <- 1e6 + rnorm(3e5)
bin <- sample.int(4L, 3e5, TRUE)
whole <- binned_stats(x, bin, 4)
parts <- lapply(split(seq_along(x), rep(1:3, c(7e4, 11e4, 12e4))),
                function(i) binned_stats(x[i], bin[i], 4))
both <- merge_stats(parts)
err <- mean_error_ulps(both$mean, x, bin, 4)
rows[[length(rows) + 1L]] <- data.frame(case = "merge of 3 parts, 1e6 + rnorm(n)",
                                        path = "merge_stats()", bins = 4,
                                        max_ulps = max(abs(err)), over_1_ulp = sum(abs(err) > 1),
                                        max_err_per_eps_sd = NA, lre_mean = NA, lre_sd = NA,
                                        var_rel_err = max(abs(both$var / whole$var - 1)))
res <- do.call(rbind, rows)

check <- "Rmpfr not installed: exact means from error-free sums only"
if (requireNamespace("Rmpfr", quietly = TRUE)) {
  worst <- 0
  for (cs in cases[1:min(5, length(cases))]) {
    ok <- !is.na(cs$x)
    nb <- max(cs$bin)
    ex <- sapply(split(cs$x[ok], cs$bin[ok]), function(v) sum(Rmpfr::mpfr(v, 300)) / length(v))
    ex <- new("mpfr", unlist(ex))
    near <- as.numeric(ex)
    by_mpfr <- as.numeric(Rmpfr::mpfr(near, 300) - ex) / ulp(near)
    worst <- max(worst, abs(mean_error_ulps(near, cs$x, cs$bin, nb) - by_mpfr))
  }
  check <- sprintf(paste0("the exact means of the NumAcc and weather cases agree with Rmpfr's ",
                          "at 300 bits to %.1e ulp (the error of the rounded exact mean, by each)"), worst)
}

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "accuracy.csv"), row.names = FALSE)
fmt <- function(v, d) ifelse(is.na(v), "", formatC(v, digits = d, format = "fg"))
md <- c("# Accuracy of the means", "",
        "`make bench` (bench/accuracy.R). Errors of each bin's mean against the exact mean of its",
        "doubles, in units in the last place (ulp) of the exact mean; the largest over the bins and",
        "the number of bins more than 1 ulp away. `err / (eps sd)`: for means near zero, the largest",
        "error in units of the double precision of the bin's spread. LRE: log relative error against NIST's certified",
        "values of the decimal data (15 at most; the sd's LRE of NumAcc 3 and 4 is bounded by",
        "the decimal data's rounding to doubles). Variance: largest relative error against var()",
        "of the values less their offset (exact for them), or, merged, against the whole.",
        paste0("Reference: ", check, "."), "",
        sprintf("tolvic %s, %s, R %s.", utils::packageVersion("tolvic"), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                getRversion()), "",
        "| case | path | bins | max ulp | bins > 1 ulp | err / (eps sd) | LRE mean | LRE sd | var rel. error |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
        sprintf("| %s | %s | %d | %s | %d | %s | %s | %s | %s |", res$case, res$path, res$bins,
                fmt(res$max_ulps, 2), res$over_1_ulp, fmt(res$max_err_per_eps_sd, 2),
                fmt(res$lre_mean, 3), fmt(res$lre_sd, 3),
                ifelse(is.na(res$var_rel_err), "", formatC(res$var_rel_err, digits = 1, format = "e"))))
writeLines(md, file.path(out_dir, "accuracy.md"))
cat(md, sep = "\n")
