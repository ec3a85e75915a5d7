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
# typed as the data (NULL if no chunk came), with the key index that finds
# rows among them. A key column's type is that of the first chunk with a
# value of a type (a logical column of NA only has none); a chunk whose
# column has another type is an error; factor levels join in the order met.
#
# Each column keeps its distinct values in the order met, and a row of keys
# is the row of its columns' codes among them, held as one number (see
# code_rows()): the distinct rows of a chunk are the distinct values of a
# single column, hashed. The rows are sorted once, at the end, by the sorted
# places of their columns' values. Each chunk's distinct rows wait in a
# list, joined with those held when they are as many (and at least
# `join_at`): the work grows with the rows.
#
# `part()` and `add_part(part)` carry a key set found elsewhere (on a
# worker) into this one, without making its table.
key_set <- function(by, join_at = 65536) {
  types <- vector("list", length(by))
  first <- NULL
  values <- vector("list", length(by))
  held <- NULL
  waiting <- list()
  waiting_rows <- 0
  meet_type <- function(type, j) {
    if (is.null(types[[j]])) {
      types[[j]] <<- type
      return()
    }
    had <- types[[j]]
    if (!identical(type$type, had$type)) {
      stop(sprintf(paste0("the key column `%s` is %s here but %s in chunk %s: ",
                          "a key keeps one type in every chunk."),
                   by[j], type$type, had$type, format_count(had$chunk)), call. = FALSE)
    }
    if (!is.null(type$levels) && !identical(type$levels, had$levels)) {
      types[[j]]$levels <<- union(had$levels, type$levels)
    }
  }
  # The codes of stored keys among column j's values, new values joining.
  code_column <- function(v, j) {
    known <- values[[j]]
    at <- if (is.null(known)) rep(NA_integer_, length(v)) else match_stored(v, known)
    miss <- which(is.na(at))
    if (length(miss)) {
      new <- unique(v[miss])
      values[[j]] <<- c(known, new)
      at[miss] <- length(known) + match_stored(v[miss], new)
    }
    at
  }
  wait <- function(rows) {
    waiting[[length(waiting) + 1L]] <<- rows
    waiting_rows <<- waiting_rows + rows_count(rows)
    if (waiting_rows >= max(rows_count(held), join_at)) join()
  }
  join <- function() {
    if (!length(waiting)) return()
    held <<- distinct_code_rows(c(if (!is.null(held)) list(held), waiting), lengths(values))
    waiting <<- list()
    waiting_rows <<- 0
  }
  add <- function(keys, chunk) {
    if (is.null(first)) first <<- lapply(keys, function(k) k[0L])
    if (!length(keys[[1L]])) return(invisible())
    codes <- lapply(seq_along(by), function(j) {
      k <- keys[[j]]
      type <- key_type(k)
      if (!is.null(type)) {
        meet_type(list(type = type, chunk = chunk, proto = k[0L],
                       levels = if (is.factor(k)) enc2utf8(levels(k))), j)
      }
      if (!is.factor(k)) return(code_column(stored_keys(k), j))
      # A factor by its levels: the codes of the levels met.
      lev <- unclass(k)
      attributes(lev) <- NULL
      u <- collapse::funique(lev)
      at <- integer(length(levels(k)) + 1L)
      at[na_last(u, length(at))] <- code_column(stored_keys(factor_at(k, u)), j)
      at[na_last(lev, length(at))]
    })
    wait(distinct_code_rows(list(code_rows(codes, lengths(values))), lengths(values)))
    invisible()
  }
  table <- function() {
    if (is.null(first)) return(NULL)
    join()
    if (is.null(held)) return(first)
    cols <- rows_columns(held)
    typed <- lapply(seq_along(by), function(j) typed_keys(values[[j]], types[[j]]))
    places <- lapply(seq_along(by), function(j) key_rank(typed[j])[cols[[j]]])
    o <- order_of_places(places, lengths(values))
    rm(places)
    cols <- lapply(cols, function(cj) cj[o])
    out <- lapply(seq_along(by), function(j) typed_keys(values[[j]][cols[[j]]], types[[j]]))
    names(out) <- by
    coded <- lapply(seq_along(by), function(j) list(values = typed[[j]], at = cols[[j]]))
    attr(out, "key_index") <- key_index(out, coded = coded)
    out
  }
  # The key set as it is, each column's values sorted: parts of the same
  # values then agree, and join with no recoding.
  part <- function() {
    join()
    if (is.null(held)) return(list(types = types, first = first, values = values, held = held))
    o <- lapply(values, function(v) order(v, method = "radix"))
    cols <- rows_columns(held)
    cols <- lapply(seq_along(by), function(j) order_of_rank(o[[j]])[cols[[j]]])
    list(types = types, first = first, values = lapply(seq_along(by), function(j) values[[j]][o[[j]]]),
         held = code_rows(cols, lengths(values)))
  }
  add_part <- function(p) {
    if (is.null(first)) first <<- p$first
    if (is.null(p$held)) return(invisible())
    remaps <- lapply(seq_along(by), function(j) {
      if (!is.null(p$types[[j]])) {
        tryCatch(meet_type(p$types[[j]], j), error = function(e) {
          stop(sprintf("Chunk %s: %s", format_count(p$types[[j]]$chunk), conditionMessage(e)),
               call. = FALSE)
        })
      }
      code_column(p$values[[j]], j)
    })
    same <- identical(p$held$sizes, lengths(values)) &&
      all(vapply(remaps, function(r) identical(r, seq_along(r)), NA))
    if (same) return(invisible(wait(p$held)))
    cols <- rows_columns(p$held)
    wait(code_rows(lapply(seq_along(by), function(j) remaps[[j]][cols[[j]]]), lengths(values)))
    invisible()
  }
  list(add = add, table = table, part = part, add_part = add_part)
}

