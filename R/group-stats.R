#' Summary statistics by group of a data frame or a chunk source
#'
#' `group_stats()` gives, for each group of rows, the count, missing-value
#' count, sum, mean, variance and standard deviation of one or more value
#' columns, the way `aggregate()`, `dplyr::summarise()` or a data.table's
#' `keyby` would, with the statistics of [binned_stats()]: variances from
#' squared deviations around each group's mean, exact to the last bit
#' however the data are cut into chunks. The data are a data frame (a
#' data.table or a tibble too) or a chunk source whose chunks are data frames
#' or named lists of columns, such as [csv_source()] with `columns`; all the
#' value columns are summarised in one reading of the data.
#'
#' The groups are the combinations of the `by` columns found in the data,
#' sorted as data.table's `keyby` sorts them: numbers, dates and logicals by
#' value, strings byte by byte (in the C locale: `"B"` before `"a"`), factors
#' in the order of their levels (only levels that occur make groups); rows
#' whose key is `NA` form groups of their own, sorted last (where `keyby`
#' puts them first, and as `dplyr::arrange()` puts them). Key columns may
#' be integers, doubles, strings, factors, logicals or dates (any atomic
#' vector but complex and raw ones). For data in memory the group of each
#' row comes from one pass over the keys; a source is read once for its keys
#' (the union of the keys of all chunks), then twice more for the
#' statistics. A key column has one type in every chunk: that of the first
#' chunk with a value (a logical column of `NA` only takes the others'
#' type), and a chunk whose column has another (a `Date` against a
#' `POSIXct`, strings against numbers) is an error; integers and doubles
#' join as numbers, factor levels join in the order met.
#'
#' With `groups`, the groups are those given, in the order given: rows whose
#' key is not among them count nowhere (their number is in the attribute
#' `"dropped"`, and a warning says it unless `warn = FALSE`), and groups
#' without rows are kept, with counts 0 and `NA` means. A source is then not
#' read for its keys; a source that can be read only once needs `groups`.
#'
#' @section Result:
#' A `group_stats` object: a data frame with one row per group, the key
#' columns first, named and typed as in the data (a factor keeps its levels,
#' a `Date` stays a `Date`; with `groups`, the columns of `groups`), then for
#' each value column `v` the columns `v_n` (number of non-missing values),
#' `v_na` (missing values), `v_weight` (their total weight; weighted only),
#' `v_sum`, `v_mean`, `v_var` and `v_sd`, as [binned_stats()] defines them
#' (see there for empty groups, groups of one value and the two kinds of
#' weights); `stats` keeps some of them, and can add the column `rows`.
#' Counts are doubles, exact up to `2^53`. Attributes record the statistics
#' (`"stats"`), the number of rows read (`"rows"`), dropped (`"dropped"`),
#' the passes and the chunks; [as.data.frame()] gives the plain data frame
#' without them. For a data.table the result is a data.table too, for a
#' tibble a tibble (the class `group_stats` in front of theirs).
#'
#' @section Missing values:
#' Only R's `NA` is a missing value, as in [binned_stats()]: a `NaN` is an
#' ordinary value that makes its group's mean `NaN`. With `nan_missing =
#' TRUE`, `NaN` values count as missing too (in `v_na`), the way
#' `is.na()` sees them. A row with an `NA` weight counts as missing in every
#' value column.
#'
#' @param data A data frame, or a chunk source ([chunk_source()],
#'   [csv_source()], ...) or what [chunk_source()] takes (a list of chunks or
#'   a function returning chunk `i`) whose chunks are data frames or named
#'   lists of columns. `data` may also come second, after a formula.
#' @param x The names of the value columns, numeric (double, integer or
#'   logical); or a formula `values ~ groups` as for [aggregate()]:
#'   `y ~ g`, `cbind(y1, y2) ~ g + h`, with `.` for all the other columns
#'   (numeric ones on the left).
#'   Column names are strings: a bare name, as in `group_stats(d, y, by =
#'   g)`, is an error that says so.
#' @param by The names of the grouping columns (`NULL` with a formula). For
#'   a tibble grouped by `dplyr::group_by()`, `NULL` (the default) takes its
#'   grouping columns.
#' @param w `NULL`, or the name of a column of weights: non-negative and
#'   finite, or `NA`.
#' @param weights What the weights mean: `"frequency"` (the default) or
#'   `"reliability"`, as in [binned_stats()]. Ignored without `w`.
#' @param groups `NULL` for the groups found in the data; or the groups to
#'   summarise: a data frame of key combinations with the `by` columns, or,
#'   for one key, a vector of its values.
#' @param stats The statistics to return, some of `"rows"` (the number of
#'   rows of each group, as data.table's `.N`: one column `rows` after the
#'   keys), `"n"`, `"na"`, `"weight"` (with `w` only), `"sum"`, `"mean"`,
#'   `"var"` and `"sd"` (a column `v_<stat>` for each value column `v`), in
#'   the order wanted; `NULL` (the default) for all of them but `"rows"`.
#' @param nan_missing Whether `NaN` values count as missing, like `NA`.
#' @param passes For a source, `2` (the default where it can be read twice)
#'   to read it twice for the statistics, `1` to read it once (see
#'   [stream_stats()]); data in memory always take two.
#' @param warn Whether to warn of rows whose key is not among `groups`.
#' @param cl `NULL` to compute in this process; or the workers to spread
#'   the work over, as [cluster_stats()] takes them: a number of forked
#'   workers, a cluster of the `parallel` package, `"future"` or `"mirai"`.
#'   The workers find the keys of their chunks and compute the statistics of
#'   their blocks; the result is identical to the last bit to that of one
#'   process, for any number of workers. Sources of unknown length, or read
#'   once, are read in this process.
#' @param timeout As for [cluster_stats()]: the most seconds a worker may take
#'   over one task before it counts as lost.
#' @param progress For a source, whether to show a progress bar over the
#'   chunks, naming the pass it is in (on standard error); by default in an
#'   interactive session.
#' @return A `group_stats` object (see the section on the result).
#' @seealso [binned_stats()] for vectors with bin numbers,
#'   [stream_stats()] for sources of bins; [group_stats-methods] to print,
#'   convert and plot the result.
#' @export
#' @examples
#' # Ozone and temperature by month, in New York in 1973.
#' s <- group_stats(airquality, c("Ozone", "Temp"), by = "Month")
#' s
#' # The same, as a formula; NaN taken as missing does not change it here.
#' group_stats(cbind(Ozone, Temp) ~ Month, data = airquality, nan_missing = TRUE)
#'
#' # The statistics wanted only, with the rows of each group.
#' group_stats(airquality, c("Ozone", "Temp"), by = "Month",
#'             stats = c("rows", "n", "mean", "sd"))
#'
#' # Two keys, and a factor key that keeps its levels.
#' s2 <- group_stats(weight ~ Diet + Time, data = ChickWeight)
#' head(s2)
#' levels(s2$Diet)
#'
#' # Weights, and groups given: empty ones kept, others dropped with a warning.
#' d <- data.frame(g = c("a", "b", "a", "c"), y = c(1, 2, 3, 4), n = c(2, 1, 1, 3))
#' group_stats(d, "y", by = "g", w = "n", groups = c("a", "b", "z"), warn = FALSE)
#'
#' # A source of chunks, read one chunk at a time.
#' chunks <- split(airquality, rep(1:3, length.out = nrow(airquality)))
#' group_stats(chunk_source(unname(chunks)), "Ozone", by = "Month")
group_stats <- function(data, x = NULL, by = NULL, w = NULL,
                        weights = c("frequency", "reliability"), groups = NULL,
                        stats = NULL, nan_missing = FALSE, passes = NULL, warn = TRUE,
                        progress = interactive(), cl = NULL,
                        timeout = getOption("tolvic.timeout", Inf)) {
  # Column names written bare, as dplyr takes them, fail here with a message
  # that says what to write instead.
  x <- names_or_formula(x, substitute(x), "x", data)
  by <- names_or_formula(by, substitute(by), "by", data)
  w <- names_or_formula(w, substitute(w), "w", data)
  # A formula first and the data second, as aggregate() takes them.
  if (inherits(data, "formula") && !inherits(x, "formula")) {
    f <- data
    data <- x
    x <- f
  }
  as_flag(nan_missing, "nan_missing")
  as_flag(warn, "warn")
  kind <- if (is.null(w)) "none" else arg_choice(weights, "weights", c("frequency", "reliability"))
  if (!is.null(w) && (!is.character(w) || length(w) != 1L || is.na(w))) {
    stop_arg("w", "NULL or the name of a column of weights", w)
  }
  memory <- is.data.frame(data) || is_column_list(data)
  src <- if (!memory) group_source(data)
  if (inherits(x, "formula")) {
    if (!is.null(by)) {
      stop("`by` must be NULL when `x` is a formula: the formula names the groups.", call. = FALSE)
    }
    if (memory) {
      cols <- data
    } else {
      peek <- source_peek(src)
      src <- peek$src
      cols <- peek$columns
    }
    parsed <- parse_group_formula(x, cols, w)
    x <- parsed$x
    by <- parsed$by
  }
  # The groups of a grouped tibble, when `by` is not given.
  if (is.null(by) && !inherits(x, "formula")) by <- grouped_vars(data)
  check_names(x, "x", "the names of the value columns")
  check_names(by, "by", "the names of the grouping columns")
  both <- intersect(x, by)
  if (length(both)) {
    stop(sprintf("`x` and `by` must not share columns; `%s` is in both.", both[1L]), call. = FALSE)
  }
  stats <- as_stats(stats, kind)
  check_result_names(x, by, stats)
  if (!is.null(groups)) groups <- as_groups(groups, by)
  opts <- list(x = x, by = by, w = w, kind = kind, nan = nan_missing, stats = stats)
  backend <- NULL
  if (!is.null(cl)) {
    backend <- as_backend(cl, as_timeout(timeout))
    on.exit(backend$done(), add = TRUE)
    # Enough chunks for every worker to have a few.
    if (!memory && !is.null(src$finer)) src <- src$finer(4 * backend$workers)
  }
  out <- if (memory) {
    group_memory(data, opts, groups, backend, progress)
  } else {
    group_from_source(src, opts, groups, passes, progress, backend)
  }
  if (warn) warn_outside(out)
  frame_like(out, data)
}

