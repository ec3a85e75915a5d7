# Plotting group_stats results: each group's mean with its band, over the first
# key, one series per level of the second.

#' @rdname group_stats-methods
#' @param y Not used.
#' @param value What to plot: the name of a value column (by default the
#'   first), whose means are drawn with their band; or the name of any
#'   column of statistics of the result, such as `"Ozone_sd"` or `"rows"`,
#'   drawn without a band.
#' @param level The coverage of the band, between 0 and 1; 0 for no band.
#' @param col The colours of the means, one per level of the second key (by
#'   default black for one key, a palette of distinct colours for two); each
#'   band is drawn in a light shade of its colour.
#' @param xlab,ylab,main Axis labels and title; by default the key, the value
#'   column and "Mean of `value` by `key`".
#' @order 6
#' @export
plot.group_stats <- function(x, y, value = NULL, level = 0.95, col = NULL, xlab = NULL,
                             ylab = NULL, main = NULL, ...) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level < 0 || level >= 1) {
    stop_arg("level", "a single number from 0 to less than 1", level)
  }
  values <- attr(x, "values")
  by <- attr(x, "by")
  if (is.null(values) || is.null(by)) {
    stop("`x` must be a result of group_stats() with its attributes.", call. = FALSE)
  }
  if (!nrow(x)) stop("`x` must have at least one group to plot, not none.", call. = FALSE)
  drawn <- plotted_values(x, value, values, by)
  z <- stats::qnorm((1 + level) / 2)
  keys <- plain_frame(x)[by]
  band <- data.frame(keys, drawn$y, lower = drawn$y - z * drawn$se,
                     upper = drawn$y + z * drawn$se, check.names = FALSE)
  names(band)[length(by) + 1L] <- drawn$name
  lay <- plot_layout(keys, by, col)
  keep <- lay$there & is.finite(band$lower) & is.finite(band$upper) & level > 0
  plot_frame(lay, band, drawn, keep, by, xlab, ylab, main, ...)
  for (k in seq_along(lay$lev)) {
    mine <- which(lay$sid == k & lay$there)
    draw_series(lay$pos[mine], band[[drawn$name]][mine], band$lower[mine], band$upper[mine],
                keep[mine], lay$ordered, lay$cols[k])
  }
  plot_legend(lay, drawn, level, z, by)
  invisible(band)
}

# Where the groups go: the first key, whether it has an order and is drawn on
# an axis of its own values; the series (one per level of the second key, or
# one), their colours, each group's series `sid` and position `pos`, the
# axis labels, and which groups have a place (`there`).
plot_layout <- function(keys, by, col) {
  key <- keys[[1L]]
  ordered <- length(by) <= 2L && is_ordered_key(key)
  on_keys <- ordered && !is.factor(key)
  series <- if (length(by) == 2L) keys[[2L]] else rep(1L, nrow(keys))
  lev <- sort(unique(series), na.last = TRUE)
  sid <- match(series, lev)
  cols <- if (is.null(col)) {
    if (length(lev) == 1L) "black" else grDevices::hcl.colors(length(lev), "Dark 3")
  } else {
    rep_len(col, length(lev))
  }
  # The positions: the keys themselves for numbers and times, else 1, 2, ...
  # for the first key's values, the series side by side.
  labels <- NULL
  if (on_keys) {
    pos <- key
  } else if (length(by) == 2L) {
    first <- unique(key)
    pos <- match(key, first)
    labels <- key_labels(first)
    if (!ordered && length(lev) > 1L) pos <- pos + (sid - (length(lev) + 1) / 2) * 0.6 / length(lev)
  } else {
    pos <- seq_len(nrow(keys))
    labels <- if (length(by) == 1L) key_labels(key) else
      do.call(paste, c(lapply(keys, key_labels), sep = ", "))
  }
  # NA keys have no place on an axis of values.
  there <- if (on_keys) !is.na(pos) else rep(TRUE, length(pos))
  list(key = key, ordered = ordered, on_keys = on_keys, lev = lev, sid = sid, cols = cols,
       pos = pos, labels = labels, there = there)
}

# The empty plot with its title, labels and axes, tall enough for the means,
# their bands where drawn (`keep`) and the legend.
plot_frame <- function(lay, band, drawn, keep, by, xlab, ylab, main, ...) {
  there <- lay$there
  pos <- lay$pos
  key <- lay$key
  range_y <- finite_range(c(band[[drawn$name]][there], band$lower[keep], band$upper[keep]))
  # Room at the top for the legend.
  nlev <- length(lay$lev)
  rows <- if (nlev > 1L) ceiling(nlev / ceiling(nlev / 6)) + 1L else 2L
  range_y[2L] <- range_y[2L] + (0.08 * rows + 0.02) * diff(range_y) + (diff(range_y) == 0)
  if (is.null(main)) {
    main <- if (drawn$name == "mean") sprintf("Mean of %s by %s", drawn$value,
                                              paste(by, collapse = " and "))
      else sprintf("%s by %s", drawn$value, paste(by, collapse = " and "))
  }
  if (is.null(xlab)) xlab <- if (length(by) == 2L) by[1L] else paste(by, collapse = ", ")
  if (is.null(ylab)) ylab <- drawn$value
  dates <- inherits(key, c("Date", "POSIXt"))
  graphics::plot(pos[there], band[[drawn$name]][there], type = "n", xlab = xlab, ylab = ylab,
                 main = main, ylim = range_y, yaxt = "n",
                 xaxt = if (lay$on_keys && !dates) "s" else "n",
                 xlim = if (!lay$on_keys && length(pos)) c(0.5, max(round(pos)) + 0.5), ...)
  if (!lay$on_keys) graphics::axis(1, at = seq_along(lay$labels), labels = lay$labels)
  if (lay$on_keys && dates) date_axis(key[there])
  # Enough digits to tell the ticks apart when the means lie far from zero.
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(signif(at, 12), digits = 12, drop0trailing = TRUE))
}

