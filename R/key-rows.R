# Rows of keys as rows of codes: each key column's codes among its distinct
# values, combined into one number per row where they fit (see key_set()),
# made distinct by hashing or by marks, and put in order.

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
