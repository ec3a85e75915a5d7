# merge_stats() of group_stats() results: the groups of all the parts aligned
# by key, each with the tallies of the parts that have it.

# What merging needs of a value column beyond the columns of the result,
# kept by group_frame() in the attribute "moments" for the statistics asked
# for: the rounding error of each mean, the sums of squared deviations and,
# with reliability weights, the number of positive weights; and the means
# they go with, by which merging finds rows that were reordered or changed
# since (by verbs that keep attributes, such as dplyr's arrange()).
merge_moments <- function(col, stats) {
  spread <- any(c("var", "sd") %in% stats)
  if (!spread && !"mean" %in% stats) return(list())
  # The means as a vector of their own: a change of the column in place
  # (data.table's `:=`) is then seen.
  c(list(mean = c(col$mean), mean_lo = col$mean_lo), if (spread) list(ssd = col$ssd),
    if (spread && !is.null(col$n_pos)) list(n_pos = col$n_pos))
}

# The tallies a result keeps by row (its attributes "moments" and "w2w") in
# the order of its rows now: they are kept with a copy of the keys of the
# rows they were made for (the attribute "tally_keys"), and matched to the
# rows by key where those were reordered or filtered since by verbs that
# keep attributes as they are (dplyr's arrange() and filter(),
# data.table's setorder()). NULL fields where a row's key is not among
# them.
row_tallies <- function(p) {
  moments <- attr(p, "moments")
  w2w <- attr(p, "w2w")
  made <- attr(p, "tally_keys")
  by <- attr(p, "by")
  if (is.null(made) || (is.null(moments) && is.null(w2w))) {
    return(list(moments = moments, w2w = w2w))
  }
  if (!all(by %in% names(p))) return(list())
  now <- lapply(stats::setNames(nm = by), function(b) p[[b]])
  if (identical(now, made)) return(list(moments = moments, w2w = w2w))
  # Keys that repeat (rbind() of parts of the same groups) tell no row from
  # another.
  if (length(distinct_rows(equal_by_value(made))$starts) < length(made[[1L]])) return(list())
  at <- match_groups(now, made)
  if (anyNA(at)) return(list())
  list(moments = lapply(moments, function(m) lapply(m, `[`, at)),
       w2w = lapply(w2w, `[`, at))
}

# The key columns of a table as vectors of their own, for "tally_keys".
own_keys <- function(table, by) {
  lapply(stats::setNames(nm = by), function(b) own_column(table[[b]]))
}

# A column as a vector of its own, of the same class: a change of the
# column it came from in place does not reach it.
own_column <- function(v) v[seq_along(v)]

