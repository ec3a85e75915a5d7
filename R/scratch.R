# The package's temporary space: where chunks are copied for parsing, parsed
# columns are cached and compressed files are decompressed. It is the
# session's temporary folder unless the option `tolvic.tmpdir` names another
# (a memory-backed folder such as "/dev/shm", say); the files go with the
# reading that made them (see source_end()).

scratch_dir <- function(bytes = 0) {
  dir <- getOption("tolvic.tmpdir")
  if (is.null(dir)) return(tempdir())
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !dir.exists(dir) ||
      file.access(dir, 2L) != 0L) {
    stop(sprintf("The option `tolvic.tmpdir` must name a folder that can be written, not %s.",
                 describe(dir)), call. = FALSE)
  }
  # Memory-backed space holds at most a quarter of the memory available.
  if (bytes > 0 && startsWith(normalizePath(dir), "/dev/shm")) {
    avail <- mem_available()
    if (is.na(avail) || bytes > avail / 4) return(tempdir())
  }
  dir
}

# Bytes of memory available to new data, or NA where the system does not say.
mem_available <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^MemAvailable:\\s*([0-9]+).*", "\\1", line)) * 1024
}
