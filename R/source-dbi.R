#' Read the rows of a database query in chunks
#'
#' `dbi_source()` sends a query through a DBI connection and fetches its
#' rows `chunk_size` at a time ([DBI::dbSendQuery()], [DBI::dbBind()],
#' [DBI::dbFetch()]). Values go to the query as parameters (`params`), never
#' pasted into its text: write placeholders in the query (`?` for SQLite,
#' `$1` for PostgreSQL) and give their values in `params`.
#'
#' The rows are read once, in one pass, unless `rereadable = TRUE`: reading
#' the source again then sends the query again, which must give the same
#' rows in the same order (give the query an `ORDER BY`). The connection
#' belongs to the calling process, so the number of chunks is unknown and
#' [cluster_stats()] reads the chunks in the calling process and sends them
#' to its workers.
#'
#' @param conn A connection made by [DBI::dbConnect()].
#' @param query The query, a single string.
#' @param chunk_size Rows per chunk.
#' @param params `NULL`, or the values of the query's parameters, as a list
#'   (see [DBI::dbBind()]).
#' @param rereadable Whether the query may be sent again to read the rows a
#'   second time.
#' @param x,bin,w,codes The columns of the query's result that make the
#'   chunk fields: names or numbers, or `NULL` to leave the field out.
#' @inheritParams csv_source
#' @return A `tolvic_source` object.
#' @seealso [csv_source()], [parquet_source()].
#' @export
#' @examplesIf requireNamespace("RSQLite", quietly = TRUE)
#' con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#' DBI::dbWriteTable(con, "obs", data.frame(value = c(1.5, 2, 4, 8, 16, 3),
#'                                          grp = c(1L, 2L, 1L, 2L, 3L, 1L)))
#' src <- dbi_source(con, "SELECT value, grp FROM obs WHERE value < ?",
#'                   params = list(10), chunk_size = 2, x = "value", bin = "grp")
#' stream_stats(src, nbins = 3)
#'
#' # Sent again for a second pass.
#' src <- dbi_source(con, "SELECT value, grp FROM obs ORDER BY rowid", x = "value",
#'                   bin = "grp", rereadable = TRUE)
#' stream_stats(src, nbins = 3)
#' DBI::dbDisconnect(con)
dbi_source <- function(conn, query, chunk_size = 1e5, params = NULL, rereadable = FALSE,
                       x = NULL, bin = NULL, w = NULL, codes = NULL, columns = NULL,
                       labels = NULL, levels = NULL) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("dbi_source() needs the package DBI: install.packages(\"DBI\")", call. = FALSE)
  }
  dbi_check_args(conn, query)
  chunk_size <- as_count(chunk_size, "chunk_size")
  if (chunk_size < 1L) stop_arg("chunk_size", "at least 1", chunk_size)
  if (!is.null(params) && !is.list(params)) stop_arg("params", "NULL or a list", params)
  as_flag(rereadable, "rereadable")
  fields <- list(x = x, bin = bin, w = w, codes = codes)
  fields <- fields[!vapply(fields, is.null, TRUE)]
  for (f in names(fields)) check_column_ref(fields[[f]], f)
  if (!is.null(columns)) {
    if (!(is.character(columns) || is.numeric(columns)) || anyNA(columns)) {
      stop_arg("columns", "column names or numbers of the query's result", columns)
    }
  }
  st <- new.env(parent = emptyenv())
  st$res <- NULL
  st$next_i <- 1L
  st$started <- FALSE
  finish <- function() {
    if (!is.null(st$res)) {
      try(DBI::dbClearResult(st$res), silent = TRUE)
      st$res <- NULL
    }
  }
  start <- function() {
    finish()
    if (isTRUE(st$no_rows)) no_rows()
    st$res <- DBI::dbSendQuery(conn, query)
    if (!is.null(params)) {
      tryCatch(DBI::dbBind(st$res, params), error = function(e) {
        finish()
        stop(e)
      })
    }
    # A statement that returns no rows (an INSERT, a DELETE) has run by now;
    # it is an error, not a source of no rows to be sent again each pass.
    if (dbi_statement(st$res)) {
      finish()
      # Never sent again, whoever reads the source next.
      st$no_rows <- TRUE
      no_rows()
    }
    st$started <- TRUE
    st$done <- FALSE
  }
  no_rows <- function() {
    stop(sprintf(paste0("`query` must be a query that returns rows (SELECT ...); this one ",
                        "returns none, and it has been run once: %s"), query), call. = FALSE)
  }
  read <- function(i, want = NULL, doubles = NULL) {
    if (i == 1L && (rereadable || !st$started)) {
      start()
    } else if (i != st$next_i) {
      stop(sprintf(paste0("the query's rows are read %s, in order: chunk %d was asked after ",
                          "chunk %d."), if (rereadable) "from the first chunk" else "once",
                   i, st$next_i - 1L), call. = FALSE)
    }
    st$next_i <- i + 1L
    if (st$done) return(NULL)
    d <- DBI::dbFetch(st$res, n = chunk_size)
    if (!nrow(d)) {
      st$done <- TRUE
      finish()
      return(NULL)
    }
    if (DBI::dbHasCompleted(st$res)) {
      st$done <- TRUE
      finish()
    }
    dbi_chunk(d, want, fields, columns, labels, levels)
  }
  new_source(read, rereadable = rereadable, labels = labels, what = "a database query",
             close = finish, by_name = TRUE,
             roles = if (length(fields)) vapply(fields, as.character, ""))
}