# The factor `k`'s values of codes `u` (NA for NA).
factor_at <- function(k, u) {
  structure(u, levels = levels(k), class = "factor")
}

# Codes with NA made `last`.
na_last <- function(codes, last) {
  if (anyNA(codes)) codes[is.na(codes)] <- last
  codes
}

# The places of stored keys among distinct stored keys: strings as strings,
# others by value (NA and NaN apart).
match_stored <- function(v, known) {
  if (is.character(v) || is.character(known)) {
    return(data.table::chmatch(as.character(v), as.character(known)))
  }
  if (typeof(v) == "integer" && typeof(known) == "integer") {
    at <- match_range(v, known)
    if (!is.null(at)) return(at)
  }
  match(v, known)
}

# match() of integers of a narrow range, through a table of places over
# their range: no hashing. NULL for a range wider than the rows (and than
# lut_limit).
match_range <- function(v, known) {
  span <- collapse::frange(v, na.rm = TRUE)
  if (anyNA(span) || as.double(span[2L]) - span[1L] >= max(lut_limit, length(v))) return(NULL)
  lo <- span[1L] - 1L
  ok <- which(known > lo & known <= span[2L])
  places <- integer(span[2L] - lo)
  places[known[ok] - lo] <- ok
  at <- places[v - lo]
  at[which(at == 0L)] <- NA_integer_
  if (anyNA(v)) at[is.na(v)] <- match(NA_integer_, known)
  at
}

# Rows of codes: columns of codes (column j's from 1 to sizes[j]) held as
# one number per row, their codes combined column after column (an exact
# double, below 2^53), or as the columns themselves where the product of the
# sizes passes 2^53.
code_rows <- function(cols, sizes) {
  space <- prod(sizes)
  if (space > 2^53) return(list(cols = cols, sizes = sizes))
  # Doubles, even where integers would do: collapse hashes integers of such
  # regular strides badly (minutes for 4e6 rows), doubles well.
  code <- as.double(cols[[1L]])
  for (j in seq_along(cols)[-1L]) code <- (code - 1) * sizes[j] + cols[[j]]
  list(code = code, sizes = sizes)
}

# The columns of codes of rows.
rows_columns <- function(rows) {
  if (is.null(rows$code)) return(rows$cols)
  sizes <- rows$sizes
  # In integers where they hold the codes: faster.
  small <- prod(sizes) <= .Machine$integer.max
  rest <- if (small) as.integer(rows$code) - 1L else rows$code - 1
  cols <- vector("list", length(sizes))
  for (j in rev(seq_along(sizes))) {
    if (small) {
      cols[[j]] <- rest %% sizes[j] + 1L
      rest <- rest %/% sizes[j]
    } else {
      cols[[j]] <- as.integer(rest %% sizes[j]) + 1L
      rest <- (rest - (cols[[j]] - 1L)) / sizes[j]
    }
  }
  cols
}

rows_count <- function(rows) {
  if (is.null(rows)) 0 else length(if (is.null(rows$code)) rows$cols[[1L]] else rows$code)
}

# The distinct rows of a list of rows of codes, in the order met or of their
# codes, as rows of
# columns of `sizes` (as large as, or larger than, those they were made
# with: a column's codes keep their meaning as its values grow).
distinct_code_rows <- function(parts, sizes) {
  parts <- lapply(parts, function(p) {
    if (identical(p$sizes, sizes)) p else code_rows(rows_columns(p), sizes)
  })
  if (!is.null(parts[[1L]]$code)) {
    code <- unlist(lapply(parts, `[[`, "code"), use.names = FALSE)
    space <- prod(sizes)
    if (space <= max(lut_limit, 4 * length(code))) {
      # Few codes for the rows: those met marked in a table of them, no
      # hashing (the rows then come in the order of their codes).
      seen <- logical(space)
      seen[code] <- TRUE
      return(list(code = as.double(which(seen)), sizes = sizes))
    }
    keep <- distinct_rows(list(code))$starts
    return(list(code = if (length(keep) < length(code)) code[keep] else code, sizes = sizes))
  }
  cols <- lapply(seq_along(sizes), function(j) {
    unlist(lapply(parts, function(p) p$cols[[j]]), use.names = FALSE)
  })
  keep <- distinct_rows(cols)$starts
  list(cols = lapply(cols, function(cj) cj[keep]), sizes = sizes)
}

