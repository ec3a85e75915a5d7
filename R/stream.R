#' Per-bin summary statistics of data read in chunks
#'
#' `stream_stats()` computes the statistics of [binned_stats()] over a chunk
#' source, reading one chunk at a time, so that the data never has to fit in
#' memory: the memory used is that of one chunk (see [chunk_size_for()]) and
#' of the per-bin totals.
#'
#' With two passes (the default for sources that can be read twice) the
#' source is read twice, first for the sums and then for the deviations from
#' the bin means. What the first reading saw of each chunk (its length, the
#' sums of its values, bins and weights) must be seen again on the second:
#' a source that changed in between is an error naming the chunk.
#'
#' @section What keeps the bits:
#' Every figure of two passes (counts, missing-value counts, weights, sums,
#' means, variances and code tallies) is identical to the last bit to
#' [binned_stats()] on all the data at once, however it is cut into chunks,
#' and to [cluster_stats()] on any number of workers: the engine keeps its
#' running sums in blocks at fixed positions of the data and adds the blocks'
#' totals in a fixed binary tree over the block numbers, so no figure depends
#' on where chunks begin or who read them. Observations are added in order
#' within a block, exactly as one call of [binned_sum()] over the block would.
#' What only rounds: one pass (below); [merge_stats()] of results computed
#' separately, which combines means and squared deviations by formula; and
#' a change of the number of bins, which changes the block size.
#'
#' A source that can be read only once is summarised in one pass. Counts,
#' missing-value counts, sums and code tallies are still identical to
#' [binned_stats()]. The deviations are then taken from a reference value per
#' bin, the mean of the bin in the first chunk that holds it; the sums of
#' the deviations and of their squares give the mean and the sum of squared
#' deviations as in two passes (the deviations are cut on a grid of the
#' bin's scale in that chunk, so that their sums are exact while the scale
#' fits the data; where it does not, as for a first chunk of one value of
#' data near zero, they round as plain sums would). The result differs from
#' the two-pass one by rounding only, as long as the reference values are near the bin means relative to the spread:
#' the variance's relative error is about that of two passes times
#' `1 + (mean - ref)^2 / var`, so it stays there when the first chunk is a
#' fair sample of each bin and degrades only for data whose level drifts by
#' many standard deviations after the first chunk of a bin.
#'
#' Observations whose bin is `NA`, outside `1:nbins` or, for bins given as
#' names, not among the labels count nowhere; their number is kept in the
#' result (attribute `"dropped"`, shown by `print()`) and a warning says it.
#'
#' @param source A chunk source ([chunk_source()], [binary_source()],
#'   [text_source()]) or what [chunk_source()] takes: a list of chunks or a
#'   function returning chunk `i`.
#' @param nbins The number of bins; defaults to the number of the source's
#'   bin labels.
#' @param weights `"none"` for unweighted statistics, or `"frequency"` or
#'   `"reliability"` to weight by the chunks' field `w` (see
#'   [binned_stats()]). By default `"frequency"` when the chunks carry `w`,
#'   as [binned_stats()] weights by `w` when it is given, and `"none"`
#'   otherwise.
#' @param nlevels `NULL`, or the number of codes to tabulate from the chunks'
#'   field `codes`.
#' @param passes `2` to read the source twice, `1` to read it once. Defaults
#'   to 2 for sources that can be read twice and 1 otherwise.
#' @param progress Whether to show a text progress bar over the chunks. It
#'   goes to standard error.
#' @param labels The names of the bins, or `NULL` for the source's labels or
#'   the bin numbers. Chunks whose `bin` is a factor or a character vector are
#'   matched to them by name.
#' @param warn Whether to warn when observations count in no bin; the
#'   default is the option `tolvic.warn`, or `TRUE`.
#' @inherit binned_stats return
#' @seealso [cluster_stats()] to spread the chunks over a cluster.
#' @export
#' @examples
#' set.seed(1)
#' x <- 100 + rnorm(1e4)
#' bin <- sample.int(8, 1e4, replace = TRUE)
#' cuts <- split(seq_along(x), ceiling(seq_along(x) / 2500))
#' chunks <- lapply(cuts, function(i) list(x = x[i], bin = bin[i]))
#' s <- stream_stats(chunks, nbins = 8)
#' s
#' # Bit for bit the statistics of all the data at once.
#' identical(s$var, binned_stats(x, bin, 8)$var)
#'
#' # One pass, as for a stream that cannot be read again.
#' max(abs(stream_stats(chunks, 8, passes = 1)$var / s$var - 1))
stream_stats <- function(source, nbins = NULL, weights = NULL, nlevels = NULL, passes = NULL,
                         progress = interactive(), labels = NULL,
                         warn = getOption("tolvic.warn", TRUE)) {
  src <- as_source(source)
  as_flag(warn, "warn")
  src <- source_begin(src)
  on.exit(source_end(src), add = TRUE)
  guessed <- is.null(weights)
  if (guessed && is.na(carries_weights(src))) {
    kept <- keep_first(src)
    src <- kept$src
    weights <- if (is.list(kept$chunk) && !is.null(kept$chunk[["w"]])) "frequency" else "none"
  }
  opts <- stats_options(src, nbins, weights, nlevels, passes, labels, guessed)
  src <- block_chunks(src, opts$plan)
  job <- new_job(src, list(kind = "bins"), opts$plan, opts$passes)
  bins_stats(job, serial_exec(), progress, warn)
}

