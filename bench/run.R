# Times tolvic's routines against their peers and against the streaming limit
# of each routine, in one R process on the same data, and writes
# results/latest.csv; report.R then draws the plot and writes the table.
#
#   R_LIBS=<lib with tolvic> Rscript bench/run.R
#
# Environment: BENCH_N (observations, default 1e7), BENCH_OUT (folder of the
# results, default bench/results), BENCH_SRC (the package source, for the
# commit named in the report, default the current folder), BENCH_PARTS (which
# parts to run, default "binned,grouping").

suppressPackageStartupMessages({
  library(tolvic)
  library(bench)
  library(collapse)
  library(data.table)
})
setDTthreads(1L)  # tolvic runs on one thread; so do the peers (collapse's default)

n <- as.numeric(Sys.getenv("BENCH_N", "1e7"))
out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
src_dir <- Sys.getenv("BENCH_SRC", ".")
parts <- strsplit(Sys.getenv("BENCH_PARTS", "binned,grouping"), ",")[[1]]
script_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
stopifnot(n >= 1e5, n %% 1e4 == 0)

# The streaming limits -------------------------------------------------------
# Built with R's default flags, as the package is, into a temporary folder.
build_limits <- function() {
  dir <- tempfile("limits")
  dir.create(dir)
  file.copy(file.path(script_dir, "limits.cpp"), dir)
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off"), file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "limits.cpp"),
                 stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) stop(paste(log, collapse = "\n"))
  dll <- dyn.load(file.path(dir, paste0("limits", .Platform$dynlib.ext)))
  syms <- c("limit_x_bin", "limit_code_bin", "limit_x_bin_w", "limit_x_mean_bin_w", "bandwidth",
            "set_malloc")
  list(sym = lapply(setNames(syms, syms), getNativeSymbolInfo, PACKAGE = dll),
       command = grep("^g\\+\\+.* -c ", log, value = TRUE)[1])
}
limits <- build_limits()
L <- limits$sym
C_binned_sum <- tolvic:::C_binned_sum
C_binned_sumsq <- tolvic:::C_binned_sumsq
C_binned_tabulate <- tolvic:::C_binned_tabulate
C_bySum <- tolvic:::C_bySum
C_bySumsq <- tolvic:::C_bySumsq
C_grouprunningcumsum <- tolvic:::C_grouprunningcumsum
C_grouprunningcumsumindex <- tolvic:::C_grouprunningcumsumindex

# Timing ---------------------------------------------------------------------
# Each block of contenders is timed in three rounds, one contender after the
# other within a round, so that all of them see the same state of a shared
# machine; the median is over the pooled runs. Slow contenders run once per
# round, the others at least four times and for at least 0.1 s per round.
rounds <- 3L
time_runs <- function(fun, slow = FALSE) {
  m <- bench::mark(fun(), min_iterations = if (slow) 1 else 4, max_iterations = 100,
                   min_time = if (slow) 0 else 0.1, check = FALSE, memory = FALSE,
                   filter_gc = FALSE, time_unit = "s")
  as.numeric(m$time[[1]])
}

# Agreement with tolvic, checked once outside the timing: "identical", or the
# largest relative difference over the cells both compute.
agreement <- function(mine, theirs) {
  mine <- as.double(unlist(mine, use.names = FALSE))
  theirs <- as.double(unlist(theirs, use.names = FALSE))
  if (length(mine) != length(theirs)) return(list(ok = FALSE, detail = "different length"))
  if (identical(mine, theirs)) return(list(ok = TRUE, detail = "identical"))
  same_na <- identical(is.na(mine), is.na(theirs))
  d <- abs(mine - theirs) / pmax(abs(mine), 1e-300)
  worst <- max(c(0, d[!is.na(d)]))
  list(ok = same_na && worst <= 1e-9,
       detail = sprintf("%srel. diff %.1e", if (same_na) "" else "NA differ, ", worst))
}

rows <- list()
record <- function(routine, case, contender, kind, same, t, obs, agree, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    routine = routine, nbins = case$nbins, order = case$order, limit = case$limit,
    contender = contender, kind = kind, same_outputs = same, median_s = t$median,
    ns_per_obs = t$median / obs * 1e9, min_ns_per_obs = t$min / obs * 1e9,
    iterations = t$iterations,
    agrees = agree$ok, agreement = agree$detail, note = note, stringsAsFactors = FALSE)
}

