# group_stats(): three value columns in one reading against one, in memory
# and from CSV files; and 2e7 rows with string groups against data.table.
#   R_LIBS=.lib Rscript bench/group.R [n_memory] [n_csv]
# Runs in about a minute on 15 cores (n = 2e7 and 4e6); prints a table of
# medians and the ratios.
library(tolvic)
library(data.table)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 2e7
n_csv <- if (length(args) >= 2) as.numeric(args[[2]]) else 4e6
set.seed(1)

# Median elapsed seconds of `times` runs of fun.
timed <- function(fun, times = 3) {
  secs <- numeric(times)
  for (i in seq_len(times)) secs[i] <- system.time(value <- fun())[["elapsed"]]
  list(value = value, seconds = stats::median(secs))
}
rows <- list()
add <- function(what, run) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, seconds = run$seconds)
  invisible(run$value)
}

# 1,000 string groups, values far from zero, 1% missing.
carriers <- sprintf("carrier%04d", 1:1000)
d <- data.frame(g = sample(carriers, n, replace = TRUE), a = 1e6 + rnorm(n), b = rnorm(n),
                c = rpois(n, 20))
d$a[sample.int(n, n / 100)] <- NA

# Alternated, so that a slow spell of the machine weighs on both.
one_run <- function() group_stats(d, "a", by = "g")
three_run <- function() group_stats(d, c("a", "b", "c"), by = "g")
secs <- matrix(NA_real_, 7, 2)
for (i in 1:7) {
  secs[i, 1] <- system.time(one <- one_run())[["elapsed"]]
  secs[i, 2] <- system.time(three <- three_run())[["elapsed"]]
}
add("memory: 1 value column", list(value = one, seconds = stats::median(secs[, 1])))
add("memory: 3 value columns", list(value = three, seconds = stats::median(secs[, 2])))
stopifnot(identical(one$a_var, three$a_var))

dt <- as.data.table(d)
ref <- add("data.table keyby .N, mean, var",
           timed(function() dt[, list(n = .N, mean = mean(a, na.rm = TRUE),
                                      var = var(a, na.rm = TRUE)), keyby = g]))
stopifnot(identical(ref$g, one$g), max(abs(ref$var / one$a_var - 1)) < 1e-6)
# group_stats() sorts the keys with data.table's frank(), on its threads too.
threads <- getDTthreads()
setDTthreads(1)
add("memory: 1 value column, data.table on 1 thread",
    timed(function() group_stats(d, "a", by = "g")))
add("data.table keyby .N, mean, var, 1 thread",
    timed(function() dt[, list(n = .N, mean = mean(a, na.rm = TRUE),
                               var = var(a, na.rm = TRUE)), keyby = g]))
setDTthreads(threads)

# CSV files of the first n_csv rows, read in chunks by csv_source().
dir <- tempfile("bench-group")
dir.create(dir)
part <- split(seq_len(n_csv), rep(1:4, each = ceiling(n_csv / 4))[seq_len(n_csv)])
for (k in seq_along(part)) fwrite(d[part[[k]], ], file.path(dir, sprintf("part-%d.csv", k)))
files <- file.path(dir, "part-*.csv")
csv <- function(cols) csv_source(files, columns = c("g", cols))
c1 <- add("CSV: 1 value column", timed(function() group_stats(csv("a"), "a", by = "g")))
c3 <- add("CSV: 3 value columns, one reading",
          timed(function() group_stats(csv(c("a", "b", "c")), c("a", "b", "c"), by = "g")))
add("CSV: 3 value columns, three readings", timed(function() {
  lapply(c("a", "b", "c"), function(v) group_stats(csv(v), v, by = "g"))
}))
stopifnot(identical(c1$a_var, c3$a_var))
unlink(dir, recursive = TRUE)

res <- do.call(rbind, rows)
res$seconds <- round(res$seconds, 3)
cat(sprintf("%s; %d cores; R %s; data.table %s with %d threads\n",
            utils::sessionInfo()$running, parallel::detectCores(), getRversion(),
            packageVersion("data.table"), getDTthreads()))
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
if (length(cpu)) cat(sub("^model name\\s*:\\s*", "", cpu[1L]), "\n")
cat(sprintf("memory: %s rows; CSV: %s rows in 4 files\n",
            format(n, big.mark = ",", scientific = FALSE),
            format(n_csv, big.mark = ",", scientific = FALSE)))
print(res, row.names = FALSE)
s <- setNames(res$seconds, res$what)
cat(sprintf("\nratio 3 columns / 1, in memory:    %.2f\n",
            s[["memory: 3 value columns"]] / s[["memory: 1 value column"]]))
cat(sprintf("ratio 3 columns / 1, CSV:          %.2f\n",
            s[["CSV: 3 value columns, one reading"]] / s[["CSV: 1 value column"]]))
cat(sprintf("ratio group_stats / data.table:    %.2f (on 1 thread: %.2f)\n",
            s[["memory: 1 value column"]] / s[["data.table keyby .N, mean, var"]],
            s[["memory: 1 value column, data.table on 1 thread"]] /
              s[["data.table keyby .N, mean, var, 1 thread"]]))
