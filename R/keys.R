# Keys of one or more columns into group numbers, and back.
#
# The groups are sorted as data.table's keyby sorts them: numbers, dates and
# logicals by value, strings byte by byte, factors by level, NA last. Rows
# in memory take their group from a sort of their keys: the codes of a
# factor or of integers of a narrow range by counting; other keys by
# data.table's ranking, which sorts on several threads, or, where hashing is
# the faster (few distinct keys, or one key column on one thread), by
# hashing and sorting the distinct keys. A source's keys gather in a key
# set, chunk by chunk: each chunk's distinct keys are found by hashing
# (collapse's group(), all key columns together), in time that grows with
# the rows and not with chunks times groups, and sorted once at the end.
# Each row of a source finds its group among a sorted table of keys through
# a key index made once per table.

# The groups of rows in memory: each row's group number, the groups sorted
# as keyby sorts them with NA last, and the key columns of the groups. Keys
# not counted are hashed if `by_hash`, else ranked; by default as is faster.
find_groups <- function(keys, by_hash = NULL) {
  n <- length(keys[[1L]])
  ids <- if (length(keys) == 1L) counted_ids(keys[[1L]])
  if (is.null(ids) && n) {
    if (is.null(by_hash)) by_hash <- hash_first(keys, data.table::getDTthreads())
    if (by_hash) return(hashed_groups(keys))
  }
  if (is.null(ids)) {
    id <- if (n) ranked_ids(keys) else integer()
    ids <- list(id = id, n = if (n) max(id) else 0L)
  }
  # One row of each group: any will do.
  pos <- integer(ids$n)
  pos[ids$id] <- seq_len(n)
  list(id = ids$id, table = key_rows(keys, pos), n = ids$n)
}

# The rows `pos` of key columns: collapse's ss(), which is several times
# faster than `[` on many rows of strings, where no column has names (it
# drops them).
key_rows <- function(keys, pos) {
  if (any(vapply(keys, function(k) !is.null(names(k)), NA))) {
    return(lapply(keys, function(k) k[pos]))
  }
  rows <- collapse::ss(keys, pos)
  attributes(rows) <- attributes(keys)
  rows
}

# Whether the rows of `keys` are grouped faster by hashing than by ranking:
# where data.table has one thread, for one key column; otherwise where rows
# spread over the data hold few distinct keys (at 1e7 rows on seven threads,
# hashing is the faster up to about 4,000 groups of one column and 1,000 of
# two).
hash_first <- function(keys, threads, sample = 65536,
                       few = if (length(keys) == 1L) 4096 else 1024) {
  if (threads == 1L && length(keys) == 1L) return(TRUE)
  n <- length(keys[[1L]])
  at <- if (n > sample) as.integer(seq(1, n, length.out = sample)) else seq_len(n)
  length(distinct_rows(key_rows(unname(keys), at))$starts) < few
}

# Dense ranks of the rows of `keys`, NA last: data.table's frank(), on as
# many threads as data.table has. Keys equal by value (-0 and 0, one string
# in two encodings) rank as one; NA and NaN apart.
ranked_ids <- function(keys) {
  data.table::frank(if (length(keys) == 1L) keys[[1L]] else unname(keys),
                    ties.method = "dense", na.last = TRUE)
}

# Group numbers of a factor, a logical or an integer column by counting its
# codes: the codes that occur, in order, then NA. NULL for other columns, and
# where the codes span more than the rows or than `most` (a table of counts
# beyond the processor's caches is slower than ranking).
counted_ids <- function(k, most = 2^22) {
  n <- length(k)
  if (!n) return(NULL)
  if (is.factor(k)) {
    codes <- k
    if (!is.null(attributes(codes))) attributes(codes) <- NULL
    size <- length(levels(k))
  } else if (is.logical(k)) {
    codes <- as.integer(k) + 1L
    size <- 2L
  } else if (typeof(k) == "integer") {
    if (!is.null(attributes(k))) attributes(k) <- NULL
    span <- collapse::frange(k, na.rm = TRUE)
    if (anyNA(span)) return(NULL)
    # Codes from 1 up to at most n count as they are; others shift to 1.
    low <- if (span[1L] >= 1L && span[2L] <= n) 1L else span[1L]
    size <- as.double(span[2L]) - low + 1
    if (size > n || low == -.Machine$integer.max) return(NULL)
    codes <- if (low == 1L) k else k - (low - 1L)
  } else {
    return(NULL)
  }
  if (size > most) return(NULL)
  seen <- tabulate(codes, size) > 0L
  missing <- anyNA(codes)
  if (!missing && all(seen)) return(list(id = codes, n = as.integer(size)))
  renumber <- cumsum(seen)
  ng <- renumber[length(renumber)] + missing
  id <- renumber[codes]
  if (missing) id[is.na(codes)] <- ng
  list(id = id, n = ng)
}

