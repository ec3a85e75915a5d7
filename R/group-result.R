#' Print, convert, subset, bind and plot statistics by group
#'
#' A `group_stats` object is a data frame (or a data.table, or a tibble)
#' with a class on top. `print()` shows a heading (the groups, the rows
#' read, the passes) and the first groups: the keys, then under the name of
#' each value column its statistics (`n`, `na`, `sum`, ...). Each column is
#' formatted as a whole, with one number of decimals for all its rows:
#' counts, sums and weights with thousands marks, other numbers with
#' `digits` significant digits, in fixed notation where that stays short.
#' Value columns that do not fit in `width` are printed in blocks below,
#' with the keys again.
#'
#' Subsets (`x[i, ]`, `x[, cols]`) and `rbind()` of results of the same
#' columns stay `group_stats` objects whose heading counts their own groups
#' and rows; a subset without the keys or without any statistic is a plain
#' table. `as.data.frame()` gives the plain data frame, without the class
#' and the attributes.
#'
#' `plot()` shows the mean of one value column per group, with a band of
#' `level` coverage from the standard error of the mean: intervals around
#' points for groups without an order (strings, unordered factors, logicals,
#' several keys), a line in a shaded band for ordered ones (numbers, dates,
#' ordered factors). With two keys, each level of the second key is a line
#' (or a set of points) of its own colour, over the first key. Dates and
#' times get axis labels with the year, day or hour as their span needs.
#'
#' The standard error is `sd / sqrt(n)` unweighted, `sd / sqrt(weight)` with
#' frequency weights and `sd * sqrt(weight2) / weight` with reliability
#' weights, `weight2` being the sum of squared weights. Groups without a
#' standard error (fewer than two values) show their mean only.
#'
#' @param x A `group_stats` object.
#' @param n The number of groups to print.
#' @param digits Significant digits of the numbers other than counts.
#' @param ... Passed on to [as.data.frame()], to [plot.default()], or for
#'   `[` and `rbind()` to the method of the class underneath.
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame;
#'   `[` and `rbind()` a `group_stats` object or a plain table; `plot()`
#'   invisibly a data frame of the groups' keys, means and bands.
#' @name group_stats-methods
#' @examples
#' s <- group_stats(ChickWeight, "weight", by = "Time")
#' print(s, n = 4)
#' s[s$Time >= 20, ]
#' plot(s)
#' plot(group_stats(ChickWeight, "weight", by = "Diet"), level = 0.99)
#'
#' # Two keys: one line per diet; any column of statistics.
#' s2 <- group_stats(ChickWeight, "weight", by = c("Time", "Diet"))
#' plot(s2)
#' plot(s2, value = "weight_sd")
#'
#' # Several value columns print in blocks that fit the width.
#' print(group_stats(airquality, c("Ozone", "Solar.R", "Wind", "Temp"), by = "Month"))
#' str(as.data.frame(s))
NULL

#' @rdname group_stats-methods
#' @param width The width of the lines printed: the value columns that do not
#'   fit go to a block of their own below, with the keys again.
#' @export
print.group_stats <- function(x, n = 10, digits = getOption("digits"),
                              width = getOption("width"), ...) {
  df <- as.data.frame(x)
  values <- attr(x, "values")
  by <- attr(x, "by")
  if (is.null(values) || !all(by %in% names(df))) {
    print(df, ...)
    return(invisible(x))
  }
  cat(group_heading(x, df), "\n", sep = "")
  shown <- utils::head(df, n)
  if (nrow(shown)) {
    cat(group_table(shown, by, values, attr(x, "stats"), digits, width), sep = "\n")
  }
  if (nrow(df) > n) cat(sprintf("# ... with %s more groups\n", format_count(nrow(df) - n)))
  invisible(x)
}

