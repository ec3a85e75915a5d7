# Argument checks shared by the package's functions. The native routines trust
# what they are given; these functions are what makes that safe. Each error
# names the argument, says what it must be and what it was.

stop_arg <- function(arg, must, x) {
  abort_tolvic(sprintf("`%s` must be %s, not %s.", arg, must, describe(x)), "tolvic_error_input")
}

# An error of the package's own, of class `class` and "tolvic_error", so that
# callers and tests can match on what went wrong: "tolvic_error_input" (an
# argument), "tolvic_error_source" (the data as read), "tolvic_error_worker"
# (a worker that failed or was lost).
abort_tolvic <- function(message, class, call = NULL) {
  stop(structure(class = c(class, "tolvic_error", "error", "condition"),
                 list(message = message, call = call)))
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return(sprintf("a factor with %d levels", nlevels(x)))
  if (is.data.frame(x)) return("a data frame")
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.atomic(x) && length(x) == 1L && is.null(attributes(x))) {
    return(paste(article(typeof(x)), typeof(x), deparse(x)))
  }
  if (!is.atomic(x)) return(paste(article(typeof(x)), typeof(x)))
  sprintf("%s %s vector of length %s", article(typeof(x)), typeof(x), format_count(length(x)))
}

article <- function(word) if (substr(word, 1L, 1L) %in% c("a", "e", "i", "o", "u")) "an" else "a"

format_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

max_int <- .Machine$integer.max

# Per-observation values as doubles: double, integer or logical vectors.
as_values <- function(x, arg = "x") {
  # bit64's integer64 is a double vector by type whose bits are integers:
  # taken by value.
  if (inherits(x, "integer64")) return(integer64_values(x, arg))
  if (is.double(x)) return(x)
  if ((is.integer(x) || is.logical(x)) && !(is.object(x) && is.factor(x))) return(as.double(x))
  stop_arg(arg, "a numeric vector", x)
}

integer64_values <- function(x, arg) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop(sprintf("`%s` is an integer64 vector: install the package bit64 to read it.", arg),
         call. = FALSE)
  }
  as.double(x)
}

# Per-observation values matching `x` in length.
as_values_along <- function(v, arg, n) {
  v <- as_values(v, arg)
  if (length(v) != n) stop_arg(arg, sprintf("as long as `x` (%s)", format_count(n)), v)
  v
}

# Whole numbers as an integer vector (a factor gives its level numbers). Doubles must be whole or NA; those beyond
# the integer range become `out_of_range`, or are refused when it is NULL.
as_whole <- function(x, arg, what, out_of_range = NULL, na_ok = TRUE) {
  if (typeof(x) == "integer") {
    if (!na_ok && anyNA(x)) stop_na(arg, x)
    return(x)
  }
  if (!is.double(x) && !is.logical(x)) stop_arg(arg, what, x)
  if (is.logical(x)) x <- as.integer(x)
  if (!na_ok && anyNA(x)) stop_na(arg, x)
  if (is.double(x)) {
    bad <- which(x != trunc(x))
    if (length(bad)) {
      stop(sprintf("`%s` must hold whole numbers; element %s is %s.",
                   arg, format_count(bad[1L]), format(x[bad[1L]], digits = 15)), call. = FALSE)
    }
    big <- which(abs(x) > max_int)
    if (length(big)) {
      if (is.null(out_of_range)) {
        stop(sprintf("`%s` must lie within +/-%d; element %s is %s.",
                     arg, max_int, format_count(big[1L]), format(x[big[1L]])), call. = FALSE)
      }
      x[big] <- out_of_range
    }
    x <- as.integer(x)
  }
  x
}

stop_na <- function(arg, x) {
  stop(sprintf("`%s` must not be NA; element %s is.", arg, format_count(which(is.na(x))[1L])),
       call. = FALSE)
}

# Bin numbers as long as `x`: integers, whole doubles or a factor. NA and
# numbers outside 1..nbins make an observation count nowhere.
as_bins <- function(bin, n, arg = "bin") {
  if (length(bin) != n || !(is.numeric(bin) || is.factor(bin))) {
    stop_arg(arg, sprintf("an integer vector, whole numbers or a factor as long as `x` (%s)",
                          format_count(n)), bin)
  }
  if (typeof(bin) == "integer") return(bin)
  as_whole(bin, arg, "an integer vector, whole numbers or a factor", out_of_range = 0L)
}

# A single count such as the number of bins or levels.
as_count <- function(value, arg, from = NULL) {
  if (is.null(value)) {
    if (is.object(from) && is.factor(from)) return(nlevels(from))
    stop(sprintf("`%s` is missing: give a single non-negative whole number.", arg), call. = FALSE)
  }
  if (!is.numeric(value) || (is.object(value) && is.factor(value)) || length(value) != 1L ||
      is.na(value) || value < 0 || value != trunc(value) || value > max_int) {
    stop_arg(arg, sprintf("a single non-negative whole number no larger than %d", max_int), value)
  }
  as.integer(value)
}