# Whether a sent query is a statement that returns no rows: a result of no
# columns, or, for duckdb, which gives a statement's result a column of the
# rows it changed, a statement of that kind by the driver's own account.
dbi_statement <- function(res) {
  cols <- tryCatch(DBI::dbColumnInfo(res), error = function(e) NULL)
  if (is.data.frame(cols) && !nrow(cols)) return(TRUE)
  if (!inherits(res, "duckdb_result")) return(FALSE)
  type <- tryCatch(methods::slot(res, "stmt_lst")$return_type, error = function(e) NULL)
  is.character(type) && length(type) == 1L && !identical(type, "QUERY_RESULT")
}

check_column_ref <- function(col, field) {
  if (!((is.character(col) || is.numeric(col)) && length(col) == 1L && !is.na(col))) {
    stop_arg(field, "a column name or number", col)
  }
}

# The connection and the query of dbi_source(), checked.
dbi_check_args <- function(conn, query) {
  if (!methods::is(conn, "DBIConnection")) {
    stop_arg("conn", "a connection made by DBI::dbConnect()", conn)
  }
  if (!is.character(query) || length(query) != 1L || is.na(query)) {
    stop_arg("query", "a single string", query)
  }
}

# A fetched block of rows `d` as a chunk: the columns `want` by name; or the
# fields (bins matched among `labels`, codes made a factor of `levels`) and
# the `columns`; without fields or columns, every column.
dbi_chunk <- function(d, want, fields, columns, labels, levels) {
  names <- names(d)
  of <- "the query's result"
  # Columns by name; without fields or columns, all of them. Where some
  # column asked for is not there, all of them, for the reader to say which
  # of its own arguments names it, and what the result has.
  if (!is.null(want)) return(if (all(want %in% names)) as.list(d)[want] else as.list(d))
  if (!length(fields) && is.null(columns)) return(as.list(d))
  ch <- list()
  for (f in names(fields)) ch[[f]] <- d[[text_column(fields[[f]], f, names, TRUE, of)]]
  if (!is.null(labels) && !is.null(ch$bin)) ch$bin <- match(ch$bin, labels)
  if (!is.null(levels) && !is.null(ch$codes)) ch$codes <- factor(ch$codes, levels = levels)
  if (!is.null(columns)) {
    extra <- extra_columns(columns, names, if (length(fields)) seq_along(fields), of)
    for (j in extra) ch[[names[j]]] <- d[[j]]
  }
  ch
}
