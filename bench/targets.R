# group_stats() against its peers on the jobs users bring: CSV files of 1e7
# to 5e7 rows with string and integer keys, data in memory, many groups in
# many chunks. Every figure is the median of `BENCH_RUNS` (default 3) runs,
# each in a fresh R process, alternated between the contenders, with the
# process's peak memory (VmHWM) and, apart, the largest peak of its child
# processes: tolvic's forked workers, which are kept for the session and so
# still there, with their peaks, when the run ends. The peer SQL engine (the
# duckdb package) runs where it is installed; its rows are skipped, and said
# so, where it is not.
#   R_LIBS=.lib Rscript bench/targets.R [case ...]
# Cases: csv2keys (5e7 rows), strings (1e7 rows, 1e5 keys), memory (1e7
# rows), chunks (2e6 rows in 50 chunks), sixkeys (1e7 rows, 1e7 groups).
# BENCH_SCALE (default 1) multiplies the rows; files are written once to
# BENCH_DIR (default tempdir()).
# One more case, not run unless named, takes minutes and a 5 GB file:
#   BENCH_DIR=/somewhere/with/6GB BENCH_RUNS=1 R_LIBS=.lib Rscript bench/targets.R big
# big: a 1e8-row CSV, sum and mean of one value column (of two) by a string
# key of 1e6 values. Its fread + data.table reference needs about 7 GB.
library(tolvic)
library(data.table)

case <- Sys.getenv("TOLVIC_BENCH_CASE")
who <- Sys.getenv("TOLVIC_BENCH_WHO")
scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
dir <- Sys.getenv("BENCH_DIR", tempdir())
cores <- parallel::detectCores()
workers <- default_workers()
# Whether duckdb is installed, without loading it: a contender's process
# holds only its own packages (tolvic's forked workers are slower in a
# session that has loaded duckdb: 1.12-1.28 s against 1.0-1.05 s on the
# first case).
has_duckdb <- nzchar(system.file(package = "duckdb"))

file_of <- function(name) file.path(dir, sprintf("tolvic-targets-%s-%g.csv", name, scale))

# The data of each case, written once.
make_data <- function(name) {
  set.seed(1)
  n <- switch(name, csv2keys = 5e7, strings = 1e7, memory = 1e7, chunks = 2e6, sixkeys = 1e7,
              big = 1e8) * scale
  switch(name,
    csv2keys = data.table(carrier = sample(sprintf("C%02d", 1:24), n, TRUE),
                          origin = sample(1:100, n, TRUE), dep = rnorm(n, 10, 30),
                          arr = rnorm(n, 5, 40)),
    strings = data.table(id = sample(sprintf("id%06d", 1:1e5), n, TRUE), v = runif(n) * 100),
    memory = data.table(k100 = sample(1:100, n, TRUE), k1e5 = sample(1:1e5, n, TRUE),
                        s1e4 = sample(sprintf("s%05d", 1:1e4), n, TRUE), v = rnorm(n)),
    chunks = data.table(a = sample(1:960, n, TRUE), b = sample(1:900, n, TRUE), v = rnorm(n)),
    sixkeys = data.table(k1 = sample(1:10, n, TRUE), k2 = sample(1:10, n, TRUE),
                         k3 = sample(1:10, n, TRUE), k4 = sample(1:10, n, TRUE),
                         k5 = sample(1:10, n, TRUE), k6 = sample(1:100, n, TRUE),
                         v = rnorm(n)),
    big = write_big(file_of(name), n))
}

# The big file, written in pieces of 5e6 rows so that making it needs well
# under a gigabyte; the file appears whole or not at all.
write_big <- function(path, n, piece = 5e6) {
  keys <- sprintf("id%07d", 1:1e6)
  part <- paste0(path, ".part")
  for (k in seq_len(ceiling(n / piece))) {
    m <- min(piece, n - (k - 1) * piece)
    fwrite(data.table(id = sample(keys, m, TRUE), v = runif(m) * 100, w = rnorm(m)), part,
           append = k > 1)
  }
  file.rename(part, path)
  NULL
}

csv_path <- function(name) {
  path <- file_of(name)
  if (!file.exists(path)) {
    d <- make_data(name)
    if (!is.null(d)) fwrite(d, path)
  }
  path
}