# A single whole number in the integer range, not NA.
as_scalar_int <- function(value, arg) {
  if (!is.numeric(value) || (is.object(value) && is.factor(value)) || length(value) != 1L ||
      is.na(value) || value != trunc(value) || abs(value) > max_int) {
    stop_arg(arg, sprintf("a single whole number within +/-%d", max_int), value)
  }
  as.integer(value)
}

# The result a call adds into: a new zero matrix, or a copy of the caller's
# `res` that this call owns, so the caller's object is never written. A loop
# feeding many small pieces runs this once per call: it keeps to primitives.
own_result <- function(res, nrow, cols, zero, rows = NULL) {
  ncol <- length(cols)
  if (is.null(res)) {
    return(matrix(zero, nrow, ncol, dimnames = list(rows, cols)))
  }
  size <- as.double(nrow) * ncol
  if ((if (is.double(zero)) !is.double(res) else !is.integer(res)) || length(res) != size ||
      is.object(res)) {
    stop_arg("res", sprintf("%s %s vector of %s elements (%s bins x %d columns)",
                            article(typeof(zero)), typeof(zero), format_count(size),
                            format_count(nrow), ncol), res)
  }
  # Assigning a cell makes R copy a vector that anyone else can see.
  if (size > 0) res[[1L]] <- res[[1L]]
  d <- dim(res)
  if (length(d) != 2L || d[1L] != nrow || d[2L] != ncol) {
    dim(res) <- c(nrow, ncol)
    dimnames(res) <- list(rows, cols)
  } else if (is.null(dimnames(res))) {
    dimnames(res) <- list(rows, cols)
  }
  res
}

bin_names <- function(bin, nbins) {
  if (is.object(bin) && is.factor(bin) && nlevels(bin) == nbins) levels(bin)
}

# Vectors longer than one native call takes are fed in pieces of `limits$piece`
# observations. Tests lower both numbers to reach this path on small data.
limits <- new.env(parent = emptyenv())
limits$max_n <- max_int
limits$piece <- 2^24
# The statistics engine's blocks hold about this many observations per bin.
limits$per_bin <- 1024

# Calls fun(index) for consecutive ranges of 1..n, in order.
for_pieces <- function(n, fun) {
  size <- limits$piece
  for (from in seq(1, n, by = size)) fun(seq(from, min(from + size - 1, n)))
  invisible()
}

# Weights: non-negative and finite, or NA.
as_weights <- function(w, n, arg = "w") {
  w <- as_values_along(w, arg, n)
  # collapse's frange() makes no vector of its own: the common case costs one
  # quick pass. It gives NA where there is no value but NA.
  r <- collapse::frange(w, na.rm = TRUE)
  if (anyNA(r) || (r[1L] >= 0 && r[2L] < Inf)) return(w)
  bad <- which(w < 0 | is.infinite(w))
  if (length(bad)) {
    stop(sprintf("`%s` must hold non-negative finite weights or NA; element %s is %s.",
                 arg, format_count(bad[1L]), format(w[bad[1L]])), call. = FALSE)
  }
  w
}

range_na <- function(v) suppressWarnings(c(min(v, na.rm = TRUE), max(v, na.rm = TRUE)))

# Codes to tabulate: a factor or whole numbers, as long as `x`.
as_codes <- function(codes, n, arg = "codes") {
  what <- "a factor or an integer vector of codes"
  if (length(codes) != n || !(is.numeric(codes) || is.factor(codes))) {
    stop_arg(arg, sprintf("%s as long as `x` (%s)", what, format_count(n)), codes)
  }
  if (typeof(codes) == "integer") return(unclass(codes))
  as_whole(codes, arg, what, out_of_range = -1L)
}

bin_labels <- function(bin, nbins) {
  if (is.factor(bin) && nlevels(bin) == nbins) factor(levels(bin), levels(bin)) else seq_len(nbins)
}

# One of a set of choices; the first is the default when `value` is the whole
# set (as in a function's formals).
arg_choice <- function(value, arg, choices) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || is.na(value) || !value %in% choices) {
    stop_arg(arg, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), value)
  }
  value
}

# TRUE or FALSE.
as_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop_arg(arg, "TRUE or FALSE", value)
  }
  value
}

# A number of values per chunk: NULL for `default`, else a whole number of at
# least 1.
as_chunk_size <- function(value, default, arg = "chunk_size") {
  if (is.null(value)) return(default)
  value <- as_count(value, arg)
  if (value < 1L) stop_arg(arg, "a whole number of at least 1", value)
  value
}
