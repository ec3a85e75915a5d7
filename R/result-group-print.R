# Printing and formatting group_stats results: a heading, then the keys and
# each value column's statistics, in blocks that fit the width.

#' @rdname group_stats-methods
#' @param width The width of the lines printed: the value columns that do not
#'   fit go to a block of their own below, with the keys again.
#' @order 2
#' @export
print.group_stats <- function(x, n = 10, digits = getOption("digits"),
                              width = getOption("width"), ...) {
  # `x[, z := 1]` on a data.table returns x, and data.table marks it to be
  # left unprinted, as its own print does.
  if (inherits(x, "data.table") && !data.table::shouldPrint(x)) return(invisible(x))
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || (is.finite(n) && n != trunc(n))) {
    stop_arg("n", "a single non-negative whole number (or Inf)", n)
  }
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits < 1 ||
      digits > 22 || digits != trunc(digits)) {
    stop_arg("digits", "a single whole number from 1 to 22", digits)
  }
  df <- plain_frame(x)
  values <- attr(x, "values")
  by <- attr(x, "by")
  if (is.null(values) || !all(by %in% names(df))) {
    print(df, ...)
    return(invisible(x))
  }
  cat(group_heading(x, df), "\n", sep = "")
  shown <- utils::head(df, n)
  if (nrow(shown)) {
    cat(group_table(shown, by, values, attr(x, "stats"), digits, width), sep = "\n")
  }
  if (nrow(df) > n) cat(sprintf("# ... with %s more groups\n", format_count(nrow(df) - n)))
  invisible(x)
}

group_heading <- function(x, df) {
  passes <- attr(x, "passes")
  chunks <- attr(x, "chunks")
  dropped <- attr(x, "dropped")
  kind <- attr(x, "weights")
  # The rows counted from the groups shown, where the columns tell them
  # (so that subsets made by other packages' verbs are told true), and
  # those outside the groups.
  counted <- group_rows(df, attr(x, "by"), attr(x, "values"))
  # Without them, the count made with the result holds only for as many
  # groups as it had then (a dplyr filter() keeps the attributes as they are).
  rows <- if (!is.null(counted)) {
    sum(counted) + max(dropped, 0)
  } else if (identical(attr(x, "counted_groups"), nrow(df))) {
    attr(x, "rows")
  }
  parts <- c(
    sprintf("%s group%s by %s", format_count(nrow(df)), if (nrow(df) == 1L) "" else "s",
            paste(attr(x, "by"), collapse = ", ")),
    if (length(rows) == 1L && !is.na(rows)) {
      sprintf("%s row%s%s", format_count(rows), if (rows == 1) "" else "s",
              if (isTRUE(dropped > 0)) sprintf(" (%s outside the groups)", format_count(dropped))
              else "")
    },
    if (!is.null(kind) && kind != "none") {
      sprintf("%s weights `%s`", kind, attr(x, "w", exact = TRUE))
    },
    if (length(passes) == 1L && !is.na(passes)) {
      sprintf("%d pass%s over %s chunk%s", as.integer(passes), if (passes == 1L) "" else "es",
              format_count(chunks), if (isTRUE(chunks == 1)) "" else "s")
    }
  )
  sprintf("<group_stats: %s>", paste(parts, collapse = "; "))
}

# The statistics of value column `v` that `df` holds, as named by the
# result: c(n = "v_n", mean = "v_mean", ...).
value_columns <- function(df, v, stats = NULL) {
  if (is.null(stats)) stats <- setdiff(group_stat_choices, "rows")
  cols <- paste0(v, "_", setdiff(stats, "rows"))
  there <- cols %in% names(df)
  stats::setNames(cols[there], setdiff(stats, "rows")[there])
}

