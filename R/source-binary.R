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