# The statistics of a job of bins: the driver's totals, groups whose sums
# overflow summarised again (in this process) where the source can be read
# again, and a warning of observations in no bin.
bins_stats <- function(job, exec, progress, warn, chunks = NULL) {
  run <- drive(job, exec, progress)
  out <- stats_frame(run$job$plan, run$tot1, run$tot2, run$refs, passes = job$passes,
                     chunks = if (is.null(chunks)) run$chunks else chunks, fed = run$fed)
  # Read again where the source can be, whatever the passes taken.
  if (job$passes == 2L || isTRUE(job$src$rereadable)) {
    out <- rescue_overflow(out, chunk_reader(job$src, run$job$plan), run$job$plan, job$stable,
                           source_check(job$src))
  }
  attr(out, "wide") <- NULL
  attr(out, "tiny") <- NULL
  if (warn) warn_dropped(out)
  out
}

# The `source` argument as a source.
as_source <- function(source, arg = "source") {
  if (inherits(source, "tolvic_source")) return(source)
  if ((is.list(source) && !is.object(source)) || is.function(source)) return(chunk_source(source))
  stop_arg(arg, "a chunk source, a list of chunks or a function returning chunk `i`", source)
}

# Checks the options shared by stream_stats() and cluster_stats().
stats_options <- function(src, nbins, weights, nlevels, passes, labels,
                          guessed = is.null(weights)) {
  force(guessed)
  if (is.null(weights)) {
    has <- carries_weights(src)
    # Only a chunk can tell: the first, read and let go.
    if (is.na(has)) {
      first <- tryCatch(read_chunk(src, 1L), error = function(e) NULL)
      has <- is.list(first) && !is.null(first[["w"]])
    }
    weights <- if (has) "frequency" else "none"
  }
  weights <- arg_choice(weights, "weights", c("none", "frequency", "reliability"))
  if (is.null(labels)) labels <- src$labels
  if (is.null(nbins) && is.null(labels)) {
    stop("`nbins` is missing: give a single non-negative whole number.", call. = FALSE)
  }
  nbins <- if (is.null(nbins)) length(labels) else as_count(nbins, "nbins")
  if (is.null(labels)) {
    labels <- seq_len(nbins)
  } else {
    if (!is.atomic(labels) || length(labels) != nbins) {
      stop_arg("labels", sprintf("one label per bin (%s)", format_count(nbins)), labels)
    }
    if (anyDuplicated(labels)) {
      stop_arg("labels", "distinct names, each matched to one bin", labels)
    }
    if (!is.factor(labels)) labels <- factor(labels, levels = unique(labels))
  }
  if (!is.null(nlevels)) nlevels <- as_count(nlevels, "nlevels")
  if (is.null(passes)) passes <- if (src$rereadable) 2L else 1L
  if (!is.numeric(passes) || (!identical(as.numeric(passes), 1) &&
                               !identical(as.numeric(passes), 2))) {
    stop_arg("passes", "1 or 2", passes)
  }
  passes <- as.integer(passes)
  if (passes == 2L && !src$rereadable) {
    stop("`passes` must be 1 for a source that can be read only once.", call. = FALSE)
  }
  plan <- engine_plan(nbins, weights, nlevels, labels)
  # Weights found in no first chunk: a later chunk that has them is an
  # error, not read as unweighted.
  if (guessed && weights == "none") plan$weights_unseen <- TRUE
  list(plan = plan, passes = passes)
}

