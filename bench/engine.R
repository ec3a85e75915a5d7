# The statistics engine against the routines it is built on, against the cost
# of reading its files, and against a SQL engine; its agreement with itself
# over chunkings and clusters; its accuracy against exact references.
#
#   R_LIBS=<lib with tolvic> Rscript bench/engine.R
#
# Each block of cases runs in an R process of its own (this script, called
# with `--block NAME`); this process writes the data files, runs the blocks
# one after the other and writes results/engine.{csv,md}.
#
# Environment: BENCH_ENGINE_N (values in the files, default 5e7; the data in
# memory are a fifth of that), BENCH_ENGINE_OUT (folder of the results,
# default bench/results), BENCH_SRC (the package source, for the commit named
# in the report, default the current folder), BENCH_ENGINE_BLOCKS (which
# blocks, default all), BENCH_ENGINE_WORKERS (cluster workers, default 8),
# BENCH_ENGINE_COMMIT (the commit to name, when the package was installed
# from elsewhere than BENCH_SRC).
#
# Optional peers, used when installed: duckdb and nanoparquet (the SQL
# engine, from memory and from a Parquet file), fst (reading binary columns),
# Rmpfr (exact means).

args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
all_blocks <- c("memory", "stream", "cluster", "identity", "passes", "accuracy", "duckdb", "io")

n_file <- as.numeric(Sys.getenv("BENCH_ENGINE_N", "5e7"))
n_mem <- n_file / 5
nbins <- 1000L
workers <- as.integer(Sys.getenv("BENCH_ENGINE_WORKERS", "8"))
stopifnot(n_file >= 1e6, n_file %% 1e5 == 0, workers >= 1)

# Shared by the blocks ---------------------------------------------------------

# The values: 1e9 + rnorm(n) with 1% NA, bins 1:1000 at random, weights
# runif(), from seed `seed`.
make_data <- function(n, seed = 20260101) {
  set.seed(seed)
  x <- 1e9 + stats::rnorm(n)
  x[sample.int(n, n / 100)] <- NA
  list(x = x, bin = sample.int(nbins, n, replace = TRUE), w = stats::runif(n))
}

# Medians of repeated runs: each round runs every contender once, in turn, so
# that all see the same state of a shared machine; one untimed run each first.
time_rounds <- function(contenders, reps) {
  for (f in contenders) f()
  secs <- matrix(NA_real_, reps, length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in seq_len(reps)) {
    for (k in seq_along(contenders)) {
      invisible(gc())
      secs[r, k] <- system.time(contenders[[k]]())[["elapsed"]]
    }
  }
  list(median = apply(secs, 2, stats::median), runs = reps, all = secs)
}

rows <- list()
add_row <- function(section, case, contender, cores = 1, n = NA, runs = NA, median_s = NA,
                    value = NA, unit = "", target = "", met = NA, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    section = section, case = case, contender = contender, cores = cores, n = n, runs = runs,
    median_s = median_s, value = value, unit = unit, target = target, met = met, note = note,
    stringsAsFactors = FALSE)
}
# A ratio of two timed contenders, with its target `<= limit`.
add_ratio <- function(case, t, num, den, limit, n, cores = 1, note = "") {
  r <- t$median[[num]] / t$median[[den]]
  add_row("ratio", case, sprintf("%s / %s", num, den), cores = cores, n = n, runs = t$runs,
          value = r, unit = "ratio", target = sprintf("<= %g", limit), met = r <= limit,
          note = note)
  for (k in names(t$median)) {
    add_row("time", case, k, cores = if (k == num) cores else 1, n = n, runs = t$runs,
            median_s = t$median[[k]], unit = "s")
  }
  cat(sprintf("  %-44s %7.3f s / %7.3f s = %.2f (target <= %g)\n", case, t$median[[num]],
              t$median[[den]], r, limit))
}

# Two results are the same when identical() but for the number of chunks
# read, which tells how the data were cut, not what they hold.
same_stats <- function(a, b) {
  attr(a, "chunks") <- NULL
  attr(b, "chunks") <- NULL
  identical(a, b)
}
max_rel <- function(a, b) {
  d <- abs(a / b - 1)
  max(c(0, d[is.finite(d)]))
}
# "identical", or how far apart the means and variances are.
agreement <- function(a, b) {
  if (same_stats(a, b)) return("identical")
  sprintf("differ: means by %.1e, variances by %.1e relative; counts %s", max_rel(a$mean, b$mean),
          max_rel(a$var, b$var), if (identical(a$n, b$n) && identical(a$na, b$na)) "identical"
          else "differ")
}

file_paths <- function(dir, tag) c(x = file.path(dir, paste0(tag, "-x.bin")),
                                   bin = file.path(dir, paste0(tag, "-bin.bin")))

# Reads the files once, to have them in the page cache.
warm <- function(paths) {
  for (p in paths) {
    con <- file(p, "rb")
    while (length(readBin(con, "raw", 2^26))) NULL
    close(con)
  }
}

