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

# Room for garbage. R collects when the vectors made since its last
# collection pass a trigger that it sets from what survived that one, so a
# process whose live data are small next to what each chunk makes (a fresh
# session or a worker reading a file chunk by chunk) collects several times
# per chunk. A 5e7-row CSV file read in one process so spent 1.5 of its 6.5
# seconds in collections, and a worker finding 1e6 string keys in a
# fourteenth of a 1e8-row file 2.2 of 7. Asking R for a vector of `bytes`
# that is never written (readBin() gives back what it read into it: nothing)
# takes no memory but raises the trigger; it then falls back towards what the
# live data need, by a fifth per collection at most. The price is the
# garbage that gathers in between: a higher peak, by up to about `bytes`.
gc_room <- function(bytes = room_size()) {
  if (isTRUE(bytes > 0)) readBin(raw(), "raw", n = bytes)
  invisible()
}

# The room of each of `processes` processes that read at once: half of
# the memory available, shared, at least 128 MB and at most 1 GB alone or
# 512 MB among others (more gathers more garbage than the collections it
# saves cost: a worker's fresh pages cost time too); the option
# `tolvic.gc_room` (bytes, 0 for none) sets it.
room_size <- function(processes = 1) {
  opt <- getOption("tolvic.gc_room")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
      stop(sprintf("The option `tolvic.gc_room` must be a number of bytes, at least 0, not %s.",
                   describe(opt)), call. = FALSE)
    }
    return(opt)
  }
  avail <- mem_available()
  if (is.na(avail)) return(2^27)
  min(if (processes > 1) 2^29 else 2^30, max(2^27, avail / (2 * processes)))
}

# Room is asked for where a job reads files of at least 64 MB: for less,
# the collection that asking makes costs more than it saves.
wants_room <- function(src) isTRUE(src$bytes >= 2^26)