# The groups of find_groups() by hashing the keys: their distinct rows,
# those equal by value joined, sorted once.
hashed_groups <- function(keys) {
  first <- distinct_rows(keys)
  table <- key_rows(keys, first$starts)
  # Keys hashed apart may be equal by value (-0 and 0, one string in two
  # encodings): such groups join.
  joined <- distinct_rows(equal_by_value(table))
  if (length(joined$starts) < length(first$starts)) {
    table <- key_rows(table, joined$starts)
    first$id <- joined$id[first$id]
  }
  rank <- key_rank(table)
  list(id = rank[first$id], table = key_rows(table, order_of_rank(rank)), n = length(rank))
}

# Each row's number among the distinct rows of `keys` (a list of columns),
# numbered in the order they first occur, and the first row of each.
distinct_rows <- function(keys) {
  g <- collapse::group(unname(keys), starts = TRUE)
  starts <- attr(g, "starts")
  attributes(g) <- NULL
  list(id = g, starts = starts)
}

# Key columns with -0 made 0 and strings in UTF-8, for hashing by value.
equal_by_value <- function(keys) {
  lapply(keys, function(k) {
    if (is.double(k) && !inherits(k, "integer64")) {
      k <- unclass(k)
      k[which(k == 0)] <- 0
    } else if (is.character(k)) {
      k <- enc2utf8(k)
    }
    k
  })
}

# The rank of each row of distinct keys in keyby's order, NA last.
key_rank <- function(table) {
  if (!length(table[[1L]])) return(integer())
  data.table::frank(if (length(table) == 1L) table[[1L]] else unname(table),
                    ties.method = "first", na.last = TRUE)
}

order_of_rank <- function(rank) {
  o <- integer(length(rank))
  o[rank] <- seq_along(rank)
  o
}

# Key types ------------------------------------------------------------------

# A key column's type, as said in messages; NULL for a logical column of NA
# only, whose type is unspecified (it takes that of the other chunks).
key_type <- function(k) {
  if (is.factor(k)) return(if (is.ordered(k)) "ordered factor" else "factor")
  if (inherits(k, "POSIXct")) {
    tz <- attr(k, "tzone")
    return(sprintf("POSIXct (time zone \"%s\")", if (is.null(tz)) "" else tz[1L]))
  }
  if (is.object(k)) return(paste(class(k), collapse = "/"))
  if (is.character(k)) return("character")
  if (is.logical(k)) return(if (anyNA(k) && all(is.na(k))) NULL else "logical")
  "number"
}

# A key column as the key set keeps it: strings for factors (their levels
# join at the end) and big integers, bare vectors for dates and times.
stored_keys <- function(k) {
  if (is.factor(k)) {
    s <- levels(k)[as.integer(k)]
  } else if (inherits(k, "integer64")) {
    s <- as.character(k)
  } else {
    s <- k
    if (!is.null(attributes(s))) attributes(s) <- NULL
  }
  equal_by_value(list(s))[[1L]]
}

# A stored key column in its type again.
typed_keys <- function(s, type) {
  if (is.null(type)) return(s)
  if (!is.null(type$levels)) {
    return(structure(data.table::chmatch(as.character(s), type$levels),
                     levels = type$levels, class = class(type$proto)))
  }
  if (inherits(type$proto, "integer64")) {
    return(getExportedValue("bit64", "as.integer64")(as.character(s)))
  }
  if (is.object(type$proto)) {
    at <- attributes(type$proto)
    at$names <- NULL
    attributes(s) <- at
  }
  s
}

# Key sets -------------------------------------------------------------------

