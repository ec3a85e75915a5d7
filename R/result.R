#' Print, convert and plot per-bin statistics
#'
#' A `binned_stats` object is a data frame with a class on top: it prints as a
#' heading and its first rows, converts to a plain data frame with
#' `as.data.frame()`, and plots as each bin's mean with an uncertainty band.
#'
#' The band of `plot()` is `mean +/- z * se`, with `z` the normal quantile
#' for `level` and `se` the standard error of the mean: `sd / sqrt(n)`
#' unweighted, `sd / sqrt(weight)` with frequency weights and
#' `sd * sqrt(weight2) / weight` with reliability weights. Bins without a
#' standard error (fewer than two values) show their mean only.
#'
#' @param x A `binned_stats` object.
#' @param n The number of bins to print.
#' @param ... Passed on to [print.data.frame()], to [as.data.frame()] or to
#'   [plot.default()].
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame;
#'   `plot()` invisibly a data frame of the bins' positions, means and band.
#' @name binned_stats-methods
#' @examples
#' set.seed(4)
#' bin <- sample.int(30, 3000, replace = TRUE)
#' s <- binned_stats(sin(bin / 5) + rnorm(3000, sd = 0.3), bin, 30)
#' print(s, n = 5)
#' plot(s, level = 0.99)
#' head(as.data.frame(s))
NULL

#' @rdname binned_stats-methods
#' @export
print.binned_stats <- function(x, n = 10, ...) {
  df <- as.data.frame(x)
  if (!all(c("n", "na") %in% names(df))) {
    print(df, ...)
    return(invisible(x))
  }
  kind <- stats_kind(df)
  passes <- attr(x, "passes")
  chunks <- attr(x, "chunks")
  dropped <- attr(x, "dropped")
  cat(sprintf("<binned_stats: %s bins, %s values, %s missing%s%s%s>\n",
              format_count(nrow(df)), format_count(sum(df$n)), format_count(sum(df$na)),
              if (is.null(dropped) || dropped == 0) "" else
                sprintf(", %s in no bin", format_count(dropped)),
              if (kind == "none") "" else sprintf(", %s weights", kind),
              if (is.null(passes) || is.na(passes)) "" else
                sprintf("; %d pass%s over %s chunk%s", passes, if (passes == 1) "" else "es",
                        format_count(chunks), if (isTRUE(chunks == 1)) "" else "s")))
  print(utils::head(df, n), ...)
  if (nrow(df) > n) cat(sprintf("# ... with %s more bins\n", format_count(nrow(df) - n)))
  invisible(x)
}

#' @rdname binned_stats-methods
#' @param row.names,optional As for [as.data.frame()].
#' @export
as.data.frame.binned_stats <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "passes") <- NULL
  attr(x, "chunks") <- NULL
  attr(x, "mean_lo") <- NULL
  attr(x, "dropped") <- NULL
  attr(x, "w2w") <- NULL
  attr(x, "tally_bins") <- NULL
  class(x) <- "data.frame"
  if (!is.null(row.names)) row.names(x) <- row.names
  x
}

#' @rdname binned_stats-methods
#' @param y Not used.
#' @param level The coverage of the band, between 0 and 1; 0 for no band.
#' @param col The colour of the means; the band is drawn in a light shade of
#'   it.
#' @param xlab,ylab,main Axis labels and title.
#' @export
plot.binned_stats <- function(x, y, level = 0.95, col = "black", xlab = "bin",
                              ylab = "mean", main = NULL, ...) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level < 0 || level >= 1) {
    stop_arg("level", "a single number from 0 to less than 1", level)
  }
  df <- as.data.frame(x)
  if (!nrow(df)) stop("`x` must have at least one bin to plot, not none.", call. = FALSE)
  kind <- stats_kind(df)
  se <- switch(kind,
    none = df$sd / sqrt(df$n),
    frequency = df$sd / sqrt(df$weight),
    reliability = df$sd * sqrt(w2w(x) / df$weight)
  )
  z <- stats::qnorm((1 + level) / 2)
  pos <- if (is.numeric(df$bin)) df$bin else seq_len(nrow(df))
  band <- data.frame(bin = df$bin, at = pos, mean = df$mean,
                     lower = df$mean - z * se, upper = df$mean + z * se)
  keep <- is.finite(band$lower) & is.finite(band$upper)
  range_y <- finite_range(c(band$mean, band$lower[keep], band$upper[keep]))
  graphics::plot(pos, band$mean, type = "n", xlab = xlab, ylab = ylab, main = main,
                 ylim = range_y, xaxt = if (is.numeric(df$bin)) "s" else "n", yaxt = "n", ...)
  if (!is.numeric(df$bin)) graphics::axis(1, at = pos, labels = as.character(df$bin))
  # Enough digits to tell the ticks apart when the means lie far from zero.
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(signif(at, 12), digits = 12, drop0trailing = TRUE))
  if (level > 0) {
    shade <- grDevices::adjustcolor(col, alpha.f = 0.25)
    for (run in finite_runs(keep)) {
      if (length(run) == 1L) {
        graphics::segments(pos[run], band$lower[run], pos[run], band$upper[run],
                           col = shade, lwd = 4)
      } else {
        graphics::polygon(c(pos[run], rev(pos[run])), c(band$lower[run], rev(band$upper[run])),
                          col = shade, border = NA)
      }
    }
  }
  graphics::lines(pos, band$mean, col = col)
  if (nrow(df) <= 60) graphics::points(pos, band$mean, col = col, pch = 20)
  invisible(band)
}

