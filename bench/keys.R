# Finding the groups: group_stats() against data.table's keyby on 1e7 rows
# in memory with string, factor and integer keys of 100 to 1e6 values and
# six keys of about 1e7 groups; and a source of 2e6 rows and 864,000 groups
# in 50 chunks against 1 chunk.
#   R_LIBS=.lib Rscript bench/keys.R [n] [times]
# Prints medians of `times` runs (default 3; the six keys run once), the
# time of the key pass alone (`keys`, part of group_stats) and the ratios.
library(tolvic)
library(data.table)
# The key pass alone: the share of group_stats() that finds the groups.
find_groups <- getFromNamespace("find_groups", "tolvic")
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e7
times <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
set.seed(1)
threads <- getDTthreads()

timed <- function(fun, k = times) {
  secs <- numeric(k)
  for (i in seq_len(k)) secs[i] <- system.time(value <- fun())[["elapsed"]]
  list(value = value, seconds = stats::median(secs))
}
rows <- list()
add <- function(case, what, run) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, what = what, seconds = run$seconds)
  invisible(run$value)
}
dt_sum <- function(dt, by, th) {
  setDTthreads(th)
  on.exit(setDTthreads(threads))
  timed(function() dt[, list(n = .N, sum = sum(y)), keyby = by])
}

y <- rnorm(n)
for (ng in c(100, 1e4, 1e5, 1e6)) {
  codes <- sample.int(ng, n, replace = TRUE)
  labels <- sprintf("key%07d", sample.int(ng))
  keys <- list(string = labels[codes], factor = factor(labels[codes], levels = sort(labels)),
               integer = codes * 7L)
  for (kind in names(keys)) {
    d <- data.frame(g = keys[[kind]], y = y)
    case <- sprintf("%s key, %s groups", kind, format(ng, big.mark = ",", scientific = FALSE))
    s <- add(case, "group_stats", timed(function() group_stats(d, "y", by = "g")))
    add(case, "keys", timed(function() find_groups(list(d$g))))
    dt <- as.data.table(d)
    ref <- add(case, "data.table", dt_sum(dt, "g", threads))
    add(case, "data.table, 1 thread", dt_sum(dt, "g", 1L))
    stopifnot(identical(as.character(ref$g), as.character(s$g)), ref$n == s$y_n)
  }
}
rm(d, dt, keys)

# Six keys: three strings of 100 values and of n / 100, two integers of
# 100 values and one of n / 100 (about n groups).
six <- data.frame(id1 = sprintf("id%03d", sample.int(100, n, TRUE)),
                  id2 = sprintf("id%03d", sample.int(100, n, TRUE)),
                  id3 = sprintf("id%010d", sample.int(n / 100, n, TRUE)),
                  id4 = sample.int(100, n, TRUE), id5 = sample.int(100, n, TRUE),
                  id6 = sample.int(n / 100, n, TRUE), y = y)
by6 <- paste0("id", 1:6)
case <- "six keys"
s6 <- add(case, "group_stats", timed(function() group_stats(six, "y", by = by6), 1L))
add(case, "keys", timed(function() find_groups(unname(as.list(six[by6]))), 1L))
dt6 <- as.data.table(six)
add(case, "data.table", dt_sum(dt6, by6, threads))
add(case, "data.table, 1 thread", dt_sum(dt6, by6, 1L))
cat(sprintf("six keys: %s groups\n", format(nrow(s6), big.mark = ",")))
rm(six, dt6, s6)

# 2e6 rows, 864,000 groups of three keys, in 50 chunks and in 1.
m <- 2e6
src <- data.frame(carrier = sprintf("c%03d", sample.int(100, m, TRUE)),
                  hour = sample.int(96, m, TRUE),
                  day = as.Date("2020-01-01") + sample.int(90, m, TRUE) - 1L,
                  y = rnorm(m))
cuts <- split(seq_len(m), rep(1:50, each = m / 50))
fifty <- chunk_source(lapply(cuts, function(i) src[i, ]))
one <- chunk_source(list(src))
case <- "2e6 rows, 864k groups"
a <- add(case, "50 chunks", timed(function() group_stats(fifty, "y", by = c("carrier", "hour", "day"))))
b <- add(case, "1 chunk", timed(function() group_stats(one, "y", by = c("carrier", "hour", "day"))))
stopifnot(identical(as.data.frame(a), as.data.frame(b)))
cat(sprintf("%s groups\n", format(nrow(a), big.mark = ",")))

res <- do.call(rbind, rows)
res$seconds <- round(res$seconds, 3)
cat(sprintf("%s; %d cores; R %s; data.table %s with %d threads; collapse %s; tolvic %s\n",
            utils::sessionInfo()$running, parallel::detectCores(), getRversion(),
            packageVersion("data.table"), threads, packageVersion("collapse"),
            packageVersion("tolvic")))
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
if (length(cpu)) cat(sub("^model name\\s*:\\s*", "", cpu[1L]), "\n")
cat(sprintf("%s rows in memory; medians of %d runs\n",
            format(n, big.mark = ",", scientific = FALSE), times))
wide <- reshape(res, idvar = "case", timevar = "what", direction = "wide")
names(wide) <- sub("^seconds\\.", "", names(wide))
wide$ratio <- round(wide$group_stats / wide$data.table, 2)
wide$ratio_1_thread <- round(wide$group_stats / wide$`data.table, 1 thread`, 2)
print(wide[!is.na(wide$group_stats), c("case", "group_stats", "keys", "data.table",
                                       "data.table, 1 thread", "ratio", "ratio_1_thread")],
      row.names = FALSE)
s <- setNames(res$seconds, paste(res$case, res$what, sep = ": "))
cat(sprintf("\n864k groups, 50 chunks / 1 chunk: %.2f\n",
            s[["2e6 rows, 864k groups: 50 chunks"]] / s[["2e6 rows, 864k groups: 1 chunk"]]))
for (ng in c("100", "10,000", "100,000", "1,000,000")) {
  k <- function(kind, what) s[[sprintf("%s key, %s groups: %s", kind, ng, what)]]
  cat(sprintf("%s groups, string / factor: group_stats %.2f, data.table %.2f (1 thread %.2f)\n",
              ng, k("string", "group_stats") / k("factor", "group_stats"),
              k("string", "data.table") / k("factor", "data.table"),
              k("string", "data.table, 1 thread") / k("factor", "data.table, 1 thread")))
}