# An accumulator of the distinct keys of a source's chunks: `add(keys,
# chunk)` takes the key columns of one chunk (`chunk` names it in errors),
# `table()` gives the distinct keys met, sorted as find_groups() sorts them,
# typed as the data (NULL if no chunk came). A key column's type is that of
# the first chunk with a value of a type (a logical column of NA only has
# none); a chunk whose column has another type is an error; factor levels
# join in the order met. Each chunk's distinct keys wait in a list, joined
# with those held when they are as many (and at least `join_at`): the work
# grows with the rows.
key_set <- function(by, join_at = 65536) {
  types <- vector("list", length(by))
  first <- NULL
  held <- NULL
  waiting <- list()
  waiting_rows <- 0
  check_type <- function(k, j, chunk) {
    type <- key_type(k)
    if (is.null(type)) return()
    if (is.null(types[[j]])) {
      types[[j]] <<- list(type = type, chunk = chunk, proto = k[0L],
                          levels = if (is.factor(k)) enc2utf8(levels(k)))
      return()
    }
    had <- types[[j]]
    if (!identical(type, had$type)) {
      stop(sprintf(paste0("the key column `%s` is %s here but %s in chunk %s: ",
                          "a key keeps one type in every chunk."),
                   by[j], type, had$type, format_count(had$chunk)), call. = FALSE)
    }
    lev <- levels(k)
    if (!is.null(lev) && !identical(lev, had$levels)) {
      types[[j]]$levels <<- union(had$levels, enc2utf8(lev))
    }
  }
  join <- function() {
    if (!length(waiting)) return()
    parts <- c(if (!is.null(held)) list(held), waiting)
    all <- lapply(seq_along(by), function(j) do.call(c, lapply(parts, `[[`, j)))
    starts <- distinct_rows(all)$starts
    held <<- lapply(all, function(s) s[starts])
    waiting <<- list()
    waiting_rows <<- 0
  }
  add <- function(keys, chunk) {
    if (is.null(first)) first <<- lapply(keys, function(k) k[0L])
    if (!length(keys[[1L]])) return(invisible())
    for (j in seq_along(by)) check_type(keys[[j]], j, chunk)
    starts <- distinct_rows(keys)$starts
    waiting[[length(waiting) + 1L]] <<- lapply(keys, function(k) stored_keys(k[starts]))
    waiting_rows <<- waiting_rows + length(starts)
    if (waiting_rows >= max(length(held[[1L]]), join_at)) join()
    invisible()
  }
  table <- function() {
    if (is.null(first)) return(NULL)
    join()
    if (is.null(held)) return(first)
    out <- lapply(seq_along(by), function(j) typed_keys(held[[j]], types[[j]]))
    names(out) <- by
    o <- order_of_rank(key_rank(out))
    out <- lapply(out, function(k) k[o])
    attr(out, "key_index") <- key_index(out)
    out
  }
  list(add = add, table = table)
}

# Matching -------------------------------------------------------------------

# Each row's group among the groups `table` (a list of key columns in the
# order of `keys`, each combination once), NA for a key not among them. Keys
# match by value; a factor by its levels, and a factor or string against
# keys of another type as strings. The index of a table made by key_set()
# comes with it.
match_groups <- function(keys, table) {
  index <- attr(table, "key_index")
  kinds <- vapply(keys, key_kind, "")
  if (is.null(index) || any(kinds == "string" & index$kinds == "number")) {
    index <- key_index(table, kinds)
  }
  index_codes(keys, index, table = FALSE)
}

# How a key column is matched: "string" (strings, factors, big integers and
# other classes, as strings) or "number" (numbers, logicals, dates, times).
key_kind <- function(k) {
  if (is.character(k) || is.factor(k) || (is.object(k) && !inherits(k, c("Date", "POSIXct")))) {
    "string"
  } else {
    "number"
  }
}

# A key index of a table of distinct keys: each column's distinct values
# (strings in any order, numbers sorted), and each row's code made of its
# columns' codes, sorted. A row of keys finds its row of the table through
# its codes by binary search: no hashing of the table again. Column kinds
# are those of the table, or `kinds` (strings where the keys to match are).
key_index <- function(table, kinds = NULL) {
  mine <- vapply(table, key_kind, "")
  if (!is.null(kinds)) mine[kinds == "string"] <- "string"
  dicts <- lapply(seq_along(table), function(j) {
    v <- key_values(table[[j]], mine[[j]])
    if (is.factor(v)) v <- as.character(v)
    if (mine[[j]] == "string") collapse::funique(v) else sort(unique(v[!is.na(v)]))
  })
  index <- list(kinds = mine, dicts = dicts, steps = NULL)
  index$luts <- lapply(dicts, value_lut)
  codes <- index_codes(table, index, table = TRUE)
  index$steps <- attr(codes, "steps")
  index$order <- order(codes, method = "radix")
  index$sorted <- codes[index$order]
  # Codes of a small space find their group by indexing, not searching.
  top <- if (length(codes)) max(codes) else 0
  if (is.finite(top) && top <= lut_limit) {
    lut <- integer(top)
    lut[index$sorted] <- index$order
    index[["lut"]] <- lut
  }
  index
}

