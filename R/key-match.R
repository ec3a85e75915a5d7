# Matching rows of keys to a table of groups through a key index.

# Each row's group among the groups `table` (a list of key columns in the
# order of `keys`, each combination once), NA for a key not among them. Keys
# match by value; a factor by its levels, and a factor or string against
# keys of another type as strings. The index of a table made by key_set()
# comes with it.
match_groups <- function(keys, table) {
  # Days and seconds are both bare numbers: matched, they would never meet.
  time <- function(v) if (inherits(v, "Date")) "Date" else if (inherits(v, "POSIXct")) "POSIXct"
  # Doubles, dates and times matched to strings would be matched as
  # strings, of 15 digits: 0.1 + 0.2 as "0.3".
  text <- function(v) is.character(v) || is.factor(v)
  double <- function(v) is.double(v) && !inherits(v, "integer64")
  what <- function(v) {
    if (text(v)) "strings" else if (!is.null(time(v))) paste(time(v), "values") else "numbers"
  }
  # Time differences in the table's units (numbers are matched as they are).
  for (j in seq_along(keys)) {
    k <- keys[[j]]
    if (length(k) && !is.null(time(k)) && !is.null(time(table[[j]])) &&
        time(k) != time(table[[j]])) {
      stop(sprintf(paste0("the key column `%s` is %s here but %s among the groups: give the ",
                          "groups as %s values."), names(keys)[j], time(k), time(table[[j]]),
                   time(k)), call. = FALSE)
    }
    if (length(k) && (text(k) && double(table[[j]]) || double(k) && text(table[[j]]))) {
      stop(sprintf(paste0("the key column `%s` holds %s here but %s among the groups: give ",
                          "the groups as %s."), names(keys)[j], what(k), what(table[[j]]),
                   what(k)), call. = FALSE)
    }
    if (inherits(k, "difftime") && inherits(table[[j]], "difftime") &&
        !identical(units(k), units(table[[j]]))) {
      units(k) <- units(table[[j]])
      keys[[j]] <- k
    }
  }
  index <- attr(table, "key_index")
  kinds <- vapply(keys, key_kind, "")
  if (is.null(index) || any(kinds == "string" & index$kinds == "number")) {
    index <- key_index(table, kinds)
  }
  index_codes(keys, index, table = FALSE)
}

# How a key column is matched: "string" (strings, factors, big integers and
# other classes, as strings) or "number" (numbers, logicals, dates, times,
# time differences).
key_kind <- function(k) {
  if (is.character(k) || is.factor(k) ||
      (is.object(k) && !inherits(k, c("Date", "POSIXct", "difftime")))) {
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
# columns are not searched again. `codes`, where known, are the rows' codes
# in the index's own coding (with attribute "sizes", each column's number of
# values): used where those are the index's sizes.
key_index <- function(table, kinds = NULL, coded = NULL, codes = NULL) {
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
  if (is.null(codes) || !identical(as.double(attr(codes, "sizes")), as.double(index$sizes))) {
    codes <- index_codes(table, index, table = TRUE, coded = coded)
  }
  index$steps <- attr(codes, "steps")
  # A table sorted as its codes (numbers, as key_set() sorts them) needs
  # no sorting.
  attr(codes, "steps") <- NULL
  attr(codes, "sizes") <- NULL
  if (is.unsorted(codes)) {
    index$order <- order(codes, method = "radix")
    index$sorted <- codes[index$order]
  } else {
    index$order <- seq_along(codes)
    index$sorted <- codes
  }
  # Codes of a small space find their group by indexing, not searching: a
  # table of at most lut_limit entries, or of four for each group.
  top <- if (length(codes)) max(codes) else 0
  if (is.finite(top) && top <= max(lut_limit, 4 * length(codes))) {
    lut <- integer(top)
    lut[index$sorted] <- index$order
    index[["lut"]] <- lut
  } else if (!is.double(index$sorted)) {
    # Searched, as doubles (codes given as integers).
    index$sorted <- as.double(index$sorted)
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
  # `full`: every number of the range is among `dict`, each its own place
  # less the range's start.
  list(from = lo, places = places, full = length(dict) == length(places))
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
  # In integers where the codes fit one, as many times over as there are
  # columns: half the memory, no doubles made of each column's codes, and
  # two passes a column, the codes kept `lag` above their own (by less than
  # that bound) until the end.
  small <- length(keys) * prod(index$sizes) <= .Machine$integer.max
  lag <- 0L
  # Integer codes of no NA are multiplied and added to in place, once they
  # are this function's own (after the second column): collapse's setop()
  # makes no new vector, but knows no NA.
  bare <- TRUE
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
      code <- if (small) cj else as.double(cj)
      size <- sj
      next
    }
    if (small) {
      s <- as.integer(sj)
      own <- j > 2L
      bare <- bare && !anyNA(cj) && (own || !anyNA(code))
      if (bare && own) collapse::setop(code, "*", s) else code <- code * s
      if (bare) collapse::setop(code, "+", cj) else code <- code + cj
      lag <- (lag + 1L) * s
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
  if (lag > 0L) {
    if (bare) collapse::setop(code, "-", lag) else code <- code - lag
  }
  if (table) return(structure(as.double(code), steps = steps))
  if (!is.null(index[["lut"]])) {
    group <- index[["lut"]][code]
    # Keys all of the table (as when the table was made from them) leave
    # nothing to mark.
    if (isTRUE(collapse::fmin(group, na.rm = TRUE) == 0L)) group[which(group == 0L)] <- NA_integer_
    return(group)
  }
  index$order[find_sorted(as.double(code), index$sorted)]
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
    # Integers by their place in the table: no doubles made. Keys within a
    # range the table holds whole are their places less its start, with
    # nothing to search or mark.
    x <- bare
    if (!is.null(attributes(bare))) attributes(bare) <- NULL
    off <- as.integer(lut$from - 1)
    span <- collapse::frange(bare, na.rm = TRUE)
    inside <- !anyNA(span) && span[1L] > off && as.double(span[2L]) - off <= length(lut$places)
    if (inside && isTRUE(lut$full)) {
      i <- if (off == 0L) bare else bare - off
    } else {
      # In doubles where keys lie outside the range: no overflow.
      at <- if (inside) bare - off else as.double(bare) - off
      if (!inside) at[which(at < 1)] <- NA
      i <- lut$places[at]
      if (!isTRUE(lut$full)) i[which(i == 0L)] <- NA_integer_
    }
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