# A contender: `run` is timed; `check(out)` compares its output with tolvic's.
contender <- function(label, kind, run, check = NULL, same = FALSE, slow = FALSE, obs = n,
                      note = "") {
  list(label = label, kind = kind, run = run, check = check, same = same, slow = slow,
       obs = obs, note = note)
}

# Runs one routine's contenders on one case: checks each once, then times
# them in rounds.
run_block <- function(routine, case, contenders) {
  where <- if (is.na(case$limit)) paste(format(case$nbins, scientific = FALSE), case$order) else
    paste("limit", format(case$limit, scientific = FALSE), case$order)
  cat(sprintf("%-24s %-14s ", routine, where))
  agree <- lapply(contenders, function(cn) {
    if (is.null(cn$check)) list(ok = NA, detail = "") else cn$check(cn$run())
  })
  times <- vector("list", length(contenders))
  for (r in seq_len(rounds)) {
    for (k in seq_along(contenders)) {
      times[[k]] <- c(times[[k]], time_runs(contenders[[k]]$run, contenders[[k]]$slow))
    }
    cat(".")
  }
  for (k in seq_along(contenders)) {
    cn <- contenders[[k]]
    t <- list(median = stats::median(times[[k]]), min = min(times[[k]]),
              iterations = length(times[[k]]))
    record(routine, case, cn$label, cn$kind, cn$same, t, cn$obs, agree[[k]], cn$note)
  }
  cat("\n")
}

# Data -----------------------------------------------------------------------
set.seed(20261222)
nlev <- 4L
x <- rnorm(n, mean = 50, sd = 10)
x[sample.int(n, n / 100)] <- NA
w <- runif(n, 0.5, 2)
code <- sample.int(nlev, n, replace = TRUE)
code[sample.int(n, n / 100)] <- NA
sizes <- sample.int(10L, n, replace = TRUE)
tab_n <- min(n, 1e6)  # table() takes seconds per 1e7 observations: timed on a prefix