group_heading <- function(x, df) {
  passes <- attr(x, "passes")
  chunks <- attr(x, "chunks")
  dropped <- attr(x, "dropped")
  kind <- attr(x, "weights")
  # The rows counted from the groups shown, where the columns tell them
  # (so that subsets made by other packages' verbs are told true), and
  # those outside the groups.
  counted <- group_rows(df, attr(x, "by"), attr(x, "values"))
  rows <- if (is.null(counted)) attr(x, "rows") else sum(counted) + max(dropped, 0)
  parts <- c(
    sprintf("%s group%s by %s", format_count(nrow(df)), if (nrow(df) == 1L) "" else "s",
            paste(attr(x, "by"), collapse = ", ")),
    if (length(rows) == 1L && !is.na(rows)) {
      sprintf("%s row%s%s", format_count(rows), if (rows == 1) "" else "s",
              if (isTRUE(dropped > 0)) sprintf(" (%s outside the groups)", format_count(dropped))
              else "")
    },
    if (!is.null(kind) && kind != "none") sprintf("%s weights `%s`", kind, attr(x, "w")),
    if (length(passes) == 1L && !is.na(passes)) {
      sprintf("%d pass%s over %s chunk%s", as.integer(passes), if (passes == 1L) "" else "es",
              format_count(chunks), if (isTRUE(chunks == 1)) "" else "s")
    }
  )
  sprintf("<group_stats: %s>", paste(parts, collapse = "; "))
}

# The statistics of value column `v` that `df` holds, as named by the
# result: c(n = "v_n", mean = "v_mean", ...).
value_columns <- function(df, v, stats = NULL) {
  if (is.null(stats)) stats <- setdiff(group_stat_choices, "rows")
  cols <- paste0(v, "_", setdiff(stats, "rows"))
  there <- cols %in% names(df)
  stats::setNames(cols[there], setdiff(stats, "rows")[there])
}

# The rows as lines of text: the keys (and `rows`) first, then each value
# column's statistics under its name, as many value columns to a block as
# fit in `width`; each block repeats the keys.
group_table <- function(df, by, values, stats, digits, width) {
  text <- format_group_stats(df, by, values, digits)
  lead <- intersect(c(by, "rows"), names(df))
  blocks <- lapply(values, function(v) {
    cols <- value_columns(df, v, stats)
    list(label = v, cols = unname(cols), heads = names(cols))
  })
  rest <- setdiff(names(df), c(lead, unlist(lapply(blocks, `[[`, "cols"))))
  blocks <- c(blocks[vapply(blocks, function(b) length(b$cols) > 0L, TRUE)],
              lapply(rest, function(nm) list(label = "", cols = nm, heads = nm)))
  column <- function(head, cells, room = 0L) {
    w <- max(text_width(c(head, cells)), room)
    pad_left(c(head, cells), w)
  }
  numbers <- as.character(seq_len(nrow(df)))
  lead_cols <- c(list(column("", numbers)),
                 lapply(lead, function(nm) column(nm, text[[nm]])))
  # Each value column's statistics, its name over them.
  laid <- lapply(blocks, function(b) {
    cols <- Map(column, b$heads, text[b$cols])
    span <- sum(vapply(cols, function(cl) text_width(cl[1L]), 0L)) + length(cols) - 1L
    if (text_width(b$label) > span) {
      last <- length(cols)
      cols[[last]] <- column(b$heads[last], text[[b$cols[last]]],
                             text_width(cols[[last]][1L]) + text_width(b$label) - span)
      span <- text_width(b$label)
    }
    lines <- do.call(paste, c(cols, sep = " "))
    c(pad_right(b$label, span), lines)
  })
  keys <- do.call(paste, c(lead_cols, sep = " "))
  keys <- c(strrep(" ", text_width(keys[1L])), keys)
  out <- character()
  used <- text_width(keys[1L])
  block <- NULL
  flush <- function() {
    if (is.null(block)) return(character())
    lines <- do.call(paste, c(list(keys), block, sep = "  "))
    c(if (length(out)) "", sub(" +$", "", lines))
  }
  for (b in laid) {
    w <- text_width(b[1L]) + 2L
    if (!is.null(block) && used + w > width) {
      out <- c(out, flush())
      block <- NULL
      used <- text_width(keys[1L])
    }
    block <- c(block, list(b))
    used <- used + w
  }
  c(out, flush())
}

