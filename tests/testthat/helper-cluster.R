# Clusters for the tests, and functions to run on their workers.

# `s` seconds, stretched by TOLVIC_TEST_TIME_SCALE: the waits of a worker that
# races this process, which a runner such as valgrind slows down.
test_seconds <- function(s) {
  scale <- suppressWarnings(as.numeric(Sys.getenv("TOLVIC_TEST_TIME_SCALE", "1")))
  s * if (is.finite(scale) && scale > 0) scale else 1
}

# A socket cluster whose workers find this library.
new_cluster <- function(n = 2) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, do.call, ".libPaths", list(.libPaths()))
  cl
}

# `f` with only the values `...` around it: a function made in a test would
# carry the test's environment to the workers.
on_workers <- function(f, ...) {
  environment(f) <- list2env(list(...), parent = globalenv())
  f
}

# Values in a block of up to two bins: tasks of `block` values hold one chunk
# of block_source().
block <- tolvic:::engine_block(2)

# A source of k chunks of one block each, so that tasks of one or two chunks
# spread over the workers. Chunk i holds read(i) in bin 1; `read` runs on the
# workers.
block_source <- function(k, read) {
  chunk_source(on_workers(function(i) list(x = rep(read(i), n), bin = rep(1L, n)),
                          read = read, n = block), sizes = rep(block, k))
}

# The state of process `pid` as /proc/<pid>/stat gives it ("R", "S", "T" when
# stopped, ...), or "" when the process is gone or there is no /proc. The
# process may exit between any two steps, so nothing is checked before the read.
process_state <- function(pid) {
  stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), warn = FALSE)),
                   error = function(e) character())
  if (!length(stat) || !nzchar(stat[[1L]])) return("")
  # The state follows the command name, which is in parentheses and may hold spaces.
  substr(sub("^.*\\) ", "", stat[[1L]]), 1L, 1L)
}