binned_cases <- function(nbins, order, bin) {
  case <- list(nbins = nbins, order = order, limit = NA)
  nb <- as.integer(nbins)
  g <- GRP(bin)
  stopifnot(g$N.groups == nb)  # every bin is present, so collapse's groups are 1..nbins
  dt <- data.table(bin = bin, x = x)

  # binned_sum
  ref <- binned_sum(x, bin, nb)
  run_block("binned_sum", case, list(
    contender("streaming limit", "limit", function() .Call(L$limit_x_bin, x, bin)),
    contender("memory bandwidth", "bandwidth", function() .Call(L$bandwidth, list(x), list(bin))),
    contender("tolvic .Call", "tolvic", function() .Call(C_binned_sum, x, bin, nb, double(3 * nb)),
              function(o) agreement(ref, o), same = TRUE),
    contender("tolvic binned_sum()", "tolvic-R", function() binned_sum(x, bin, nb),
              function(o) agreement(ref, o), same = TRUE),
    contender("collapse fnobs+fsum", "peer", function() {
      k <- fnobs(x, g, use.g.names = FALSE)
      list(k, fsum(x, g, use.g.names = FALSE), g$group.sizes - k)
    }, function(o) agreement(ref, o), same = TRUE),
    contender("collapse fsum", "peer", function() fsum(x, g, use.g.names = FALSE),
              function(o) agreement(ref[, "sum"], o)),
    contender("data.table", "peer", function() {
      dt[, .(n = sum(!is.na(x)), s = sum(x, na.rm = TRUE), na = sum(is.na(x))), keyby = bin]
    }, function(o) agreement(ref, o[, -1]), same = TRUE, slow = nbins > 1000),
    contender("data.table sum", "peer", function() dt[, .(s = sum(x, na.rm = TRUE)), keyby = bin],
              function(o) agreement(ref[, "sum"], o$s), slow = nbins > 1000),
    contender("base rowsum", "peer", function() rowsum(x, bin, na.rm = TRUE),
              function(o) agreement(ref[, "sum"], o), slow = nbins > 1000),
    contender("base tabulate", "peer", function() tabulate(bin, nb),
              function(o) agreement(ref[, "count"] + ref[, "na"], o))
  ))

  # binned_sumsq, about the bin means
  m <- ref[, "sum"] / ref[, "count"]
  ref2 <- binned_sumsq(x, m, bin, nb)
  run_block("binned_sumsq", case, list(
    contender("streaming limit", "limit", function() .Call(L$limit_x_bin, x, bin)),
    contender("memory bandwidth", "bandwidth", function() .Call(L$bandwidth, list(x), list(bin))),
    contender("tolvic .Call", "tolvic",
              function() .Call(C_binned_sumsq, x, m, bin, nb, double(3 * nb)),
              function(o) agreement(ref2, o), same = TRUE),
    contender("tolvic binned_sumsq()", "tolvic-R", function() binned_sumsq(x, m, bin, nb),
              function(o) agreement(ref2, o), same = TRUE),
    contender("collapse fnobs+fvar", "peer", function() {
      k <- fnobs(x, g, use.g.names = FALSE)
      list(k, fvar(x, g, use.g.names = FALSE) * (k - 1), g$group.sizes - k)
    }, function(o) agreement(ref2, o), same = TRUE),
    contender("collapse fvar", "peer", function() fvar(x, g, use.g.names = FALSE),
              function(o) agreement(ref2[, "sumsq"] / (ref2[, "count"] - 1), o))
  ))

  # binned_tabulate; the combined code lays the cells out as tolvic does
  ref3 <- binned_tabulate(code, bin, nb, nlev)
  cells <- nb * (nlev + 1L)
  run_block("binned_tabulate", case, list(
    contender("streaming limit", "limit", function() .Call(L$limit_code_bin, code, bin)),
    contender("memory bandwidth", "bandwidth", function() .Call(L$bandwidth, list(), list(code, bin))),
    contender("tolvic .Call", "tolvic",
              function() .Call(C_binned_tabulate, code, bin, nb, nlev, integer(cells)),
              function(o) agreement(ref3, o), same = TRUE),
    contender("tolvic binned_tabulate()", "tolvic-R", function() binned_tabulate(code, bin, nb, nlev),
              function(o) agreement(ref3, o), same = TRUE),
    contender("collapse qtab", "peer", function() qtab(bin, code, na.exclude = FALSE),
              function(o) agreement(ref3, unclass(o)[, c(nlev + 1L, seq_len(nlev))]), same = TRUE),
    contender("base tabulate (combined code)", "peer",
              function() tabulate(bin + code * nb, cells),
              function(o) agreement(ref3[, -1], o[-seq_len(nb)])),
    contender("base table", "peer", function() table(bin[seq_len(tab_n)], code[seq_len(tab_n)]),
              slow = TRUE, obs = tab_n,
              note = sprintf("first %s observations", format(tab_n, big.mark = ",")))
  ))
  rm(dt)

  # bySum
  ref4 <- bySum(x, bin, nb, w)
  nax <- is.na(x)
  run_block("bySum", case, list(
    contender("streaming limit", "limit", function() .Call(L$limit_x_bin_w, x, bin, w)),
    contender("memory bandwidth", "bandwidth", function() .Call(L$bandwidth, list(x, w), list(bin))),
    contender("tolvic .Call", "tolvic", function() .Call(C_bySum, x, bin, nb, w),
              function(o) agreement(ref4, o), same = TRUE),
    contender("tolvic bySum()", "tolvic-R", function() bySum(x, bin, nb, w),
              function(o) agreement(ref4, o), same = TRUE),
    contender("collapse fsum, 3 weighted", "peer", function() {
      nax <- is.na(x)
      list(fsum(w, g, w = as.double(!nax), use.g.names = FALSE),
           fsum(x, g, w = w, use.g.names = FALSE),
           fsum(w, g, w = as.double(nax), use.g.names = FALSE))
    }, function(o) agreement(ref4, o), same = TRUE),
    contender("collapse fsum(w=)", "peer", function() fsum(x, g, w = w, use.g.names = FALSE),
              function(o) agreement(ref4[, "sum"], o))
  ))

  # bySumsq, about each observation's bin mean
  mobs <- m[bin]
  ref5 <- bySumsq(x, mobs, bin, nb, w)
  run_block("bySumsq", case, list(
    contender("streaming limit", "limit", function() .Call(L$limit_x_mean_bin_w, x, mobs, bin, w)),
    contender("memory bandwidth", "bandwidth", function() .Call(L$bandwidth, list(x, mobs, w), list(bin))),
    contender("tolvic .Call", "tolvic", function() .Call(C_bySumsq, x, mobs, bin, nb, w),
              function(o) agreement(ref5, o), same = TRUE),
    contender("tolvic bySumsq()", "tolvic-R", function() bySumsq(x, mobs, bin, nb, w),
              function(o) agreement(ref5, o), same = TRUE),
    contender("collapse fsum, 3 weighted", "peer", function() {
      d <- x - mobs
      nad <- is.na(d)
      list(fsum(w, g, w = as.double(!nad), use.g.names = FALSE),
           fsum(d, g, w = w * d, use.g.names = FALSE),
           fsum(w, g, w = as.double(nad), use.g.names = FALSE))
    }, function(o) agreement(ref5, o), same = TRUE),
    contender("collapse fvar(w=)", "peer", function() fvar(x, g, w = w, use.g.names = FALSE),
              note = "weighted variance about the weighted mean: not the same figure")
  ))
  invisible()
}

