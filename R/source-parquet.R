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
#' their paths; files and folders whose names start with `_` or `.` (such as
#' `_SUCCESS` or `_temporary/`) are left out. Folders named `key=value` on
#' the way from the folder given to a file (the "hive" layout,
#' `year=2020/part-0.parquet`; on the path as written, for a file given
#' itself) give the file's rows a column `key` holding `value`, like the
#' files' own columns;
#' `key=__HIVE_DEFAULT_PARTITION__` stands for a missing value. Partition
#' values are numbers when every one is a number written plainly (`7`,
#' `2.5`; whole numbers as integers), else strings (so `007` and `7` are two
#' values).
#'
#' Any column can be read by name, whatever `x`, `bin` or `columns` say: the
#' source alone, `parquet_source(path)`, serves [group_stats()].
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
  found <- parquet_files(path)
  files <- found$files
  parts <- hive_parts(found$below)
  # Made absolute after the partitions are read off the paths as given: a
  # source read after a change of working folder reads its own files.
  files <- normalizePath(files, mustWork = TRUE)
  own_schema <- parquet_schema(files[1L])
  schema <- c(own_schema, lapply(parts[setdiff(names(parts), names(own_schema))],
                                 function(v) v[0L]))
  names <- names(schema)
  fields <- list(x = x, bin = bin, w = w, codes = codes)
  fields <- fields[!vapply(fields, is.null, TRUE)]
  index <- vapply(names(fields), function(f) text_column(fields[[f]], f, names), 0L)
  extra <- if (!length(fields) && is.null(columns)) seq_along(names) else integer()
  if (!is.null(columns)) extra <- extra_columns(columns, names, index, "the files")
  roles <- stats::setNames(names[index], names(index))
  extra_names <- names[extra]
  # Every file must hold the columns that the chunks are made of. The bare
  # source is read by name (group_stats() asks for the columns it needs),
  # so files that differ in others are no fault of it.
  wanted <- intersect(unique(c(roles, if (!is.null(columns)) extra_names)), names(own_schema))
  part_only <- setdiff(names(parts), names(own_schema))
  rows <- numeric(length(files))
  for (k in seq_along(files)) {
    if (k > 1L) {
      absent <- setdiff(wanted, parquet_columns(files[k]))
      if (length(absent)) {
        stop(sprintf("%s has no column `%s`.", files[k], absent[1L]), call. = FALSE)
      }
    }
    rows[k] <- parquet_rows(files[k])
  }
  # Columns by name, each file checked to have those it is asked for.
  read_columns <- function(i, cols) {
    own <- setdiff(cols, part_only)
    d <- tryCatch(
      nanoparquet::read_parquet(files[i], col_select = own,
                                options = nanoparquet::parquet_options(class = "data.frame")),
      error = function(e) {
        lacks_column(i, setdiff(own, parquet_columns(files[i])))
        stop(sprintf("%s: %s", files[i], conditionMessage(e)), call. = FALSE)
      })
    out <- lapply(cols, function(name) {
      if (name %in% own) d[[name]] else rep(parts[[name]][i], rows[i])
    })
    stats::setNames(out, cols)
  }
  # An error that file i lacks the columns `absent` (none: no error),
  # with the columns it has.
  lacks_column <- function(i, absent) {
    if (!length(absent)) return(invisible())
    has <- c(parquet_columns(files[i]), part_only)
    stop(sprintf("%s has no column `%s`; its columns are: %s.", files[i], absent[1L],
                 paste(has, collapse = ", ")), call. = FALSE)
  }
  read <- function(i, columns = NULL, doubles = NULL) {
    if (i > length(files)) return(NULL)
    if (!is.null(columns)) {
      # Columns that the first file lacks may be another's own.
      absent <- setdiff(columns, names)
      if (length(absent)) lacks_column(i, setdiff(absent, parquet_columns(files[i])))
      return(read_columns(i, columns))
    }
    got <- read_columns(i, unique(c(roles, extra_names)))
    ch <- lapply(roles, function(name) got[[name]])
    if (!is.null(labels) && !is.null(ch$bin)) ch$bin <- match(ch$bin, labels)
    if (!is.null(levels) && !is.null(ch$codes)) ch$codes <- factor(ch$codes, levels = levels)
    for (name in extra_names) ch[[name]] <- got[[name]]
    ch
  }
  what <- if (length(files) == 1L) sprintf("Parquet file %s", files) else
    sprintf("%d Parquet files", length(files))
  signature <- function() files_signature(files)
  new_source(read, n = length(files), sizes = rows, labels = labels, what = what,
             schema = schema, roles = if (length(roles)) roles, by_name = TRUE,
             signature = signature, open = refuse_changed(signature, what),
             bytes = sum(as.double(file.size(files))))
}