# The legend: the series by the second key, with the bands named above the
# plot; or the means and their band.
plot_legend <- function(lay, drawn, level, z, by) {
  ordered <- lay$ordered
  cols <- lay$cols
  band_text <- if (level > 0 && !is.null(drawn$band)) {
    sprintf("%s \u00b1 %s standard errors (%s%%)", drawn$name, format(round(z, 2), nsmall = 2),
            format(100 * level))
  }
  if (length(lay$lev) > 1L) {
    graphics::legend("topleft", legend = key_labels(lay$lev), title = by[2L], bty = "n",
                     inset = 0.01, col = cols, pch = if (ordered) 20 else 19,
                     lty = if (ordered) 1 else 0, ncol = ceiling(length(lay$lev) / 6))
    if (!is.null(band_text)) graphics::mtext(paste("bands:", band_text), side = 3, line = 0.2,
                                             cex = 0.8)
  } else {
    shade <- grDevices::adjustcolor(cols[1L], alpha.f = 0.3)
    graphics::legend("topleft", legend = c(drawn$name, band_text), bty = "n", inset = 0.01,
                     col = c(cols[1L], shade),
                     pch = c(if (ordered) 20 else 19, if (ordered) 15 else NA),
                     lty = c(if (ordered) 1 else 0, if (ordered) 0 else 1),
                     lwd = c(1, if (ordered) 1 else 2), pt.cex = c(1, if (ordered) 2 else 1))
  }
}

# What plot() draws: the means of a value column with their standard
# errors, or a column of statistics as it is (no band).
plotted_values <- function(x, value, values, by) {
  if (is.null(value)) value <- values[1L]
  stat_cols <- setdiff(names(x)[vapply(x, is.numeric, TRUE)], by)
  if (!is.character(value) || length(value) != 1L || !value %in% c(values, stat_cols)) {
    stop_arg("value", sprintf(paste0("the name of one value column (%s) or of a column of ",
                                     "statistics (%s)"), paste(values, collapse = ", "),
                              paste(utils::head(stat_cols, 4L), collapse = ", ")), value)
  }
  if (!value %in% values) {
    return(list(y = x[[value]], se = NA_real_, name = value, value = value, band = NULL))
  }
  stat <- function(s) x[[paste0(value, "_", s)]]
  if (is.null(stat("mean"))) {
    stop(sprintf(paste0("`value`: the result has no means of `%s` (see `stats`); name one of ",
                        "its columns of statistics instead."), value), call. = FALSE)
  }
  kind <- attr(x, "weights")
  w2w <- if (kind == "reliability") row_tallies(x)$w2w[[value]]
  if (kind == "reliability" && length(w2w) != nrow(x)) {
    stop(paste0("`x` has lost the sums of squared weights that the standard errors of ",
                "reliability weights need: plot the whole result."), call. = FALSE)
  }
  se <- switch(kind,
    none = stat("sd") / sqrt(stat("n")),
    frequency = stat("sd") / sqrt(stat("weight")),
    reliability = stat("sd") * sqrt(w2w / stat("weight"))
  )
  if (!length(se)) se <- NA_real_
  list(y = stat("mean"), se = se, name = "mean", value = value,
       band = if (length(se) == nrow(x)) se)
}

# An axis of dates or times whose labels say the year where the keys span
# more than one, the day where they span a few months at most, the time of
# day where they span a few days.
date_axis <- function(k) {
  if (!length(k)) return(invisible())
  at <- pretty(k)
  at <- at[at >= min(k) & at <= max(k)]
  days <- as.numeric(difftime(max(k), min(k), units = "days"))
  years <- length(unique(format(at, "%Y"))) > 1L
  fmt <- if (days > 3 * 365) "%Y" else if (days > 92) {
    if (years) "%b %Y" else "%b"
  } else if (days > 3 || inherits(k, "Date")) {
    if (years) "%d %b %Y" else "%d %b"
  } else "%d %b %H:%M"
  graphics::axis(1, at = at, labels = format(at, fmt))
}

is_ordered_key <- function(k) {
  is.numeric(k) || is.ordered(k) || inherits(k, "Date") || inherits(k, "POSIXt")
}

# One series of means: a line in a shaded band for ordered keys, points
# with intervals for others.
draw_series <- function(pos, mean, lower, upper, keep, ordered, col) {
  # In the order of the axis, whatever the order of the rows.
  o <- order(pos)
  pos <- pos[o]
  mean <- mean[o]
  lower <- lower[o]
  upper <- upper[o]
  keep <- keep[o]
  shade <- grDevices::adjustcolor(col, alpha.f = 0.3)
  if (ordered) {
    for (run in finite_runs(keep)) {
      if (length(run) == 1L) {
        graphics::segments(pos[run], lower[run], pos[run], upper[run], col = shade, lwd = 4)
      } else {
        graphics::polygon(c(pos[run], rev(pos[run])), c(lower[run], rev(upper[run])),
                          col = shade, border = NA)
      }
    }
    graphics::lines(pos, mean, col = col)
    if (length(pos) <= 60L) graphics::points(pos, mean, col = col, pch = 20)
  } else {
    if (any(keep)) {
      graphics::arrows(pos[keep], lower[keep], pos[keep], upper[keep], angle = 90, code = 3,
                       length = 0.04, col = shade, lwd = 2)
    }
    graphics::points(pos, mean, col = col, pch = 19)
  }
}

key_labels <- function(k) {
  s <- as.character(k)
  s[is.na(k)] <- "NA"
  s
}
