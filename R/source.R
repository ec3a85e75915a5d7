#' Sources of data read in chunks
#'
#' A chunk source hands out data one chunk at a time, so that
#' [stream_stats()] and [cluster_stats()] never hold more than a chunk of it.
#' A chunk is a list or data frame with the fields `x` (the values) and `bin`
#' (their bins), and, when the statistics need them, `w` (weights) and `codes`
#' (codes to tabulate), all as long as `x`, of the types [binned_stats()]
#' takes. For [group_stats()], a chunk is a data frame or named list of
#' columns, of which it reads those it needs by name.
#'
#' Every source holds `read(i)`, its chunk `i`, and `schema`, its columns as
#' zero-length vectors of their types where they are known when the source is
#' made (the file sources declare them; a list of chunks takes them from its
#' first chunk with rows). `src[i]` is a source of some of its chunks that
#' shares its caches and their lifetime.
#'
#' `chunk_source()` makes a source of chunks in memory or of a function:
#' * a list of chunks;
#' * a function of one argument `i` that returns chunk `i`, or `NULL` after
#'   the last. It is called with `i = 1, 2, ...` in order; a source that can
#'   be read twice (`rereadable = TRUE`) must give the same chunks again when
#'   it is restarted at `i = 1`. A function that reads a stream which cannot
#'   be restarted is a source with `rereadable = FALSE`, summarised in one
#'   pass. On a cluster, the function is called on the workers with any
#'   chunk number from 1 to `n`: it must then give chunk `i` whatever was read
#'   before.
#'
#' [binary_source()] and [text_source()] read files.
#'
#' @param x A list of chunks, a function returning chunk `i`, or a source
#'   (returned as it is).
#' @param n The number of chunks, when known. Known lengths let
#'   [cluster_stats()] have its workers read their own chunks, and give the
#'   progress bar its end.
#' @param sizes The number of values in each chunk, when known; used to group
#'   chunks into tasks of bounded size.
#' @param rereadable Whether the function gives the same chunks when restarted,
#'   so that it can be read twice.
#' @param labels `NULL`, or the names of the bins (their number is then the
#'   default number of bins).
#' @return A `tolvic_source` object.
#' @seealso [stream_stats()], which reads sources.
#' @export
#' @examples
#' chunks <- list(list(x = c(1, 2, 3), bin = c(1, 1, 2)),
#'                list(x = c(4, NA), bin = c(2, 2)))
#' src <- chunk_source(chunks)
#' src
#' stream_stats(src, nbins = 2)
#'
#' # A function that makes chunk i on demand.
#' make <- function(i) {
#'   if (i > 3) return(NULL)
#'   set.seed(i)
#'   list(x = rnorm(100), bin = sample.int(5, 100, replace = TRUE))
#' }
#' stream_stats(chunk_source(make, n = 3), nbins = 5)
chunk_source <- function(x, n = NULL, sizes = NULL, rereadable = TRUE, labels = NULL) {
  if (inherits(x, "tolvic_source")) return(x)
  if (!is.null(n)) n <- as_count(n, "n")
  if (!is.null(sizes)) {
    sizes <- as_whole(sizes, "sizes", "a vector of chunk sizes", na_ok = FALSE)
    if (!is.null(n) && length(sizes) != n) {
      stop_arg("sizes", sprintf("one size per chunk (%s)", format_count(n)), sizes)
    }
  }
  if (!is.logical(rereadable) || length(rereadable) != 1L || is.na(rereadable)) {
    stop_arg("rereadable", "TRUE or FALSE", rereadable)
  }
  if (is.list(x) && !is.data.frame(x) && !is.object(x)) {
    chunks <- unname(x)
    if (!is.null(sizes) && length(sizes) != length(chunks)) {
      stop_arg("sizes", sprintf("one size per chunk (%s)", format_count(length(chunks))), sizes)
    }
    if (is.null(sizes)) {
      sizes <- vapply(chunks, chunk_rows, 0)
      if (anyNA(sizes)) sizes <- NULL
    }
    first <- Find(function(ch) is.list(ch) && NROW(ch[[1L]]) > 0, chunks)
    return(new_source(NULL, n = length(chunks), sizes = sizes, labels = labels,
                      what = "a list of chunks", chunks = chunks, schema = schema_of(first)))
  }
  if (is.function(x)) {
    if (is.null(n) && !is.null(sizes)) n <- length(sizes)
    return(new_source(x, n = if (is.null(n)) NA else n, sizes = sizes, rereadable = rereadable,
                      labels = labels, what = "a function of the chunk number"))
  }
  stop_arg("x", "a list of chunks, a function returning chunk `i`, or a source", x)
}