# Reads the files in the chunks of binary_source(): each chunk from its
# offset, with its own connection, `passes` times over.
read_floor <- function(paths, total, chunk, passes = 2) {
  types <- c(x = "double", bin = "integer")
  bytes <- c(x = 8, bin = 4)
  for (p in seq_len(passes)) {
    for (from in seq(0, total - 1, by = chunk)) {
      k <- min(chunk, total - from)
      for (f in names(paths)) {
        con <- file(paths[[f]], "rb")
        seek(con, from * bytes[[f]])
        v <- readBin(con, types[[f]], n = k, size = bytes[[f]])
        close(con)
        stopifnot(length(v) == k)
      }
    }
  }
  invisible()
}

make_cluster <- function(k, fork = FALSE) {
  cl <- if (fork) parallel::makeForkCluster(k) else parallel::makePSOCKcluster(k)
  parallel::clusterCall(cl, function(lib) .libPaths(lib), .libPaths())
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(tolvic)))
  cl
}

# Whether cluster_stats() makes forked workers itself when `cl` is their
# number (later releases; earlier ones take only a cluster).
forks_by_number <- function() {
  tryCatch({
    cluster_stats(1L, list(list(x = 1, bin = 1L)), nbins = 1, progress = FALSE)
    TRUE
  }, error = function(e) FALSE)
}

# The blocks ------------------------------------------------------------------

block_memory <- function() {
  d <- make_data(n_mem)
  x <- d$x
  bin <- d$bin
  w <- d$w
  nb <- nbins
  cat(sprintf("binned_stats() in memory, n = %s, %d bins at random\n", format(n_mem), nb))
  # The same values far from zero, with a spread a tenth of their mean, and
  # with means near zero: each takes its own way to exact means.
  kinds <- list(list(name = "", x = x),
                list(name = ", spread a tenth of the mean (100 + 10 z)", x = 100 + 10 * (x - 1e9)),
                list(name = ", means near zero (z)", x = x - 1e9))
  for (k in kinds) {
    v <- k$x
    t <- time_rounds(list(
      "binned_stats()" = function() binned_stats(v, bin, nb),
      "binned_sum() + binned_sumsq()" = function() {
        s <- binned_sum(v, bin, nb)
        binned_sumsq(v, s[, "sum"] / s[, "count"], bin, nb)
      }
    ), reps = 7)
    add_ratio(paste0("binned_stats(), unweighted", k$name), t, "binned_stats()",
              "binned_sum() + binned_sumsq()", 2.5, n_mem,
              note = "the routines' composition: sums, bin means, squared deviations")
  }
  t <- time_rounds(list(
    "binned_stats(w = )" = function() binned_stats(x, bin, nb, w = w, weights = "frequency"),
    "bySum() + bySumsq()" = function() {
      s <- bySum(x, bin, nb, w)
      bySumsq(x, (s[, "sum"] / s[, "weight"])[bin], bin, nb, w)
    }
  ), reps = 7)
  add_ratio("binned_stats(), frequency weights", t, "binned_stats(w = )", "bySum() + bySumsq()",
            3, n_mem, note = "weights runif(); the composition includes the per-value means m[bin]")
}

block_stream <- function() {
  paths <- file_paths(data_dir, "big")
  warm(paths)
  src <- binary_source(x = paths[["x"]], bin = paths[["bin"]], chunk_size = NULL)
  chunk <- src$sizes[1]
  cat(sprintf("stream_stats() from binary files, n = %s in %d chunks of %s\n", format(n_file),
              src$n, format(chunk)))
  t <- time_rounds(list(
    "stream_stats()" = function() stream_stats(src, nbins, progress = FALSE),
    "readBin() twice" = function() read_floor(paths, n_file, chunk)
  ), reps = 5)
  add_ratio("stream_stats() from binary files", t, "stream_stats()", "readBin() twice", 1.3,
            n_file, note = sprintf("%d chunks of %s values (the default size), page cache warm",
                                   src$n, format(chunk, big.mark = ",")))
}

