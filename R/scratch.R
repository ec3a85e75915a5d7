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

# Bytes of memory available to new data, or NA where the system does not
# say: the system's, or less where the process's control group (a
# container's) has a limit.
mem_available <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  avail <- as.numeric(sub("^MemAvailable:\\s*([0-9]+).*", "\\1", line)) * 1024
  min(avail, group_memory_left(), na.rm = TRUE)
}

# What the control group's limit leaves, or NA where it has none (cgroup v2,
# then v1, as a container sees its own at the root).
group_memory_left <- function() {
  number <- function(path) {
    v <- tryCatch(suppressWarnings(as.numeric(readLines(path, n = 1L, warn = FALSE))),
                  error = function(e) NA_real_)
    if (length(v) == 1L) v else NA_real_
  }
  for (d in c("/sys/fs/cgroup", "/sys/fs/cgroup/memory")) {
    v2 <- d == "/sys/fs/cgroup"
    limit <- number(file.path(d, if (v2) "memory.max" else "memory.limit_in_bytes"))
    used <- number(file.path(d, if (v2) "memory.current" else "memory.usage_in_bytes"))
    # No limit reads as "max" (v2) or as a number near 2^63 (v1).
    if (!is.na(limit) && !is.na(used) && limit < 2^60) return(max(limit - used, 0))
  }
  NA_real_
}

# Room for garbage. R collects when the vectors made since its last
# collection pass a trigger that it sets from what survived that one, so a
# process whose live data are small next to what each chunk makes (a fresh
# session or a worker reading a file chunk by chunk) collects several times
# per chunk; and each collection costs more the more strings the session
# holds. A 5e7-row CSV file read in one process so spent 1.5 of its 7 seconds
# in collections, and a worker finding 1e6 string keys in a fourteenth of a
# 1e8-row file 2.2 of 7. Asking R for a vector of `bytes` that is never
# written (readBin() gives back what it read into it: nothing) takes address
# space but no memory, makes one collection (a full one, where the heap
# lacks the room) and raises the trigger; it then falls back towards what
# the live data need, by a fifth per collection at most. The price is the
# garbage that gathers in between: a higher peak, by up to about `bytes`.
# Where the system refuses the address space (a limit on it, strict
# overcommit), the collection is all it does.
gc_room <- function(bytes = room_size()) {
  if (isTRUE(bytes > 0)) {
    tryCatch(readBin(raw(), "raw", n = bytes), error = function(e) NULL)
  }
  invisible()
}

# The room of each of `processes` processes that read at once: half of
# the memory available, shared, at least 128 MB and at most 1 GB alone or
# 512 MB among others (more gathers more garbage than the collections it
# saves cost: a worker's fresh pages cost time too); 128 MB where the system
# does not say what is available. The option `tolvic.gc_room` (bytes for
# each process, 0 for none) sets it.
room_size <- function(processes = 1) {
  opt <- getOption("tolvic.gc_room")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || !is.finite(opt) || opt < 0) {
      stop(sprintf(paste0("The option `tolvic.gc_room` must be a finite number of bytes, ",
                          "at least 0, not %s."), describe(opt)), call. = FALSE)
    }
    return(opt)
  }
  processes <- max(1, processes, na.rm = TRUE)
  avail <- mem_available()
  if (is.na(avail)) return(2^27)
  min(if (processes > 1) 2^29 else 2^30, max(2^27, avail / (2 * processes)))
}

# Room is asked for where a job reads files of at least 64 MB: for less,
# the collection that asking makes costs more than it saves.
wants_room <- function(src) isTRUE(src$bytes >= 2^26)
