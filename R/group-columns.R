# The columns group_stats() takes from the data or a chunk, picked by name and
# checked: value columns as doubles, key columns as they are, weights; and the
# groups a user gives.

# The value, key and weight columns of a data frame or chunk, checked: a
# list with `x` (value columns as doubles, NaN made NA if asked), `keys` (the
# key columns as they are; NULL without `keys`, for a chunk read without
# them, whose rows its value or weight columns count) and `w`. `where` names
# the data in messages.
pick_columns <- function(d, opts, where, keys = TRUE) {
  have <- names(d)
  check_columns_present(opts$x, "x", have, where)
  if (keys) check_columns_present(opts$by, "by", have, where)
  if (!is.null(opts$w)) check_columns_present(opts$w, "w", have, where)
  n <- NROW(d[[if (keys) opts$by[1L] else c(opts$x, opts$w)[1L]]])
  whole <- all(vapply(opts$x, function(nm) whole_type(d[[nm]]), TRUE))
  xs <- lapply(opts$x, function(nm) {
    v <- d[[nm]]
    if (!is_value_column(v)) {
      stop(sprintf(paste0("`x` must name numeric columns (double, integer or logical); ",
                          "`%s` is %s."), nm, describe_column(v)), call. = FALSE)
    }
    column_length(v, nm, n)
    v <- plain_double(v)
    if (opts$nan && anyNA(v)) v[is.nan(v)] <- NA_real_
    v
  })
  keys <- if (keys) pick_keys(d, opts, where)
  w <- NULL
  if (!is.null(opts$w)) {
    v <- d[[opts$w]]
    if (!is_value_column(v)) {
      stop(sprintf("`w` must name a numeric column; `%s` is %s.", opts$w, describe_column(v)),
           call. = FALSE)
    }
    column_length(v, opts$w, n)
    w <- as_weights(plain_double(v), n)
  }
  list(x = xs, keys = keys, w = w, n = n, whole = whole)
}

# Whether a value column holds whole numbers by its type (integers, logicals).
whole_type <- function(v) (is.integer(v) || is.logical(v)) && !is.object(v)

# The key columns of a chunk, checked.
pick_keys <- function(ch, opts, where = "the chunk") {
  check_columns_present(opts$by, "by", names(ch), where)
  keys <- lapply(opts$by, function(nm) ch[[nm]])
  names(keys) <- opts$by
  n <- NROW(keys[[1L]])
  for (nm in opts$by) {
    if (!is_key_column(keys[[nm]])) {
      stop(sprintf(paste0("`by` must name columns of numbers, strings, factors, logicals ",
                          "or dates; `%s` is %s."), nm, describe_column(keys[[nm]])),
           call. = FALSE)
    }
    column_length(keys[[nm]], nm, n)
  }
  keys
}

# Stops unless every name of `need` is a column of `have` (names), saying
# which are not and which there are.
check_columns_present <- function(need, arg, have, where) {
  absent <- setdiff(need, have)
  if (!length(absent)) return(invisible())
  shown <- if (length(have) > 30L) c(have[1:30], sprintf("... (%d more)", length(have) - 30L))
    else have
  stop(sprintf("`%s` names %s that %s lacks: %s; its columns are: %s.%s", arg,
               if (length(absent) == 1L) "a column" else "columns", where,
               paste0("`", absent, "`", collapse = ", "),
               if (length(have)) paste(shown, collapse = ", ") else "none",
               if (where == "the chunk") {
                 " (A file source returns the columns named in its `columns`.)"
               } else ""), call. = FALSE)
}

# Numbers of any class that says it holds numbers (not factors, dates or
# times, which is.numeric() calls not numeric).
is_value_column <- function(v) {
  (is.numeric(v) || is.logical(v)) && !is.factor(v) && is.null(dim(v))
}

is_key_column <- function(v) {
  is.atomic(v) && !is.null(v) && !is.complex(v) && !is.raw(v) && is.null(dim(v))
}

# A column as a double vector without attributes; a plain double column is
# taken as it is, with no copy.
plain_double <- function(v) {
  if (!is.double(v) || is.object(v)) v <- as.double(v)
  if (!is.null(attributes(v))) attributes(v) <- NULL
  v
}

describe_column <- function(v) {
  if (is.object(v) && !is.factor(v)) {
    return(sprintf("of class %s", paste0("\"", class(v), "\"", collapse = "/")))
  }
  describe(v)
}

column_length <- function(v, nm, n) {
  if (NROW(v) != n) {
    stop(sprintf("Column `%s` must be as long as the others (%s), not of length %s.", nm,
                 format_count(n), format_count(NROW(v))), call. = FALSE)
  }
}

# The groups a user gives, as a list of key columns named by `by`.
as_groups <- function(groups, by) {
  if (is.data.frame(groups) || (is.list(groups) && !is.object(groups))) {
    if (is.null(names(groups)) || !setequal(names(groups), by) ||
        length(names(groups)) != length(by)) {
      stop(sprintf("`groups` must be a data frame with the columns of `by` (%s), not %s.",
                   paste(by, collapse = ", "),
                   if (is.null(names(groups))) describe(groups) else
                     sprintf("one with columns %s", paste(names(groups), collapse = ", "))),
           call. = FALSE)
    }
    g <- lapply(by, function(nm) groups[[nm]])
  } else if (length(by) == 1L) {
    g <- list(groups)
  } else {
    stop_arg("groups", sprintf("a data frame with the columns of `by` (%s)",
                               paste(by, collapse = ", ")), groups)
  }
  names(g) <- by
  for (nm in by) {
    if (!is_key_column(g[[nm]])) {
      stop(sprintf("`groups` must hold keys of the type of the data; its `%s` is %s.", nm,
                   describe_column(g[[nm]])), call. = FALSE)
    }
  }
  lens <- vapply(g, length, 0)
  if (any(lens != lens[1L])) stop_arg("groups", "columns of one length", groups)
  if (lens[1L] && length(distinct_rows(equal_by_value(g))$starts) < lens[1L]) {
    stop("`groups` must name each group once; some come twice.", call. = FALSE)
  }
  g
}