# The rows as lines of text: the keys (and `rows`) first, then each value
# column's statistics under its name, as many value columns to a block as
# fit in `width`; each block repeats the keys.
group_table <- function(df, by, values, stats, digits, width) {
  text <- format_group_stats(df, by, values, digits)
  lead <- intersect(c(by, "rows"), names(df))
  blocks <- lapply(values, function(v) {
    cols <- value_columns(df, v, stats)
    list(label = v, cols = unname(cols), heads = names(cols))
  })
  rest <- setdiff(names(df), c(lead, unlist(lapply(blocks, `[[`, "cols"))))
  blocks <- c(blocks[vapply(blocks, function(b) length(b$cols) > 0L, TRUE)],
              lapply(rest, function(nm) list(label = "", cols = nm, heads = nm)))
  column <- function(head, cells, room = 0L) {
    w <- max(text_width(c(head, cells)), room)
    pad_left(c(head, cells), w)
  }
  numbers <- as.character(seq_len(nrow(df)))
  lead_cols <- c(list(column("", numbers)),
                 lapply(lead, function(nm) column(nm, text[[nm]])))
  # Each value column's statistics, its name over them.
  laid <- lapply(blocks, function(b) {
    cols <- Map(column, b$heads, text[b$cols])
    span <- sum(vapply(cols, function(cl) text_width(cl[1L]), 0L)) + length(cols) - 1L
    if (text_width(b$label) > span) {
      last <- length(cols)
      cols[[last]] <- column(b$heads[last], text[[b$cols[last]]],
                             text_width(cols[[last]][1L]) + text_width(b$label) - span)
      span <- text_width(b$label)
    }
    lines <- do.call(paste, c(cols, sep = " "))
    c(pad_right(b$label, span), lines)
  })
  keys <- do.call(paste, c(lead_cols, sep = " "))
  # The keys and row counts alone: no value column's name to head them.
  if (!length(laid)) return(sub(" +$", "", keys))
  keys <- c(strrep(" ", text_width(keys[1L])), keys)
  out <- character()
  used <- text_width(keys[1L])
  block <- NULL
  flush <- function() {
    if (is.null(block)) return(character())
    lines <- do.call(paste, c(list(keys), block, sep = "  "))
    c(if (length(out)) "", sub(" +$", "", lines))
  }
  for (b in laid) {
    w <- text_width(b[1L]) + 2L
    if (!is.null(block) && used + w > width) {
      out <- c(out, flush())
      block <- NULL
      used <- text_width(keys[1L])
    }
    block <- c(block, list(b))
    used <- used + w
  }
  c(out, flush())
}

text_width <- function(s) max(nchar(s, type = "width"), 0L)

pad_left <- function(s, w) paste0(strrep(" ", pmax(w - nchar(s, type = "width"), 0L)), s)

pad_right <- function(s, w) paste0(s, strrep(" ", pmax(w - nchar(s, type = "width"), 0L)))

# Each column as text, formatted as a whole: keys as they print, counts
# with thousands marks, sums and weights with them too, and every column of
# numbers with one number of significant digits for all its rows.
format_group_stats <- function(df, by, values, digits) {
  kind_of <- function(nm) {
    if (nm %in% by) return("key")
    if (nm == "rows") return("count")
    for (v in values) {
      if (startsWith(nm, paste0(v, "_"))) {
        stat <- substring(nm, nchar(v) + 2L)
        if (stat %in% c("n", "na")) return("count")
        if (stat %in% c("sum", "weight")) return("sum")
      }
    }
    "number"
  }
  out <- lapply(names(df), function(nm) {
    v <- df[[nm]]
    kind <- kind_of(nm)
    if (kind == "key" || !is.numeric(v)) {
      # Plain numbers in one notation for the whole column.
      s <- if (is.numeric(v) && !is.object(v)) format(v, digits = 15, trim = TRUE) else as.character(v)
      s[is.na(v)] <- if (is.character(v) || is.factor(v)) "<NA>" else "NA"
      # NaN is a key of its own, apart from NA.
      if (is.double(v)) s[is.nan(v)] <- "NaN"
      return(s)
    }
    switch(kind,
      count = format(v, big.mark = ",", scientific = FALSE, trim = TRUE),
      sum = format_number(v, digits, big.mark = ","),
      format_number(v, digits)
    )
  })
  names(out) <- names(df)
  out
}

# Numbers of a column with one number of decimals: enough for `digits`
# significant digits of its largest value, and for two of its smallest
# non-zero one; trailing zeros that all share dropped. Fixed notation
# unless that takes more than 15 digits (1e8 is 100000000, 1e-20 stays
# 1e-20).
format_number <- function(v, digits, big.mark = "") {
  if (!length(v)) return(character())
  fin <- abs(v[is.finite(v)])
  dec <- 0
  if (any(fin > 0)) {
    dec <- max(0, digits - 1 - floor(log10(max(fin))),
               ceiling(-log10(min(fin[fin > 0]))) + 1)
  }
  s <- if (dec <= 15) formatC(v, format = "f", digits = dec, big.mark = big.mark) else ""
  if (dec > 15 || max(nchar(gsub(",", "", s, fixed = TRUE)), 0L) > 15L) {
    s <- format(v, digits = digits, scientific = TRUE, trim = TRUE)
    s[!is.na(v) & v == 0] <- "0"
  }
  drop_shared_zeros(trimws(s))
}

drop_shared_zeros <- function(s) {
  parts <- regmatches(s, regexec("^(-?[0-9,]*\\.[0-9]*)(e[-+][0-9]+)?$", s))
  num <- lengths(parts) == 3L
  if (!any(num)) return(s)
  mant <- vapply(parts[num], `[`, "", 2L)
  expo <- vapply(parts[num], `[`, "", 3L)
  while (all(endsWith(mant, "0"))) mant <- substr(mant, 1L, nchar(mant) - 1L)
  if (all(endsWith(mant, "."))) mant <- substr(mant, 1L, nchar(mant) - 1L)
  s[num] <- paste0(mant, expo)
  s
}