text_width <- function(s) max(nchar(s, type = "width"), 0L)

pad_left <- function(s, w) paste0(strrep(" ", pmax(w - nchar(s, type = "width"), 0L)), s)

pad_right <- function(s, w) paste0(s, strrep(" ", pmax(w - nchar(s, type = "width"), 0L)))

# Each column as text, formatted as a whole: keys as they print, counts
# with thousands marks, sums and weights with them too, and every column of
# numbers with one number of significant digits for all its rows.
format_group_stats <- function(df, by, values, digits) {
  kind_of <- function(nm) {
    if (nm %in% by) return("key")
    if (nm == "rows") return("count")
    for (v in values) {
      if (startsWith(nm, paste0(v, "_"))) {
        stat <- substring(nm, nchar(v) + 2L)
        if (stat %in% c("n", "na")) return("count")
        if (stat %in% c("sum", "weight")) return("sum")
      }
    }
    "number"
  }
  out <- lapply(names(df), function(nm) {
    v <- df[[nm]]
    kind <- kind_of(nm)
    if (kind == "key" || !is.numeric(v)) {
      s <- as.character(v)
      s[is.na(v)] <- if (is.character(v) || is.factor(v)) "<NA>" else "NA"
      return(s)
    }
    switch(kind,
      count = format(v, big.mark = ",", scientific = FALSE, trim = TRUE),
      sum = format_number(v, digits, big.mark = ","),
      format_number(v, digits)
    )
  })
  names(out) <- names(df)
  out
}

# Numbers of a column with one number of decimals: enough for `digits`
# significant digits of its largest value, and for two of its smallest
# non-zero one; trailing zeros that all share dropped. Fixed notation
# unless that takes more than 15 digits (1e8 is 100000000, 1e-20 stays
# 1e-20).
format_number <- function(v, digits, big.mark = "") {
  if (!length(v)) return(character())
  fin <- abs(v[is.finite(v)])
  dec <- 0
  if (any(fin > 0)) {
    dec <- max(0, digits - 1 - floor(log10(max(fin))),
               ceiling(-log10(min(fin[fin > 0]))) + 1)
  }
  s <- if (dec <= 15) formatC(v, format = "f", digits = dec, big.mark = big.mark) else ""
  if (dec > 15 || max(nchar(gsub(",", "", s, fixed = TRUE)), 0L) > 15L) {
    s <- format(v, digits = digits, scientific = TRUE, trim = TRUE)
    s[!is.na(v) & v == 0] <- "0"
  }
  drop_shared_zeros(trimws(s))
}

