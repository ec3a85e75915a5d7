# Keys of one or more columns into group numbers, and back.
#
# The groups are sorted as data.table's keyby sorts them: numbers, dates and
# logicals by value, strings byte by byte, factors by level, NA last. Rows
# in memory take their group from a sort of their keys: the codes of a
# factor or of integers of a narrow range by counting; other keys by
# data.table's ranking, which sorts on several threads, or, where hashing is
# the faster (few distinct keys, or one key column on one thread), by
# hashing and sorting the distinct keys. A source's keys gather in a key
# set, chunk by chunk (key-set.R): each column's values are numbered as met
# and a row of keys held as one number made of its columns' codes, so that
# the work grows with the rows and not with chunks times groups; the groups
# are sorted once at the end. Each row of a source finds its group among a
# sorted table of keys through a key index made once per table
# (key-match.R).

# The groups of rows in memory: each row's group number, the groups sorted
# as keyby sorts them with NA last, and the key columns of the groups. Keys
# not counted are hashed if `by_hash`, else ranked; by default as is faster.
find_groups <- function(keys, by_hash = NULL) {
  n <- length(keys[[1L]])
  ids <- if (length(keys) == 1L) counted_ids(keys[[1L]])
  if (is.null(ids) && n) {
    # Strings are hashed, and their distinct values sorted (see no_bytes()).
    if (is.null(by_hash) && any(vapply(keys, is.character, NA))) by_hash <- TRUE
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
      k <- as_utf8(k)
    }
    k
  })
}

# Strings in UTF-8. In a session whose native encoding is ASCII (the C
# locale), strings of unknown encoding with other bytes, as fread() reads
# them there, cannot be converted: enc2utf8() writes their bytes as text
# ("<c3><a9>" for an é in UTF-8). They are kept as they are, as data.table
# keeps them.
as_utf8 <- function(s) {
  out <- enc2utf8(s)
  if (!ascii_session()) return(out)
  unknown <- Encoding(s) == "unknown"
  out[unknown] <- s[unknown]
  out
}

# order(v, method = "radix"), but for strings of unknown encoding with bytes
# past ASCII in a session of the C locale (see as_utf8()), which order()
# refuses: data.table orders those, by their bytes.
radix_order <- function(v) {
  if (is.character(v) && ascii_session() && !all_ascii(v)) {
    r <- data.table::frank(v, ties.method = "first", na.last = TRUE)
    o <- integer(length(r))
    o[r] <- seq_along(r)
    return(o)
  }
  order(v, method = "radix")
}

ascii_session <- function() {
  info <- l10n_info()
  !isTRUE(info[["UTF-8"]]) && !isTRUE(info[["Latin-1"]]) &&
    toupper(if (is.null(info$codeset)) "" else info$codeset) %in% c("ANSI_X3.4-1968", "US-ASCII", "ASCII")
}

# The rank of each row of distinct keys in keyby's order, NA last.
key_rank <- function(table) {
  if (!length(table[[1L]])) return(integer())
  for (j in seq_along(table)) no_bytes(table[[j]], names(table)[j])
  # One column of bare integers, or of ASCII strings: base R's radix sort
  # gives the same order in half the time of frank() on one thread, and a
  # fifth of its work (1e6 strings: 0.17 s, and 0.02 s to see that they are
  # ASCII, against 0.42 s on 7 threads). frank() sorts other strings in
  # UTF-8, turned so as the locale allows, where order() takes their bytes.
  if (length(table) == 1L) {
    v <- table[[1L]]
    if (!is.object(v) && (is.integer(v) || (is.character(v) && all_ascii(v)))) {
      return(order_of_rank(order(v, na.last = TRUE, method = "radix")))
    }
  }
  data.table::frank(if (length(table) == 1L) table[[1L]] else unname(table),
                    ties.method = "first", na.last = TRUE)
}

all_ascii <- function(v) !any(grepl("[^\\x01-\\x7f]", v, perl = TRUE, useBytes = TRUE))

# Strings marked as bytes (Encoding() "bytes") have no order as text, and
# data.table, which sorts and matches the keys, fails on them and for the
# rest of the session: an error first. Only strings that are not ASCII can
# be so marked, so distinct values are looked at, the ASCII ones once.
no_bytes <- function(v, name = NULL) {
  if (!is.character(v) || all_ascii(v)) return(invisible())
  odd <- v[grepl("[^\\x01-\\x7f]", v, perl = TRUE, useBytes = TRUE)]
  if (any(Encoding(odd) == "bytes")) {
    stop(sprintf(paste0("The key column%s holds strings marked as bytes (Encoding() \"bytes\"), ",
                        "which have no order as text: convert them first, for instance with ",
                        "iconv(x, from = \"latin1\", to = \"UTF-8\")."),
                 if (length(name) && !is.na(name) && nzchar(name)) sprintf(" `%s`", name) else ""),
         call. = FALSE)
  }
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
  # Time differences are kept as numbers of their units: one unit for all.
  if (inherits(k, "difftime")) return(sprintf("difftime (units \"%s\")", units(k)))
  if (is.object(k)) return(paste(class(k), collapse = "/"))
  if (is.character(k)) return("character")
  if (is.logical(k)) return(if (all(is.na(k))) NULL else "logical")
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
  if (typeof(type$proto) == "double" && typeof(s) == "integer") s <- as.double(s)
  if (is.object(type$proto)) {
    at <- attributes(type$proto)
    at$names <- NULL
    attributes(s) <- at
  }
  s
}