# The number of rows of a chunk in a list, where it shows without reading
# the chunk as a job does: a data frame's, or the one length of all its
# vectors (a matrix of values counts its values, as the routines do); NA
# where they differ (a column that a job would not read, say) or it has
# none.
chunk_rows <- function(ch) {
  if (is.data.frame(ch)) return(as.double(nrow(ch)))
  if (!is.list(ch) || !length(ch)) return(NA_real_)
  n <- unique(vapply(ch, function(v) if (is.atomic(v)) as.double(length(v)) else NA_real_, 0))
  if (length(n) == 1L) n else NA_real_
}

#' @export
print.tolvic_source <- function(x, ...) {
  n <- if (is.na(x$n)) "an unknown number of" else format_count(x$n)
  cat(sprintf("<tolvic_source: %s, %s %s%s%s>\n", x$what, n,
              if (identical(as.numeric(x$n), 1)) "chunk" else "chunks",
              if (!is.null(x$sizes)) sprintf(", %s values", format_count(sum(as.double(x$sizes))))
              else "",
              if (x$rereadable) "" else ", readable once"))
  if (length(x$schema)) {
    cols <- sprintf("%s <%s>", names(x$schema), vapply(x$schema, type_name, ""))
    if (length(cols) > 8L) cols <- c(cols[1:8], sprintf("... (%d more)", length(cols) - 8L))
    cat(strwrap(paste(cols, collapse = ", "), prefix = "  ", initial = "columns: "), sep = "\n")
  }
  invisible(x)
}

#' Some chunks of a source
#'
#' `src[i]` is a source of chunks `i` of `src`, for instance to have separate
#' processes summarise separate shares of the chunks and merge the results
#' with [merge_stats()]. Errors in its chunks give their numbers in `src`.
#'
#' @param x A source that knows its number of chunks.
#' @param i Chunk numbers, from 1 to the number of chunks.
#' @return A `tolvic_source` object.
#' @export
#' @examples
#' src <- chunk_source(lapply(1:4, function(k) list(x = k + 0:2, bin = c(1, 2, 2))))
#' a <- stream_stats(src[1:2], nbins = 2)
#' b <- stream_stats(src[3:4], nbins = 2)
#' merge_stats(a, b)
`[.tolvic_source` <- function(x, i) {
  if (is.na(x$n)) {
    stop("`x` must know its number of chunks to be subset; give `n` to chunk_source().",
         call. = FALSE)
  }
  i <- as_whole(i, "i", "chunk numbers", na_ok = FALSE)
  if (any(i < 1L | i > x$n)) {
    stop(sprintf("`i` must hold chunk numbers from 1 to %s.", format_count(x$n)), call. = FALSE)
  }
  subset_source(x, i)
}

# A reader of checked chunks: read(i) gives chunk i with its fields coerced,
# or NULL after the last. Errors name the chunk and the field. Bins given as
# factors or strings are matched by name against the labels; codes given as
# factors by name against the levels of the first chunk that has them with
# rows (or the plan's `code_levels`, where the reader of another task found
# those). The levels it goes by are its attribute "seen"'s `codes`.
chunk_reader <- function(src, plan) {
  seen <- new.env(parent = emptyenv())
  seen$codes <- plan$code_levels
  labels <- as.character(plan$labels)
  read <- function(i) {
    id <- if (is.null(src$ids)) i else src$ids[i]
    ch <- tryCatch(read_chunk(src, i), error = function(e) {
      if (inherits(e, "tolvic_error_missing")) stop(e)
      stop(sprintf("Reading chunk %s failed: %s", format_count(id), conditionMessage(e)),
           call. = FALSE)
    })
    if (is.null(ch)) return(NULL)
    check_chunk(ch, id, plan, labels, seen)
  }
  structure(read, seen = seen)
}

