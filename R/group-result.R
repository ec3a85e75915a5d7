#' Print, convert and plot statistics by group
#'
#' A `group_stats` object is a data frame with a class on top. `print()`
#' shows a heading (the groups, the rows read, the passes) and the first
#' groups, with counts in thousands marks and every other number with
#' `digits` significant digits, in fixed notation where that stays short.
#' `as.data.frame()` gives the plain data frame, without the class and the
#' attributes. `plot()` shows the mean of one value column per group, with a
#' band of `level` coverage from the standard error of the mean: intervals
#' around points for groups without an order (strings, unordered factors,
#' logicals, several keys), a line in a shaded band for ordered ones (numbers,
#' dates, ordered factors) of one key.
#'
#' The standard error is `sd / sqrt(n)` unweighted, `sd / sqrt(weight)` with
#' frequency weights and `sd * sqrt(weight2) / weight` with reliability
#' weights, `weight2` being the sum of squared weights. Groups without a
#' standard error (fewer than two values) show their mean only.
#'
#' @param x A `group_stats` object.
#' @param n The number of groups to print.
#' @param digits Significant digits of the numbers other than counts.
#' @param ... Passed on to [print.data.frame()], to [as.data.frame()] or to
#'   [plot.default()].
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame;
#'   `plot()` invisibly a data frame of the groups' keys, means and bands.
#' @name group_stats-methods
#' @examples
#' s <- group_stats(ChickWeight, "weight", by = "Time")
#' print(s, n = 4)
#' plot(s)
#' plot(group_stats(ChickWeight, "weight", by = "Diet"), level = 0.99)
#' str(as.data.frame(s))
NULL

#' @rdname group_stats-methods
#' @export
print.group_stats <- function(x, n = 10, digits = getOption("digits"), ...) {
  df <- as.data.frame(x)
  values <- attr(x, "values")
  by <- attr(x, "by")
  if (is.null(values) || !all(c(by, paste0(values, "_n")) %in% names(df))) {
    print(df, ...)
    return(invisible(x))
  }
  cat(group_heading(x, df), "\n", sep = "")
  shown <- utils::head(df, n)
  if (nrow(shown)) {
    print(format_group_stats(shown, by, values, digits), right = TRUE, ...)
  }
  if (nrow(df) > n) cat(sprintf("# ... with %s more groups\n", format_count(nrow(df) - n)))
  invisible(x)
}

group_heading <- function(x, df) {
  passes <- attr(x, "passes")
  chunks <- attr(x, "chunks")
  dropped <- attr(x, "dropped")
  kind <- attr(x, "weights")
  parts <- c(
    sprintf("%s group%s by %s", format_count(nrow(df)), if (nrow(df) == 1L) "" else "s",
            paste(attr(x, "by"), collapse = ", ")),
    sprintf("%s row%s%s", format_count(attr(x, "rows")),
            if (isTRUE(attr(x, "rows") == 1)) "" else "s",
            if (isTRUE(dropped > 0)) sprintf(" (%s outside the groups)", format_count(dropped))
            else ""),
    if (!is.null(kind) && kind != "none") sprintf("%s weights `%s`", kind, attr(x, "w")),
    if (!is.null(passes)) sprintf("%d pass%s over %s chunk%s", passes,
                                  if (passes == 1L) "" else "es", format_count(chunks),
                                  if (isTRUE(chunks == 1)) "" else "s")
  )
  sprintf("<group_stats: %s>", paste(parts, collapse = "; "))
}