# The statistics group_stats() can return: the rows of each group, then
# each value column's own.
group_stat_choices <- c("rows", "n", "na", "weight", "sum", "mean", "var", "sd")

# The `stats` argument checked: by default every statistic of a value
# column (the weight only with weights), without the row count.
as_stats <- function(stats, kind) {
  if (is.null(stats)) return(c("n", "na", if (kind != "none") "weight", "sum", "mean", "var", "sd"))
  choices <- paste0("\"", group_stat_choices, "\"", collapse = ", ")
  if (!is.character(stats) || !length(stats) || anyNA(stats)) {
    stop_arg("stats", sprintf("NULL or some of %s", choices), stats)
  }
  bad <- setdiff(stats, group_stat_choices)
  if (length(bad)) {
    stop(sprintf("`stats` must be some of %s, not \"%s\".", choices, bad[1L]), call. = FALSE)
  }
  if ("weight" %in% stats && kind == "none") {
    stop("`stats` may include \"weight\" only with weights: give `w`.", call. = FALSE)
  }
  unique(stats)
}

# A name, or c() of names, written where strings belong: group_stats(d, y,
# by = g). `value` is the argument, evaluated here; `expr` what was written.
names_or_formula <- function(value, expr, arg, data) {
  bare <- is.name(expr) ||
    (is.call(expr) && identical(expr[[1L]], as.name("c")) && length(expr) > 1L &&
       all(vapply(as.list(expr)[-1L], is.name, TRUE)))
  columns <- if (is.data.frame(data) || is_column_list(data)) names(data)
  said <- if (bare) vapply(if (is.name(expr)) list(expr) else as.list(expr)[-1L],
                            as.character, "")
  hint <- function(failure = NULL) {
    strings <- paste0("\"", said, "\"", collapse = ", ")
    stop(sprintf(paste0("`%s` must be column names as strings or a formula: write %s, not %s ",
                        "(or a formula such as `y ~ g`)%s."), arg,
                 if (length(said) == 1L) strings else sprintf("c(%s)", strings),
                 paste(deparse(expr), collapse = " "),
                 if (is.null(failure)) "" else paste0("; as R code it fails: ", failure)),
         call. = FALSE)
  }
  value <- tryCatch(value, error = function(e) if (bare) hint(conditionMessage(e)) else stop(e))
  # A bare name that is a column and holds something other than names.
  if (bare && !is.null(value) && !is.character(value) && !inherits(value, "formula") &&
      any(said %in% columns)) {
    hint()
  }
  value
}