block_cluster <- function() {
  paths <- file_paths(data_dir, "big")
  warm(paths)
  src <- binary_source(x = paths[["x"]], bin = paths[["bin"]], chunk_size = NULL)
  by_number <- forks_by_number()
  cat(sprintf("cluster_stats() with %d workers, n = %s; forked workers by their number: %s\n",
              workers, format(n_file), if (by_number) "yes" else "no"))
  cl <- make_cluster(workers)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fcl <- make_cluster(workers, fork = TRUE)
  on.exit(parallel::stopCluster(fcl), add = TRUE)
  serial <- stream_stats(src, nbins, progress = FALSE)
  contenders <- list(
    "cluster_stats(), socket workers" = list(cl, sprintf("makePSOCKcluster(%d)", workers)),
    "cluster_stats(), fork cluster" = list(fcl, sprintf("makeForkCluster(%d) given as `cl`",
                                                        workers)))
  if (by_number) {
    contenders[["cluster_stats(), forked workers"]] <-
      list(workers, sprintf("`cl = %d`: forked by cluster_stats()", workers))
  }
  runs <- lapply(contenders, function(cn) {
    where <- cn[[1]]
    function() cluster_stats(where, src, nbins, progress = FALSE)
  })
  runs[["stream_stats()"]] <- function() stream_stats(src, nbins, progress = FALSE)
  t <- time_rounds(runs, reps = 5)
  for (k in names(contenders)) {
    case <- sprintf("%s, %d workers", k, workers)
    r <- t$median[[k]] / t$median[["stream_stats()"]]
    add_row("ratio", case, sprintf("%s / stream_stats()", k), cores = workers, n = n_file,
            runs = t$runs, value = r, unit = "ratio", target = "<= 0.2", met = r <= 0.2,
            note = sprintf("%s; %d chunks; result against serial: %s", contenders[[k]][[2]],
                           src$n, agreement(cluster_stats(contenders[[k]][[1]], src, nbins,
                                                          progress = FALSE), serial)))
    add_row("time", case, k, cores = workers, n = n_file, runs = t$runs,
            median_s = t$median[[k]], unit = "s")
    add_row("time", case, "stream_stats()", n = n_file, runs = t$runs,
            median_s = t$median[["stream_stats()"]], unit = "s")
    cat(sprintf("  %-44s %7.3f s / %7.3f s = %.2f (target <= 0.2)\n", case, t$median[[k]],
                t$median[["stream_stats()"]], r))
  }
}

block_identity <- function() {
  n <- n_file / 10
  paths <- file_paths(data_dir, "small")
  warm(paths)
  x <- readBin(paths[["x"]], "double", n)
  bin <- readBin(paths[["bin"]], "integer", n)
  cat(sprintf("Agreement over chunkings and clusters, n = %s\n", format(n)))
  whole <- binned_stats(x, bin, nbins)
  ref <- stream_stats(binary_source(x = paths[["x"]], bin = paths[["bin"]], chunk_size = NULL),
                      nbins, progress = FALSE)
  record <- function(case, other, against = "serial stream_stats()", vs = ref) {
    a <- agreement(other, vs)
    add_row("identity", case, sprintf("identical() to %s", against), n = n,
            value = as.numeric(a == "identical"), unit = "yes/no", target = "yes",
            met = a == "identical", note = a)
    cat(sprintf("  %-52s %s\n", case, a))
  }
  record("stream_stats() default chunks vs binned_stats()", ref, "binned_stats()", whole)
  for (size in c(1e6, 333331, 65537, 4096 * 3 + 1)) {
    s <- stream_stats(binary_source(x = paths[["x"]], bin = paths[["bin"]], chunk_size = size),
                      nbins, progress = FALSE)
    record(sprintf("stream_stats(), binary chunks of %s",
                   format(size, big.mark = ",", scientific = FALSE)), s)
  }
  set.seed(7)
  cuts <- sort(sample.int(n - 1, 57))
  idx <- split(seq_len(n), findInterval(seq_len(n), cuts + 1))
  chunks <- lapply(idx, function(i) list(x = x[i], bin = bin[i]))
  record("stream_stats(), 58 chunks of random sizes in a list",
         stream_stats(chunks, nbins, progress = FALSE))
  src <- binary_source(x = paths[["x"]], bin = paths[["bin"]], chunk_size = n / 20)
  big <- make_cluster(max(8L, workers))
  on.exit(parallel::stopCluster(big), add = TRUE)
  by_number <- forks_by_number()
  for (k in c(1L, 2L, 3L, 8L)) {
    plural <- if (k > 1) "s" else ""
    record(sprintf("cluster_stats(), %d socket worker%s, 20 chunks", k, plural),
           cluster_stats(big[seq_len(k)], src, nbins, progress = FALSE))
    if (by_number) {
      record(sprintf("cluster_stats(), %d forked worker%s, 20 chunks", k, plural),
             cluster_stats(k, src, nbins, progress = FALSE))
    }
  }
}

block_passes <- function() {
  nb <- 1e6
  set.seed(20260102)
  chunks <- lapply(seq_len(200), function(i) {
    x <- 1e9 + stats::rnorm(1000)
    x[sample.int(1000, 10)] <- NA
    list(x = x, bin = sample.int(nb, 1000, replace = TRUE))
  })
  cat("stream_stats() one pass against two, 1e6 bins, 200 chunks of 1000 values\n")
  t <- time_rounds(list(
    "passes = 1" = function() stream_stats(chunks, nb, passes = 1, progress = FALSE),
    "passes = 2" = function() stream_stats(chunks, nb, passes = 2, progress = FALSE)
  ), reps = 5)
  add_ratio("stream_stats(), 1e6 bins, 200 chunks of 1000", t, "passes = 1", "passes = 2", 1.2,
            2e5, note = "chunks in a list")
}

