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
#'   for one key, a vector of its values. Each column is of its key's kind:
#'   strings for a key of doubles, dates or times (integers may be given as
#'   strings), or numbers for a key of strings, are an error.
#' @param stats The statistics to return, some of `"rows"` (the number of
#'   rows of each group, as data.table's `.N`: one column `rows` after the
#'   keys), `"n"`, `"na"`, `"weight"` (with `w` only), `"sum"`, `"mean"`,
#'   `"var"` and `"sd"` (a column `v_<stat>` for each value column `v`), in
#'   the order wanted; `NULL` (the default) for all of them but `"rows"`.
#'   Counts and sums alone take one reading of the data; so do means without
#'   `"var"` or `"sd"` where every value is a whole number and the sums are
#'   exact (unweighted): the deviations pass that corrects means is left out.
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
    parsed <- formula_columns(x, by, w, if (memory) data, src)
    x <- parsed$x
    by <- parsed$by
    src <- parsed$src
  }
  # The groups of a grouped tibble, when `by` is not given.
  if (is.null(by) && !inherits(x, "formula")) by <- grouped_vars(data)
  if (inherits(by, "formula")) {
    stop(sprintf(paste0("`by` must be the names of the grouping columns; a formula goes in ",
                        "`x`, its groups on the right: `x = %s`."),
                 paste(deparse(if (length(by) == 2L) {
                   call("~", if (is.character(x) && length(x) == 1L) as.name(x) else quote(y),
                        by[[2L]])
                 } else by), collapse = " ")), call. = FALSE)
  }
  check_names(x, "x", "the names of the value columns")
  check_names(by, "by", "the names of the grouping columns")
  # Names given to the names (`by = c(k = "g")`) are no part of the result.
  x <- unname(x)
  by <- unname(by)
  if (!is.null(w)) w <- unname(w)
  both <- intersect(x, by)
  if (length(both)) {
    stop(sprintf("`x` and `by` must not share columns; `%s` is in both.", both[1L]), call. = FALSE)
  }
  stats <- as_stats(stats, kind)
  check_result_names(x, by, stats)
  if (!is.null(groups)) groups <- as_groups(groups, by)
  opts <- list(x = x, by = by, w = w, kind = kind, nan = nan_missing, stats = stats)
  backend <- NULL
  given_chunks <- NULL
  if (!is.null(cl)) {
    backend <- as_backend(cl, as_timeout(timeout))
    on.exit(backend$done(), add = TRUE)
    # Enough chunks for every worker to have a few; the result counts the
    # chunks of the source as given, as one process reads them.
    if (!memory && !is.null(src$finer)) {
      given_chunks <- src$n
      src <- src$finer(4 * backend$workers)
    }
  }
  out <- if (memory) {
    group_memory(data, opts, groups, backend, progress)
  } else {
    group_from_source(src, opts, groups, passes, progress, backend)
  }
  if (!is.null(given_chunks) && !is.na(given_chunks)) {
    out <- set_attr(out, "chunks", as.double(given_chunks))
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
    stop(sprintf(paste0("`%s` must be column names as strings: write %s, not %s ",
                        "(or a formula such as `y ~ g` as `x`)%s."), arg,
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
