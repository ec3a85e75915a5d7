#' Read Parquet files in chunks
#'
#' `parquet_source()` reads Parquet files with the package nanoparquet, one
#' chunk per file, and only the columns that make the chunk's fields. The
#' number of rows of every file comes from its metadata when the source is
#' made, so [cluster_stats()] can share the files among its workers by their
#' sizes without reading them. nanoparquet reads a whole file at a time, so a
#' chunk is a file: data written as many files of moderate size (as Spark,
#' Arrow or DuckDB write a data set) makes chunks of moderate size.
#'
#' A folder is read with all the `.parquet` files below it, in the order of
#' their paths; files whose names start with `_` or `.` (such as
#' `_SUCCESS`) are left out. Folders named `key=value` on the way to a file
#' (the "hive" layout, `year=2020/part-0.parquet`) give the file's rows a
#' column `key` holding `value`: such partition columns can be named as
#' fields or in `columns` like the files' own columns. Their values are whole
#' numbers when all of them are, else strings.
#'
#' @param path The path of a Parquet file, a vector of paths, or a folder of
#'   them.
#' @param x,bin,w,codes The columns that make the chunk fields: the values,
#'   the bins, and optionally the weights and codes. Each is a column name
#'   or number, or `NULL` to leave the field out.
#' @inheritParams csv_source
#' @return A `tolvic_source` object.
#' @seealso [csv_source()], [binary_source()].
#' @export
#' @examplesIf requireNamespace("nanoparquet", quietly = TRUE)
#' dir <- tempfile("parquet")
#' for (year in 2020:2021) {
#'   dir.create(file.path(dir, paste0("year=", year)), recursive = TRUE)
#'   nanoparquet::write_parquet(
#'     data.frame(value = rnorm(100, mean = year - 2000), group = rep(1:4, 25)),
#'     file.path(dir, paste0("year=", year), "part-0.parquet"))
#' }
#' src <- parquet_source(dir, x = "value", bin = "group")
#' src
#' stream_stats(src, nbins = 4)
#' # The partition column as the bins.
#' stream_stats(parquet_source(dir, x = "value", bin = "year", labels = 2020:2021))
#' unlink(dir, recursive = TRUE)
parquet_source <- function(path, x = NULL, bin = NULL, w = NULL, codes = NULL, columns = NULL,
                           labels = NULL, levels = NULL) {
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    stop("parquet_source() needs the package nanoparquet: install.packages(\"nanoparquet\")",
         call. = FALSE)
  }
  files <- parquet_files(path)
  parts <- hive_parts(files)
  schema <- parquet_columns(files[1L])
  names <- c(schema, setdiff(names(parts), schema))
  fields <- list(x = x, bin = bin, w = w, codes = codes)
  fields <- fields[!vapply(fields, is.null, TRUE)]
  if (!length(fields) && is.null(columns)) {
    stop("Give the columns to read: at least one of `x`, `bin`, `w`, `codes`, `columns`.",
         call. = FALSE)
  }
  index <- vapply(names(fields), function(f) text_column(fields[[f]], f, names, TRUE), 0L)
  extra <- integer()
  if (!is.null(columns)) {
    if (!(is.character(columns) || is.numeric(columns)) || anyNA(columns)) {
      stop_arg("columns", "column names or numbers of the files", columns)
    }
    extra <- vapply(columns, function(col) text_column(col, "columns", names, TRUE), 0L)
    clash <- intersect(names[extra], c("x", "bin", "w", "codes"))
    if (length(clash)) {
      stop(sprintf("`columns` must not hold a column named `%s`: that is a chunk field's name.",
                   clash[1L]), call. = FALSE)
    }
  }
  wanted <- names[unique(c(index, extra))]
  own <- intersect(wanted, schema)
  rows <- numeric(length(files))
  for (k in seq_along(files)) {
    cols <- if (k == 1L) schema else parquet_columns(files[k])
    absent <- setdiff(own, cols)
    if (length(absent)) {
      stop(sprintf("%s has no column `%s`.", files[k], absent[1L]), call. = FALSE)
    }
    rows[k] <- parquet_rows(files[k])
  }
  field_names <- names[index]
  extra_names <- names[extra]
  read <- function(i) {
    if (i > length(files)) return(NULL)
    d <- tryCatch(
      nanoparquet::read_parquet(files[i], col_select = own,
                                options = nanoparquet::parquet_options(class = "data.frame")),
      error = function(e) stop(sprintf("%s: %s", files[i], conditionMessage(e)), call. = FALSE))
    column <- function(name) {
      if (name %in% own) d[[name]] else rep(parts[[name]][i], rows[i])
    }
    ch <- lapply(stats::setNames(field_names, names(index)), column)
    if (!is.null(labels) && !is.null(ch$bin)) ch$bin <- match(ch$bin, labels)
    if (!is.null(levels) && !is.null(ch$codes)) ch$codes <- factor(ch$codes, levels = levels)
    for (name in extra_names) ch[[name]] <- column(name)
    ch
  }
  new_source(read, n = length(files), sizes = rows, labels = labels,
             what = if (length(files) == 1L) sprintf("Parquet file %s", files)
                    else sprintf("%d Parquet files", length(files)))
}

# The Parquet files named by `path`: files as they are, folders searched.
parquet_files <- function(path) {
  if (!is.character(path) || !length(path) || anyNA(path)) {
    stop_arg("path", "paths of Parquet files or of folders of them", path)
  }
  files <- unlist(lapply(path, function(p) {
    if (dir.exists(p)) {
      found <- sort(list.files(p, pattern = "\\.parquet$", recursive = TRUE, full.names = TRUE))
      found <- found[!grepl("^[_.]", basename(found))]
      if (!length(found)) {
        stop(sprintf("`path` must hold Parquet files; folder %s holds none.", p), call. = FALSE)
      }
      return(found)
    }
    if (!file.exists(p)) {
      stop(sprintf("`path` must name existing files or folders; %s does not exist.", p),
           call. = FALSE)
    }
    p
  }))
  files
}

# Partition columns from folders named key=value: a list of vectors, one
# value per file (NA where a file's path has no such folder).
hive_parts <- function(files) {
  keys <- list()
  for (k in seq_along(files)) {
    dirs <- strsplit(dirname(files[k]), "/", fixed = TRUE)[[1L]]
    dirs <- dirs[grepl("^[^=]+=", dirs)]
    for (d in dirs) {
      key <- sub("=.*", "", d)
      if (is.null(keys[[key]])) keys[[key]] <- rep(NA_character_, length(files))
      keys[[key]][k] <- utils::URLdecode(sub("^[^=]+=", "", d))
    }
  }
  lapply(keys, function(v) {
    if (all(grepl("^-?[0-9]{1,9}$", v[!is.na(v)]))) as.integer(v) else v
  })
}

parquet_columns <- function(file) {
  s <- tryCatch(nanoparquet::read_parquet_schema(file), error = function(e) {
    stop(sprintf("%s is not a Parquet file that can be read: %s", file, conditionMessage(e)),
         call. = FALSE)
  })
  s$name[!is.na(s$r_col)]
}

parquet_rows <- function(file) {
  as.numeric(nanoparquet::read_parquet_metadata(file)$file_meta_data$num_rows)
}
