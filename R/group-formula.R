# Formulas for group_stats(): `values ~ groups` into the names of the value
# and grouping columns.

# `values ~ groups` into the names of the value and grouping columns, with
# `.` for the columns of `cols` not named on the other side.
parse_group_formula <- function(f, cols, w) {
  shown <- paste(deparse(f, width.cutoff = 500L), collapse = " ")
  if (length(f) != 3L) {
    stop(sprintf(paste0("`x` must be a formula with the value columns on its left and the ",
                        "grouping columns on its right, as in `cbind(y1, y2) ~ g + h`; ",
                        "`%s` has no left-hand side."), shown), call. = FALSE)
  }
  lhs <- formula_terms(f[[2L]], "left", shown)
  rhs <- formula_terms(f[[3L]], "right", shown)
  if (!length(rhs)) {
    stop(sprintf(paste0("`x` must name the grouping columns on the right-hand side of its ",
                        "formula, as in `y ~ g`; `%s` names none."), shown), call. = FALSE)
  }
  names <- names(cols)
  if ("." %in% lhs && "." %in% rhs) {
    stop(sprintf("`x` may have `.` on one side of its formula only, not in `%s`.", shown),
         call. = FALSE)
  }
  if ("." %in% rhs) {
    rhs <- unique(c(setdiff(rhs, "."), setdiff(names, c(lhs, w))))
  }
  if ("." %in% lhs) {
    numeric <- names[vapply(cols, is_value_column, TRUE)]
    lhs <- unique(c(setdiff(lhs, "."), setdiff(numeric, c(rhs, w))))
    if (!length(lhs)) {
      stop(sprintf("`x`: the `.` of `%s` stands for no numeric column.", shown), call. = FALSE)
    }
  }
  list(x = lhs, by = rhs)
}

# The column names of one side of a formula: names joined by `+` on the
# right, a name or cbind() of names on the left; `1` and `0` name nothing.
formula_terms <- function(e, side, shown) {
  if (is.name(e)) return(as.character(e))
  if (side == "right" && is.numeric(e) && length(e) == 1L && e %in% c(0, 1)) return(character())
  if (is.call(e)) {
    head <- e[[1L]]
    if (side == "right" && identical(head, as.name("+")) && length(e) == 3L) {
      return(c(formula_terms(e[[2L]], side, shown), formula_terms(e[[3L]], side, shown)))
    }
    if (side == "left" && identical(head, as.name("cbind"))) {
      parts <- as.list(e)[-1L]
      return(unlist(lapply(parts, formula_terms, side = "cbind", shown = shown)))
    }
  }
  stop(sprintf(paste0("`x` must be a formula of column names, as in `cbind(y1, y2) ~ g + h`; ",
                      "`%s` in `%s` is not a column name."),
               paste(deparse(e), collapse = " "), shown), call. = FALSE)
}

# The value and grouping columns named by a formula, from the columns of the
# data in memory (`data`) or of the source `src` (given back: its first chunk
# may have been read to find them).
formula_columns <- function(f, by, w, data, src) {
  if (!is.null(by)) {
    stop("`by` must be NULL when `x` is a formula: the formula names the groups.", call. = FALSE)
  }
  if (!is.null(data)) {
    cols <- data
  } else {
    peek <- source_peek(src)
    src <- peek$src
    cols <- peek$columns
  }
  c(parse_group_formula(f, cols, w), list(src = src))
}