# The grouping columns of a grouped tibble (dplyr::group_by()), read from
# its "groups" attribute; NULL for other data.
grouped_vars <- function(data) {
  if (!inherits(data, "grouped_df")) return(NULL)
  g <- attr(data, "groups")
  if (!is.data.frame(g)) return(NULL)
  by <- setdiff(names(g), ".rows")
  if (length(by)) by
}

# The result as the same kind of table as the data: a data.table for a
# data.table, a tibble for a tibble (where tibble is installed), the class
# group_stats kept in front so that it prints and plots as one.
frame_like <- function(out, data) {
  if (inherits(data, "data.table")) {
    class(out) <- c("group_stats", "data.table", "data.frame")
    return(data.table::setalloccol(out))
  }
  if (inherits(data, "tbl_df") && requireNamespace("tibble", quietly = TRUE)) {
    class(out) <- c("group_stats", "tbl_df", "tbl", "data.frame")
  }
  out
}

# A plain named list of columns counts as a data frame in memory; an unnamed
# list is a list of chunks.
is_column_list <- function(data) {
  is.list(data) && !is.object(data) && length(data) && !is.null(names(data)) &&
    all(nzchar(names(data))) && all(vapply(data, is.atomic, TRUE))
}

group_source <- function(data) {
  if (inherits(data, "tolvic_source")) return(data)
  if ((is.list(data) && !is.object(data)) || is.function(data)) return(chunk_source(data))
  stop_arg("data", "a data frame or a chunk source of data frames", data)
}

