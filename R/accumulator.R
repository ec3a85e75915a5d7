#' Accumulate per-bin statistics over many pieces, in place
#'
#' `binned_accumulator()` holds a per-bin result that only it can see and adds
#' each piece of data into it in place, with no copy of the result per piece.
#' It gives the same totals, to the last bit, as one call of [binned_sum()],
#' [binned_sumsq()] or [binned_tabulate()] over all the data, and the same as
#' chaining their `res` argument, but costs almost nothing per piece beyond the
#' work on the piece itself: the way to feed many small pieces.
#'
#' `acc$add(x, bin)` checks the piece like the function it stands for and adds
#' it; it returns the accumulator invisibly. A piece is added whole or not at
#' all: when an error or an interrupt stops `add()`, the totals stay as they
#' were before the call. `acc$value()` returns the totals so
#' far as a new matrix, which later additions leave untouched.
#'
#' @inheritParams binned_sum
#' @param type Which statistics: `"sum"` ([binned_sum()]), `"sumsq"`
#'   ([binned_sumsq()]) or `"tabulate"` ([binned_tabulate()]).
#' @param mean For `"sumsq"`: the reference value of each bin.
#' @param nlevels For `"tabulate"`: the number of codes.
#' @param names Optional row names for the result, one per bin.
#' @param res `NULL` to start from zero, or a result of the matching function
#'   to start from. It is copied once and never modified.
#' @return A `tolvic_accumulator`: a list of the functions `add(x, bin)` and
#'   `value()`.
#' @export
#' @examples
#' x <- rnorm(1e5)
#' bin <- sample.int(100, 1e5, replace = TRUE)
#' acc <- binned_accumulator("sum", nbins = 100)
#' for (i in split(seq_along(x), ceiling(seq_along(x) / 1e4))) acc$add(x[i], bin[i])
#' identical(acc$value(), binned_sum(x, bin, 100))
#'
#' tab <- binned_accumulator("tabulate", nbins = 2, nlevels = 3)
#' tab$add(c(1, 2, 3, NA), c(1, 1, 2, 2))$add(3, 2)
#' tab$value()
binned_accumulator <- function(type = c("sum", "sumsq", "tabulate"), nbins = NULL, mean = NULL,
                               nlevels = NULL, names = NULL, res = NULL) {
  type <- arg_choice(type, "type", c("sum", "sumsq", "tabulate"))
  nbins <- as_count(nbins, "nbins")
  checked <- accumulator_args(type, nbins, mean, nlevels, names)
  mean <- checked$mean
  nlevels <- checked$nlevels
  cols <- switch(type, sum = c("count", "sum", "na"), sumsq = c("count", "sumsq", "na"),
                 tabulate = c("na", seq_len(nlevels)))
  # The accumulator's own copy: only the native routines ever write into it,
  # and value() hands out copies, so no one else can see the writes.
  res <- own_result(res, nbins, cols, if (type == "tabulate") 0L else 0, names)
  # An upper bound on the counts of a tabulation and the largest count a cell
  # may hold: most pieces are checked for room with one comparison (see
  # count_room()).
  most <- if (type == "tabulate" && length(res)) {
    if (anyNA(res)) stop_na("res", res)
    as.double(max(res))
  } else {
    0
  }
  top <- max_count()

  # Adds one piece into `into` in place.
  add_into <- switch(type,
    sum = function(x, bin, into) native_sum(x, bin, nbins, into),
    sumsq = function(x, bin, into) native_sumsq(x, mean, bin, nbins, into),
    tabulate = function(x, bin, into) native_tabulate(x, bin, nbins, nlevels, into)
  )
  add_checked <- function(x, bin) {
    x <- accumulator_input(type, x)
    n <- length(x)
    bin <- as_bins(bin, n)
    if (n <= limits$max_n) {
      if (type == "tabulate") {
        most <<- if (most + n <= top) {
          most + n
        } else {
          count_room(res, most, x, bin, nbins, nlevels, "The accumulator", top)
        }
      }
      add_into(x, bin, res)
      return(invisible(self))
    }
    long <- add_long_piece(x, bin, res, most, add_into, type, nbins, nlevels, top)
    # Counts only grow, so the new bound holds for the old totals too, should
    # the swap below be interrupted.
    most <<- long$bound
    res <<- long$into
    invisible(self)
  }
  # Pieces that need no conversion go straight to the routine: this is the
  # path a loop over many small pieces takes.
  self <- list(
    add = switch(type,
      sum = function(x, bin) {
        if (is.double(x) && !is.object(x) && typeof(bin) == "integer" && length(bin) == length(x) &&
            length(x) <= limits$max_n) {
          native_sum(x, bin, nbins, res)
          return(invisible(self))
        }
        add_checked(x, bin)
      },
      sumsq = function(x, bin) {
        if (is.double(x) && !is.object(x) && typeof(bin) == "integer" && length(bin) == length(x) &&
            length(x) <= limits$max_n) {
          native_sumsq(x, mean, bin, nbins, res)
          return(invisible(self))
        }
        add_checked(x, bin)
      },
      tabulate = add_checked
    ),
    value = function() {
      out <- res
      if (length(out)) out[[1L]] <- out[[1L]]
      out
    }
  )
  class(self) <- "tolvic_accumulator"
  self
}

# The arguments of binned_accumulator() that depend on its type, checked:
# the bin names, the reference values of "sumsq", the codes of "tabulate".
accumulator_args <- function(type, nbins, mean, nlevels, names) {
  if (!is.null(names) && (!is.character(names) || length(names) != nbins)) {
    stop_arg("names", sprintf("NULL or a character vector of %s bin names", format_count(nbins)),
             names)
  }
  if (type == "sumsq") {
    mean <- as_values(mean, "mean")
    if (length(mean) != nbins) {
      stop_arg("mean", sprintf("one reference value per bin (%s)", format_count(nbins)), mean)
    }
  }
  if (type == "tabulate") nlevels <- as_count(nlevels, "nlevels")
  list(mean = mean, nlevels = nlevels)
}

# A piece's values as the accumulator's routine takes them.
accumulator_input <- function(type, x) {
  if (type != "tabulate") return(as_values(x))
  if (typeof(x) == "integer") return(x)
  as_whole(x, "x", "an integer vector of codes, whole numbers or a factor", out_of_range = -1L)
}

# A piece longer than the routines take, in several native calls. They add
# into a copy of the totals `res`, which replaces them only once every call is
# done: an error or an interrupt part-way leaves the accumulator as it was.
# Gives the new totals and the new bound on the counts.
add_long_piece <- function(x, bin, res, most, add_into, type, nbins, nlevels, top) {
  into <- res
  if (length(into)) into[[1L]] <- into[[1L]]
  bound <- most
  for_pieces(length(x), function(i) {
    codes <- x[i]
    bins <- bin[i]
    if (type == "tabulate") {
      bound <<- count_room(into, bound, codes, bins, nbins, nlevels, "The accumulator", top)
    }
    add_into(codes, bins, into)
  })
  list(into = into, bound = bound)
}

#' @export
print.tolvic_accumulator <- function(x, ...) {
  v <- x$value()
  cat(sprintf("<tolvic accumulator: %s bins x %d columns>\n", format_count(nrow(v)), ncol(v)))
  print(utils::head(v))
  if (nrow(v) > 6L) cat(sprintf("... %s more bins\n", format_count(nrow(v) - 6L)))
  invisible(x)
}
