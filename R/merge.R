#' Combine statistics of separate parts of the data
#'
#' `merge_stats()` combines per-bin statistics computed on separate parts of
#' the data, in different processes, from different files or on different
#' days, into the statistics of all of it. Counts, missing-value counts,
#' total weights and code tallies add exactly. Sums add (exactly so when the
#' sums are whole numbers or otherwise exact; otherwise with one rounding per
#' part). Means and squared deviations combine pairwise, part after part:
#' for parts `a` and `b` with weights `Wa` and `Wb` (counts unweighted) and
#' `delta = mean_b - mean_a`,
#' `mean = mean_a + delta * Wb / (Wa + Wb)` and
#' `ssd = ssd_a + ssd_b + delta^2 * Wa * Wb / (Wa + Wb)`.
#' This is exact in exact arithmetic and keeps the accuracy of the parts in
#' floating point, unlike adding sums of squares; variances then follow from
#' `ssd` as in [binned_stats()]. Each result keeps the rounding error of its
#' means (in its attribute `mean_lo`), so that differences of means far from
#' zero, such as `1e9 + 0.001` and `1e9`, are taken to full precision.
#'
#' @param ... Results of [binned_stats()], [stream_stats()] or
#'   `merge_stats()` with the same bins, kind of weights and codes, or one
#'   list of them.
#' @return A `binned_stats` object for all the parts together.
#' @export
#' @examples
#' set.seed(2)
#' x <- 1e6 + rnorm(2000)
#' bin <- sample.int(3, 2000, replace = TRUE)
#' a <- binned_stats(x[1:700], bin[1:700], 3)
#' b <- binned_stats(x[701:2000], bin[701:2000], 3)
#' whole <- binned_stats(x, bin, 3)
#' both <- merge_stats(a, b)
#' both$var / whole$var - 1
#' identical(both$n, whole$n)
merge_stats <- function(...) {
  parts <- list(...)
  if (length(parts) == 1L && !inherits(parts[[1L]], "binned_stats") && is.list(parts[[1L]])) {
    parts <- parts[[1L]]
  }
  if (!length(parts)) stop("`...` must hold at least one result to merge.", call. = FALSE)
  for (i in seq_along(parts)) {
    p <- parts[[i]]
    if (!inherits(p, "binned_stats") || !all(c("n", "na", "sum", "mean", "ssd") %in% names(p))) {
      stop_arg(sprintf("..%d", i), "a result of binned_stats() or stream_stats()", p)
    }
    if (i > 1L) parts[[i]] <- align_bins(parts[[1L]], p, i)
  }
  check_bins_unique(parts[[1L]])
  Reduce(merge_two, parts)
}

# Part b with its rows in the order of part a's bins, matched by label;
# refused unless both hold the same bins once each, with the same kind of
# weights and the same codes.
align_bins <- function(a, b, i) {
  ka <- as.character(a$bin)
  kb <- as.character(b$bin)
  at <- match(ka, kb)
  why <- if (nrow(a) != nrow(b)) {
    sprintf("%s bins, not %s", format_count(nrow(a)), format_count(nrow(b)))
  } else if (anyDuplicated(kb)) {
    sprintf("bin %s twice", kb[anyDuplicated(kb)])
  } else if (anyNA(at)) {
    sprintf("a bin %s", ka[which(is.na(at))[1L]])
  } else if (stats_kind(a) != stats_kind(b)) {
    sprintf("%s weights, not %s", stats_kind(a), stats_kind(b))
  } else if (!identical(colnames(a$codes), colnames(b$codes))) {
    "the same codes tabulated"
  }
  if (!is.null(why)) {
    stop(sprintf("`..%d` must have the bins, weights and codes of the first result: %s.",
                 i, why), call. = FALSE)
  }
  if (identical(at, seq_along(at))) return(b)
  lo <- mean_lo(b)
  out <- b[at, , drop = FALSE]
  row.names(out) <- NULL
  for (what in c("passes", "chunks", "dropped")) attr(out, what) <- attr(b, what)
  if (length(attr(b, "w2w")) == nrow(b)) attr(out, "w2w") <- attr(b, "w2w")[at]
  attr(out, "mean_lo") <- if (length(lo) == nrow(b)) lo[at] else 0
  class(out) <- class(b)
  out
}

check_bins_unique <- function(a) {
  k <- as.character(a$bin)
  if (anyDuplicated(k)) {
    stop(sprintf("`..1` must hold each bin once, not bin %s twice.", k[anyDuplicated(k)]),
         call. = FALSE)
  }
}

merge_two <- function(a, b) {
  kind <- stats_kind(a)
  Wa <- if (kind == "none") a$n else a$weight
  Wb <- if (kind == "none") b$n else b$weight
  W <- Wa + Wb
  la <- mean_lo(a)
  lb <- mean_lo(b)
  delta <- (b$mean - a$mean) + (lb - la)
  both <- Wa > 0 & Wb > 0
  mid <- two_sum(a$mean, delta * (Wb / W))
  out <- as.data.frame(a)
  out$n <- a$n + b$n
  out$na <- a$na + b$na
  if (kind != "none") out$weight <- W
  out$sum <- a$sum + b$sum
  out$mean <- ifelse(Wa > 0, ifelse(Wb > 0, mid$hi, a$mean), b$mean)
  lo <- ifelse(Wa > 0, ifelse(Wb > 0, mid$lo + la, la), lb)
  out$ssd <- a$ssd + b$ssd + ifelse(both, delta * delta * (Wa / W * Wb), 0)
  if (kind == "reliability") {
    out$weight2 <- a$weight2 + b$weight2
    out$n_pos <- a$n_pos + b$n_pos
  }
  if (!is.null(a$codes)) {
    total <- as.double(a$codes) + as.double(b$codes)
    if (any(total > max_int)) {
      stop(sprintf("Merged code counts would pass %d, the largest integer count.", max_int),
           call. = FALSE)
    }
    out$codes <- a$codes + b$codes
  }
  finish_stats(out, passes = min(meta(a, "passes"), meta(b, "passes")),
               chunks = meta(a, "chunks") + meta(b, "chunks"), mean_lo = lo,
               dropped = sum(attr(a, "dropped"), attr(b, "dropped")),
               w2w = if (kind == "reliability") {
                 ifelse(W > 0, (Wa / W) * w2w(a) + (Wb / W) * w2w(b), 0)
               })
}

# The rounding error of each mean, kept by binned_stats() and merge_stats();
# zero when lost (say, by subsetting the rows).
mean_lo <- function(s) {
  lo <- attr(s, "mean_lo")
  if (length(lo) != nrow(s)) 0 else lo
}

meta <- function(s, what) {
  v <- attr(s, what)
  if (is.null(v)) NA else v
}
