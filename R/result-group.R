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
#' @order 1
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
#' @param row.names,optional As for [as.data.frame()].
#' @order 3
#' @export
as.data.frame.group_stats <- function(x, row.names = NULL, optional = FALSE, ...) {
  n <- nrow(x)
  if (!is.null(row.names) && (!is.atomic(row.names) || length(row.names) != n)) {
    stop_arg("row.names", sprintf("NULL or one name per row (%s)", format_count(n)), row.names)
  }
  # Columns of its own, as data.table's as.data.frame() gives them: changing
  # one in place (setDT() and `:=`) leaves the data.table.
  if (inherits(x, "data.table")) x <- lapply(x, own_column)
  plain_frame(x, if (is.null(row.names)) .set_row_names(n) else row.names)
}

# The result as a plain data frame of the same columns, for reading them.
plain_frame <- function(x, row.names = .set_row_names(nrow(x))) {
  attributes(x) <- list(names = names(x), class = "data.frame", row.names = row.names)
  x
}

#' @rdname group_stats-methods
#' @order 4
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
#' @order 5
#' @export
rbind.group_stats <- function(..., deparse.level = 1) {
  parts <- Filter(Negate(is.null), list(...))
  first <- parts[[1L]]
  alike <- function(p) {
    inherits(p, "group_stats") && identical(names(p), names(first)) &&
      identical(attr(p, "by"), attr(first, "by")) &&
      identical(attr(p, "weights"), attr(first, "weights"))
  }
  plain <- lapply(parts, function(p) if (inherits(p, "group_stats")) plain_frame(p) else p)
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
                   weights = attr(first, "weights"), w = attr(first, "w", exact = TRUE),
                   w2w = w2w,
                   tally_keys = if (!is.null(w2w)) own_keys(out, attr(first, "by")),
                   rows = total("rows"), counted_groups = nrow(out), dropped = total("dropped"),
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
  ours <- c("by", "values", "stats", "weights", "w", "w2w", "moments", "tally_keys", "rows",
            "counted_groups", "dropped", "given", "passes", "chunks")
  by <- attr(x, "by")
  values <- attr(x, "values")
  if (!is.data.frame(out)) return(out)
  plain <- function() {
    for (a in ours) out <- set_attr(out, a, NULL)
    set_attr(out, "class", setdiff(class(out), "group_stats"))
  }
  kept <- Filter(function(v) length(value_columns(out, v)) > 0L, values)
  counted <- "rows" %in% attr(x, "stats") && "rows" %in% setdiff(names(out), by)
  if (!all(by %in% names(out)) || !(length(kept) || counted)) return(plain())
  got <- plain_frame(out)
  had <- plain_frame(x)
  same <- nrow(got) == nrow(had) && identical(had[by], got[by])
  # Matched by the keys themselves, as the groups were made: as strings,
  # times a tenth of a second apart or the two 01:30 of a night whose
  # clocks go back would be one group.
  at <- if (!same) match_groups(as.list(got[by]), as.list(had[by]))
  # A table made anew (a selection of columns, data.table's `j`) comes
  # without the attributes: a result where it holds columns of `x` as they
  # are, for some of its groups, not figures computed from them
  # (`.(g = g[1], y_n = sum(y_n))`).
  if (is.null(attr(out, "by"))) {
    rows_of <- if (same) seq_len(nrow(had)) else at
    picked <- all(names(got) %in% names(had)) && !anyNA(rows_of) && !anyDuplicated(rows_of) &&
      all(vapply(names(got), function(nm) identical(got[[nm]], had[[nm]][rows_of]), NA))
    if (!picked) return(plain())
    for (a in ours) out <- set_attr(out, a, attr(x, a, exact = TRUE))
  }
  if (!inherits(out, "group_stats")) out <- set_attr(out, "class", c("group_stats", class(out)))
  stats <- attr(x, "stats")
  stats <- stats[vapply(stats, function(st) {
    if (st == "rows") counted else any(paste0(kept, "_", st) %in% names(out))
  }, TRUE)]
  # A result of row counts alone keeps its value columns, for merging.
  out <- set_attr(out, "values", if (length(kept) || !counted) kept else values)
  out <- set_attr(out, "stats", stats)
  # What merge_stats() needs, for the value columns and groups kept, or
  # nothing: x's tallies in the order of x's rows, then of these.
  tallies <- row_tallies(x)
  # Keys that repeat (rbind() of parts of the same groups) tell no row of x
  # from another: their tallies cannot follow them.
  repeats <- !same && length(distinct_rows(equal_by_value(as.list(had[by])))$starts) < nrow(had)
  part <- function(a) {
    v <- tallies[[a]]
    if (is.null(v) || anyNA(at) || repeats) return(NULL)
    v <- v[intersect(names(v), kept)]
    if (!is.null(at)) v <- lapply(v, function(m) if (is.list(m)) lapply(m, `[`, at) else m[at])
    if (length(v)) v
  }
  out <- set_attr(out, "w2w", part("w2w"))
  out <- set_attr(out, "moments", part("moments"))
  out <- set_attr(out, "tally_keys", if (!is.null(attr(out, "w2w")) ||
                                         !is.null(attr(out, "moments"))) own_keys(got, by))
  if (same) return(out)
  rows <- group_rows(x, by, values)
  out <- set_attr(out, "rows", if (!is.null(rows) && !anyNA(at)) sum(rows[at]) else NA_real_)
  out <- set_attr(out, "counted_groups", nrow(got))
  set_attr(out, "dropped", 0)
}

# The rows of each group: the row counts, or the first value column's
# values and missing values; NULL where neither is there.
group_rows <- function(df, by, values) {
  if ("rows" %in% names(df) && !"rows" %in% by) return(df[["rows"]])
  v <- value_columns(df, values[1L])
  if (all(c("n", "na") %in% names(v))) df[[v[["n"]]]] + df[[v[["na"]]]]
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