drop_shared_zeros <- function(s) {
  parts <- regmatches(s, regexec("^(-?[0-9,]*\\.[0-9]*)(e[-+][0-9]+)?$", s))
  num <- lengths(parts) == 3L
  if (!any(num)) return(s)
  mant <- vapply(parts[num], `[`, "", 2L)
  expo <- vapply(parts[num], `[`, "", 3L)
  while (all(endsWith(mant, "0"))) mant <- substr(mant, 1L, nchar(mant) - 1L)
  if (all(endsWith(mant, "."))) mant <- substr(mant, 1L, nchar(mant) - 1L)
  s[num] <- paste0(mant, expo)
  s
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
#' @export
`[.group_stats` <- function(x, ...) {
  out <- NextMethod()
  # data.table's `:=` changes x in place and returns it, invisibly.
  if (inherits(x, "data.table") && identical(data.table::address(out), data.table::address(x))) {
    return(invisible(out))
  }
  regroup(out, x)
}

#' @rdname group_stats-methods
#' @param deparse.level As for [rbind()].
#' @export
rbind.group_stats <- function(..., deparse.level = 1) {
  parts <- Filter(Negate(is.null), list(...))
  first <- parts[[1L]]
  alike <- function(p) {
    inherits(p, "group_stats") && identical(names(p), names(first)) &&
      identical(attr(p, "by"), attr(first, "by")) &&
      identical(attr(p, "weights"), attr(first, "weights"))
  }
  plain <- lapply(parts, function(p) if (inherits(p, "group_stats")) as.data.frame(p) else p)
  out <- do.call(rbind, c(plain, list(deparse.level = deparse.level)))
  if (!all(vapply(parts, alike, TRUE))) return(out)
  total <- function(a) sum(vapply(parts, function(p) as.double(sum(attr(p, a))), 0))
  passes <- unique(vapply(parts, function(p) as.double(attr(p, "passes")), 0))
  w2w <- attr(first, "w2w")
  if (!is.null(w2w)) {
    w2w <- lapply(stats::setNames(nm = names(w2w)), function(v) {
      unlist(lapply(parts, function(p) attr(p, "w2w")[[v]]), use.names = FALSE)
    })
    if (any(lengths(w2w) != nrow(out))) w2w <- NULL
  }
  out <- structure(out, class = c("group_stats", "data.frame"), by = attr(first, "by"),
                   values = attr(first, "values"), stats = attr(first, "stats"),
                   weights = attr(first, "weights"), w = attr(first, "w"), w2w = w2w,
                   rows = total("rows"), dropped = total("dropped"),
                   given = all(vapply(parts, function(p) isTRUE(attr(p, "given")), TRUE)),
                   passes = if (length(passes) == 1L) passes else NA_real_,
                   chunks = total("chunks"))
  frame_like(out, first)
}

# The attributes of group_stats object `x` made true of `out`, a part of it
# (some groups, some columns): the rows are those of its groups; the value
# columns and statistics those it still has. A part without the keys or
# without any statistic is a plain table.
regroup <- function(out, x) {
  ours <- c("by", "values", "stats", "weights", "w", "w2w", "moments", "rows", "dropped",
            "given", "passes", "chunks")
  by <- attr(x, "by")
  values <- attr(x, "values")
  if (!is.data.frame(out)) return(out)
  kept <- Filter(function(v) length(value_columns(out, v)) > 0L, values)
  if (!all(by %in% names(out)) || !length(kept)) {
    for (a in ours) out <- set_attr(out, a, NULL)
    return(set_attr(out, "class", setdiff(class(out), "group_stats")))
  }
  stats <- attr(x, "stats")
  stats <- stats[vapply(stats, function(st) {
    if (st == "rows") "rows" %in% names(out) else any(paste0(kept, "_", st) %in% names(out))
  }, TRUE)]
  same <- nrow(out) == nrow(x) && identical(as.data.frame(x)[by], as.data.frame(out)[by])
  out <- set_attr(out, "values", kept)
  out <- set_attr(out, "stats", stats)
  if (same) return(out)
  at <- match(key_strings(as.data.frame(out)[by]), key_strings(as.data.frame(x)[by]))
  w2w <- attr(x, "w2w")
  if (!is.null(w2w)) {
    w2w <- if (anyNA(at)) NULL else lapply(w2w[intersect(names(w2w), kept)], `[`, at)
    out <- set_attr(out, "w2w", if (length(w2w)) w2w)
  }
  # What merge_stats() needs, for the groups kept, or nothing.
  moments <- attr(x, "moments")
  if (!is.null(moments)) {
    moments <- if (anyNA(at)) NULL else lapply(moments[intersect(names(moments), kept)],
                                              function(m) lapply(m, `[`, at))
    out <- set_attr(out, "moments", if (length(moments)) moments)
  }
  rows <- group_rows(x, by, values)
  out <- set_attr(out, "rows", if (!is.null(rows) && !anyNA(at)) sum(rows[at]) else NA_real_)
  set_attr(out, "dropped", 0)
}

# The rows of each group: the row counts, or the first value column's
# values and missing values; NULL where neither is there.
group_rows <- function(df, by, values) {
  if ("rows" %in% names(df) && !"rows" %in% by) return(df[["rows"]])
  v <- value_columns(df, values[1L])
  if (all(c("n", "na") %in% names(v))) df[[v[["n"]]]] + df[[v[["na"]]]]
}

# Each row of a table of keys as one string, NA apart from "NA".
key_strings <- function(keys) {
  do.call(paste, c(lapply(unname(keys), function(k) paste0(is.na(k), ":", k)), sep = "\r"))
}

# An attribute set without copying a data.table (whose copies lose their
# room for new columns).
set_attr <- function(x, name, value) {
  if (inherits(x, "data.table")) {
    data.table::setattr(x, name, value)
    return(x)
  }
  attr(x, name) <- value
  x
}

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
  drawn <- plotted_values(x, value, values, by)
  z <- stats::qnorm((1 + level) / 2)
  keys <- as.data.frame(x)[by]
  band <- data.frame(keys, drawn$y, lower = drawn$y - z * drawn$se,
                     upper = drawn$y + z * drawn$se, check.names = FALSE)
  names(band)[length(by) + 1L] <- drawn$name
  key <- keys[[1L]]
  ordered <- length(by) <= 2L && is_ordered_key(key)
  on_keys <- ordered && !is.factor(key)
  # One series per level of the second key, or one series.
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
  keep <- there & is.finite(band$lower) & is.finite(band$upper) & level > 0
  range_y <- range(c(band[[drawn$name]][there], band$lower[keep], band$upper[keep]), finite = TRUE)
  if (!all(is.finite(range_y))) range_y <- c(0, 1)
  # Room at the top for the legend.
  rows <- if (length(lev) > 1L) ceiling(length(lev) / ceiling(length(lev) / 6)) + 1L else 2L
  range_y[2L] <- range_y[2L] + (0.08 * rows + 0.02) * diff(range_y) + (diff(range_y) == 0)
  if (is.null(main)) {
    main <- if (drawn$name == "mean") sprintf("Mean of %s by %s", drawn$value,
                                              paste(by, collapse = " and "))
      else sprintf("%s by %s", drawn$value, paste(by, collapse = " and "))
  }
  if (is.null(xlab)) xlab <- if (length(by) == 2L) by[1L] else paste(by, collapse = ", ")
  if (is.null(ylab)) ylab <- drawn$value
  graphics::plot(pos[there], band[[drawn$name]][there], type = "n", xlab = xlab, ylab = ylab,
                 main = main, ylim = range_y, yaxt = "n",
                 xaxt = if (on_keys && !inherits(key, c("Date", "POSIXt"))) "s" else "n",
                 xlim = if (!on_keys && length(pos)) c(0.5, max(round(pos)) + 0.5), ...)
  if (!on_keys) graphics::axis(1, at = seq_along(labels), labels = labels)
  if (on_keys && inherits(key, c("Date", "POSIXt"))) date_axis(key[there])
  # Enough digits to tell the ticks apart when the means lie far from zero.
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(signif(at, 12), digits = 12, drop0trailing = TRUE))
  for (k in seq_along(lev)) {
    mine <- which(sid == k & there)
    draw_series(pos[mine], band[[drawn$name]][mine], band$lower[mine], band$upper[mine],
                keep[mine], ordered, cols[k])
  }
  band_text <- if (level > 0 && !is.null(drawn$band)) {
    sprintf("%s \u00b1 %s standard errors (%s%%)", drawn$name, format(round(z, 2), nsmall = 2),
            format(100 * level))
  }
  if (length(lev) > 1L) {
    graphics::legend("topleft", legend = key_labels(lev), title = by[2L], bty = "n",
                     inset = 0.01, col = cols, pch = if (ordered) 20 else 19,
                     lty = if (ordered) 1 else 0, ncol = ceiling(length(lev) / 6))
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
  invisible(band)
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
  if (kind == "reliability" && length(attr(x, "w2w")[[value]]) != nrow(x)) {
    stop(paste0("`x` has lost the sums of squared weights that the standard errors of ",
                "reliability weights need: plot the whole result."), call. = FALSE)
  }
  se <- switch(kind,
    none = stat("sd") / sqrt(stat("n")),
    frequency = stat("sd") / sqrt(stat("weight")),
    reliability = stat("sd") * sqrt(attr(x, "w2w")[[value]] / stat("weight"))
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
