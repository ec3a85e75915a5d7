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
  vals <- value_store(by, room)
  rows <- row_store(join_at)
  kept_rows <- list()
  kept_parts <- list()
  final <- NULL
  add <- function(keys, chunk) {
    vals$meet_first(lapply(keys, key_proto))
    if (!length(keys[[1L]])) {
      if (keep_rows) kept_rows[length(kept_rows) + 1L] <<- list(NULL)
      return(invisible())
    }
    codes <- lapply(seq_along(by), function(j) vals$code_keys(keys[[j]], j, chunk))
    if (keep_rows) kept_rows[length(kept_rows) + 1L] <<- list(codes)
    rows$add_codes(codes, vals$sizes())
    invisible()
  }
  table <- function() {
    made <- key_table(by, vals, rows, sort_levels, finder = length(kept_parts) > 0L)
    if (!is.null(made$final)) final <<- made$final
    made$table
  }
  # The key set as it is, each column's values sorted: parts of the same
  # values then agree, and join with no recoding. Without `sort_strings`,
  # string columns keep the order met: for a part whose strings go coded
  # by a dictionary (see dict_part()), which recodes them anyway.
  part <- function(sort_strings = TRUE) {
    p <- key_part(by, vals, rows, kept_rows, keep_rows, place_share, sort_strings)
    if (!is.null(p$held)) kept_rows <<- list()
    p
  }
  add_part <- function(p, keep = FALSE) {
    vals$meet_first(p$first)
    id <- if (keep) length(kept_parts) + 1L
    if (keep) kept_parts[id] <<- list(NULL)
    if (is.null(p$held)) return(invisible(id))
    remaps <- lapply(seq_along(by), function(j) vals$code_part(p, j))
    sizes <- vals$sizes()
    same <- identical(p$held$sizes, sizes) &&
      all(vapply(remaps, function(r) identical(r, seq_along(r)), NA))
    if (same && !keep) {
      rows$wait(p$held, sizes)
      return(invisible(id))
    }
    cols <- rows_columns(p$held)
    cols <- lapply(seq_along(by), function(j) remaps[[j]][cols[[j]]])
    if (keep) kept_parts[id] <<- list(cols)
    rows$wait(if (same) p$held else code_rows(cols, sizes), sizes)
    invisible(id)
  }
  part_groups <- function(id) {
    cols <- kept_parts[[id]]
    if (is.null(cols)) return(integer())
    places <- lapply(seq_along(by), function(j) final$ranks[[j]][cols[[j]]])
    if (final$direct) return(places[[1L]])
    final$find(code_rows(places, vals$sizes()))
  }
  list(add = add, table = table, part = part, add_part = add_part, part_groups = part_groups,
       values = vals$values, made_room = vals$made_room)
}