# Exact per-bin sums of doubles: each value is cut into signed 26-bit integer
# limbs on a grid common to all values (x = sum_j l_j 2^(e - 26 j), exactly,
# since taking the whole part of a double and its remainder loses nothing).
# Per-bin sums of limbs stay below 2^53 and so are exact in any order; the
# limbs' sums are then combined in Rmpfr at enough bits to hold them all,
# or, without Rmpfr, added from the smallest with compensation (to about one
# rounding).
exact_means <- function(x, bin, nb) {
  ok <- !is.na(x)
  x <- x[ok]
  bin <- bin[ok]
  count <- tabulate(bin, nb)
  stopifnot(max(count) < 2^26)
  nz <- abs(x[x != 0])
  top <- ceiling(log2(max(nz))) + 1
  low <- floor(log2(min(nz))) - 53
  limbs <- ceiling((top - low) / 26) + 1
  r <- x * 2^-top
  sums <- matrix(0, nb, limbs)
  for (j in seq_len(limbs)) {
    r <- r * 2^26
    l <- trunc(r)
    r <- r - l
    s <- rowsum(l, bin, reorder = TRUE)
    sums[as.integer(rownames(s)), j] <- s[, 1]
  }
  stopifnot(all(r == 0))
  scale <- top - 26 * seq_len(limbs)
  if (requireNamespace("Rmpfr", quietly = TRUE)) {
    bits <- 26 * limbs + 128
    out <- lapply(seq_len(nb), function(b) {
      tot <- sum(Rmpfr::mpfr(sums[b, ], bits) * Rmpfr::mpfr(2, bits)^scale)
      tot / count[b]
    })
    return(list(mean = do.call(c, out), how = sprintf("limbs combined in Rmpfr at %d bits", bits)))
  }
  mean <- vapply(seq_len(nb), function(b) {
    terms <- sums[b, ] * 2^scale
    terms <- terms[order(abs(terms))]
    s <- 0
    comp <- 0
    for (v in terms) {
      t <- s + v
      comp <- comp + if (abs(s) >= abs(v)) (s - t) + v else (v - t) + s
      s <- t
    }
    (s + comp) / count[b]
  }, 0)
  list(mean = mean, how = "limbs added with compensation in doubles (good to about 2^-52)")
}

mean_error <- function(m, exact) {
  if (inherits(exact, "mpfr")) {
    as.numeric(max(abs((Rmpfr::mpfr(m, Rmpfr::getPrec(exact)[1]) - exact) / exact)))
  } else {
    max(abs(m / exact - 1))
  }
}

block_accuracy <- function() {
  n <- n_mem
  nb <- nbins
  cat(sprintf("Accuracy, n = %s, %d bins\n", format(n), nb))
  have_mpfr <- requireNamespace("Rmpfr", quietly = TRUE)
  # Variance: x - c is exact (Sterbenz: x lies within [c/2, 2c]), and base
  # R's var() of the shifted values, two passes with long double sums, is
  # exact to about one rounding since their mean is near zero against their
  # spread. Rmpfr at 256 bits checks that on three bins.
  for (c0 in c(1e9, 1e12)) {
    set.seed(20260103)
    x <- c0 + stats::rnorm(n)
    x[sample.int(n, n / 100)] <- NA
    bin <- sample.int(nb, n, replace = TRUE)
    d <- x - c0
    stopifnot(all(abs(d) < c0 / 2, na.rm = TRUE))
    ref <- as.vector(tapply(d, factor(bin, levels = seq_len(nb)), stats::var, na.rm = TRUE))
    check <- if (have_mpfr) {
      max(vapply(1:3, function(b) {
        v <- Rmpfr::mpfr(d[bin == b & !is.na(d)], 256)
        m <- sum(v) / length(v)
        exact <- sum((v - m)^2) / (length(v) - 1)
        as.numeric(abs(Rmpfr::mpfr(ref[b], 256) / exact - 1))
      }, 0))
    } else NA
    s <- binned_stats(x, bin, nb)
    e <- max_rel(s$var, ref)
    add_row("accuracy", sprintf("var, %g + rnorm(n)", c0), "binned_stats()", n = n, value = e,
            unit = "max rel. error",
            note = sprintf("reference: var() of x - %g per bin%s", c0, if (have_mpfr)
              sprintf("; it differs from Rmpfr's on 3 bins by %.1e", check) else ""))
    naive <- {
      q <- binned_sumsq(x, numeric(nb), bin, nb)[, "sumsq"]
      (q - s$sum^2 / s$n) / (s$n - 1)
    }
    add_row("accuracy", sprintf("var, %g + rnorm(n)", c0), "sum-of-squares formula", n = n,
            value = max_rel(naive, ref), unit = "max rel. error",
            note = "(sum(x^2) - sum(x)^2 / n) / (n - 1), for scale")
    cat(sprintf("  var at %g + rnorm: %.2e (reference checked: %s)\n", c0, e, format(check)))
  }
  # Means against the exact means of the doubles.
  cases <- list(
    "mean, sample(-1e6:1e6) + 3" = function() as.double(sample(-1e6:1e6, n, replace = TRUE) + 3),
    "mean, rnorm(n, mean = 0.01)" = function() stats::rnorm(n, mean = 0.01),
    "mean, 1e9 + rnorm(n)" = function() 1e9 + stats::rnorm(n)
  )
  for (case in names(cases)) {
    set.seed(20260104)
    x <- cases[[case]]()
    x[sample.int(n, n / 100)] <- NA
    bin <- sample.int(nb, n, replace = TRUE)
    ex <- exact_means(x, bin, nb)
    s <- binned_stats(x, bin, nb)
    e <- mean_error(s$mean, ex$mean)
    err <- abs(as.numeric(Rmpfr_or_double(s$mean) - ex$mean))
    ulps <- max(err / ulp(as.numeric(ex$mean)))
    ok <- !is.na(x)
    scale <- max(err / (rowsum(abs(x[ok]), bin[ok], reorder = TRUE)[, 1] / s$n))
    add_row("accuracy", case, "binned_stats()", n = n, value = e, unit = "max rel. error",
            note = sprintf(paste0("exact mean: %s; largest error %.2f units in the last place, ",
                                  "%.1e of the mean of |x|"), ex$how, ulps, scale))
    cat(sprintf("  %-32s %.2e (%.2f ulp, %.1e of mean |x|)\n", case, e, ulps, scale))
  }
}