# Parts of group_stats() results as one: the groups of all the parts, each
# with the tallies of the parts that have it.
merge_groups <- function(parts) {
  first <- parts[[1L]]
  keys <- lapply(seq_along(parts), function(i) group_part_keys(parts[[i]], first, i))
  aligned <- align_groups(keys, attr(first, "by"))
  at <- aligned$at
  ng <- length(aligned$table[[1L]])
  # A part's column with a row for every group: `empty` where it has none.
  in_groups <- function(i, v, empty) {
    if (is.null(v)) return(v)
    # A part's own column as the merge of one part: a vector of its own.
    if (is.null(at)) return(if (length(parts) == 1L) own_column(v) else v)
    out <- rep(empty, ng)
    out[at[[i]]] <- v
    out
  }
  stats <- attr(first, "stats")
  kind <- attr(first, "weights")
  out <- aligned$table
  if ("rows" %in% stats) {
    out$rows <- Reduce(`+`, lapply(seq_along(parts), function(i) in_groups(i, parts[[i]]$rows, 0)))
  }
  w2w <- moments <- list()
  # Each part's tallies kept by row, in the order of its rows, once.
  by_row <- lapply(parts, row_tallies)
  for (v in attr(first, "values")) {
    tallies <- lapply(seq_along(parts), function(i) {
      t <- group_tallies(parts[[i]], v, kind, by_row[[i]])
      lapply(stats::setNames(nm = names(t)), function(f) {
        in_groups(i, t[[f]], if (f == "mean") NA_real_ else 0)
      })
    })
    m <- Reduce(function(a, b) combine_tallies(a, b, kind), tallies)
    if (any(c("var", "sd") %in% stats)) {
      m$var <- stats_var(m, kind)
      m$sd <- sqrt(m$var)
    }
    for (st in setdiff(stats, "rows")) out[[paste0(v, "_", st)]] <- m[[st]]
    if (kind == "reliability" && !is.null(m$w2w)) w2w[[v]] <- m$w2w
    kept <- Filter(function(f) !is.null(m[[f]]), c("mean", "mean_lo", "ssd", "n_pos"))
    if (length(kept)) moments[[v]] <- m[kept]
    if (!is.null(moments[[v]]$mean)) moments[[v]]$mean <- c(m$mean)
  }
  sum_of <- function(a) sum(vapply(parts, function(p) as.double(sum(attr(p, a))), 0))
  given <- is.null(at) && all(vapply(parts, function(p) isTRUE(attr(p, "given")), TRUE))
  # Columns that merging does not make (added to a part by the user) are
  # left out.
  out <- structure(out[intersect(names(first), names(out))],
                   class = c("group_stats", "data.frame"),
                   row.names = .set_row_names(ng), by = attr(first, "by"),
                   values = attr(first, "values"), stats = stats, weights = kind,
                   w = attr(first, "w", exact = TRUE), w2w = if (length(w2w)) w2w,
                   moments = if (length(moments)) moments,
                   tally_keys = if (length(moments) || length(w2w)) {
                     own_keys(aligned$table, attr(first, "by"))
                   },
                   rows = sum_of("rows"), counted_groups = as.integer(ng),
                   dropped = sum_of("dropped"), given = given,
                   passes = min(vapply(parts, function(p) as.double(meta(p, "passes")), 0)),
                   chunks = sum_of("chunks"))
  frame_like(out, first)
}

# The groups of all the parts (`keys`, each part's key columns): the union
# of their keys sorted as group_stats() sorts them, and each part's rows
# among them (`at`); where every part has the same groups in the same
# order, those groups and `at = NULL`.
align_groups <- function(keys, by) {
  check_key_types(keys, by)
  if (all(vapply(keys[-1L], identical, TRUE, keys[[1L]]))) {
    # Columns of the result's own, not the first part's.
    return(list(table = lapply(keys[[1L]], own_column), at = NULL))
  }
  found <- key_set(by)
  for (i in seq_along(keys)) found$add(keys[[i]], i)
  table <- found$table()
  at <- lapply(keys, match_groups, table = table)
  attr(table, "key_index") <- NULL
  list(table = table, at = at)
}

# Part i's key columns, after checking that it is a result of group_stats()
# like the first, holding each group once.
group_part_keys <- function(p, first, i) {
  arg <- sprintf("..%d", i)
  if (!inherits(p, "group_stats") || is.null(attr(p, "by")) || is.null(attr(p, "values"))) {
    abort_tolvic(sprintf("`%s` must be a result of group_stats(), as `..1` is, not %s.", arg,
                         describe(p)), "tolvic_error_input")
  }
  alike <- c(by = "key columns", values = "value columns", weights = "kind of weights",
             w = "weight column", stats = "statistics")
  for (a in names(alike)) {
    if (!identical(attr(p, a, exact = TRUE), attr(first, a, exact = TRUE))) {
      show <- function(v) if (is.null(v)) "none" else paste(v, collapse = ", ")
      abort_tolvic(sprintf("`%s` must have the %s of `..1` (%s), not %s.", arg, alike[[a]],
                           show(attr(first, a, exact = TRUE)), show(attr(p, a, exact = TRUE))),
                   "tolvic_error_input")
    }
  }
  check_mergeable(p, arg)
  by <- attr(p, "by")
  keys <- if (all(by %in% names(p))) lapply(stats::setNames(nm = by), function(b) p[[b]])
  if (is.null(keys) || length(distinct_rows(equal_by_value(keys))$starts) < nrow(p)) {
    abort_tolvic(sprintf("`%s` must hold each group once, with its key columns (%s).", arg,
                         paste(by, collapse = ", ")), "tolvic_error_input")
  }
  keys
}