# The columns of a source, for a formula's `.`: its schema, or else its first
# chunk, given again as its first reading (see keep_first()).
source_peek <- function(src) {
  if (!is.null(src$schema)) return(list(src = src, columns = src$schema))
  kept <- keep_first(src, function(s) read_group_chunk(s, 1L))
  list(src = kept$src, columns = if (is.null(kept$chunk)) list() else kept$chunk)
}

check_names <- function(v, arg, what) {
  if (!is.character(v) || !length(v) || anyNA(v) || !all(nzchar(v))) stop_arg(arg, what, v)
  dup <- v[duplicated(v)]
  if (length(dup)) {
    stop(sprintf("`%s` must name each column once; `%s` comes twice.", arg, dup[1L]), call. = FALSE)
  }
}

# The result names a column `rows`, `v_n`, `v_mean`, ...: none may be
# another's.
check_result_names <- function(x, by, stats) {
  made <- c(if ("rows" %in% stats) "rows",
            as.vector(t(outer(x, setdiff(stats, "rows"), paste, sep = "_"))))
  clash <- c(intersect(made, by), made[duplicated(made)])
  if (length(clash)) {
    stop(sprintf("The result would have two columns named `%s`; rename a column.", clash[1L]),
         call. = FALSE)
  }
}

# Formulas ------------------------------------------------------------------