# Pieces of 1e4 observations fed through binned_sum() and through an
# accumulator, against one call. The
# pieces are cut beforehand: the loop times the package, not R's subsetting.
chunked_case <- function(order, bin) {
  nb <- 1000L
  piece <- 1e4
  f <- rep(seq_len(n / piece), each = piece)
  xs <- split(x, f)
  bs <- split(bin, f)
  by_pieces <- function() {
    acc <- NULL
    for (k in seq_along(xs)) acc <- binned_sum(xs[[k]], bs[[k]], nb, acc)
    acc
  }
  by_accumulator <- function() {
    acc <- binned_accumulator("sum", nb)
    for (k in seq_along(xs)) acc$add(xs[[k]], bs[[k]])
    acc$value()
  }
  ref <- binned_sum(x, bin, nb)
  case <- list(nbins = nb, order = order, limit = NA)
  run_block("chunked binned_sum", case, list(
    contender("one call", "tolvic-R", function() binned_sum(x, bin, nb)),
    contender("pieces of 1e4", "tolvic-R", by_pieces, function(o) agreement(ref, o), same = TRUE),
    contender("accumulator, pieces of 1e4", "tolvic-R", by_accumulator,
              function(o) agreement(ref, o), same = TRUE)
  ))
}

# A plain R loop over the sizes, to compare with grouprunningcumsum().
r_group <- function(x, limit) {
  out <- integer(length(x))
  if (!length(x)) return(out)
  s <- x[1L]
  group <- 1L
  out[1L] <- 1L
  for (i in seq_along(x)[-1L]) {
    s <- s + x[i]
    if (s > limit) {
      group <- group + 1L
      s <- x[i]
    }
    out[i] <- group
  }
  out
}
r_group_index <- function(x, limit) {
  out <- integer(length(x))
  s <- 0
  for (i in seq_along(x)) {
    v <- x[i]
    if (v >= limit) {
      out[i] <- 2L
      s <- 0
    } else {
      s <- s + v
      if (s < limit) {
        out[i] <- 0L
      } else {
        out[i] <- 1L
        s <- 0
      }
    }
  }
  out
}

grouping_case <- function(lim, memory) {
  case <- list(nbins = NA, order = memory, limit = lim)
  ni <- length(sizes)
  lim <- as.integer(lim)
  sub_n <- 1e5
  small <- sizes[seq_len(sub_n)]
  note <- sprintf("first %s sizes", format(sub_n, big.mark = ","))
  # x + 0L and the copies .C makes are new vectors of 4n bytes: their cost is
  # mostly the kernel's page faults, which vary with the load of the machine.
  ref <- grouprunningcumsum(sizes, lim)
  run_block("grouprunningcumsum", case, list(
    contender("x + 0L", "limit", function() sizes + 0L),
    contender("cumsum", "peer", function() cumsum(sizes)),
    contender("tolvic .C", "tolvic",
              function() .C(C_grouprunningcumsum, x = sizes, n = ni, limit = lim, NAOK = TRUE)$x,
              function(o) agreement(ref, o), same = TRUE),
    contender("tolvic grouprunningcumsum()", "tolvic-R", function() grouprunningcumsum(sizes, lim),
              function(o) agreement(ref, o), same = TRUE),
    contender("plain R loop", "peer", function() r_group(small, lim),
              function(o) agreement(ref[seq_len(sub_n)], o), same = TRUE, slow = TRUE,
              obs = sub_n, note = note)
  ))
  ref <- grouprunningcumsumindex(sizes, lim)
  run_block("grouprunningcumsumindex", case, list(
    contender("x + 0L", "limit", function() sizes + 0L),
    contender("cumsum", "peer", function() cumsum(sizes)),
    contender("tolvic .C", "tolvic", function() {
      .C(C_grouprunningcumsumindex, x = sizes, n = ni, limit = lim, carry = 0L,
         NAOK = TRUE)[c("x", "carry")]
    }, function(o) agreement(ref, o), same = TRUE),
    contender("tolvic grouprunningcumsumindex()", "tolvic-R",
              function() grouprunningcumsumindex(sizes, lim),
              function(o) agreement(ref, o), same = TRUE),
    contender("plain R loop", "peer", function() r_group_index(small, lim),
              function(o) agreement(ref$code[seq_len(sub_n)], o), same = TRUE, slow = TRUE,
              obs = sub_n, note = note)
  ))
}