# Stops unless result `p` (named `arg`) has what merging its statistics
# needs: for means, variances and standard deviations, the counts (the
# weights, with weights) and the means among its columns, and the tallies
# group_stats() keeps with them.
check_mergeable <- function(p, arg) {
  stats <- attr(p, "stats")
  spread <- any(c("var", "sd") %in% stats)
  if (!spread && !"mean" %in% stats) return(invisible())
  kind <- attr(p, "weights")
  need <- c(if (kind == "none") "n" else "weight", "mean")
  lack <- setdiff(need, stats)
  if (length(lack)) {
    abort_tolvic(sprintf(paste0("`%s` must have the statistics %s to merge its %s; it lacks %s: ",
                                "give group_stats() `stats` with them."), arg,
                         paste0("\"", need, "\"", collapse = " and "),
                         if (spread) "variances" else "means",
                         paste0("\"", lack, "\"", collapse = " and ")), "tolvic_error_input")
  }
  kept <- c("mean_lo", if (spread) "ssd", if (spread && kind == "reliability") "n_pos")
  ng <- nrow(p)
  tallies <- row_tallies(p)
  for (v in attr(p, "values")) {
    # The columns, which data.table's `:=` may have removed in place.
    gone <- setdiff(paste0(v, "_", need), names(p))
    if (length(gone)) {
      abort_tolvic(sprintf("`%s` must have the columns %s to merge its %s; it lacks %s.", arg,
                           paste0("`", paste0(v, "_", need), "`", collapse = " and "),
                           if (spread) "variances" else "means",
                           paste0("`", gone, "`", collapse = " and ")), "tolvic_error_input")
    }
    m <- tallies$moments[[v]]
    ok <- all(vapply(kept, function(f) length(m[[f]]) == ng, TRUE)) &&
      (kind != "reliability" || length(tallies$w2w[[v]]) == ng)
    if (!ok) {
      abort_tolvic(sprintf(paste0("`%s` lacks the tallies of `%s` that group_stats() keeps for ",
                                  "merging (rbind() of results loses them, and so does a ",
                                  "change of keys): merge results as group_stats() returns ",
                                  "them."), arg, v),
                   "tolvic_error_input")
    }
    if (!is.null(m$mean) && !identical(m$mean, p[[paste0(v, "_mean")]])) {
      abort_tolvic(sprintf(paste0("`%s`'s rows were reordered or changed since group_stats() ",
                                  "made them, and the tallies of `%s` it keeps for merging no ",
                                  "longer fit them: merge results as group_stats() returns ",
                                  "them, or subsets made by `[`."), arg, v),
                   "tolvic_error_input")
    }
  }
}

# Each key column has one type in all the parts (a logical column of NA
# only takes the others'), as in the chunks of a source.
check_key_types <- function(keys, by) {
  for (b in by) {
    seen <- NULL
    for (i in seq_along(keys)) {
      type <- key_type(keys[[i]][[b]])
      if (is.null(type)) next
      if (is.null(seen)) {
        seen <- list(type = type, i = i)
      } else if (!identical(type, seen$type)) {
        abort_tolvic(sprintf(paste0("`..%d` must have keys of the types of `..%d`: its key ",
                                    "column `%s` is %s, not %s."), i, seen$i, b, type, seen$type),
                     "tolvic_error_input")
      }
    }
  }
}

# Value column v's tallies in result p, as combine_tallies() takes them.
group_tallies <- function(p, v, kind, tallies = row_tallies(p)) {
  col <- function(st) p[[paste0(v, "_", st)]]
  m <- tallies$moments[[v]]
  list(n = col("n"), na = col("na"), weight = col("weight"), sum = col("sum"),
       mean = col("mean"), mean_lo = m$mean_lo, ssd = m$ssd, n_pos = m$n_pos,
       w2w = if (kind == "reliability" && !is.null(m$mean_lo)) tallies$w2w[[v]])
}