# A text progress bar over `total` steps (an unknown total counts chunks
# instead), or one that shows nothing. `label` names the pass under way;
# `$label()` names the next.
progress_bar <- function(on, total, label = NULL) {
  as_flag(on, "progress")
  if (!on) {
    return(list(tick = function() NULL, done = function() NULL, label = function(s) NULL,
                total = function(n) NULL, more = function(n) NULL))
  }
  done <- 0
  start <- Sys.time()
  shown <- start
  elapsed <- function() as.numeric(difftime(Sys.time(), start, units = "secs"))
  # Shown at most ten times a second, so that many small chunks cost nothing.
  show <- function(last = FALSE) {
    now <- Sys.time()
    if (!last && as.numeric(difftime(now, shown, units = "secs")) < 0.1) return(invisible())
    shown <<- now
    secs <- elapsed()
    rate <- if (secs > 0) sprintf(", %s chunks/s", format(signif(done / secs, 3))) else ""
    if (is.na(total)) {
      line <- sprintf("chunks read: %s%s, %s", format_count(done), rate, format_secs(secs))
    } else {
      width <- 30
      filled <- round(width * min(done / max(total, 1), 1))
      left <- if (done > 0 && done < total) {
        sprintf(", about %s left", format_secs(secs / done * (total - done)))
      } else ""
      line <- sprintf("|%s%s| %3.0f%% %s/%s%s%s", strrep("=", filled), strrep(" ", width - filled),
                      100 * min(done / max(total, 1), 1), format_count(done), format_count(total),
                      rate, left)
    }
    # Labels padded to one width, so that each line covers the last.
    named <- if (is.null(label)) "" else sprintf("%-10s ", label)
    cat("\r", named, line, strrep(" ", 8), sep = "", file = stderr())
  }
  list(
    tick = function() {
      done <<- done + 1
      show()
    },
    done = function() {
      show(last = TRUE)
      cat("\n", file = stderr())
    },
    # The line of the pass ending is shown whole before the next begins.
    label = function(s) {
      if (done > 0 && !identical(s, label)) show(last = TRUE)
      label <<- s
    },
    # The number of steps, once the driver knows it, and steps that come
    # on top (a round run again).
    total = function(n) total <<- n,
    more = function(n) total <<- total + n
  )
}

format_secs <- function(secs) {
  if (secs < 60) return(sprintf("%.1f s", secs))
  if (secs < 3600) return(sprintf("%d min %02d s", secs %/% 60, round(secs %% 60)))
  sprintf("%d h %02d min", secs %/% 3600, round((secs %% 3600) / 60))
}

# A source that can choose its chunks reads them no larger than a block, so
# that each goes to the routines whole.
block_chunks <- function(src, plan) {
  if (is.null(src$rechunk) || !length(src$sizes) || src$sizes[[1L]] <= plan$block) return(src)
  src$rechunk(plan$block)
}

# A check that the source's signature stays what it was when the check was
# made, or NULL for a source without one.
source_check <- function(src) {
  if (is.null(src$signature)) return(NULL)
  before <- src$signature()
  function() {
    now <- src$signature()
    if (!identical(now, before)) {
      stop_source(sprintf("The data of the source (%s) changed while it was read (%s): read it again.",
                          src$what, signature_change(before, now)))
    }
  }
}

# Whether the source's chunks carry weights, from what it says of its
# fields; NA where only a chunk can tell.
carries_weights <- function(src) {
  if (!is.null(src$roles)) return("w" %in% names(src$roles))
  if (!is.null(src$fields)) return("w" %in% src$fields)
  if (!is.null(src$schema)) return("w" %in% names(src$schema))
  if (!is.null(src$chunks)) return(length(src$chunks) > 0 && is.list(src$chunks[[1L]]) &&
                                     !is.null(src$chunks[[1L]][["w"]]))
  # A source read once is not asked.
  if (!src$rereadable || identical(as.numeric(src$n), 0)) return(FALSE)
  NA
}

# The source with its first chunk read ahead (NULL if it has none or fails
# to give it, which its first reading proper then reports), and given again
# as the first reading of chunk 1 by a reader of this call's own: nothing
# is kept in the source, nor in its copies.
keep_first <- function(src, read = function(s) read_chunk(s, 1L)) {
  ch <- tryCatch(read(src), error = function(e) NULL)
  if (is.null(ch)) return(list(src = src, chunk = NULL))
  inner <- src$read
  used <- FALSE
  src$read <- function(i, ...) {
    if (i == 1L && !used) {
      used <<- TRUE
      return(ch)
    }
    inner(i, ...)
  }
  list(src = src, chunk = ch)
}

# Observations that count in no bin are dropped by design; say how many.
warn_dropped <- function(s) {
  k <- attr(s, "dropped")
  if (!is.null(k) && k > 0) {
    warning(sprintf(paste0("%s observations had a bin that is NA, outside 1:%s or not among ",
                           "the labels, and count nowhere; `warn = FALSE` keeps quiet."),
                    format_count(k), format_count(nrow(s))), call. = FALSE)
  }
  invisible(s)
}