# The largest peak memory (VmHWM, bytes) of this process's children: NA
# where it has none.
children_peak <- function() {
  me <- Sys.getpid()
  peaks <- vapply(list.files("/proc", pattern = "^[0-9]+$"), function(p) {
    st <- tryCatch(suppressWarnings(readLines(file.path("/proc", p, "status"), warn = FALSE)),
                   error = function(e) character())
    ppid <- as.integer(sub("^PPid:\\s*", "", grep("^PPid:", st, value = TRUE)))
    hwm <- grep("^VmHWM:", st, value = TRUE)
    if (!length(ppid) || ppid != me || !length(hwm)) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", hwm)) * 1024
  }, 0)
  if (all(is.na(peaks))) NA_real_ else max(peaks, na.rm = TRUE)
}

duck <- function(sql, threads) {
  con <- DBI::dbConnect(duckdb::duckdb(shared_home = FALSE))
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  DBI::dbExecute(con, sprintf("SET threads = %d", threads))
  DBI::dbGetQuery(con, sql)
}

# The contenders of each case: name -> a function run in a fresh process.
contenders <- function(name) {
  switch(name,
    csv2keys = {
      path <- csv_path(name)
      sql <- sprintf(paste("SELECT carrier, origin, count(dep), avg(dep), var_samp(dep),",
                           "count(arr), avg(arr), var_samp(arr) FROM read_csv_auto('%s')",
                           "GROUP BY carrier, origin ORDER BY carrier, origin"), path)
      c(list(
        tolvic_all = function() group_stats(csv_source(path), c("dep", "arr"),
                                            by = c("carrier", "origin"), cl = workers,
                                            progress = FALSE),
        tolvic_serial = function() group_stats(csv_source(path), c("dep", "arr"),
                                               by = c("carrier", "origin"), progress = FALSE),
        datatable = function() fread(path)[, .(.N, mean(dep), var(dep), mean(arr), var(arr)),
                                          keyby = .(carrier, origin)]),
        if (has_duckdb) list(duckdb_all = function() duck(sql, cores),
                             duckdb_1 = function() duck(sql, 1L)))
    },
    strings = sum_mean_by_id(csv_path(name)),
    memory = {
      d <- make_data(name)
      list(
        tolvic_100 = function() group_stats(d, "v", by = "k100", progress = FALSE),
        datatable_100 = function() d[, .(.N, sum(v), mean(v), var(v)), keyby = k100],
        tolvic_1e4s = function() group_stats(d, "v", by = "s1e4", progress = FALSE),
        datatable_1e4s = function() d[, .(.N, sum(v), mean(v), var(v)), keyby = s1e4],
        tolvic_1e5 = function() group_stats(d, "v", by = "k1e5", progress = FALSE),
        datatable_1e5 = function() d[, .(.N, sum(v), mean(v), var(v)), keyby = k1e5],
        tolvic_1e5_all = function() group_stats(d, "v", by = "k1e5", progress = FALSE,
                                                cl = workers))
    },
    chunks = {
      d <- make_data(name)
      pieces <- split(d, rep(1:50, length.out = nrow(d)))
      list(
        tolvic_50 = function() group_stats(chunk_source(unname(pieces)), "v",
                                           by = c("a", "b"), progress = FALSE),
        tolvic_1 = function() group_stats(d, "v", by = c("a", "b"), progress = FALSE))
    },
    sixkeys = {
      path <- csv_path(name)
      keys <- paste0("k", 1:6)
      list(
        tolvic_all = function() group_stats(csv_source(path), "v", by = keys,
                                            stats = c("n", "sum"), cl = workers,
                                            progress = FALSE),
        tolvic_serial = function() group_stats(csv_source(path), "v", by = keys,
                                               stats = c("n", "sum"), progress = FALSE),
        datatable = function() fread(path)[, .(.N, sum(v)), keyby = c(keys)])
    },
    big = sum_mean_by_id(csv_path(name), select = c("id", "v")))
}

# The contenders of a sum and a mean of `v` by the string key `id` of a CSV
# file: fread() reads the columns `select` (all by default).
sum_mean_by_id <- function(path, select = NULL) {
  sql <- sprintf(paste("SELECT id, sum(v), avg(v) FROM read_csv_auto('%s') GROUP BY id",
                       "ORDER BY id"), path)
  c(list(
    tolvic_all = function() group_stats(csv_source(path), "v", by = "id",
                                        stats = c("sum", "mean"), cl = workers,
                                        progress = FALSE),
    datatable = function() fread(path, select = select)[, .(sum(v), mean(v)), keyby = id]),
    if (has_duckdb) list(duckdb_all = function() duck(sql, cores)))
}

