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
#'   fields present, at most 2^19 (larger chunks cost time: the memory of
#'   each is fresh).
#' @param types The type of the numbers in each file: a named character vector
#'   or list with elements among `x`, `bin`, `w`, `codes`, each `"double"`
#'   (8-byte floating point), `"float"` (4-byte floating point, as
#'   `writeBin(x, size = 4)` writes it) or `"integer"` (4 bytes). Defaults:
#'   `x` and `w` double, `bin` and `codes` integer. When the files' sizes do
#'   not agree, the error says which type would make them agree.
#' @param endian The byte order of the files: `"little"`, `"big"` or
#'   `"swap"`, as for [readBin()].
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
  # Without a chunk size of the caller's, the statistics may ask for chunks
  # that match their blocks.
  rechunk <- if (is.null(chunk_size)) function(size) {
    binary_source(x, bin, w, codes, chunk_size = size, types = types, endian = endian,
                  labels = labels)
  }
  paths <- list(x = x, bin = bin, w = w, codes = codes)
  paths <- paths[!vapply(paths, is.null, TRUE)]
  type <- binary_types(types)
  if (!is.character(endian) || length(endian) != 1L || is.na(endian) ||
      !(endian %in% c("little", "big", "swap"))) {
    stop_arg("endian", "\"little\", \"big\" or \"swap\"", endian)
  }
  type <- type[names(paths)]
  bytes <- binary_bytes[type]
  names(bytes) <- names(type)
  total <- binary_count(paths, type, bytes)
  if (is.null(chunk_size)) {
    # A power of two: chunks then never straddle the blocks the statistics
    # keep their running sums in, and go to the routines whole.
    chunk_size <- 2^floor(log2(file_chunk_size(weighted = !is.null(w), codes = !is.null(codes))))
  }
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  n <- ceiling(total / chunk_size)
  sizes <- if (n > 0) c(rep(chunk_size, n - 1), total - (n - 1) * chunk_size) else numeric()
  paths <- lapply(paths, normalizePath)
  mode <- ifelse(type == "integer", "integer", "double")
  names(mode) <- names(type)
  read <- binary_reader(paths, mode, bytes, chunk_size, total, endian)
  # What the files are now, to tell whether they changed between readings.
  signature <- function() files_signature(unlist(paths, use.names = FALSE))
  what <- sprintf("binary files of %s numbers", format_count(total))
  new_source(read, n = n, sizes = sizes, labels = labels, what = what,
             signature = signature, fields = names(paths), rechunk = rechunk,
             open = refuse_changed(signature, what),
             bytes = sum(as.double(file.size(unlist(paths, use.names = FALSE)))))
}

# The types of the fields' files: doubles and integers, or as `types` gives
# them.
binary_types <- function(types) {
  type <- c(x = "double", bin = "integer", w = "double", codes = "integer")
  if (is.null(types)) return(type)
  given <- if (is.list(types) && all(lengths(types) == 1L)) unlist(types) else types
  if (!is.character(given) || is.null(names(given)) || anyNA(names(given))) {
    stop_arg("types", "a named character vector of types by field", types)
  }
  odd <- setdiff(names(given), names(type))
  if (length(odd)) {
    stop(sprintf("`types` must name fields among x, bin, w, codes, not `%s`.", odd[1L]),
         call. = FALSE)
  }
  bad <- which(!(given %in% names(binary_bytes)))
  if (length(bad)) {
    stop(sprintf("`types` must give each field \"double\", \"float\" or \"integer\"; `%s` is %s.",
                 names(given)[bad[1L]], describe(unname(given[bad[1L]]))), call. = FALSE)
  }
  type[names(given)] <- given
  type
}

# The number of values in the files of the fields, checked to be whole and
# the same for every field.
binary_count <- function(paths, type, bytes) {
  counts <- sizes <- numeric()
  for (field in names(paths)) {
    p <- paths[[field]]
    if (!is.character(p) || length(p) != 1L || is.na(p) || !file.exists(p) || dir.exists(p)) {
      stop_arg(field, "the path of an existing file", p)
    }
    sizes[field] <- file.size(p)
    if (sizes[field] %% bytes[[field]] != 0) {
      hint <- if (bytes[[field]] == 8 && sizes[field] %% 4 == 0) {
        sprintf(" Perhaps the file of `%s` holds 4-byte values (types = c(%s = \"%s\"))?", field,
                field, if (field %in% c("x", "w")) "float" else "integer")
      } else ""
      stop(sprintf("`%s`: file %s holds %s bytes, not a whole number of %d-byte %ss.%s",
                   field, p, format_count(sizes[field]), bytes[[field]], type[[field]], hint),
           call. = FALSE)
    }
    counts[field] <- sizes[field] / bytes[[field]]
  }
  if (any(counts != counts[["x"]])) {
    odd <- names(counts)[counts != counts[["x"]]][1L]
    stop(sprintf("`%s`: file %s holds %s numbers, but the file of `x` holds %s.%s",
                 odd, paths[[odd]], format_count(counts[[odd]]), format_count(counts[["x"]]),
                 binary_hint(sizes, type, odd)), call. = FALSE)
  }
  counts[["x"]]
}

# The reader of chunk i: `chunk_size` values of each field, read from its
# file at the chunk's place.
binary_reader <- function(paths, mode, bytes, chunk_size, total, endian) {
  n <- ceiling(total / chunk_size)
  function(i) {
    if (i > n) return(NULL)
    from <- (i - 1) * chunk_size
    k <- min(chunk_size, total - from)
    lapply(stats::setNames(nm = names(paths)), function(field) {
      con <- file(paths[[field]], "rb")
      on.exit(close(con))
      seek(con, from * bytes[[field]])
      v <- readBin(con, mode[[field]], n = k, size = bytes[[field]], endian = endian)
      if (length(v) != k) {
        stop(sprintf("file %s of `%s` ended after %s of %s numbers.", paths[[field]], field,
                     format_count(from + length(v)), format_count(total)), call. = FALSE)
      }
      v
    })
  }
}

binary_bytes <- c(double = 8, float = 4, integer = 4)

# When the file of `odd` and that of `x` would hold as many numbers if one of
# them held numbers of the other size: the type that says so.
binary_hint <- function(sizes, type, odd) {
  other <- function(field) {
    if (binary_bytes[[type[[field]]]] == 8) {
      if (field %in% c("x", "w")) "float" else "integer"
    } else {
      "double"
    }
  }
  # Both may fit (bins written as doubles, or values as floats): the field
  # that disagrees with `x` first, as the likelier, and the other after.
  fits <- character()
  for (field in c(odd, "x")) {
    rest <- setdiff(c("x", odd), field)
    alt <- other(field)
    if (sizes[[field]] / binary_bytes[[alt]] == sizes[[rest]] / binary_bytes[[type[[rest]]]]) {
      fits <- c(fits, sprintf("the file of `%s` holds %d-byte values (types = c(%s = \"%s\"))",
                              field, binary_bytes[[alt]], field, alt))
    }
  }
  if (!length(fits)) return("")
  sprintf(" Perhaps %s?", paste(fits, collapse = ", or "))
}