# Runs of consecutive TRUE in a logical vector, as index vectors.
finite_runs <- function(keep) {
  if (!any(keep)) return(list())
  id <- cumsum(c(TRUE, diff(keep) != 0))
  runs <- split(seq_along(keep), id)
  runs[vapply(runs, function(r) keep[r[1L]], TRUE)]
}

# The result frame of a finished run: one row per bin.
stats_frame <- function(plan, tot1, tot2, refs, passes, chunks, fed) {
  col <- stats_columns(plan, tot1, tot2, refs, 1L)
  nb <- plan$nbins
  out <- data.frame(bin = plan$labels, n = col$n, na = col$na)
  if (plan$weights != "none") out$weight <- col$weight
  out$sum <- col$sum
  out$mean <- col$mean
  out$var <- rep(NA_real_, nb)
  out$sd <- rep(NA_real_, nb)
  out$ssd <- col$ssd
  if (plan$weights == "reliability") {
    out$weight2 <- col$weight2
    out$n_pos <- col$n_pos
  }
  if (!is.null(plan$nlevels)) {
    out$codes <- code_counts(tot1[["code_counts"]], nb, plan$nlevels, plan$code_labels)
  }
  dropped <- fed - sum(col$n) - sum(col$na)
  out <- finish_stats(out, passes = passes, chunks = as.double(chunks), mean_lo = col$mean_lo,
                      dropped = dropped, w2w = col$w2w)
  # For rescue_overflow(), which takes it off.
  if (any(col$wide)) attr(out, "wide") <- col$wide
  if (any(col$tiny)) attr(out, "tiny") <- col$tiny
  out
}

# Code counts summed in doubles, as integers again.
code_counts <- function(tab, nb, nlevels, labels = NULL) {
  if (is.null(labels)) labels <- seq_len(nlevels)
  if (is.null(tab)) tab <- matrix(0, nb, nlevels + 1L)
  if (any(tab > max_int)) {
    at <- which(tab > max_int, arr.ind = TRUE)[1L, ]
    stop(sprintf("The count of code %d in bin %s would pass %d, the largest integer count.",
                 at[[2L]] - 1L, format_count(at[[1L]]), max_int), call. = FALSE)
  }
  tab <- matrix(as.integer(tab), nrow(tab), ncol(tab),
                dimnames = list(NULL, c("na", labels)))
  tab
}

# Fills in variance and standard deviation from the counts and `ssd`, and
# sets the class.
finish_stats <- function(out, passes, chunks, mean_lo, dropped = 0, w2w = NULL) {
  kind <- stats_kind(out)
  if (kind == "reliability" && is.null(w2w)) w2w <- out$weight2 / out$weight
  out$var <- stats_var(list(n = out$n, weight = out$weight, n_pos = out$n_pos, ssd = out$ssd,
                            w2w = w2w), kind)
  out$sd <- sqrt(out$var)
  structure(out, class = c("binned_stats", "data.frame"), passes = passes, chunks = chunks,
            mean_lo = mean_lo, dropped = dropped, w2w = w2w,
            tally_bins = if (length(mean_lo) > 1L || !is.null(w2w)) own_column(out$bin))
}

# Variances from the counts and sums of squared deviations of `s` (a list or
# data frame with n, ssd and, with weights, weight, n_pos and w2w, the sum
# of squared weights over the total weight); NA where there are too few
# values.
stats_var <- function(s, kind) {
  ok <- switch(kind,
    none = s$n >= 2,
    frequency = s$weight > 1,
    reliability = s$n_pos >= 2
  )
  denom <- switch(kind,
    none = s$n - 1,
    frequency = s$weight - 1,
    reliability = s$weight - s$w2w
  )
  v <- s$ssd / denom
  # The divisor of reliability weights is a difference of two rounded sums,
  # each within (n + 1) eps weight of its exact value: where one weight
  # outweighs the rest by about 1/eps, what is left of it is rounding, which
  # gave variances below 0 and of Inf.
  if (kind == "reliability") {
    lost <- denom <= 2 * (s$n_pos + 1) * .Machine$double.eps * s$weight
    v[!is.na(lost) & lost] <- NaN
  }
  v[is.na(ok) | !ok] <- NA_real_
  v
}

stats_kind <- function(s) {
  if ("weight2" %in% names(s)) "reliability" else if ("weight" %in% names(s)) "frequency" else "none"
}

# The sum of squared weights over the total weight of each bin, kept so
# that weights of any scale give the same variances.
w2w <- function(s) {
  v <- bin_attr(s, "w2w")
  if (length(v) == nrow(s)) v else s$weight2 / s$weight
}

# An attribute kept for each bin of a binned_stats object (its "mean_lo" or
# "w2w") in the order of its rows now: kept with a copy of the bins it was
# made for ("tally_bins"), and matched to the rows by label where those were
# reordered or subset since (`[` keeps the attributes as they were). NULL
# where a row's bin is not among them.
bin_attr <- function(s, name) {
  v <- attr(s, name)
  made <- attr(s, "tally_bins")
  if (is.null(made) || length(v) != length(made)) return(v)
  if (identical(s$bin, made)) return(v)
  at <- match(as.character(s$bin), as.character(made))
  if (anyNA(at) || anyDuplicated(as.character(made))) return(NULL)
  v[at]
}

# The range of the finite values of v, or 0 to 1 where there are none (a
# plot of bins without means), without range()'s warnings.
finite_range <- function(v) {
  v <- v[is.finite(v)]
  if (length(v)) range(v) else c(0, 1)
}