# The rows as text: keys as they print, counts with thousands marks, other
# numbers with `digits` significant digits.
format_group_stats <- function(df, by, values, digits) {
  counts <- paste0(values, rep(c("_n", "_na"), each = length(values)))
  out <- lapply(names(df), function(nm) {
    v <- df[[nm]]
    if (nm %in% by) {
      s <- as.character(v)
      s[is.na(v)] <- if (is.character(v) || is.factor(v)) "<NA>" else "NA"
      return(s)
    }
    if (nm %in% counts) return(format(v, big.mark = ",", scientific = FALSE, trim = TRUE))
    format_number(v, digits)
  })
  names(out) <- names(df)
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# Numbers with `digits` significant digits and no trailing zeros: fixed
# notation unless it takes more than 15 characters (1e8 is 100000000, 1e-20
# stays 1e-20).
format_number <- function(v, digits) {
  fixed <- format(v, digits = digits, scientific = FALSE, drop0trailing = TRUE, trim = TRUE)
  if (max(nchar(fixed), 0L) <= 15L) return(fixed)
  format(v, digits = digits, drop0trailing = TRUE, trim = TRUE)
}

#' @rdname group_stats-methods
#' @param row.names,optional As for [as.data.frame()].
#' @export
as.data.frame.group_stats <- function(x, row.names = NULL, optional = FALSE, ...) {
  keep <- list(names = names(x), class = "data.frame",
               row.names = if (is.null(row.names)) .set_row_names(nrow(x)) else row.names)
  attributes(x) <- keep
  x
}

#' @rdname group_stats-methods
#' @param y Not used.
#' @param value The value column to plot; by default the first.
#' @param level The coverage of the band, between 0 and 1; 0 for no band.
#' @param col The colour of the means; the band is drawn in a light shade of
#'   it.
#' @param xlab,ylab,main Axis labels and title; by default the key, the value
#'   column and "Mean of `value` by `key`".
#' @export
plot.group_stats <- function(x, y, value = NULL, level = 0.95, col = "black", xlab = NULL,
                             ylab = NULL, main = NULL, ...) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level < 0 || level >= 1) {
    stop_arg("level", "a single number from 0 to less than 1", level)
  }
  values <- attr(x, "values")
  by <- attr(x, "by")
  if (is.null(values) || is.null(by)) {
    stop("`x` must be a result of group_stats() with its attributes.", call. = FALSE)
  }
  if (is.null(value)) value <- values[1L]
  if (!is.character(value) || length(value) != 1L || !value %in% values) {
    stop_arg("value", sprintf("the name of one value column (%s)", paste(values, collapse = ", ")),
             value)
  }
  kind <- attr(x, "weights")
  if (kind == "reliability" && length(attr(x, "w2w")[[value]]) != nrow(x)) {
    stop(paste0("`x` has lost the sums of squared weights that the standard errors of ",
                "reliability weights need (by being subset): plot the whole result."),
         call. = FALSE)
  }
  stat <- function(s) x[[paste0(value, "_", s)]]
  mean <- stat("mean")
  se <- switch(kind,
    none = stat("sd") / sqrt(stat("n")),
    frequency = stat("sd") / sqrt(stat("weight")),
    reliability = stat("sd") * sqrt(attr(x, "w2w")[[value]] / stat("weight"))
  )
  z <- stats::qnorm((1 + level) / 2)
  keys <- as.data.frame(x)[by]
  band <- data.frame(keys, mean = mean, lower = mean - z * se, upper = mean + z * se,
                     check.names = FALSE)
  key <- keys[[1L]]
  ordered <- length(by) == 1L && (is.numeric(key) || is.ordered(key) || inherits(key, "Date") ||
                                  inherits(key, "POSIXt"))
  # The positions: the keys themselves for numbers and times, else 1, 2, ...
  pos <- if (ordered && !is.factor(key)) key else seq_len(nrow(keys))
  labels <- if (length(by) == 1L) key_labels(key) else
    do.call(paste, c(lapply(keys, key_labels), sep = ", "))
  if (ordered && !is.factor(key)) {
    # NA keys have no place on a line.
    there <- !is.na(pos)
    pos <- pos[there]
    sub <- band[there, , drop = FALSE]
  } else {
    sub <- band
  }
  keep <- is.finite(sub$lower) & is.finite(sub$upper) & level > 0
  range_y <- range(c(sub$mean, sub$lower[keep], sub$upper[keep]), finite = TRUE)
  if (!all(is.finite(range_y))) range_y <- c(0, 1)
  # Room at the top for the legend.
  range_y[2L] <- range_y[2L] + 0.18 * diff(range_y) + (diff(range_y) == 0)
  if (is.null(main)) main <- sprintf("Mean of %s by %s", value, paste(by, collapse = " and "))
  if (is.null(xlab)) xlab <- paste(by, collapse = ", ")
  if (is.null(ylab)) ylab <- value
  numbered <- !(ordered && !is.factor(key))
  graphics::plot(pos, sub$mean, type = "n", xlab = xlab, ylab = ylab, main = main,
                 ylim = range_y, xaxt = if (numbered) "n" else "s", yaxt = "n",
                 xlim = if (numbered && length(pos)) c(0.5, length(pos) + 0.5), ...)
  if (numbered) graphics::axis(1, at = pos, labels = labels)
  # Enough digits to tell the ticks apart when the means lie far from zero.
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(signif(at, 12), digits = 12, drop0trailing = TRUE))
  shade <- grDevices::adjustcolor(col, alpha.f = 0.3)
  if (ordered) {
    for (run in finite_runs(keep)) {
      if (length(run) == 1L) {
        graphics::segments(pos[run], sub$lower[run], pos[run], sub$upper[run], col = shade,
                           lwd = 4)
      } else {
        graphics::polygon(c(pos[run], rev(pos[run])), c(sub$lower[run], rev(sub$upper[run])),
                          col = shade, border = NA)
      }
    }
    graphics::lines(pos, sub$mean, col = col)
    if (length(pos) <= 60L) graphics::points(pos, sub$mean, col = col, pch = 20)
  } else {
    if (any(keep)) {
      graphics::arrows(pos[keep], sub$lower[keep], pos[keep], sub$upper[keep], angle = 90,
                       code = 3, length = 0.04, col = shade, lwd = 2)
    }
    graphics::points(pos, sub$mean, col = col, pch = 19)
  }
  legend_band <- sprintf("mean \u00b1 %s standard errors (%s%%)",
                         format(round(z, 2), nsmall = 2), format(100 * level))
  if (level > 0) {
    graphics::legend("topleft", legend = c("mean", legend_band), bty = "n", inset = 0.01,
                     col = c(col, if (ordered) shade else shade),
                     pch = c(if (ordered) 20 else 19, if (ordered) 15 else NA),
                     lty = c(if (ordered) 1 else 0, if (ordered) 0 else 1),
                     lwd = c(1, if (ordered) 1 else 2), pt.cex = c(1, if (ordered) 2 else 1))
  } else {
    graphics::legend("topleft", legend = "mean", bty = "n", inset = 0.01, col = col,
                     pch = if (ordered) 20 else 19, lty = if (ordered) 1 else 0)
  }
  invisible(band)
}

key_labels <- function(k) {
  s <- as.character(k)
  s[is.na(k)] <- "NA"
  s
}