# Run ------------------------------------------------------------------------
started <- Sys.time()
for (nbins in if ("binned" %in% parts) c(10, 1000, 1e5)) {
  random <- sample.int(as.integer(nbins), n, replace = TRUE)
  random[sample.int(n, nbins)] <- seq_len(nbins)  # every bin present, also for small n
  binned_cases(nbins, "random", random)
  sorted <- sort.int(random, method = "radix")
  binned_cases(nbins, "sorted", sorted)
  if (nbins == 1000) {
    chunked_case("random", random)
    chunked_case("sorted", sorted)
  }
  rm(random, sorted)
  invisible(gc())
}
# The grouping routines and their references each allocate a vector as long as
# the sizes, so they are timed under both ways of getting its memory.
for (memory in if ("grouping" %in% parts) c("fresh", "recycled")) {
  if (!.Call(L$set_malloc, memory == "recycled")) next
  invisible(gc())
  for (lim in c(20, 1e5)) grouping_case(lim, memory)
}

res <- do.call(rbind, rows)
# Ratios within the run: to the block's limit (x + 0L for the grouping
# routines, one call for the chunked case) and to tolvic's R function.
block <- paste(res$routine, res$nbins, res$order, res$limit)
per_block <- function(pick) {
  first <- tapply(ifelse(pick, res$ns_per_obs, NA), block, function(z) z[!is.na(z)][1])
  unname(first[block])
}
res$ratio_limit <- res$ns_per_obs / per_block(res$kind == "limit" | res$contender == "one call")
res$ratio_tolvic <- res$ns_per_obs / per_block(res$kind == "tolvic-R")
res$n <- n

csv <- file.path(out_dir, "latest.csv")
write.csv(res, csv, row.names = FALSE)

git <- function(...) {
  out <- tryCatch(system2("git", c("-C", src_dir, ...), stdout = TRUE, stderr = FALSE),
                  error = function(e) NA_character_, warning = function(w) NA_character_)
  if (length(out)) out[1] else NA_character_
}
cpuinfo <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
cpu_field <- function(name) {
  line <- grep(sprintf("^%s\\s*:", name), cpuinfo, value = TRUE)
  if (length(line)) sub(".*:\\s*", "", line[1]) else NA
}
cpu <- if (length(cpuinfo)) {
  sprintf("%s (family %s, model %s%s)", cpu_field("model name"), cpu_field("cpu family"),
          cpu_field("model"), if (grepl("hypervisor", cpu_field("flags"))) ", virtual machine" else "")
} else {
  Sys.info()[["machine"]]
}
machine <- list(
  cpu = cpu,
  cores = parallel::detectCores(),
  r = R.version.string,
  compiler = system2("g++", "--version", stdout = TRUE)[1],
  flags = limits$command,
  load = tryCatch(readLines("/proc/loadavg"), error = function(e) NA),
  tolvic = as.character(packageVersion("tolvic")),
  commit = git("rev-parse", "--short", "HEAD"),
  branch = git("rev-parse", "--abbrev-ref", "HEAD"),
  peers = sprintf("collapse %s, data.table %s, bench %s", packageVersion("collapse"),
                  packageVersion("data.table"), packageVersion("bench")),
  n = n,
  date = format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
  minutes = as.numeric(difftime(Sys.time(), started, units = "mins"))
)
write.dcf(as.data.frame(machine), file.path(out_dir, "machine.dcf"), width = 500)
cat(sprintf("wrote %s (%.1f min)\n", csv, machine$minutes))

source(file.path(script_dir, "report.R"))
report(out_dir)