# The Parquet files named by `path` (`files`: files as they are, folders
# searched) and, for each, the part of its path where partition folders are
# read (`below`): below the folder given, or a file's path as given.
parquet_files <- function(path) {
  if (!is.character(path) || !length(path) || anyNA(path)) {
    stop_arg("path", "paths of Parquet files or of folders of them", path)
  }
  files <- lapply(path, function(p) {
    if (dir.exists(p)) {
      found <- sort(list.files(p, pattern = "\\.parquet$", recursive = TRUE))
      # Files and folders whose names start with `_` or `.` (`_SUCCESS`,
      # `_temporary/`, `.hidden/`) are not part of the data.
      hidden <- vapply(strsplit(found, "/", fixed = TRUE), function(parts) {
        any(grepl("^[_.]", parts))
      }, TRUE)
      found <- found[!hidden]
      if (!length(found)) {
        stop(sprintf("`path` must hold Parquet files; folder %s holds none.", p), call. = FALSE)
      }
      return(list(files = file.path(p, found), below = found))
    }
    if (!file.exists(p)) {
      stop(sprintf("`path` must name existing files or folders; %s does not exist.", p),
           call. = FALSE)
    }
    list(files = p, below = p)
  })
  list(files = unlist(lapply(files, `[[`, "files")), below = unlist(lapply(files, `[[`, "below")))
}

# Partition columns from folders named key=value: a list of vectors, one
# value per file (NA where a file's path has no such folder, or where the
# folder is the default partition that stands for a missing value).
hive_parts <- function(files) {
  keys <- list()
  for (k in seq_along(files)) {
    dirs <- strsplit(dirname(files[k]), "/", fixed = TRUE)[[1L]]
    dirs <- dirs[grepl("^[^=]+=", dirs)]
    for (d in dirs) {
      key <- sub("=.*", "", d)
      if (is.null(keys[[key]])) keys[[key]] <- rep(NA_character_, length(files))
      value <- utils::URLdecode(sub("^[^=]+=", "", d))
      keys[[key]][k] <- if (identical(value, "__HIVE_DEFAULT_PARTITION__")) NA else value
    }
  }
  lapply(keys, hive_values)
}

# Partition values as numbers where every one is a number written as R
# writes it, in full or in its shortest form (`100000` or `1e+05`; so that
# `007` and `7` stay two values), whole numbers as integers; else as
# strings.
hive_values <- function(v) {
  given <- v[!is.na(v)]
  num <- suppressWarnings(as.numeric(given))
  if (!length(given) || anyNA(num)) return(v)
  plain <- formatC(num, format = "fg", digits = 15, flag = "-")
  plain <- trimws(plain)
  if (!all(as.character(num) == given | plain == given)) return(v)
  out <- suppressWarnings(as.numeric(v))
  if (all(num == trunc(num) & abs(num) <= max_int)) as.integer(out) else out
}

# The columns of a file as zero-length vectors of the types read gives them.
parquet_schema <- function(file) {
  s <- tryCatch(nanoparquet::read_parquet_schema(file), error = function(e) {
    stop(sprintf("%s is not a Parquet file that can be read: %s", file, conditionMessage(e)),
         call. = FALSE)
  })
  # The columns are the leaves of the schema. Their R types are those the
  # reader names where they fit the stored type; some versions of the reader
  # name a factor's type on the row above its own (the root's, or another
  # column's), so a type that does not fit is taken from the stored one.
  s <- s[!is.na(s$r_col), ]
  fits <- list(factor = "BYTE_ARRAY", character = c("BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"),
               raw = c("BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"),
               double = c("DOUBLE", "FLOAT", "INT64", "INT32", "FIXED_LEN_BYTE_ARRAY"),
               integer = "INT32", logical = "BOOLEAN", Date = "INT32",
               POSIXct = c("INT64", "INT96"))
  stored <- c(BOOLEAN = "logical", INT32 = "integer", INT64 = "double", INT96 = "POSIXct",
              FLOAT = "double", DOUBLE = "double", BYTE_ARRAY = "character",
              FIXED_LEN_BYTE_ARRAY = "character")
  r_type <- vapply(seq_len(nrow(s)), function(k) {
    type <- s$r_type[k]
    if (!is.na(type) && s$type[k] %in% fits[[type]]) return(type)
    guess <- stored[s$type[k]]
    if (is.na(guess)) "double" else unname(guess)
  }, "")
  out <- lapply(r_type, function(type) {
    switch(type, integer = integer(), double = double(), character = character(),
           logical = logical(), Date = structure(double(), class = "Date"),
           POSIXct = structure(double(), class = c("POSIXct", "POSIXt"), tzone = "UTC"),
           factor = factor(), raw = list(), double())
  })
  stats::setNames(out, s$name)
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
