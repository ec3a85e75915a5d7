#' Sources of data read in chunks
#'
#' A chunk source hands out data one chunk at a time, so that
#' [stream_stats()] and [cluster_stats()] never hold more than a chunk of it.
#' A chunk is a list or data frame with the fields `x` (the values) and `bin`
#' (their bins), and, when the statistics need them, `w` (weights) and `codes`
#' (codes to tabulate), all as long as `x`, of the types [binned_stats()]
#' takes.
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
    if (is.null(sizes)) {
      sizes <- vapply(chunks, function(ch) if (is.list(ch)) length(ch[["x"]]) else NA_real_, 0)
      if (anyNA(sizes)) sizes <- NULL
    }
    return(new_source(NULL, n = length(chunks), sizes = sizes, labels = labels,
                      what = "a list of chunks", chunks = chunks))
  }
  if (is.function(x)) {
    if (is.null(n) && !is.null(sizes)) n <- length(sizes)
    return(new_source(x, n = if (is.null(n)) NA else n, sizes = sizes, rereadable = rereadable,
                      labels = labels, what = "a function of the chunk number"))
  }
  stop_arg("x", "a list of chunks, a function returning chunk `i`, or a source", x)
}

new_source <- function(read, n = NA, sizes = NULL, rereadable = TRUE, labels = NULL,
                       what = "chunks", chunks = NULL, ids = NULL, close = NULL) {
  structure(list(read = read, n = n, sizes = sizes, rereadable = rereadable, labels = labels,
                 what = what, chunks = chunks, ids = ids, close = close),
            class = "tolvic_source")
}

#' @export
print.tolvic_source <- function(x, ...) {
  n <- if (is.na(x$n)) "an unknown number of" else format_count(x$n)
  cat(sprintf("<tolvic_source: %s, %s chunks%s%s>\n", x$what, n,
              if (!is.null(x$sizes)) sprintf(", %s values", format_count(sum(as.double(x$sizes))))
              else "",
              if (x$rereadable) "" else ", readable once"))
  invisible(x)
}