# In a child: run one contender, print its time and peak memory.
if (nzchar(case)) {
  run <- contenders(case)[[who]]
  # A peer's package is loaded before its time starts, as tolvic and
  # data.table are.
  if (startsWith(who, "duckdb")) loadNamespace("duckdb")
  secs <- system.time(run())[["elapsed"]]
  hwm <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  cat(secs, as.numeric(gsub("[^0-9]", "", hwm)) * 1024, children_peak(), "\n")
  quit(save = "no")
}

self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
child <- function(name, who) {
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(self), stdout = TRUE,
                 env = c(sprintf("TOLVIC_BENCH_CASE=%s", name), sprintf("TOLVIC_BENCH_WHO=%s", who),
                         sprintf("BENCH_SCALE=%s", scale), sprintf("BENCH_DIR=%s", shQuote(dir))))
  suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " ")[[1L]]))
}

cases <- commandArgs(TRUE)
if (!length(cases)) cases <- c("csv2keys", "strings", "memory", "chunks", "sixkeys")
runs <- as.integer(Sys.getenv("BENCH_RUNS", "3"))
cat(sprintf(paste("Machine: %d cores, %.0f GiB; R %s, data.table %s (%d threads), collapse %s,",
                  "duckdb %s; tolvic on %d workers; scale %g; medians of %d runs\n"),
            cores, as.numeric(system("awk '/MemTotal/ {print $2}' /proc/meminfo", intern = TRUE)) / 2^20,
            getRversion(), packageVersion("data.table"), getDTthreads(),
            packageVersion("collapse"),
            if (has_duckdb) as.character(packageVersion("duckdb")) else "not installed (its rows skipped)",
            workers, scale, runs))
rows <- list()
for (name in cases) {
  if (name %in% c("csv2keys", "strings", "sixkeys", "big")) csv_path(name)
  who <- names(contenders(name))
  got <- array(NA_real_, c(runs, length(who), 3),
               list(NULL, who, c("secs", "peak", "worker_peak")))
  for (r in seq_len(runs)) for (w in who) got[r, w, ] <- child(name, w)
  med <- apply(got, c(2, 3), stats::median)
  for (w in who) {
    rows[[length(rows) + 1L]] <- data.frame(case = name, who = w, secs = med[w, "secs"],
                                            peak_mb = med[w, "peak"] / 1e6,
                                            worker_peak_mb = med[w, "worker_peak"] / 1e6)
    cat(sprintf("%-9s %-16s %8.2f s  %7.0f MB%s\n", name, w, med[w, "secs"], med[w, "peak"] / 1e6,
                if (is.na(med[w, "worker_peak"])) "" else
                  sprintf("  (largest worker %.0f MB)", med[w, "worker_peak"] / 1e6)))
  }
}
res <- do.call(rbind, rows)
ratio <- function(cs, a, b) {
  x <- res[res$case == cs & res$who == a, ]
  y <- res[res$case == cs & res$who == b, ]
  if (!nrow(x) || !nrow(y)) return(NULL)
  sprintf("%-9s %s / %s: time %.2f, peak memory %.2f", cs, a, b, x$secs / y$secs,
          x$peak_mb / y$peak_mb)
}
cat("\nRatios\n")
for (r in list(ratio("csv2keys", "tolvic_all", "duckdb_all"), ratio("csv2keys", "tolvic_serial", "duckdb_1"),
               ratio("csv2keys", "tolvic_all", "datatable"),
               ratio("strings", "tolvic_all", "datatable"), ratio("strings", "tolvic_all", "duckdb_all"),
               ratio("memory", "tolvic_100", "datatable_100"), ratio("memory", "tolvic_1e4s", "datatable_1e4s"),
               ratio("memory", "tolvic_1e5", "datatable_1e5"), ratio("memory", "tolvic_1e5_all", "datatable_1e5"),
               ratio("chunks", "tolvic_50", "tolvic_1"), ratio("sixkeys", "tolvic_all", "datatable"),
               ratio("sixkeys", "tolvic_serial", "datatable"),
               ratio("big", "tolvic_all", "duckdb_all"), ratio("big", "tolvic_all", "datatable"))) {
  if (!is.null(r)) cat(r, "\n")
}
out <- file.path(Sys.getenv("BENCH_SRC", "."), "bench", "results",
                 if (identical(cases, "big")) "targets-big.csv" else "targets.csv")
if (dir.exists(dirname(out))) utils::write.csv(res, out, row.names = FALSE)