# The spacing of doubles at m: a unit in the last place.
ulp <- function(m) 2^(floor(log2(abs(m))) - 52)

Rmpfr_or_double <- function(m) {
  if (requireNamespace("Rmpfr", quietly = TRUE)) Rmpfr::mpfr(m, 512) else m
}

block_duckdb <- function() {
  if (!requireNamespace("duckdb", quietly = TRUE) || !requireNamespace("DBI", quietly = TRUE)) {
    add_row("note", "duckdb", "not installed", note = "the SQL engine's cases were skipped")
    cat("duckdb is not installed: skipped\n")
    return()
  }
  d <- make_data(n_mem)
  df <- data.frame(bin = d$bin, x = d$x)
  rm(d)
  cores <- parallel::detectCores()
  paths <- file_paths(data_dir, "mem")
  writeBin(df$x, paths[["x"]])
  writeBin(df$bin, paths[["bin"]])
  warm(paths)
  drv <- if ("shared_home" %in% names(formals(duckdb::duckdb))) {
    duckdb::duckdb(shared_home = FALSE)
  } else {
    duckdb::duckdb()
  }
  con <- DBI::dbConnect(drv)
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE), add = TRUE)
  duckdb::duckdb_register(con, "t", df)
  sql <- "SELECT bin, count(x) AS n, avg(x) AS mean, var_samp(x) AS var FROM %s GROUP BY bin"
  query <- function(from) {
    out <- DBI::dbGetQuery(con, sprintf(sql, from))
    out[order(out$bin), ]
  }
  threads <- function(k) DBI::dbExecute(con, sprintf("SET threads TO %d", k))
  contenders <- list(
    "tolvic binned_stats()" = function() binned_stats(df$x, df$bin, nbins),
    "tolvic stream_stats(), binary files" = function() {
      stream_stats(binary_source(x = paths[["x"]], bin = paths[["bin"]]), nbins, progress = FALSE)
    },
    "duckdb, registered data frame, 1 thread" = function() {
      threads(1)
      query("t")
    },
    "duckdb, registered data frame, all threads" = function() {
      threads(cores)
      query("t")
    })
  if (forks_by_number()) {
    contenders[["tolvic cluster_stats(), forked workers, binary files"]] <- function() {
      cluster_stats(workers, binary_source(x = paths[["x"]], bin = paths[["bin"]]), nbins,
                    progress = FALSE)
    }
  }
  pq <- NULL
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    pq <- file.path(data_dir, "mem.parquet")
    nanoparquet::write_parquet(df, pq)
    warm(pq)
    from <- sprintf("read_parquet('%s')", pq)
    contenders[["duckdb, Parquet file, 1 thread"]] <- function() {
      threads(1)
      query(from)
    }
    contenders[["duckdb, Parquet file, all threads"]] <- function() {
      threads(cores)
      query(from)
    }
  }
  cat(sprintf("duckdb %s against tolvic, n = %s, %d bins\n", packageVersion("duckdb"),
              format(n_mem), nbins))
  t <- time_rounds(contenders, reps = 5)
  # Accuracy on these data, 1e9 + rnorm(): against var() of x - 1e9.
  ref_var <- as.vector(tapply(df$x - 1e9, df$bin, stats::var, na.rm = TRUE))
  ref_mean <- 1e9 + as.vector(tapply(df$x - 1e9, df$bin, mean, na.rm = TRUE))
  mine <- binned_stats(df$x, df$bin, nbins)
  theirs <- query("t")
  stopifnot(identical(as.double(theirs$n), mine$n))
  err <- list("tolvic binned_stats()" = c(max_rel(mine$var, ref_var), max_rel(mine$mean, ref_mean)))
  err[grep("^duckdb", names(contenders), value = TRUE)] <-
    list(c(max_rel(theirs$var, ref_var), max_rel(theirs$mean, ref_mean)))
  for (k in names(contenders)) {
    th <- if (grepl("all threads", k)) cores else if (grepl("workers", k)) workers else 1
    e <- err[[k]]
    add_row("duckdb", "count, mean, var_samp by bin", k, cores = th, n = n_mem, runs = t$runs,
            median_s = t$median[[k]], value = if (is.null(e)) NA else e[1],
            unit = "s; max rel. error of var",
            note = if (is.null(e)) "" else sprintf("max rel. error of the mean %.1e", e[2]))
    cat(sprintf("  %-46s %7.3f s%s\n", k, t$median[[k]],
                if (is.null(e)) "" else sprintf("  var error %.1e", e[1])))
  }
  add_row("note", "duckdb", sprintf("duckdb %s%s", packageVersion("duckdb"), if (!is.null(pq))
    sprintf(", nanoparquet %s", packageVersion("nanoparquet")) else ""))
}

