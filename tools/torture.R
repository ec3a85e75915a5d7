# bySum and bySumsq allocate their result inside the native call. Under
# gctorture() R collects garbage at every allocation, so a result left
# unprotected while anything allocates is freed and its memory handed out
# again. Each call's result must equal the one computed without torture.
# Results have at least 51 cells: R keeps vectors of up to 16 doubles in its
# own pools, where a freed result would go unnoticed. Run with R_ENABLE_JIT=0.
library(tolvic)

set.seed(11)
n <- 600
x <- rnorm(n) * 10^sample(-3:3, n, replace = TRUE)
x[sample.int(n, 40)] <- c(NA, NaN)
mean <- rnorm(n)
w <- runif(n)
bin <- sample(c(0L, NA, 1:60), n, replace = TRUE)
rounds <- 30
sizes <- 17L + (seq_len(rounds) %% 44L)

calls <- list(
  bySum = function(nb) bySum(x, bin, nb, w),
  bySumsq = function(nb) bySumsq(x, mean, bin, nb, w),
  native_bySum = function(nb) .Call(tolvic:::C_bySum, x, bin, nb, w),
  native_bySumsq = function(nb) .Call(tolvic:::C_bySumsq, x, mean, bin, nb, w)
)

failed <- character()
for (name in names(calls)) {
  f <- calls[[name]]
  expected <- lapply(sizes, f)
  got <- vector("list", rounds)
  gctorture(TRUE)
  for (k in seq_len(rounds)) got[[k]] <- f(sizes[[k]])
  gctorture(FALSE)
  same <- mapply(identical, got, expected)
  cat(sprintf("%-15s %d calls under gctorture, %d differ\n", name, rounds, sum(!same)))
  if (!all(same)) failed <- c(failed, name)
}
if (length(failed)) {
  cat("results changed under gctorture:", paste(failed, collapse = ", "), "\n")
  quit(status = 1)
}