# `values ~ groups` into the names of the value and grouping columns, with
# `.` for the columns of `cols` not named on the other side.
parse_group_formula <- function(f, cols, w) {
  shown <- paste(deparse(f, width.cutoff = 500L), collapse = " ")
  if (length(f) != 3L) {
    stop(sprintf(paste0("`x` must be a formula with the value columns on its left and the ",
                        "grouping columns on its right, as in `cbind(y1, y2) ~ g + h`; ",
                        "`%s` has no left-hand side."), shown), call. = FALSE)
  }
  lhs <- formula_terms(f[[2L]], "left", shown)
  rhs <- formula_terms(f[[3L]], "right", shown)
  if (!length(rhs)) {
    stop(sprintf(paste0("`x` must name the grouping columns on the right-hand side of its ",
                        "formula, as in `y ~ g`; `%s` names none."), shown), call. = FALSE)
  }
  names <- names(cols)
  if ("." %in% lhs && "." %in% rhs) {
    stop(sprintf("`x` may have `.` on one side of its formula only, not in `%s`.", shown),
         call. = FALSE)
  }
  if ("." %in% rhs) {
    rhs <- unique(c(setdiff(rhs, "."), setdiff(names, c(lhs, w))))
  }
  if ("." %in% lhs) {
    numeric <- names[vapply(cols, is_value_column, TRUE)]
    lhs <- unique(c(setdiff(lhs, "."), setdiff(numeric, c(rhs, w))))
    if (!length(lhs)) {
      stop(sprintf("`x`: the `.` of `%s` stands for no numeric column.", shown), call. = FALSE)
    }
  }
  list(x = lhs, by = rhs)
}

# The column names of one side of a formula: names joined by `+` on the
# right, a name or cbind() of names on the left; `1` and `0` name nothing.
formula_terms <- function(e, side, shown) {
  if (is.name(e)) return(as.character(e))
  if (side == "right" && is.numeric(e) && length(e) == 1L && e %in% c(0, 1)) return(character())
  if (is.call(e)) {
    head <- e[[1L]]
    if (side == "right" && identical(head, as.name("+")) && length(e) == 3L) {
      return(c(formula_terms(e[[2L]], side, shown), formula_terms(e[[3L]], side, shown)))
    }
    if (side == "left" && identical(head, as.name("cbind"))) {
      parts <- as.list(e)[-1L]
      return(unlist(lapply(parts, formula_terms, side = "cbind", shown = shown)))
    }
  }
  stop(sprintf(paste0("`x` must be a formula of column names, as in `cbind(y1, y2) ~ g + h`; ",
                      "`%s` in `%s` is not a column name."),
               paste(deparse(e), collapse = " "), shown), call. = FALSE)
}

# Columns ---------------------------------------------------------------------

# Numbers of any class that says it holds numbers (not factors, dates or
# times, which is.numeric() calls not numeric).
is_value_column <- function(v) {
  (is.numeric(v) || is.logical(v)) && !is.factor(v) && is.null(dim(v))
}

# A column as a double vector without attributes; a plain double column is
# taken as it is, with no copy.
plain_double <- function(v) {
  if (!is.double(v) || is.object(v)) v <- as.double(v)
  if (!is.null(attributes(v))) attributes(v) <- NULL
  v
}

