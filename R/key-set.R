# The key set: the distinct keys of a source's chunks, gathered chunk by
# chunk and sorted once (see keys.R for how keys become groups).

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
# worker) into this one, without making its table; a part's string column
# may come coded by a dictionary of this set's values (`values()`, as they
# were: see dict_part()).
#
# With `keep_rows`, the codes of every row added are kept, and `part()` also
# gives, for each chunk added, each row's place among the part's rows (NULL
# where the part's rows are more than `place_share` of the rows added; the
# rows' codes of places, `codes`, then). A part
# added with `keep = TRUE` is kept too, and once the table is made,
# `part_groups(id)` gives the group of each of its rows: a worker's chunks
# then find their groups through their rows' places, with no key read or
# matched again.
#
# Without `room`, the set asks no room for garbage when it comes to hold
# many strings (see gc_room()): `made_room()` says whether it asked.
#
# With `sort_levels`, factor levels are sorted at the end, not kept in the
# order met: a source that cuts its own chunks (a CSV file) gives each
# chunk's factor the sorted levels of that chunk alone, and the groups must
# not depend on where it cuts.
key_set <- function(by, join_at = 65536, keep_rows = FALSE, place_share = 0.5, room = TRUE,
                    sort_levels = FALSE) {
  types <- vector("list", length(by))
  first <- NULL
  values <- vector("list", length(by))
  held <- NULL
  marks <- NULL
  marked_sizes <- NULL
  waiting <- list()
  waiting_rows <- 0
  kept_rows <- list()
  kept_parts <- list()
  final <- NULL
  roomy <- !room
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
  # `distinct`: the keys are distinct values (a part's), none to match
  # against each other. `after`: none of them is among the first `after`
  # values (a dictionary's, which they were found not in), so they are
  # matched among the values after those alone.
  code_column <- function(v, j, distinct = FALSE, after = 0L) {
    known <- values[[j]]
    at <- if (is.null(known)) {
      rep(NA_integer_, length(v))
    } else if (isTRUE(after > 0L) && after <= length(known)) {
      match_stored(v, known[seq.int(after + 1L, length.out = length(known) - after)]) + after
    } else {
      match_stored(v, known)
    }
    miss <- if (is.null(known)) seq_along(v) else which(is.na(at))
    if (length(miss)) {
      new <- if (distinct) v[miss] else unique(v[miss])
      values[[j]] <<- c(known, new)
      at[miss] <- length(known) + if (distinct) seq_along(miss) else match_stored(v[miss], new)
      # Each collection costs in proportion to the strings held: with many
      # distinct strings, room for garbage (see gc_room()), as for one of
      # as many processes as cores (workers, or this process joining them),
      # and at most 256 MB: on 14 workers finding 1e6 string keys, 512 MB
      # took their peak from 0.67 to 0.93 GB and saved no time.
      if (!roomy && is.character(new) && length(values[[j]]) >= many_strings) {
        roomy <<- TRUE
        gc_room(min(2^28, room_size(parallel::detectCores())))
      }
    }
    at
  }
  # Rows joined wait in a list; where every row of codes has room, they are
  # marked instead (see mark_rows()), each as it comes, and no longer wait.
  wait <- function(rows) {
    if (!is.null(marks)) {
      if (identical(rows$sizes, marked_sizes)) {
        marks[rows$code] <<- TRUE
        return()
      }
      unmark()
    }
    waiting[[length(waiting) + 1L]] <<- rows
    waiting_rows <<- waiting_rows + rows_count(rows)
    if (waiting_rows >= max(rows_count(held), join_at)) join()
  }
  join <- function() {
    if (!length(waiting)) return()
    parts <- c(if (!is.null(held)) list(held), waiting)
    sizes <- lengths(values)
    waiting <<- list()
    waiting_rows <<- 0
    if (marks_fit(parts, sizes)) {
      held <<- NULL
      marks <<- mark_rows(parts, sizes)
      marked_sizes <<- sizes
    } else if (length(parts) == 1L) {
      # Rows wait distinct (a chunk's made so, a part's are): one alone needs
      # no joining.
      held <<- parts[[1L]]
    } else {
      held <<- distinct_code_rows(parts, sizes)
    }
  }
  # The marked rows as codes again, for values that grew.
  unmark <- function() {
    held <<- list(code = as.double(which(marks)), sizes = marked_sizes)
    marks <<- NULL
    marked_sizes <<- NULL
  }
  add <- function(keys, chunk) {
    if (is.null(first)) first <<- lapply(keys, function(k) key_proto(k))
    if (!length(keys[[1L]])) {
      if (keep_rows) kept_rows[length(kept_rows) + 1L] <<- list(NULL)
      return(invisible())
    }
    codes <- lapply(seq_along(by), function(j) {
      k <- keys[[j]]
      # Strings read as codes of their distinct values are strings.
      coded <- inherits(k, "tolvic_coded")
      type <- if (coded) "character" else key_type(k)
      if (!is.null(type)) {
        meet_type(list(type = type, chunk = chunk, proto = key_proto(k),
                       levels = if (is.factor(k) && !coded) enc2utf8(levels(k))), j)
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
    if (keep_rows) kept_rows[length(kept_rows) + 1L] <<- list(codes)
    sizes <- lengths(values)
    rows <- code_rows(codes, sizes)
    # Marked as they are, or made distinct before they wait.
    if (is.null(marks) || !identical(sizes, marked_sizes)) rows <- distinct_code_rows(list(rows), sizes)
    wait(rows)
    invisible()
  }
  table <- function() {
    if (is.null(first)) return(NULL)
    join()
    if (sort_levels) {
      for (j in seq_along(types)) {
        lv <- types[[j]]$levels
        if (!is.null(lv)) types[[j]]$levels <<- sort(lv, method = "radix")
      }
    }
    if (is.null(held) && is.null(marks)) return(first)
    typed <- lapply(seq_along(by), function(j) typed_keys(values[[j]], types[[j]]))
    ranks <- lapply(seq_along(by), function(j) key_rank(typed[j]))
    sizes <- lengths(values)
    if (!is.null(marks) && !identical(marked_sizes, sizes)) unmark()
    order_by <- lapply(ranks, order_of_rank)
    if (!is.null(marks)) {
      # Marked rows: the marks laid out in the order of each column's values
      # give the rows sorted, and their columns, with nothing to sort.
      sorted <- mark_order(marks, sizes, order_by)
      placed <- which(sorted)
      places <- marked_columns(sorted, sizes, placed)
      rm(sorted)
      o <- NULL
    } else {
      cols <- rows_columns(held)
      places <- lapply(seq_along(by), function(j) ranks[[j]][cols[[j]]])
      rm(cols)
      placed <- place_codes(places, sizes)
      o <- if (is.null(placed)) order_of_places(places, sizes) else order(placed, method = "radix")
      places <- lapply(places, function(p) p[o])
    }
    # What part_groups() needs: each value's place, and the table's rows as
    # codes of places, in order.
    if (length(kept_parts)) {
      # One column whose every value is a group: a value's rank is its group.
      direct <- length(by) == 1L && length(places[[1L]]) == sizes[[1L]]
      final <<- list(ranks = ranks, direct = direct,
                     find = if (!direct) row_finder(code_rows(places, sizes)))
    }
    rm(ranks)
    # Each column's values in order, and each row's place among them.
    ordered <- lapply(seq_along(by), function(j) values[[j]][order_by[[j]]])
    out <- lapply(seq_along(by), function(j) {
      # Values 1, 2, ... are their own places.
      v <- ordered[[j]]
      own <- is.integer(v) && length(v) > 0L && !anyNA(v) && v[1L] == 1L &&
        v[length(v)] == length(v) && !is.unsorted(v)
      typed_keys(if (own) places[[j]] else v[places[[j]]], types[[j]])
    })
    names(out) <- by
    coded <- lapply(seq_along(by), function(j) {
      list(values = typed_keys(ordered[[j]], types[[j]]), at = places[[j]])
    })
    # Numbers with no NA are coded by the index as by their places: the
    # sorted codes of places are the index's own.
    numbers <- !is.null(placed) &&
      all(vapply(typed, function(v) key_kind(v) == "number" && !anyNA(v), NA))
    if (numbers && !is.null(o)) placed <- placed[o]
    attr(out, "key_index") <- key_index(out, coded = coded,
                                        codes = if (numbers) structure(placed, sizes = sizes))
    out
  }
  # The key set as it is, each column's values sorted: parts of the same
  # values then agree, and join with no recoding. Without `sort_strings`,
  # string columns keep the order met: for a part whose strings go coded
  # by a dictionary (see dict_part()), which recodes them anyway.
  part <- function(sort_strings = TRUE) {
    join()
    if (is.null(held) && is.null(marks)) {
      return(list(types = types, first = first, values = values, held = NULL,
                  rows = if (keep_rows && length(kept_rows)) {
                    lapply(kept_rows, function(r) integer())
                  }))
    }
    o <- lapply(values, function(v) {
      if (!sort_strings && is.character(v)) seq_along(v) else order(v, method = "radix")
    })
    ranks <- lapply(o, order_of_rank)
    sizes <- lengths(values)
    if (!is.null(marks) && !identical(marked_sizes, sizes)) unmark()
    if (!is.null(marks)) {
      rows <- list(code = as.double(which(mark_order(marks, sizes, o))), sizes = sizes)
    } else {
      cols <- rows_columns(held)
      cols <- lapply(seq_along(by), function(j) ranks[[j]][cols[[j]]])
      rows <- code_rows(cols, sizes)
    }
    # Rows are placed where they repeat: where nearly every row is a key of
    # its own, placing them costs what matching them again would. Their
    # codes of places are given instead, where those fit an integer (see
    # place_codes()): a table whose columns hold the part's values, no more,
    # codes its rows the same.
    met <- sum(vapply(kept_rows, function(codes) length(codes[[1L]]), 0))
    codes <- NULL
    if (keep_rows && rows_count(rows) > place_share * met) {
      if (length(by) * prod(sizes) <= .Machine$integer.max) {
        codes <- lapply(kept_rows, function(cj) {
          if (is.null(cj)) return(integer())
          place_codes(lapply(seq_along(by), function(j) ranks[[j]][cj[[j]]]), sizes)
        })
      }
      kept_rows <<- list()
    }
    find <- if (length(kept_rows)) row_finder(rows)
    places <- if (length(kept_rows)) lapply(kept_rows, function(codes) {
      if (is.null(codes)) return(integer())
      find(code_rows(lapply(seq_along(by), function(j) ranks[[j]][codes[[j]]]), lengths(values)))
    })
    kept_rows <<- list()
    list(types = types, first = first,
         values = lapply(seq_along(by), function(j) values[[j]][o[[j]]]),
         held = rows, rows = places, codes = codes)
  }
  add_part <- function(p, keep = FALSE) {
    if (is.null(first)) first <<- p$first
    id <- if (keep) length(kept_parts) + 1L
    if (keep) kept_parts[id] <<- list(NULL)
    if (is.null(p$held)) return(invisible(id))
    remaps <- lapply(seq_along(by), function(j) {
      if (!is.null(p$types[[j]])) {
        tryCatch(meet_type(p$types[[j]], j), error = function(e) {
          stop(sprintf("Chunk %s: %s", format_count(p$types[[j]]$chunk), conditionMessage(e)),
               call. = FALSE)
        })
      }
      v <- p$values[[j]]
      if (!inherits(v, "tolvic_dict_coded")) return(code_column(v, j, distinct = TRUE))
      # Values coded by a dictionary of this set's values: their places in it
      # are their codes here.
      at <- v$at
      miss <- which(is.na(at))
      if (length(miss)) at[miss] <- code_column(v$new, j, distinct = TRUE, after = v$known)
      at
    })
    same <- identical(p$held$sizes, lengths(values)) &&
      all(vapply(remaps, function(r) identical(r, seq_along(r)), NA))
    if (same && !keep) return(invisible(wait(p$held)))
    cols <- rows_columns(p$held)
    cols <- lapply(seq_along(by), function(j) remaps[[j]][cols[[j]]])
    if (keep) kept_parts[id] <<- list(cols)
    wait(if (same) p$held else code_rows(cols, lengths(values)))
    invisible(id)
  }
  part_groups <- function(id) {
    cols <- kept_parts[[id]]
    if (is.null(cols)) return(integer())
    places <- lapply(seq_along(by), function(j) final$ranks[[j]][cols[[j]]])
    if (final$direct) return(places[[1L]])
    final$find(code_rows(places, lengths(values)))
  }
  list(add = add, table = table, part = part, add_part = add_part, part_groups = part_groups,
       values = function() values, made_room = function() roomy && room)
}

many_strings <- 2^17

# Whether a table of groups holds many distinct strings.
many_string_keys <- function(table) {
  any(vapply(table, function(k) is.character(k) && length(k) >= many_strings, NA))
}

# A finder of rows among the distinct rows of codes `among`: a function
# giving the place of each row of codes `rows` (made with the same sizes)
# among them, NA for none. Through a table of places where the codes are
# few, else the rows hashed after those of `among`, which so take the first
# numbers in their order.
row_finder <- function(among) {
  m <- rows_count(among)
  space <- prod(among$sizes)
  if (!is.null(among$code) && space <= max(lut_limit, 4 * m)) {
    lut <- integer(space)
    lut[among$code] <- seq_len(m)
    return(function(rows) {
      at <- lut[rows$code]
      at[which(at == 0L)] <- NA_integer_
      at
    })
  }
  function(rows) {
    id <- if (!is.null(rows$code)) {
      distinct_rows(list(c(among$code, rows$code)))$id
    } else {
      distinct_rows(lapply(seq_along(rows$cols), function(j) c(among$cols[[j]], rows$cols[[j]])))$id
    }
    at <- id[seq_len(length(id) - m) + m]
    at[at > m] <- NA_integer_
    at
  }
}

# The factor `k`'s values of codes `u` (NA for NA).
# A key column's type as a zero-length vector: strings for strings read as
# codes.
key_proto <- function(k) if (inherits(k, "tolvic_coded")) character() else k[0L]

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
# lut_limit), or one from the least integer, whose start less one is none.
match_range <- function(v, known) {
  span <- collapse::frange(v, na.rm = TRUE)
  if (anyNA(span) || span[1L] == -.Machine$integer.max ||
      as.double(span[2L]) - span[1L] >= max(lut_limit, length(v))) {
    return(NULL)
  }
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
  # Made in place, on a vector of its own: codes have no NA.
  code <- if (is.double(cols[[1L]])) cols[[1L]] * 1 else as.double(cols[[1L]])
  for (j in seq_along(cols)[-1L]) {
    collapse::setop(code, "-", 1)
    collapse::setop(code, "*", as.double(sizes[j]))
    collapse::setop(code, "+", cols[[j]])
  }
  list(code = code, sizes = sizes)
}

# The columns of codes of rows.
rows_columns <- function(rows) {
  if (is.null(rows$code)) return(rows$cols)
  sizes <- rows$sizes
  if (length(sizes) == 1L) return(list(as.integer(rows$code)))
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
    space <- prod(sizes)
    if (marks_fit(parts, sizes)) {
      return(list(code = as.double(which(mark_rows(parts, sizes))), sizes = sizes))
    }
    code <- unlist(lapply(parts, `[[`, "code"), use.names = FALSE)
    keep <- distinct_rows(list(code))$starts
    return(list(code = if (length(keep) < length(code)) code[keep] else code, sizes = sizes))
  }
  cols <- lapply(seq_along(sizes), function(j) {
    unlist(lapply(parts, function(p) p$cols[[j]]), use.names = FALSE)
  })
  keep <- distinct_rows(cols)$starts
  list(cols = lapply(cols, function(cj) cj[keep]), sizes = sizes)
}

# Marks of rows of codes: one logical for every row of codes of columns of
# `sizes`, at its code, TRUE for the rows met. Where the codes are few for
# the rows (at most four for each), rows are marked part by part, with no
# hashing, and come in the order of their codes. A table much larger than
# the rows costs more than hashing them.
marks_fit <- function(parts, sizes) {
  space <- prod(sizes)
  space <= .Machine$integer.max && space <= 4 * sum(vapply(parts, rows_count, 0))
}

# The marks of the rows of `parts`, recoded where they were made with
# smaller sizes.
mark_rows <- function(parts, sizes) {
  marks <- logical(prod(sizes))
  for (p in parts) {
    if (!identical(p$sizes, sizes)) p <- code_rows(rows_columns(p), sizes)
    marks[p$code] <- TRUE
  }
  marks
}

# Marks laid out again for columns whose codes are put in another order:
# `order_by[[j]]` the codes of column j in their new order. The marks are an
# array of the columns' codes (the last varying fastest), taken in that
# order along each of its dimensions.
mark_order <- function(marks, sizes, order_by) {
  same <- vapply(order_by, function(o) !is.unsorted(o), NA)
  if (all(same)) return(marks)
  dim(marks) <- rev(sizes)
  marks <- do.call(`[`, c(list(marks), rev(order_by), list(drop = FALSE)))
  dim(marks) <- NULL
  marks
}

# The columns' codes of the rows marked, in the order of their codes
# (`at`, the marks' positions): each column's codes come round in turn,
# each as often as rows are marked within its stride (counted, not
# divided out: the counts of each stride from those of the one below, one
# reading of the marks in all); the last column's codes are the positions
# less the start of their stride.
marked_columns <- function(marks, sizes, at) {
  k <- length(sizes)
  if (k == 1L) return(list(at))
  cols <- vector("list", k)
  counts <- marks
  for (j in rev(seq_len(k - 1L))) {
    n <- length(counts) / sizes[j + 1L]
    counts <- .colSums(counts, sizes[j + 1L], n)
    if (j == k - 1L) {
      # at - start, in the vector of the starts: positions fit an integer.
      starts <- rep.int(seq.int(0L, length.out = n) * as.integer(sizes[k]), counts)
      collapse::setop(starts, "-", at)
      collapse::setop(starts, "*", -1L)
      cols[[k]] <- starts
    }
    cols[[j]] <- rep.int(rep_len(seq_len(sizes[j]), n), counts)
  }
  cols
}

# Rows of places (column j's from 1 to sizes[j]) as integer codes in the
# order of their columns, NULL where the codes, as many times over as there
# are columns, would not fit an integer (two passes a column, the codes
# kept `lag` above their own until the end, as index_codes() does).
place_codes <- function(places, sizes) {
  if (length(places) * prod(sizes) > .Machine$integer.max) return(NULL)
  code <- places[[1L]]
  lag <- 0L
  # In place once the codes are a vector of their own: places have no NA.
  for (j in seq_along(places)[-1L]) {
    s <- as.integer(sizes[j])
    if (j == 2L) code <- code * s else collapse::setop(code, "*", s)
    collapse::setop(code, "+", places[[j]])
    lag <- (lag + 1L) * s
  }
  if (lag > 0L) collapse::setop(code, "-", lag)
  code
}

# The order of rows given by their columns' places (from 1 to sizes[j]):
# the sort of their combined codes, or of the columns themselves.
order_of_places <- function(places, sizes) {
  rows <- code_rows(places, sizes)
  if (is.null(rows$code)) return(do.call(order, c(unname(places), list(method = "radix"))))
  order(rows$code, method = "radix")
}