block_io <- function() {
  paths <- file_paths(data_dir, "big")
  warm(paths)
  n <- n_file
  bytes <- sum(file.size(paths))
  read_all <- function() {
    cx <- file(paths[["x"]], "rb")
    x <- readBin(cx, "double", n)
    close(cx)
    cb <- file(paths[["bin"]], "rb")
    b <- readBin(cb, "integer", n)
    close(cb)
    stopifnot(length(x) == n, length(b) == n)
    invisible(list(x, b))
  }
  contenders <- list("readBin(), whole files" = read_all,
                     "readBin(), chunks of binary_source()" = function() {
                       read_floor(paths, n, chunk_size_for(), passes = 1)
                     })
  cores <- c("readBin(), whole files" = 1, "readBin(), chunks of binary_source()" = 1)
  notes <- list()
  if (requireNamespace("fst", quietly = TRUE)) {
    cols <- read_all()
    df <- data.frame(x = cols[[1]], bin = cols[[2]])
    rm(cols)
    f0 <- file.path(data_dir, "big-0.fst")
    f50 <- file.path(data_dir, "big-50.fst")
    fst::write_fst(df, f0, compress = 0)
    fst::write_fst(df, f50, compress = 50)
    rm(df)
    warm(c(f0, f50))
    all <- fst::threads_fst()
    for (plan in list(list(f0, 0, 1), list(f0, 0, all), list(f50, 50, 1), list(f50, 50, all))) {
      local({
        path <- plan[[1]]
        th <- plan[[3]]
        k <- sprintf("fst::read_fst(), compress = %d, %d thread%s", plan[[2]], th,
                     if (th > 1) "s" else "")
        contenders[[k]] <<- function() {
          fst::threads_fst(th)
          invisible(fst::read_fst(path))
        }
        cores[[k]] <<- th
        notes[[k]] <<- sprintf("file of %.0f MB", file.size(path) / 1e6)
      })
    }
  }
  cat(sprintf("Reading %s doubles and integers (%.0f MB) into R vectors\n", format(n), bytes / 1e6))
  t <- time_rounds(contenders, reps = 5)
  for (k in names(contenders)) {
    gbs <- bytes / t$median[[k]] / 1e9
    add_row("io", "read 5e7 doubles + integers", k, cores = cores[[k]], n = n, runs = t$runs,
            median_s = t$median[[k]], value = gbs, unit = "GB/s",
            note = if (is.null(notes[[k]])) "" else notes[[k]])
    cat(sprintf("  %-46s %7.3f s  %5.2f GB/s\n", k, t$median[[k]], gbs))
  }
  versions <- vapply(intersect("fst", rownames(utils::installed.packages())),
                     function(p) sprintf("%s %s", p, utils::packageVersion(p)), "")
  add_row("note", "io", paste(versions, collapse = ", "))
}

# Data files for the blocks that read files: `big` holds n_file values,
# `small` the first tenth of them, written in pieces of 1e6.
write_files <- function(dir) {
  big <- file_paths(dir, "big")
  small <- file_paths(dir, "small")
  cons <- lapply(c(big, small), file, "wb")
  on.exit(lapply(cons, close))
  set.seed(20260105)
  piece <- 1e6
  for (from in seq(0, n_file - 1, by = piece)) {
    k <- min(piece, n_file - from)
    x <- 1e9 + stats::rnorm(k)
    x[sample.int(k, k / 100)] <- NA
    b <- sample.int(nbins, k, replace = TRUE)
    writeBin(x, cons[[1]])
    writeBin(b, cons[[2]])
    keep <- seq_len(max(0, min(k, n_file / 10 - from)))
    if (length(keep)) {
      writeBin(x[keep], cons[[3]])
      writeBin(b[keep], cons[[4]])
    }
  }
}