# The largest table of direct lookups kept for an index (4 MiB of integers).
lut_limit <- 2^20

# Whole numbers of a narrow range as a table of their places among `dict`,
# by value: list(from, places), or NULL.
value_lut <- function(dict) {
  if (!is.numeric(dict) || !length(dict) || anyNA(dict)) return(NULL)
  lo <- dict[1L]
  hi <- dict[length(dict)]
  if (hi - lo >= lut_limit || any(dict != trunc(dict))) return(NULL)
  places <- integer(hi - lo + 1)
  places[dict - lo + 1] <- seq_along(dict)
  list(from = lo, places = places)
}

# A key column as strings or as bare doubles.
key_values <- function(k, kind) {
  if (kind == "number") return(as.double(unclass(k)))
  if (is.factor(k)) return(k)
  if (!is.character(k)) k <- as.character(k)
  k
}

# Each row's code among index's dictionaries: the codes of its columns
# combined, column after column, into one exact double. Where the product
# of the sizes would pass 2^53, the code so far is renumbered among the
# table's ones first (with `table = TRUE` these steps are made and kept in
# the attribute "steps"). Then, unless `table`, each row's row of the table
# (NA where none).
index_codes <- function(keys, index, table) {
  code <- NULL
  size <- 1
  steps <- if (table) list() else index$steps
  for (j in seq_along(keys)) {
    cj <- match_keys(keys[[j]], index$kinds[[j]], index$dicts[[j]], index$luts[[j]])
    sj <- length(index$dicts[[j]]) + 2
    if (is.null(code)) {
      code <- as.double(cj)
      size <- sj
      next
    }
    if (size * sj > 2^53) {
      if (table) steps[[j]] <- sort(unique(code))
      code <- find_sorted(code, steps[[j]])
      size <- length(steps[[j]])
    }
    code <- (code - 1) * sj + cj
    size <- size * sj
  }
  if (table) return(structure(code, steps = steps))
  if (!is.null(index[["lut"]])) {
    group <- index[["lut"]][code]
    group[which(group == 0L)] <- NA_integer_
    return(group)
  }
  index$order[find_sorted(code, index$sorted)]
}

# The position of each of `x` in the sorted distinct doubles `v`, NA where
# not there.
find_sorted <- function(x, v) {
  if (length(x) > 4096L && length(v) > 65536L) {
    # Many lookups in a table larger than the caches: searched in order, each
    # search starts near where the last ended (ten times as fast on 1e7
    # lookups among 6e6 keys).
    o <- order(x, method = "radix")
    i <- integer(length(x))
    i[o] <- findInterval(x[o], v)
  } else {
    i <- findInterval(x, v)
  }
  i[which(i == 0L)] <- NA_integer_
  i[which(v[i] != x)] <- NA_integer_
  i
}

# Each key's code among a column's distinct values `dict`, NA where not
# there: strings by chmatch(), a factor through its levels, numbers by
# binary search, with NA and NaN the two codes after the values.
match_keys <- function(k, kind, dict, lut = NULL) {
  if (kind == "string") {
    if (is.factor(k)) {
      codes <- unclass(k)
      attributes(codes) <- NULL
      lev <- data.table::chmatch(c(levels(k), NA), dict)
      if (anyNA(codes)) codes[is.na(codes)] <- length(lev)
      return(lev[codes])
    }
    return(data.table::chmatch(key_values(k, kind), dict))
  }
  x <- key_values(k, kind)
  if (!is.null(lut)) {
    # By value: places of whole numbers in range, NA for any other.
    at <- x - lut$from + 1
    at[which(at != trunc(at) | at < 1)] <- NA
    i <- lut$places[at]
    i[which(i == 0L)] <- NA_integer_
  } else {
    i <- find_sorted(x, dict)
  }
  if (anyNA(x)) {
    i[which(is.na(x) & !is.nan(x))] <- length(dict) + 1L
    i[which(is.nan(x))] <- length(dict) + 2L
  }
  i
}