check_chunk <- function(ch, id, plan, labels, seen) {
  weighted <- plan$weights != "none"
  coded <- !is.null(plan$nlevels)
  need <- c("x", "bin", if (weighted) "w", if (coded) "codes")
  if (!is.list(ch)) {
    stop(sprintf("Chunk %s must be a list or data frame with fields %s, not %s.",
                 format_count(id), paste0("`", need, "`", collapse = ", "), describe(ch)),
         call. = FALSE)
  }
  absent <- setdiff(need, names(ch))
  if (length(absent)) {
    stop(sprintf("Chunk %s has no field `%s`.", format_count(id), absent[1L]), call. = FALSE)
  }
  if (isTRUE(plan$weights_unseen) && !is.null(ch[["w"]])) {
    stop(sprintf(paste0("Chunk %s has a field `w` where the first chunk has none: give ",
                        "`weights` (\"frequency\" or \"reliability\" to weight every chunk, ",
                        "\"none\" to read none)."), format_count(id)), call. = FALSE)
  }
  tryCatch({
    x <- as_values(ch[["x"]])
    n <- length(x)
    bin <- ch[["bin"]]
    if (is.factor(bin) || is.character(bin)) {
      if (length(bin) != n) as_bins(bin, n)
      bin <- if (is.factor(bin) && identical(levels(bin), labels)) unclass(bin) else
        match(as.character(bin), labels)
      attributes(bin) <- NULL
    } else {
      bin <- unclass(as_bins(bin, n))
    }
    codes <- NULL
    if (coded) {
      codes <- ch[["codes"]]
      if (is.factor(codes)) {
        if (length(codes) != n) as_codes(codes, n)
        if (is.null(seen$codes) && n > 0) seen$codes <- levels(codes)
        codes <- if (identical(levels(codes), seen$codes)) unclass(codes) else
          match(as.character(codes), seen$codes)
        attributes(codes) <- NULL
      } else {
        codes <- as_codes(codes, n)
      }
    }
    list(x = list(x), bin = bin, w = if (weighted) as_weights(ch[["w"]], n), codes = codes)
  }, error = function(e) {
    stop(sprintf("Chunk %s: %s", format_count(id), conditionMessage(e)), call. = FALSE)
  })
}

#' Chunk size for a memory budget
#'
#' `chunk_size_for()` gives the number of values per chunk that keeps the
#' working memory of [stream_stats()] within `memory` bytes. The chunk being
#' read, the one before it and the temporary vectors made from them were
#' measured at about 44 bytes per value of a chunk unweighted, 86 weighted
#' and 99 weighted with codes (on top of R itself and the per-bin totals);
#' the sizes given allow 60, 120 and 136 bytes per value.
#'
#' @param memory The memory budget in bytes. The default is the option
#'   `tolvic.memory`, or 256 MiB.
#' @param weighted Whether the chunks carry weights.
#' @param codes Whether the chunks carry codes to tabulate.
#' @return The number of values per chunk, a whole number of at least 1000.
#' @export
#' @examples
#' chunk_size_for()
#' chunk_size_for(64 * 2^20, weighted = TRUE)
chunk_size_for <- function(memory = getOption("tolvic.memory", 2^28), weighted = FALSE,
                           codes = FALSE) {
  if (!is.numeric(memory) || length(memory) != 1L || is.na(memory) || memory <= 0) {
    stop_arg("memory", "a single positive number of bytes", memory)
  }
  as_flag(weighted, "weighted")
  as_flag(codes, "codes")
  per_value <- (if (weighted) 120 else 60) + (if (codes) 16 else 0)
  min(max(floor(memory / per_value), 1000), max_int)
}

# The chunk size that files take by default: that of chunk_size_for(), and
# at most 2^19 values (4 MiB a column of doubles). Every chunk's vectors are
# made anew, and the allocator gives vectors of more than 32 MiB, and those
# whose space a collection gave back to the system, fresh pages, which the
# kernel zeroes and maps one by one as they are first written: 5e7 doubles
# with integer bins from binary files took 0.85 s in chunks of 2^22 values
# (32 MiB of doubles), 0.5 s of it in the kernel, and 0.39 s in chunks of
# 2^19, whose space is used again; on 8 forked workers 0.54 s against
# 0.07 s. CSV files are cut so for one process, and again into fewer,
# larger chunks for workers (see csv_source()).
file_chunk_size <- function(weighted = FALSE, codes = FALSE) {
  min(chunk_size_for(weighted = weighted, codes = codes), 2^19)
}