# A block, in its own process ---------------------------------------------------
if (length(args) >= 2 && args[[1]] == "--block") {
  suppressPackageStartupMessages(library(tolvic))
  block <- args[[2]]
  data_dir <- Sys.getenv("BENCH_ENGINE_DATA")
  started <- Sys.time()
  load <- readLines("/proc/loadavg")
  get(paste0("block_", block))()
  res <- if (length(rows)) do.call(rbind, rows) else NULL
  if (!is.null(res)) {
    res$block <- block
    res$load <- sprintf("%s / %s", strsplit(load, " ")[[1]][1],
                        strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
    res$block_s <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  }
  saveRDS(res, file.path(data_dir, paste0("rows-", block, ".rds")))
  quit(save = "no")
}

# The driver ------------------------------------------------------------------
out_dir <- Sys.getenv("BENCH_ENGINE_OUT", "bench/results")
src_dir <- Sys.getenv("BENCH_SRC", ".")
blocks <- strsplit(Sys.getenv("BENCH_ENGINE_BLOCKS", paste(all_blocks, collapse = ",")), ",")[[1]]
stopifnot(all(blocks %in% all_blocks))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
data_dir <- tempfile("engine-bench-")
dir.create(data_dir)
started <- Sys.time()
cat(sprintf("Writing %s values to %s\n", format(n_file), data_dir))
write_files(data_dir)

rscript <- file.path(R.home("bin"), "Rscript")
for (b in blocks) {
  cat(sprintf("\n[%s]\n", b))
  status <- system2(rscript, c(shQuote(script), "--block", b),
                    env = c(sprintf("BENCH_ENGINE_DATA=%s", shQuote(data_dir)),
                            sprintf("BENCH_ENGINE_N=%s", format(n_file, scientific = FALSE))))
  if (status != 0) stop(sprintf("block %s failed (status %d)", b, status))
}
res <- do.call(rbind, lapply(blocks, function(b) readRDS(file.path(data_dir, paste0("rows-", b, ".rds")))))
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
unlink(data_dir, recursive = TRUE)

# The commit of the package measured: BENCH_ENGINE_COMMIT, or the source's.
commit <- function() {
  given <- Sys.getenv("BENCH_ENGINE_COMMIT")
  if (nzchar(given)) given else git("rev-parse", "--short", "HEAD")
}
git <- function(...) {
  out <- tryCatch(system2("git", c("-C", src_dir, ...), stdout = TRUE, stderr = FALSE),
                  error = function(e) NA_character_, warning = function(w) NA_character_)
  if (length(out)) out[1] else NA_character_
}
cpuinfo <- readLines("/proc/cpuinfo")
cpu_field <- function(name) {
  line <- grep(sprintf("^%s\\s*:", name), cpuinfo, value = TRUE)
  if (length(line)) sub(".*:\\s*", "", line[1]) else NA
}
machine <- c(
  processor = sprintf("%s (family %s, model %s%s)", cpu_field("model name"), cpu_field("cpu family"),
                      cpu_field("model"), if (grepl("hypervisor", cpu_field("flags")))
                        ", virtual machine" else ""),
  nproc = system2("nproc", stdout = TRUE),
  memory = sprintf("%.0f GiB", as.numeric(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"),
                                                                 value = TRUE))) / 2^20),
  R = R.version.string,
  tolvic = sprintf("%s, commit %s", utils::packageVersion("tolvic"), commit()),
  date = format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
  minutes = sprintf("%.1f", minutes)
)

res$machine <- machine[["processor"]]
res$nproc <- machine[["nproc"]]
res$r <- machine[["R"]]
res$commit <- commit()
csv <- file.path(out_dir, "engine.csv")
utils::write.csv(res, csv, row.names = FALSE)

# The report.
fmt_s <- function(s) ifelse(is.na(s), "", sprintf("%.3f", s))
fmt_e <- function(v) ifelse(is.na(v), "", sprintf("%.1e", v))
yes <- function(m) ifelse(is.na(m), "", ifelse(m, "met", "**not met**"))
md <- c(
  "# Benchmark of the statistics engine", "",
  sprintf("`make bench-engine` (bench/engine.R), %s values in the files, %s in memory, %d bins; data 1e9 + rnorm(n) with 1%% NA, seeded. Each block of cases ran in an R process of its own; times are medians of repeated runs (runs column), every contender once per round.",
          format(n_file, big.mark = ",", scientific = FALSE),
          format(n_mem, big.mark = ",", scientific = FALSE), nbins), "",
  "## Machine", "",
  "| | |", "| --- | --- |",
  sprintf("| %s | %s |", names(machine), machine),
  sprintf("| cores used | 1 for tolvic's serial cases (one R process, one thread); %d R worker processes for cluster_stats(); 1 or %s threads for duckdb and fst, as named |",
          workers, machine[["nproc"]]),
  "")