# The order of rows given by their columns' places (from 1 to sizes[j]):
# the sort of their combined codes, or of the columns themselves.
order_of_places <- function(places, sizes) {
  rows <- code_rows(places, sizes)
  if (is.null(rows$code)) return(do.call(order, c(unname(places), list(method = "radix"))))
  order(rows$code, method = "radix")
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
# (strings in any order, numbers sorted, NA and NaN after them where the
# table holds them), and each row's code made of its columns' codes, sorted.
# A row of keys finds its row of the table through its codes by binary
# search, or where the codes are few enough by direct lookup: no hashing of
# the table again. Column kinds are those of the table, or `kinds` (strings
# where the keys to match are). With `coded`, each column's distinct values
# and the place of each row's among them (list(values, at)), the table's
# columns are not searched again.
key_index <- function(table, kinds = NULL, coded = NULL) {
  mine <- vapply(table, key_kind, "")
  if (!is.null(kinds)) mine[kinds == "string"] <- "string"
  if (is.null(coded)) coded <- lapply(table, function(k) list(values = k, at = NULL))
  index <- list(kinds = mine, dicts = list(), missing = list(), steps = NULL)
  for (j in seq_along(table)) {
    v <- key_values(coded[[j]]$values, mine[[j]])
    if (is.factor(v)) v <- as.character(v)
    if (mine[[j]] == "string") {
      index$dicts[[j]] <- collapse::funique(v)
      index$missing[j] <- list(NULL)
      next
    }
    index$dicts[[j]] <- sort(unique(v[!is.na(v)]))
    # Codes of NA and NaN, where the table holds them.
    has <- c(anyNA(v) && !all(is.nan(v[is.na(v)])), any(is.nan(v)))
    index$missing[[j]] <- ifelse(has, length(index$dicts[[j]]) + cumsum(has), NA_integer_)
  }
  index$sizes <- vapply(seq_along(table), function(j) {
    length(index$dicts[[j]]) + sum(!is.na(index$missing[[j]]))
  }, 0)
  index$luts <- lapply(index$dicts, value_lut)
  codes <- index_codes(table, index, table = TRUE, coded = coded)
  index$steps <- attr(codes, "steps")
  # A table sorted as its codes (numbers, as key_set() sorts them) needs
  # no sorting.
  index$order <- if (is.unsorted(codes)) order(codes, method = "radix") else seq_along(codes)
  index$sorted <- codes[index$order]
  # Codes of a small space find their group by indexing, not searching: a
  # table of at most lut_limit entries, or of four for each group.
  top <- if (length(codes)) max(codes) else 0
  if (is.finite(top) && top <= max(lut_limit, 4 * length(codes))) {
    lut <- integer(top)
    lut[index$sorted] <- index$order
    index[["lut"]] <- lut
  }
  index
}

# The largest table of direct lookups kept for an index of few groups (4 MiB
# of integers).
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
# (NA where none). `coded` as for key_index().
index_codes <- function(keys, index, table, coded = NULL) {
  code <- NULL
  size <- 1
  steps <- if (table) list() else index$steps
  for (j in seq_along(keys)) {
    if (is.null(coded[[j]]$at)) {
      cj <- match_keys(keys[[j]], index$kinds[[j]], index$dicts[[j]], index$luts[[j]],
                       index$missing[[j]])
    } else {
      cj <- match_keys(coded[[j]]$values, index$kinds[[j]], index$dicts[[j]], index$luts[[j]],
                       index$missing[[j]])[coded[[j]]$at]
    }
    sj <- index$sizes[[j]]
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
# binary search or by a table of places, with NA and NaN the codes
# `missing` (those after the values, or NA where the table has none).
match_keys <- function(k, kind, dict, lut = NULL, missing = NULL) {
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
  bare <- unclass(k)
  if (!is.null(lut) && typeof(bare) == "integer" && abs(lut$from) < 2^30) {
    # Integers by their place in the table: no doubles made.
    at <- bare - as.integer(lut$from - 1)
    at[which(at < 1L)] <- NA_integer_
    i <- lut$places[at]
    i[which(i == 0L)] <- NA_integer_
    x <- bare
  } else if (!is.null(lut)) {
    # By value: places of whole numbers in range, NA for any other.
    x <- key_values(k, kind)
    at <- x - lut$from + 1
    at[which(at != trunc(at) | at < 1)] <- NA
    i <- lut$places[at]
    i[which(i == 0L)] <- NA_integer_
  } else {
    x <- key_values(k, kind)
    i <- find_sorted(x, dict)
  }
  if (anyNA(x)) {
    if (is.null(missing)) missing <- length(dict) + 1:2
    nan <- if (is.double(x)) is.nan(x) else logical(length(x))
    i[which(is.na(x) & !nan)] <- missing[1L]
    i[which(nan)] <- missing[2L]
  }
  i
}
