# group_stats() of a CSV file with string groups against data.table's fread()
# and keyby: time (medians of alternated runs in one process) and peak memory
# (each in a fresh R process, from /proc/self/status).
#   R_LIBS=.lib Rscript bench/group-csv.R [rows]
# The file (a string `g` of 1000 groups, a double `a`) is written once to
# BENCH_GROUP_CSV, default tempdir()/tolvic-bench-groups.csv.
library(tolvic)
library(data.table)
args <- commandArgs(TRUE)
what <- Sys.getenv("TOLVIC_BENCH_RUN")
path <- Sys.getenv("BENCH_GROUP_CSV", file.path(tempdir(), "tolvic-bench-groups.csv"))
peer <- function() fread(path)[, list(n = .N, mean = mean(a), var = var(a)), keyby = g]
ours <- function() group_stats(csv_source(path), "a", by = "g", warn = FALSE)

# A child process runs one of the two and reports its peak memory.
if (nzchar(what)) {
  r <- if (what == "peer") peer() else ours()
  hwm <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  cat(as.numeric(gsub("[^0-9]", "", hwm)) * 1024, "\n")
  quit(save = "no")
}

n <- if (length(args) >= 1) as.numeric(args[[1]]) else 2e7
if (!file.exists(path)) {
  set.seed(1)
  fwrite(data.table(g = sample(sprintf("carrier%04d", 1:1000), n, replace = TRUE),
                    a = 1e6 + rnorm(n)), path)
}
secs <- matrix(NA_real_, 5, 2, dimnames = list(NULL, c("peer", "ours")))
for (i in seq_len(nrow(secs))) {
  secs[i, "peer"] <- system.time(a <- peer())[["elapsed"]]
  secs[i, "ours"] <- system.time(b <- ours())[["elapsed"]]
}
stopifnot(identical(a$g, b$g), identical(a$n, as.integer(b$a_n)),
          max(abs(a$var / b$a_var - 1)) < 1e-9)
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
peak <- vapply(c(peer = "peer", ours = "ours"), function(w) {
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(self), stdout = TRUE,
                 env = c(sprintf("TOLVIC_BENCH_RUN=%s", w),
                         sprintf("BENCH_GROUP_CSV=%s", shQuote(path))))
  as.numeric(out[length(out)])
}, 0)
med <- apply(secs, 2, stats::median)
cat(sprintf("%s: %.2f GB, %s rows, 1000 string groups; %d cores, data.table %s on %d threads\n",
            path, file.size(path) / 1e9, format(sum(b$a_n) + sum(b$a_na), big.mark = ",", scientific = FALSE),
            parallel::detectCores(), packageVersion("data.table"), getDTthreads()))
cat(sprintf("fread() + keyby:           %6.2f s  peak %4.0f MB\n", med[["peer"]], peak[["peer"]] / 1e6))
cat(sprintf("group_stats(csv_source()): %6.2f s  peak %4.0f MB\n", med[["ours"]], peak[["ours"]] / 1e6))
cat(sprintf("ratio: time %.2f, peak memory %.2f\n", med[["ours"]] / med[["peer"]],
            peak[["ours"]] / peak[["peer"]]))