# Chunk i of a source, or NULL after the last. A list of chunks is kept in
# the source itself, not in a function's environment, so that it is sent to
# a cluster's workers once.
read_chunk <- function(src, i) {
  if (!is.null(src$chunks)) {
    if (i <= length(src$chunks)) src$chunks[[i]]
  } else {
    src$read(i)
  }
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

# The chunks of `idx` of a source, as a source of their own that numbers its
# chunks as the whole source does (for error messages).
subset_source <- function(src, idx) {
  ids <- if (is.null(src$ids)) idx else src$ids[idx]
  sizes <- if (!is.null(src$sizes)) src$sizes[idx]
  if (!is.null(src$chunks)) {
    out <- chunk_source(src$chunks[idx], labels = src$labels)
  } else {
    out <- new_source(reader_of(src$read, idx), n = length(idx), sizes = sizes,
                      rereadable = src$rereadable, labels = src$labels, what = src$what)
  }
  out$ids <- ids
  out
}

# Kept apart so that the reader's environment holds only what it reads (it
# may be sent to a cluster's workers).
reader_of <- function(read, idx) {
  force(read)
  force(idx)
  function(i) if (i <= length(idx)) read(idx[i])
}

# A reader of checked chunks: read(i) gives chunk i with its fields coerced,
# or NULL after the last. Errors name the chunk and the field.
chunk_reader <- function(src, weights, nlevels) {
  function(i) {
    id <- if (is.null(src$ids)) i else src$ids[i]
    ch <- tryCatch(read_chunk(src, i), error = function(e) {
      stop(sprintf("Reading chunk %s failed: %s", format_count(id), conditionMessage(e)),
           call. = FALSE)
    })
    if (is.null(ch)) return(NULL)
    check_chunk(ch, id, weights, nlevels)
  }
}

check_chunk <- function(ch, id, weights, nlevels) {
  need <- c("x", "bin", if (weights != "none") "w", if (!is.null(nlevels)) "codes")
  if (!is.list(ch)) {
    stop(sprintf("Chunk %s must be a list or data frame with fields %s, not %s.",
                 format_count(id), paste0("`", need, "`", collapse = ", "), describe(ch)),
         call. = FALSE)
  }
  absent <- setdiff(need, names(ch))
  if (length(absent)) {
    stop(sprintf("Chunk %s has no field `%s`.", format_count(id), absent[1L]), call. = FALSE)
  }
  tryCatch({
    x <- as_values(ch[["x"]])
    n <- length(x)
    list(x = x, bin = unclass(as_bins(ch[["bin"]], n)),
         w = if (weights != "none") as_weights(ch[["w"]], n),
         codes = if (!is.null(nlevels)) as_codes(ch[["codes"]], n))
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
  per_value <- (if (isTRUE(weighted)) 120 else 60) + (if (isTRUE(codes)) 16 else 0)
  min(max(floor(memory / per_value), 1000), max_int)
}

#' Read binary files of numbers in chunks
#'
#' `binary_source()` reads chunks from files of raw numbers, one file per
#' field, as [writeBin()] writes them: chunk `i` holds values
#' `(i - 1) * chunk_size + 1` to `i * chunk_size` of every file. Each chunk is
#' read with [readBin()] at its offset, so the files can be read twice, in any
#' order and by several processes at once (by the workers of
#' [cluster_stats()], for instance, when they see the same paths).
#'
#' @param x,bin,w,codes Paths of the files of values, bins, and optionally
#'   weights and codes, all holding the same number of numbers.
#' @param chunk_size Values per chunk; by default [chunk_size_for()] the
#'   fields present.
#' @param types The type of the numbers in each file: a named character vector
#'   or list with elements among `x`, `bin`, `w`, `codes`, each `"double"`
#'   (8 bytes) or `"integer"` (4 bytes). Defaults: `x` and `w` double, `bin`
#'   and `codes` integer.
#' @param endian The byte order of the files, as for [readBin()].
#' @inheritParams chunk_source
#' @return A `tolvic_source` object.
#' @export
#' @examples
#' dir <- tempfile("binary")
#' dir.create(dir)
#' writeBin(c(1.5, 2, 4, NA, 8), file.path(dir, "x.bin"))
#' writeBin(c(1L, 2L, 1L, 2L, 1L), file.path(dir, "bin.bin"))
#' src <- binary_source(file.path(dir, "x.bin"), file.path(dir, "bin.bin"),
#'                      chunk_size = 2)
#' src
#' stream_stats(src, nbins = 2)
#' unlink(dir, recursive = TRUE)
binary_source <- function(x, bin, w = NULL, codes = NULL, chunk_size = NULL, types = NULL,
                          endian = .Platform$endian, labels = NULL) {
  paths <- list(x = x, bin = bin, w = w, codes = codes)
  paths <- paths[!vapply(paths, is.null, TRUE)]
  type <- c(x = "double", bin = "integer", w = "double", codes = "integer")
  if (!is.null(types)) {
    types <- unlist(types)
    if (!is.character(types) || is.null(names(types)) || !all(names(types) %in% names(type)) ||
        !all(types %in% c("double", "integer"))) {
      stop_arg("types", "a named character vector of \"double\" or \"integer\" by field", types)
    }
    type[names(types)] <- types
  }
  type <- type[names(paths)]
  bytes <- ifelse(type == "double", 8, 4)
  counts <- numeric()
  for (field in names(paths)) {
    p <- paths[[field]]
    if (!is.character(p) || length(p) != 1L || is.na(p) || !file.exists(p) || dir.exists(p)) {
      stop_arg(field, "the path of an existing file", p)
    }
    size <- file.size(p)
    if (size %% bytes[[field]] != 0) {
      stop(sprintf("`%s`: file %s holds %s bytes, not a whole number of %d-byte %ss.",
                   field, p, format_count(size), bytes[[field]], type[[field]]), call. = FALSE)
    }
    counts[field] <- size / bytes[[field]]
  }
  if (any(counts != counts[["x"]])) {
    odd <- names(counts)[counts != counts[["x"]]][1L]
    stop(sprintf("`%s`: file %s holds %s numbers, but the file of `x` holds %s.",
                 odd, paths[[odd]], format_count(counts[[odd]]), format_count(counts[["x"]])),
         call. = FALSE)
  }
  total <- counts[["x"]]
  if (is.null(chunk_size)) {
    chunk_size <- chunk_size_for(weighted = !is.null(w), codes = !is.null(codes))
  }
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  n <- ceiling(total / chunk_size)
  sizes <- if (n > 0) c(rep(chunk_size, n - 1), total - (n - 1) * chunk_size) else numeric()
  paths <- lapply(paths, normalizePath)
  read <- function(i) {
    if (i > n) return(NULL)
    from <- (i - 1) * chunk_size
    k <- min(chunk_size, total - from)
    lapply(stats::setNames(nm = names(paths)), function(field) {
      con <- file(paths[[field]], "rb")
      on.exit(close(con))
      seek(con, from * bytes[[field]])
      v <- readBin(con, type[[field]], n = k, size = bytes[[field]], endian = endian)
      if (length(v) != k) {
        stop(sprintf("file %s of `%s` ended after %s of %s numbers.", paths[[field]], field,
                     format_count(from + length(v)), format_count(total)), call. = FALSE)
      }
      v
    })
  }
  new_source(read, n = n, sizes = sizes, labels = labels,
             what = sprintf("binary files of %s numbers", format_count(total)))
}

#' Read a delimited text file in chunks
#'
#' `text_source()` reads a delimited text file (such as a CSV file) through a
#' connection, `chunk_size` lines at a time, with [scan()]; only the columns
#' that make the chunk's fields are kept. A file given by its path can be
#' read twice; an open connection (a pipe, say) is read once, in order.
#'
#' @param file The path of the file, or a connection to read it from.
#' @param x,bin,w,codes The columns that hold the values, the bins, and
#'   optionally the weights and codes: column names (with `header = TRUE`)
#'   or numbers.
#' @param sep The field separator.
#' @param header Whether the first line names the columns.
#' @param chunk_size Lines per chunk; by default [chunk_size_for()] the fields
#'   present.
#' @param labels `NULL` if the bin column holds bin numbers; otherwise the bin
#'   names it holds, in the order of the bins. Names not among them count
#'   nowhere.
#' @param levels `NULL` if the codes column holds codes `1:nlevels`; otherwise
#'   its possible values, in the order of the codes (values not among them are
#'   counted as missing).
#' @return A `tolvic_source` object.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("group,value", "a,1", "b,2", "a,4", "b,NA", "c,9"), path)
#' src <- text_source(path, x = "value", bin = "group", labels = c("a", "b", "c"),
#'                    chunk_size = 2)
#' stream_stats(src)
#' unlink(path)
text_source <- function(file, x, bin, w = NULL, codes = NULL, sep = ",", header = TRUE,
                        chunk_size = NULL, labels = NULL, levels = NULL) {
  is_con <- inherits(file, "connection")
  if (!is_con && (!is.character(file) || length(file) != 1L || is.na(file) ||
                  !file.exists(file))) {
    stop_arg("file", "the path of an existing file or a connection", file)
  }
  if (!is.character(sep) || length(sep) != 1L || nchar(sep) != 1L) {
    stop_arg("sep", "a single character", sep)
  }
  if (is.null(chunk_size)) {
    chunk_size <- chunk_size_for(weighted = !is.null(w), codes = !is.null(codes))
  }
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  cols <- list(x = x, bin = bin, w = w, codes = codes)
  cols <- cols[!vapply(cols, is.null, TRUE)]
  types <- list(x = double(), bin = if (is.null(labels)) integer() else character(),
                w = double(), codes = if (is.null(levels)) integer() else character())
  st <- new.env(parent = emptyenv())
  st$con <- NULL
  st$next_i <- 1L

  # Opens the file, reads the first line for the column layout and leaves the
  # connection at the first line of data.
  start <- function() {
    if (is_con) {
      if (!is.null(st$what)) return(FALSE)
      con <- file
      if (!isOpen(con)) open(con, "r")
    } else {
      con <- base::file(file, "r")
      ready <- FALSE
      on.exit(if (!ready) close(con))
    }
    first <- readLines(con, n = 1L)
    names <- if (length(first)) strsplit(first, sep, fixed = TRUE)[[1L]] else character()
    names <- gsub("^[\"']|[\"']$", "", trimws(names))
    if (!header && length(first)) pushBack(first, con)
    what <- rep(list(NULL), length(names))
    for (field in names(cols)) {
      j <- text_column(cols[[field]], field, names, header)
      what[[j]] <- types[[field]]
    }
    st$index <- vapply(names(cols), function(f) text_column(cols[[f]], f, names, header), 0L)
    st$what <- what
    st$con <- con
    st$next_i <- 1L
    ready <- TRUE
    TRUE
  }
  finish <- function() {
    if (!is.null(st$con) && !is_con) close(st$con)
    st$con <- NULL
  }
  if (!is_con) {
    start()
    finish()
  }
  read <- function(i) {
    if (is.null(st$con) || i != st$next_i) {
      if (is_con) {
        if (!start() || i != 1L) {
          stop(sprintf("the connection is read once, in order: chunk %d was asked after chunk %d.",
                       i, st$next_i - 1L), call. = FALSE)
        }
      } else {
        finish()
        start()
      }
      skip <- (i - 1) * chunk_size
      while (skip > 0) {
        got <- length(readLines(st$con, n = min(skip, chunk_size)))
        if (got == 0) break
        skip <- skip - got
      }
      st$next_i <- i
    }
    vals <- scan(st$con, what = st$what, nmax = chunk_size, sep = sep, quiet = TRUE,
                 multi.line = FALSE, na.strings = "NA", strip.white = TRUE)
    got <- vals[[st$index[["x"]]]]
    if (!length(got)) {
      finish()
      return(NULL)
    }
    st$next_i <- i + 1L
    ch <- lapply(st$index, function(j) vals[[j]])
    if (!is.null(labels)) ch$bin <- match(ch$bin, labels)
    if (!is.null(ch$codes) && !is.null(levels)) ch$codes <- factor(ch$codes, levels = levels)
    ch
  }
  new_source(read, rereadable = !is_con, labels = labels,
             what = if (is_con) "a text connection" else sprintf("text file %s", file),
             close = finish)
}

text_column <- function(col, field, names, header) {
  if (is.character(col) && length(col) == 1L && header) {
    j <- match(col, names)
    if (is.na(j)) {
      stop(sprintf("`%s` must name a column of the file (%s), not \"%s\".", field,
                   paste(names, collapse = ", "), col), call. = FALSE)
    }
    return(j)
  }
  if (is.numeric(col) && length(col) == 1L && !is.na(col) && col >= 1 &&
      col <= length(names) && col == trunc(col)) {
    return(as.integer(col))
  }
  stop_arg(field, sprintf("a column %s of the file (1 to %d)",
                          if (header) "name or number" else "number", length(names)), col)
}