# The key columns' distinct values of a key set, in the order met, with
# their types (that of the first chunk with a value of a type; a logical
# column of NA only has none) and the first chunk's columns as zero-length
# vectors (`first`). Keys become codes among the values, new values
# joining (see code_keys(), code_part()). Without `room`, no room for
# garbage is asked when the values come to hold many strings.
value_store <- function(by, room = TRUE) {
  types <- vector("list", length(by))
  first <- NULL
  values <- vector("list", length(by))
  roomy <- !room
  meet_type <- function(type, j) types[[j]] <<- joined_type(types[[j]], type, by[j])
  # The codes of stored keys among column j's values, new values joining.
  # `distinct`: the keys are distinct values (a part's), none to match
  # against each other. `after`: none of them is among the first `after`
  # values (a dictionary's, which they were found not in), so they are
  # matched among the values after those alone.
  code <- function(v, j, distinct = FALSE, after = 0L) {
    known <- values[[j]]
    at <- codes_among(v, known, after)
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
  # The codes of a chunk's key column k (column j): a factor by its levels,
  # the codes of the levels met.
  code_keys <- function(k, j, chunk) {
    # Strings marked as bytes fail where they are matched: say which column.
    tryCatch(code_column(k, j, chunk), error = function(e) {
      if (is.character(k)) no_bytes(collapse::funique(k), by[j])
      if (is.factor(k)) no_bytes(levels(k), by[j])
      stop(e)
    })
  }
  code_column <- function(k, j, chunk) {
    type <- key_record(k, chunk)
    if (!is.null(type)) meet_type(type, j)
    if (!is.factor(k)) return(code(stored_keys(k), j))
    lev <- unclass(k)
    attributes(lev) <- NULL
    u <- collapse::funique(lev)
    at <- integer(length(levels(k)) + 1L)
    at[na_last(u, length(at))] <- code(stored_keys(factor_at(k, u)), j)
    at[na_last(lev, length(at))]
  }
  # The codes here of column j's values of a part (see key_part()).
  code_part <- function(p, j) {
    if (!is.null(p$types[[j]])) {
      tryCatch(meet_type(p$types[[j]], j), error = function(e) {
        stop(sprintf("Chunk %s: %s", format_count(p$types[[j]]$chunk), conditionMessage(e)),
             call. = FALSE)
      })
    }
    v <- p$values[[j]]
    if (!inherits(v, "tolvic_dict_coded")) return(code(v, j, distinct = TRUE))
    # Values coded by a dictionary of this set's values: their places in it
    # are their codes here.
    at <- v$at
    miss <- which(is.na(at))
    if (length(miss)) at[miss] <- code(v$new, j, distinct = TRUE, after = v$known)
    at
  }
  sort_levels <- function() {
    for (j in seq_along(types)) {
      lv <- types[[j]]$levels
      if (!is.null(lv)) types[[j]]$levels <<- lv[radix_order(lv)]
    }
  }
  list(meet_first = function(f) if (is.null(first)) first <<- f, first = function() first,
       code_keys = code_keys, code_part = code_part, sort_levels = sort_levels,
       sizes = function() lengths(values), values = function() values,
       types = function() types, made_room = function() roomy && room)
}

# What a chunk's key column says of its type: NULL for none (a logical
# column of NA only), strings for strings read as codes, and a factor's
# levels.
key_record <- function(k, chunk) {
  coded <- inherits(k, "tolvic_coded")
  type <- if (coded) "character" else key_type(k)
  if (is.null(type)) return(NULL)
  list(type = type, chunk = chunk, proto = key_proto(k),
       levels = if (is.factor(k) && !coded) as_utf8(levels(k)))
}

# The type of a key column met so far (`had`, NULL for none) once `type` is
# met too: a chunk whose column has another type is an error; factor levels
# join in the order met.
joined_type <- function(had, type, name) {
  if (is.null(had)) return(type)
  if (!identical(type$type, had$type)) {
    stop(sprintf(paste0("the key column `%s` is %s here but %s in chunk %s: ",
                        "a key keeps one type in every chunk."),
                 name, type$type, had$type, format_count(had$chunk)), call. = FALSE)
  }
  if (!is.null(type$levels) && !identical(type$levels, had$levels)) {
    had$levels <- union(had$levels, type$levels)
  }
  # Numbers stored as integers in some chunks and as doubles in others are
  # doubles, whichever came first.
  if (typeof(type$proto) == "double" && typeof(had$proto) == "integer") had$proto <- type$proto
  had
}

# The places of keys `v` among the values `known`, NA where not there; with
# `after`, among the values after the first `after` alone.
codes_among <- function(v, known, after = 0L) {
  if (is.null(known)) return(rep(NA_integer_, length(v)))
  if (isTRUE(after > 0L) && after <= length(known)) {
    return(match_stored(v, known[seq.int(after + 1L, length.out = length(known) - after)]) +
             after)
  }
  match_stored(v, known)
}

# The distinct rows of codes of a key set: each chunk's distinct rows wait
# in a list, joined with those held when they are as many (and at least
# `join_at`), so that the work grows with the rows; where every row of codes
# has room, they are marked instead (see mark_rows()), each as it comes, and
# no longer wait.
row_store <- function(join_at) {
  held <- NULL
  marks <- NULL
  marked_sizes <- NULL
  waiting <- list()
  waiting_rows <- 0
  wait <- function(rows, sizes) {
    if (!is.null(marks)) {
      if (identical(rows$sizes, marked_sizes)) {
        marks[rows$code] <<- TRUE
        return(invisible())
      }
      unmark()
    }
    waiting[[length(waiting) + 1L]] <<- rows
    waiting_rows <<- waiting_rows + rows_count(rows)
    if (waiting_rows >= max(rows_count(held), join_at)) join(sizes)
    invisible()
  }
  join <- function(sizes) {
    if (!length(waiting)) return()
    parts <- c(if (!is.null(held)) list(held), waiting)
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
  # A chunk's rows of codes, marked as they are, or made distinct before
  # they wait.
  add_codes <- function(codes, sizes) {
    rows <- code_rows(codes, sizes)
    if (is.null(marks) || !identical(sizes, marked_sizes)) {
      rows <- distinct_code_rows(list(rows), sizes)
    }
    wait(rows, sizes)
  }
  # Every row joined, for columns of `sizes`: list(held, marks), one of them
  # NULL (both where no row came).
  settled <- function(sizes) {
    join(sizes)
    if (!is.null(marks) && !identical(marked_sizes, sizes)) unmark()
    list(held = held, marks = marks)
  }
  list(wait = wait, add_codes = add_codes, settled = settled)
}

# The table of a key set's distinct keys (see key_set()), sorted as
# find_groups() sorts them, typed as the data, with the key index that finds
# rows among them; the first chunk's columns where no row came, NULL where
# no chunk did. With `finder`, also `final`: what part_groups() needs, each
# value's place and the table's rows as codes of places, in order.
key_table <- function(by, vals, rows, sort_levels, finder = FALSE) {
  if (is.null(vals$first())) return(list(table = NULL))
  values <- vals$values()
  sizes <- lengths(values)
  got <- rows$settled(sizes)
  if (sort_levels) vals$sort_levels()
  if (is.null(got$held) && is.null(got$marks)) return(list(table = vals$first()))
  types <- vals$types()
  for (j in seq_along(by)) {
    no_bytes(values[[j]], by[j])
    no_bytes(types[[j]]$levels, by[j])
  }
  typed <- lapply(seq_along(by), function(j) typed_keys(values[[j]], types[[j]]))
  ranks <- lapply(seq_along(by), function(j) key_rank(typed[j]))
  order_by <- lapply(ranks, order_of_rank)
  sorted <- sorted_rows(got, sizes, ranks, order_by)
  final <- NULL
  if (finder) {
    # One column whose every value is a group: a value's rank is its group.
    direct <- length(by) == 1L && length(sorted$places[[1L]]) == sizes[[1L]]
    final <- list(ranks = ranks, direct = direct,
                  find = if (!direct) row_finder(code_rows(sorted$places, sizes)))
  }
  rm(ranks)
  list(table = keys_of_rows(by, values, types, typed, order_by, sorted, sizes), final = final)
}

# The rows of a key set in order, as each column's places among its sorted
# values (`places`), their integer codes of places where those fit
# (`placed`, in the rows' order where `o`, the rows' order, is NULL), from
# the rows held or marked (`got`).
sorted_rows <- function(got, sizes, ranks, order_by) {
  if (!is.null(got$marks)) {
    # Marked rows: the marks laid out in the order of each column's values
    # give the rows sorted, and their columns, with nothing to sort.
    sorted <- mark_order(got$marks, sizes, order_by)
    placed <- which(sorted)
    places <- marked_columns(sorted, sizes, placed)
    return(list(places = places, placed = placed, o = NULL))
  }
  cols <- rows_columns(got$held)
  places <- lapply(seq_along(ranks), function(j) ranks[[j]][cols[[j]]])
  rm(cols)
  placed <- place_codes(places, sizes)
  o <- if (is.null(placed)) order_of_places(places, sizes) else order(placed, method = "radix")
  list(places = lapply(places, function(p) p[o]), placed = placed, o = o)
}

# The key columns of sorted rows, with their key index.
keys_of_rows <- function(by, values, types, typed, order_by, sorted, sizes) {
  places <- sorted$places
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
  placed <- sorted$placed
  numbers <- !is.null(placed) &&
    all(vapply(typed, function(v) key_kind(v) == "number" && !anyNA(v), NA))
  if (numbers && !is.null(sorted$o)) placed <- placed[sorted$o]
  attr(out, "key_index") <- key_index(out, coded = coded,
                                      codes = if (numbers) structure(placed, sizes = sizes))
  out
}

# A key set as a part for another process's key set (see key_set()): each
# column's values sorted (strings in the order met, without
# `sort_strings`), the distinct rows as codes among them (`held`), and for
# each chunk kept (`kept`), its rows' places among those rows (`rows`), or
# their codes of places (`codes`) where the rows are nearly all distinct.
key_part <- function(by, vals, rows, kept, keep_rows, place_share, sort_strings = TRUE) {
  values <- vals$values()
  got <- rows$settled(lengths(values))
  if (is.null(got$held) && is.null(got$marks)) {
    return(list(types = vals$types(), first = vals$first(), values = values, held = NULL,
                rows = if (keep_rows && length(kept)) lapply(kept, function(r) integer())))
  }
  o <- lapply(values, function(v) {
    if (!sort_strings && is.character(v)) seq_along(v) else radix_order(v)
  })
  ranks <- lapply(o, order_of_rank)
  sizes <- lengths(values)
  held <- if (!is.null(got$marks)) {
    list(code = as.double(which(mark_order(got$marks, sizes, o))), sizes = sizes)
  } else {
    cols <- rows_columns(got$held)
    code_rows(lapply(seq_along(by), function(j) ranks[[j]][cols[[j]]]), sizes)
  }
  left <- kept_places(kept, held, ranks, sizes, keep_rows, place_share)
  list(types = vals$types(), first = vals$first(),
       values = lapply(seq_along(by), function(j) values[[j]][o[[j]]]),
       held = held, rows = left$rows, codes = left$codes)
}

# Rows are placed where they repeat: where nearly every row is a key of its
# own, placing them costs what matching them again would. Their codes of
# places are given instead, where those fit an integer (see place_codes()):
# a table whose columns hold the part's values, no more, codes its rows the
# same.
kept_places <- function(kept, held, ranks, sizes, keep_rows, place_share) {
  places_of <- function(codes) lapply(seq_along(sizes), function(j) ranks[[j]][codes[[j]]])
  met <- sum(vapply(kept, function(codes) length(codes[[1L]]), 0))
  if (keep_rows && rows_count(held) > place_share * met) {
    codes <- if (length(sizes) * prod(sizes) <= .Machine$integer.max) {
      lapply(kept, function(cj) if (is.null(cj)) integer() else place_codes(places_of(cj), sizes))
    }
    return(list(rows = NULL, codes = codes))
  }
  if (!length(kept)) return(list(rows = NULL, codes = NULL))
  find <- row_finder(held)
  list(rows = lapply(kept, function(codes) {
    if (is.null(codes)) integer() else find(code_rows(places_of(codes), sizes))
  }), codes = NULL)
}

many_strings <- 2^17

# Whether a table of groups holds many distinct strings.
many_string_keys <- function(table) {
  any(vapply(table, function(k) is.character(k) && length(k) >= many_strings, NA))
}

# A key column's type as a zero-length vector: strings for strings read as
# codes.
key_proto <- function(k) if (inherits(k, "tolvic_coded")) character() else k[0L]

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