rt <- res[res$section == "ratio", ]
times <- res[res$section == "time", ]
tm <- function(case, who) {
  v <- times$median_s[times$case == case & times$contender == who]
  if (length(v)) v[1] else NA
}
parts <- strsplit(rt$contender, " / ", fixed = TRUE)
md <- c(md, "## Ratios", "",
        "| case | engine | s | baseline | s | ratio | target | | cores | runs | note |",
        "| --- | --- | ---: | --- | ---: | ---: | --- | --- | ---: | ---: | --- |",
        vapply(seq_len(nrow(rt)), function(i) {
          p <- parts[[i]]
          sprintf("| %s | %s | %s | %s | %s | %.2f | %s | %s | %d | %d | %s |", rt$case[i], p[1],
                  fmt_s(tm(rt$case[i], p[1])), p[2], fmt_s(tm(rt$case[i], p[2])), rt$value[i],
                  rt$target[i], yes(rt$met[i]), as.integer(rt$cores[i]), as.integer(rt$runs[i]),
                  rt$note[i])
        }, ""), "")
id <- res[res$section == "identity", ]
if (nrow(id)) {
  md <- c(md, "## Bit-identical results", "",
          sprintf("Data: the first %s values of the files. Compared with identical(), every column and attribute of the results but the count of the chunks read.",
                  format(n_file / 10, big.mark = ",", scientific = FALSE)), "",
          "| case | against | identical | detail |", "| --- | --- | --- | --- |",
          sprintf("| %s | %s | %s | %s |", id$case, sub("identical\\(\\) to ", "", id$contender),
                  ifelse(id$met, "yes", "**no**"), id$note), "")
}
ac <- res[res$section == "accuracy", ]
if (nrow(ac)) {
  md <- c(md, "## Accuracy", "",
          "Largest relative error over the bins. The variance's reference is base R's var() per bin of x - c, which is exact for x within [c/2, 2c] (Sterbenz's lemma) and computed by var() in two passes over values near zero, exact to about one rounding (checked against Rmpfr at 256 bits on three bins). The mean's reference is the exact mean of the doubles: each value is cut into 26-bit integer limbs on a grid common to all values, the limbs are summed per bin exactly (their sums stay below 2^53), and the limb sums are combined and divided in Rmpfr at enough bits to lose nothing before the final comparison (without Rmpfr: added with compensation in doubles, to about one rounding; the note says which).", "",
          "| case | method | max rel. error | note |", "| --- | --- | ---: | --- |",
          sprintf("| %s | %s | %s | %s |", ac$case, ac$contender, fmt_e(ac$value), ac$note), "")
}
dk <- res[res$section == "duckdb", ]
if (nrow(dk)) {
  md <- c(md, "## Against a SQL engine", "",
          sprintf("count, mean and var_samp by bin of the %s values in memory, 1e9 + rnorm(n); errors against the references above (mean: 1e9 + mean of x - 1e9 per bin).",
                  format(n_mem, big.mark = ",", scientific = FALSE)), "",
          "| contender | threads | s | max rel. error of var | note |", "| --- | ---: | ---: | ---: | --- |",
          sprintf("| %s | %d | %s | %s | %s |", dk$contender, as.integer(dk$cores), fmt_s(dk$median_s),
                  fmt_e(dk$value), dk$note), "")
}
io <- res[res$section == "io", ]
if (nrow(io)) {
  md <- c(md, "## Reading binary columns", "",
          sprintf("%s doubles and %s integers (%.0f MB as raw numbers) from files in the page cache into R vectors; GB/s of the raw numbers.",
                  format(n_file, big.mark = ",", scientific = FALSE),
                  format(n_file, big.mark = ",", scientific = FALSE), n_file * 12 / 1e6), "",
          "| reader | threads | s | GB/s | note |", "| --- | ---: | ---: | ---: | --- |",
          sprintf("| %s | %d | %s | %.2f | %s |", io$contender, as.integer(io$cores), fmt_s(io$median_s),
                  io$value, io$note), "")
}
nt <- res[res$section == "note", ]
if (nrow(nt)) {
  md <- c(md, "## Notes", "", sprintf("- %s: %s%s", nt$case, nt$contender,
                                       ifelse(nzchar(nt$note), paste0("; ", nt$note), "")), "")
}
md <- c(md, sprintf("Load average (1 min) at the start / end of each block: %s.",
                    paste(sprintf("%s %s", unique(res$block), tapply(res$load, res$block, `[`, 1)[unique(res$block)]),
                          collapse = "; ")), "")
writeLines(md, file.path(out_dir, "engine.md"))
cat(sprintf("\nwrote %s and engine.md (%.1f min)\n", csv, minutes))
