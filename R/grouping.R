#' Group consecutive sizes by a limit on their running sum
#'
#' `grouprunningcumsum()` numbers consecutive groups of the sizes in `x`: each
#' element joins the current group while the group's running sum stays at or
#' below `limit`, and the element that would take it past `limit` starts the
#' next group. The first element always opens group 1, so an element larger
#' than `limit` forms a group of its own.
#'
#' `grouprunningcumsumindex()` marks where groups end instead, and carries its
#' running sum from one call to the next, so a long sequence can be processed
#' in pieces. Its codes are 0 (the element joins the open group, whose running
#' sum stays below `limit`), 1 (the element takes the running sum to `limit` or
#' beyond, and closes the group) and 2 (the element alone is at or above
#' `limit`; any open group's running sum is dropped).
#'
#' Note the two boundaries differ: in `grouprunningcumsum()` a group may sum to
#' `limit` exactly and the next element starts a new group; in
#' `grouprunningcumsumindex()` the element that reaches `limit` ends its group.
#'
#' Running sums are exact whatever the sizes: they never wrap around.
#' `grouprunningcumsumindex()` refuses input whose running sum, and so the
#' carry it returns, could fall below `-.Machine$integer.max`.
#'
#' @param x Sizes: an integer vector, or a double vector of whole numbers, with
#'   no `NA`.
#' @param limit The limit on the running sum, a single whole number.
#' @param carry The running sum carried in from the previous piece, a single
#'   whole number; 0 to start.
#' @return `grouprunningcumsum()`: an integer vector of group numbers 1, 2, ...
#'   as long as `x`. `grouprunningcumsumindex()`: a list of `code`, an integer
#'   vector of codes as long as `x`, and `carry`, the running sum to hand to the
#'   next call.
#' @export
#' @examples
#' grouprunningcumsum(c(1, 2, 3, 4, 5, 6), limit = 5)
#' grouprunningcumsumindex(c(1, 2, 3, 4, 5, 6), limit = 5)
#'
#' # Pieces chained through the carry give the codes of the whole sequence.
#' a <- grouprunningcumsumindex(c(4, -3), limit = 5)
#' b <- grouprunningcumsumindex(c(4, 4), limit = 5, carry = a$carry)
#' c(a$code, b$code)
grouprunningcumsum <- function(x, limit) {
  x <- as_sizes(x)
  limit <- as_scalar_int(limit, "limit")
  native_groups(x, limit)
}

#' @rdname grouprunningcumsum
#' @export
grouprunningcumsumindex <- function(x, limit, carry = 0L) {
  x <- as_sizes(x, na_ok = TRUE)
  # One pass finds both a missing size and whether any size is negative.
  lowest <- if (length(x)) min(x) else 0L
  if (is.na(lowest)) stop_na("x", x)
  limit <- as_scalar_int(limit, "limit")
  carry <- as_scalar_int(carry, "carry")
  if (lowest < 0 && lowest < limit) check_carry_room(x, limit, carry)
  native_group_ends(x, limit, carry)
}

# Sizes as an integer vector, refused if any is NA unless the caller checks that itself.
as_sizes <- function(x, na_ok = FALSE) {
  if (is.object(x) && is.factor(x)) stop_arg("x", "an integer vector of sizes", x)
  x <- as_whole(x, "x", "an integer vector of sizes", na_ok = na_ok)
  if (!is.null(attributes(x))) attributes(x) <- NULL
  if (length(x) > max_int) {
    stop(sprintf("`x` must have at most %d elements, not %s; group it in pieces.",
                 max_int, format_count(length(x))), call. = FALSE)
  }
  x
}

# A running sum of the index routine is the carry plus a sum of leading
# elements before the first at or above the limit (which starts the sum
# again from zero), or a sum of consecutive elements after a group ended.
# Elements at or above the limit are never added, and it can fall low only
# through negative sizes; bound it by the smallest such sum.
check_carry_room <- function(x, limit, carry) {
  v <- as.double(x)
  reset <- which(v >= limit)
  v[reset] <- 0
  s <- cumsum(v)
  lead <- if (length(reset)) s[seq_len(reset[1L] - 1L)] else s
  from_carry <- carry + min(0, lead)
  lowest <- min(from_carry, s - cummax(c(0, s[-length(s)])))
  if (lowest < -max_int) {
    stop(sprintf(paste0("The running sum of %s could fall to %s, below -%d: ",
                        "negative sizes must not take it out of the integer range."),
                 if (from_carry == lowest) "`carry` and `x`" else "`x`", format(lowest),
                 max_int), call. = FALSE)
  }
}