is_key_column <- function(v) {
  is.atomic(v) && !is.null(v) && !is.complex(v) && !is.raw(v) && is.null(dim(v))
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

# The value, key and weight columns of a data frame or chunk, checked: a
# list with `x` (value columns as doubles, NaN made NA if asked), `keys` (the
# key columns as they are) and `w`. `where` names the data in messages.
pick_columns <- function(d, opts, where) {
  have <- names(d)
  check_columns_present(opts$x, "x", have, where)
  check_columns_present(opts$by, "by", have, where)
  if (!is.null(opts$w)) check_columns_present(opts$w, "w", have, where)
  n <- NROW(d[[opts$by[1L]]])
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
  keys <- pick_keys(d, opts, where)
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
  list(x = xs, keys = keys, w = w, n = n)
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

# Groups ----------------------------------------------------------------------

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

# Running --------------------------------------------------------------------

group_memory <- function(data, opts, groups, backend = NULL, progress = FALSE) {
  cols <- pick_columns(data, opts, "`data`")
  n <- cols$n
  if (is.null(groups)) {
    g <- find_groups(cols$keys)
    id <- g$id
    table <- g$table
    ng <- g$n
  } else {
    table <- groups
    ng <- length(groups[[1L]])
    id <- match_groups(cols$keys, groups)
  }
  plan <- engine_plan(ng, opts$kind, labels = seq_len(ng), nx = length(opts$x))
  read <- memory_reader(cols, id, n)
  sums <- sums_only(opts)
  passes <- if (sums) 1L else 2L
  if (is.null(backend)) {
    job <- new_job(new_source(read), list(kind = "ready"), plan, passes, sums)
    job$stable <- TRUE
    run <- drive(job, serial_exec(cache = TRUE))
  } else {
    # Chunks of whole blocks, so that a task carries only its own rows.
    src <- memory_pieces(cols, id, n, plan$block * 4)
    job <- new_job(src, list(kind = "ready"), plan, passes, sums)
    run <- drive(job, task_exec(backend), progress)
  }
  group_frame(table, run, plan, passes, opts, given = !is.null(groups), read = read)
}

# The columns of data in memory as the engine's fields, whole or in pieces
# of at most limits$piece rows where they are longer than the routines take.
memory_reader <- function(cols, id, n) {
  if (n <= limits$max_n) {
    whole <- list(x = cols$x, bin = id, w = cols$w, codes = NULL)
    return(function(i) if (i == 1L) whole)
  }
  pieces <- ceiling(n / limits$piece)
  function(i) {
    if (i > pieces) return(NULL)
    at <- seq((i - 1) * limits$piece + 1, min(i * limits$piece, n))
    list(x = lapply(cols$x, function(v) v[at]), bin = id[at],
         w = if (!is.null(cols$w)) cols$w[at], codes = NULL)
  }
}

# The same fields as a list of chunks of `size` rows, for workers.
memory_pieces <- function(cols, id, n, size) {
  starts <- seq(1, max(n, 1), by = size)
  chunks <- lapply(starts, function(from) {
    at <- seq.int(from, min(from + size - 1, n))
    list(x = lapply(cols$x, function(v) v[at]), bin = id[at],
         w = if (!is.null(cols$w)) cols$w[at], codes = NULL)
  })
  if (!n) chunks <- list()
  chunk_source(chunks, sizes = vapply(chunks, function(ch) length(ch$bin), 0))
}

group_from_source <- function(src, opts, groups, passes, progress, backend = NULL) {
  src <- source_begin(src)
  on.exit(source_end(src), add = TRUE)
  sums <- sums_only(opts)
  if (is.null(passes)) passes <- if (src$rereadable && !sums) 2L else 1L
  if (!identical(as.numeric(passes), 1) && !identical(as.numeric(passes), 2)) {
    stop_arg("passes", "1 or 2", passes)
  }
  passes <- as.integer(passes)
  if (sums) passes <- 1L
  if (!src$rereadable && (passes == 2L || is.null(groups))) {
    stop(paste0("A source that can be read only once needs `passes = 1` and `groups`: ",
                "without `groups` it is read once for its keys first."), call. = FALSE)
  }
  # Workers take sources of known length, read twice; others are read here.
  here <- is.null(backend) || is.na(src$n) || !src$rereadable || (passes == 1L && !sums)
  spec <- list(kind = "groups", opts = opts, table = groups)
  # Group numbers are made once per chunk and kept in temporary space for
  # the second pass, which reads the values again from the source (from its
  # cache, for a CSV file): no matching of keys again. Sources in memory need
  # no copy.
  if (passes == 2L && is.null(src$chunks)) {
    spec$copies <- tempfile("tolvic-groups", tmpdir = scratch_dir())
    dir.create(spec$copies)
    on.exit(unlink(spec$copies, recursive = TRUE), add = TRUE)
  }
  job <- new_job(src, spec, plan = if (!is.null(groups)) group_plan(spec), passes, sums)
  run <- drive(job, if (here) serial_exec() else task_exec(backend), progress)
  job <- run$job
  # Groups whose sums overflow are summarised again, where the source can be
  # read again.
  group_frame(job$spec$table, run, job$plan, passes, opts, given = !is.null(groups),
              read = if (src$rereadable) job_reader(src, job$spec, job$plan))
}

chunk_id <- function(src, i) if (is.null(src$ids)) i else src$ids[i]

# Evaluates `expr` on chunk i, with the chunk's number before any error.
in_chunk <- function(src, i, expr) {
  tryCatch(expr, error = function(e) {
    stop(sprintf("Chunk %s: %s", format_count(chunk_id(src, i)), conditionMessage(e)),
         call. = FALSE)
  })
}

# Chunk i of a source as it comes, checked to be a table of columns. A
# first chunk read ahead is its first reading.
# A chunk written and read back in the machine's own byte order.
write_copy <- function(ch, path) {
  # Written whole under a name of its own, then renamed: a worker reading
  # the same chunk for another task never sees half a copy.
  part <- sprintf("%s.%d.part", path, Sys.getpid())
  con <- file(part, "wb")
  on.exit(close(con))
  serialize(ch, con, xdr = FALSE)
  close(con)
  on.exit()
  file.rename(part, path)
}

read_copy <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unserialize(con)
}

# Every key of the data was found when the keys were read: a key not among
# them, or a chunk of another length, means that the source changed between
# its readings.
unseen_keys <- function(src, i, keys = NULL, bin = NULL) {
  what <- if (is.null(keys)) "has another number of rows than" else {
    k <- which(is.na(bin))[1L]
    sprintf("holds a key (%s) not in", paste(vapply(keys, function(v) format(v[k]), ""),
                                             collapse = ", "))
  }
  stop_source(sprintf(paste0("The data of the source (%s) changed while it was read: chunk %s ",
                             "%s its first reading. Read it again."), src$what,
                      format_count(chunk_id(src, i)), what))
}

# Chunk i of a source: the columns a reading wants, by name (see
# group_from_source()), checked to be a table of columns.
read_group_chunk <- function(src, i) {
  want <- src$wanted
  ch <- tryCatch(source_read(src, i, want$columns, want$doubles), error = function(e) {
    abort_tolvic(sprintf("Reading chunk %s failed: %s", format_count(chunk_id(src, i)),
                         conditionMessage(e)),
                 if (inherits(e, "tolvic_error")) class(e)[1L] else "tolvic_error_source")
  })
  if (!is.null(ch)) check_chunk_frame(ch, chunk_id(src, i))
  ch
}

check_chunk_frame <- function(ch, id) {
  if (!is.list(ch) || is.null(names(ch))) {
    stop(sprintf("Chunk %s must be a data frame or a named list of columns, not %s.",
                 format_count(id), describe(ch)), call. = FALSE)
  }
}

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

# Whether the statistics asked for are counts and sums alone, which one
# reading of the data gives: means, variances and standard deviations take a
# second, for the deviations from the means.
sums_only <- function(opts) {
  !is.null(opts$stats) && !any(c("mean", "var", "sd") %in% opts$stats)
}

# The result frame: the key columns of the groups, then each value column's
# statistics. With `read`, the reader of data in memory, groups whose sums
# overflow are summarised again as binned_stats() does.
group_frame <- function(table, run, plan, passes, opts, given, read = NULL) {
  ng <- plan$nbins
  out <- table
  counted <- 0
  w2w <- list()
  moments <- list()
  for (j in seq_along(opts$x)) {
    if (is.null(run$tot2)) {
      # Counts and sums alone, from one reading.
      col <- column_sums(plan, run$tot1, j)
    } else {
      col <- stats_columns(plan, run$tot1, run$tot2, run$refs, j)
      col$var <- stats_var(col, opts$kind)
      col$sd <- sqrt(col$var)
      if (!is.null(read)) col <- rescue_column(col, read, plan, j)
    }
    nm <- opts$x[j]
    if (j == 1L && "rows" %in% opts$stats) out$rows <- col$n + col$na
    out[[paste0(nm, "_n")]] <- col$n
    out[[paste0(nm, "_na")]] <- col$na
    if (opts$kind != "none") out[[paste0(nm, "_weight")]] <- col$weight
    out[[paste0(nm, "_sum")]] <- col$sum
    out[[paste0(nm, "_mean")]] <- col$mean
    out[[paste0(nm, "_var")]] <- col$var
    out[[paste0(nm, "_sd")]] <- col$sd
    if (opts$kind == "reliability") w2w[[nm]] <- col$w2w
    moments[[nm]] <- merge_moments(col, opts$stats)
    if (j == 1L) counted <- sum(col$n) + sum(col$na)
  }
  # The statistics asked for, in the order asked.
  chosen <- setdiff(opts$stats, "rows")
  out <- out[c(names(table), if ("rows" %in% opts$stats) "rows",
               as.vector(t(outer(opts$x, chosen, paste, sep = "_"))))]
  attributes(out) <- list(names = names(out), class = c("group_stats", "data.frame"),
                          row.names = .set_row_names(ng))
  structure(out, by = opts$by, values = opts$x, stats = opts$stats, weights = opts$kind,
            w = opts$w, w2w = if (length(w2w)) w2w,
            moments = if (length(moments) && length(moments[[1L]])) moments, rows = run$fed,
            dropped = run$fed - counted, given = given, passes = passes,
            chunks = as.double(run$chunks))
}

# Value column j's statistics with groups whose sums overflow (values near
# the largest double) summarised again by rescue_overflow(), on that column
# alone.
rescue_column <- function(col, read, plan, j) {
  if (!any(col$n > 0 & !is.finite(col$sum))) return(col)
  one <- function(i) {
    ch <- read(i)
    if (!is.null(ch)) ch$x <- ch$x[j]
    ch
  }
  plan1 <- engine_plan(plan$nbins, plan$weights, labels = plan$labels)
  frame <- structure(data.frame(n = col$n, sum = col$sum, mean = col$mean, ssd = col$ssd,
                                var = col$var, sd = col$sd), mean_lo = col$mean_lo)
  fixed <- rescue_overflow(frame, one, plan1)
  for (f in c("sum", "mean", "ssd", "var", "sd")) col[[f]] <- fixed[[f]]
  col$mean_lo <- attr(fixed, "mean_lo")
  col
}

# Rows whose key is not among the groups count nowhere: say how many.
warn_outside <- function(s) {
  k <- attr(s, "dropped")
  if (!is.null(k) && k > 0) {
    warning(sprintf(paste0("%s of %s rows had a key not among `groups` and count nowhere; ",
                           "`warn = FALSE` keeps quiet."), format_count(k),
                    format_count(attr(s, "rows"))), call. = FALSE)
  }
  invisible(s)
}
