# The serial executor: a job's passes in this process, one chunk at a time,
# each chunk fed to the engine at its place in the data. `cache` keeps the
# composite bins of chunks over several blocks for the second pass (data in
# memory, read again unchanged).

serial_exec <- function(cache = FALSE) {
  bins <- NULL
  list(
    # Steps of the progress bar: chunks.
    steps = function(job, pass) {
      if (pass == "keys" || is.null(job$sizes)) job$src$n else length(job$sizes)
    },
    keys = function(job, bar) {
      got <- read_keys(job$src, job$feed$opts, tick = bar$tick)
      list(table = keys_table(got$found, job$feed$opts$by), sizes = got$sizes)
    },
    first = function(job, bar) {
      plan <- job$plan
      two <- job$passes == 2L && !job$sums_only
      if (cache && two && job$stable) bins <<- new.env(parent = emptyenv())
      read <- job_reader(job$src, job$feed, plan)
      seen <- attr(read, "seen")
      if (identical(job$last, "first")) read <- releasing(read, job$src)
      tally <- new_tally(plan, if (job$sums_only) "counts" else if (two) "sums" else "both",
                         cache = bins)
      sizes <- numeric()
      prints <- list()
      pos <- 0
      i <- 0L
      repeat {
        ch <- read(i + 1L)
        if (is.null(ch)) break
        i <- i + 1L
        tally_add(tally, ch, pos)
        pos <- pos + length(ch$bin)
        sizes[i] <- length(ch$bin)
        if (!job$stable && two) prints[[i]] <- chunk_print(ch)
        bar$tick()
      }
      # Reference values are learnt by one pass of deviations, not by counts
      # and sums alone.
      learnt <- if (!two && !job$sums_only) tally_learnt(tally)
      list(total = tally_total(tally), learnt = learnt, sizes = sizes,
           prints = prints, chunks = i, fed = pos, code_levels = seen$codes)
    },
    second = function(job, refs, first, bar) {
      read <- releasing(job_reader(job$src, job$feed, job$plan), job$src)
      tally <- new_tally(job$plan, "devs", cache = bins, refs = refs)
      at <- 0
      for (k in seq_len(first$chunks)) {
        ch <- read(k)
        check_reread(ch, k, first$sizes[k], if (!job$stable) first$prints[[k]])
        tally_add(tally, ch, at, refs)
        at <- at + first$sizes[k]
        bar$tick()
      }
      if (!is.null(read(first$chunks + 1L))) {
        stop_source(sprintf(paste0("The source gave more than %s chunks on its second reading: ",
                                   "it cannot be read twice; use `passes = 1`."),
                            format_count(first$chunks)))
      }
      list(total = tally_total(tally))
    })
}

# The statistics of a reader of chunks that already are the engine's fields
# (data in memory, or scaled copies of a source's chunks), in this process.
engine_run <- function(read, plan, passes, stable = FALSE, cache = FALSE) {
  src <- new_source(read)
  job <- new_job(src, list(kind = "ready"), plan, passes)
  job$stable <- stable
  run <- drive(job, serial_exec(cache))
  stats_frame(plan, run$tot1, run$tot2, run$refs, passes = passes, chunks = run$chunks,
              fed = run$fed)
}
