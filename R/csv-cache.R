# The cache of parsed columns of delimited text files, shared by the processes
# of this machine.

# The cache of parsed columns is a folder made by the process that made the
# source, in the package's temporary space: one file per chunk, column and
# type. Other processes on the same machine (forked workers, local socket
# workers) see the folder and share it, each file written whole under a
# temporary name and then renamed; processes elsewhere do not see it and
# parse the file.
csv_cache_file <- function(rd, i, j = NULL, type = NULL, make = FALSE) {
  if (is.null(rd$cache_dir)) {
    if (!make || !identical(rd$owner, Sys.getpid())) return(NULL)
    bytes <- 16 * sum(rd$chunks$to - rd$chunks$from) / 10
    dir <- tempfile("tolvic-cache", tmpdir = scratch_dir(bytes))
    dir.create(dir)
    rd$cache_dir <- dir
  }
  if (!dir.exists(rd$cache_dir)) return(NULL)
  if (is.null(j)) return(rd$cache_dir)
  file.path(rd$cache_dir, sprintf("%d-%d-%s.rds", i, j, type))
}

# Removes the cached columns of chunk i, wherever this process sees the
# cache, and the file this process copied chunks into for parsing: the last
# reading of a source, which releases its chunks, parses only what it misses.
csv_release <- function(rd, i) {
  scratch <- rd$scratch_dir
  if (!is.null(scratch)) unlink(file.path(scratch, sprintf("%d.csv", Sys.getpid())))
  dir <- csv_cache_file(rd, i)
  if (is.null(dir)) return(invisible())
  unlink(list.files(dir, pattern = sprintf("^%d-[0-9]+-.+[.]rds$", i), full.names = TRUE))
  invisible()
}

csv_cached <- function(rd, i, j, type, coded = FALSE) {
  path <- csv_cache_file(rd, i, j, type)
  if (is.null(path) || !file.exists(path)) return(NULL)
  con <- file(path, "rb")
  on.exit(close(con))
  v <- unserialize(con)
  # Strings come back from their distinct values and codes, or `coded`, as
  # a factor of them.
  if (inherits(v, "tolvic_strings")) v <- if (coded) coded_strings(v) else v$values[v$codes]
  v
}

# Strings kept as their distinct values and codes (see string_codes()) as a
# factor of the distinct strings (of class "tolvic_coded" too: strings to
# the key set), NA strings its missing codes; as the strings `v` (made from
# them where not given) where two distinct values became one (`merged`:
# doubled quotes were made single).
coded_strings <- function(s, v = NULL) {
  values <- s$values
  codes <- s$codes
  na <- which(is.na(values))
  if (length(na)) {
    values <- values[-na]
    codes[codes == na] <- NA_integer_
    later <- which(codes > na)
    codes[later] <- codes[later] - 1L
  }
  if (isTRUE(s$merged) && anyDuplicated(values)) return(if (is.null(v)) s$values[s$codes] else v)
  # Strings still: a key set keeps them as strings (see key_set()).
  structure(codes, levels = values, class = c("tolvic_coded", "factor"))
}

csv_keep <- function(rd, i, j, type, v, strings = NULL) {
  path <- csv_cache_file(rd, i, j, type, make = TRUE)
  if (is.null(path) || file.exists(path)) return(invisible())
  part <- sprintf("%s.%d.part", path, Sys.getpid())
  con <- file(part, "wb")
  ok <- FALSE
  on.exit({
    close(con)
    if (ok) file.rename(part, path) else unlink(part)
  })
  # Strings are kept as their distinct values and integer codes: many
  # strings are slow to serialise, codes are not.
  if (!is.null(strings)) v <- structure(strings, class = "tolvic_strings")
  serialize(v, con, xdr = FALSE)
  ok <- TRUE
}

# Columns of strings kept back from the cache while a reading may not want
# them again: `start` holds them from here on, `keep` writes those held, and
# `drop` lets them go (see worker_keys()). Strings are the costly columns to
# keep (a million distinct ones took a worker 0.5 s to write).
csv_hold_strings <- function(rd, what) {
  held <- rd$held
  rd$held <- if (what == "start") list()
  if (what == "keep") {
    for (h in held) csv_keep(rd, h$i, h$j, h$type, NULL, h$strings)
  }
  invisible()
}

# A vector of strings as its distinct values, in their order of first
# appearance, and each element's number among them: one hashing pass of
# collapse's group(), which numbers the strings as they first appear.
string_codes <- function(v) {
  g <- collapse::group(v, starts = TRUE)
  values <- v[attr(g, "starts")]
  # The codes without their attributes, in place: no copy.
  attributes(g) <- NULL
  list(values = values, codes = g)
}
