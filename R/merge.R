#' Combine statistics of separate parts of the data
#'
#' `merge_stats()` combines statistics computed on separate parts of the
#' data, in different processes, from different files or on different days,
#' into the statistics of all of it: per-bin results of [binned_stats()] and
#' [stream_stats()], or per-group results of [group_stats()]. Counts,
#' missing-value counts, total weights, row counts and code tallies add
#' exactly. Sums add (exactly so when the sums are whole numbers or
#' otherwise exact; otherwise with one rounding per part). Means and squared
#' deviations combine pairwise, part after part: for parts `a` and `b` with
#' weights `Wa` and `Wb` (counts unweighted) and `delta = mean_b - mean_a`,
#' `mean = mean_a + delta * Wb / (Wa + Wb)` and
#' `ssd = ssd_a + ssd_b + delta^2 * Wa * Wb / (Wa + Wb)`.
#' This is exact in exact arithmetic and keeps the accuracy of the parts in
#' floating point, unlike adding sums of squares; variances then follow from
#' `ssd` as in [binned_stats()]. Each result keeps the rounding error of its
#' means (in its attributes), so that differences of means far from zero,
#' such as `1e9 + 0.001` and `1e9`, are taken to full precision.
#'
#' Results of [group_stats()] are aligned by key. A group found in some
#' parts only is in the result with what those parts hold; the groups are
#' sorted as [group_stats()] sorts them, so that merging the results of the
#' parts of a data frame gives the groups of [group_stats()] on all of it.
#' Key columns must have one type in all the parts (integers and doubles
#' join as numbers; factor levels join in the order met), and the parts the
#' same value columns, statistics and weights. Where every part has the same
#' groups in the same order, as with the same `groups`, they are kept in
#' that order. Means, variances and standard deviations merge only with the
#' counts (`"n"`; `"weight"` with weights) and means among the statistics,
#' and with what [group_stats()] keeps in its result's attributes for them
#' (a subset of the groups keeps it, `rbind()` of results loses it).
#'
#' @param ... Results of [binned_stats()], [stream_stats()] or
#'   `merge_stats()` with the same bins, kind of weights and codes; or
#'   results of [group_stats()] with the same key and value columns,
#'   statistics and weights; or one list of them.
#' @return A `binned_stats` object for all the parts together; for results
#'   of [group_stats()] a `group_stats` object (a data.table or a tibble if
#'   the first part is one), whose attributes count the rows, dropped rows
#'   and chunks of all the parts.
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
#'
#' # Statistics by group of two parts of a data frame: July is in both,
#' # May and June in the first only, August and September in the second.
#' early <- group_stats(airquality[1:70, ], c("Ozone", "Temp"), by = "Month")
#' late <- group_stats(airquality[71:153, ], c("Ozone", "Temp"), by = "Month")
#' merged <- merge_stats(early, late)
#' merged
#' total <- group_stats(airquality, c("Ozone", "Temp"), by = "Month")
#' identical(merged$Ozone_sum, total$Ozone_sum)
#' merged$Temp_var / total$Temp_var - 1
merge_stats <- function(...) {
  parts <- list(...)
  if (length(parts) == 1L && is.list(parts[[1L]]) && !is.data.frame(parts[[1L]])) {
    parts <- parts[[1L]]
  }
  if (!length(parts)) stop("`...` must hold at least one result to merge.", call. = FALSE)
  if (inherits(parts[[1L]], "group_stats")) return(merge_groups(parts))
  for (i in seq_along(parts)) {
    p <- parts[[i]]
    if (!inherits(p, "binned_stats") || !all(c("n", "na", "sum", "mean", "ssd") %in% names(p))) {
      stop_arg(sprintf("..%d", i), "a result of binned_stats(), stream_stats() or group_stats()", p)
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
  w <- bin_attr(b, "w2w")
  attr(out, "w2w") <- if (length(w) == nrow(b)) w[at]
  attr(out, "mean_lo") <- if (length(lo) == nrow(b)) lo[at] else 0
  attr(out, "tally_bins") <- own_column(out$bin)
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
  m <- combine_tallies(bin_tallies(a, kind), bin_tallies(b, kind), kind)
  out <- as.data.frame(a)
  tallied <- c("n", "na", "weight", "sum", "mean", "ssd", "weight2", "n_pos")
  for (f in intersect(tallied, names(out))) out[[f]] <- m[[f]]
  if (!is.null(a$codes)) {
    total <- as.double(a$codes) + as.double(b$codes)
    if (any(total > max_int)) {
      stop(sprintf("Merged code counts would pass %d, the largest integer count.", max_int),
           call. = FALSE)
    }
    out$codes <- a$codes + b$codes
  }
  finish_stats(out, passes = min(meta(a, "passes"), meta(b, "passes")),
               chunks = meta(a, "chunks") + meta(b, "chunks"), mean_lo = m$mean_lo,
               dropped = sum(attr(a, "dropped"), attr(b, "dropped")), w2w = m$w2w)
}

# The tallies of a binned_stats object, as combine_tallies() takes them.
bin_tallies <- function(s, kind) {
  list(n = s[["n"]], na = s[["na"]], weight = s[["weight"]], sum = s[["sum"]],
       mean = s[["mean"]], mean_lo = mean_lo(s), ssd = s[["ssd"]], weight2 = s[["weight2"]],
       n_pos = s[["n_pos"]], w2w = if (kind == "reliability") w2w(s))
}

# Two parts' tallies of the same bins or groups as one: lists of n, na,
# weight, sum, mean, mean_lo (the rounding error of each mean), ssd,
# weight2, n_pos and w2w, each NULL where the parts have none. Counts, sums
# and weights add; means and squared deviations combine pairwise (see
# merge_stats()), weighted by the counts unweighted, by the weights
# otherwise.
combine_tallies <- function(a, b, kind) {
  add <- function(f) if (!is.null(a[[f]])) a[[f]] + b[[f]]
  out <- lapply(stats::setNames(nm = c("n", "na", "weight", "sum", "weight2", "n_pos")), add)
  if (is.null(a$mean)) return(out)
  Wa <- if (kind == "none") a$n else a$weight
  Wb <- if (kind == "none") b$n else b$weight
  W <- Wa + Wb
  la <- a$mean_lo
  lb <- b$mean_lo
  delta <- (b$mean - a$mean) + (lb - la)
  # a's rounding error joins the step, so that the mean is rounded once.
  mid <- two_sum(a$mean, delta * (Wb / W) + la)
  # The step rounds as the parts' means do, which may be far larger than
  # the merged mean (parts of either sign: 2e6 + 1 and -1e6, -1e6 gave
  # 1/3 off by 5e-10 of it). The weighted sum of the parts is taken instead
  # in two doubles, from exact products and sums, and divided once with its
  # remainder, where those products are finite. Dekker's products are exact
  # for factors below 2^995 (their split): means past 2^960 are taken
  # 2^64 times smaller, which changes none of their bits.
  big <- pmax(abs(a$mean), abs(b$mean)) >= 2^960
  sc <- ifelse(!is.na(big) & big, 2^-64, 1)
  am <- a$mean * sc
  bm <- b$mean * sc
  pa <- two_prod(Wa, am)
  pb <- two_prod(Wb, bm)
  total <- two_sum(pa$hi, pb$hi)
  total_lo <- ((total$lo + pa$lo) + pb$lo) + (Wa * (la * sc) + Wb * (lb * sc))
  q <- total$hi / W
  pq <- two_prod(q, W)
  r <- (((total$hi - pq$hi) - pq$lo) + total_lo) / W
  exact <- two_sum(q, r)
  below <- function(v) !is.na(v) & abs(v) < 2^995
  fine <- below(Wa) & below(Wb) & below(am) & below(bm) & below(q) & below(W) &
    is.finite(total$hi) & is.finite(exact$hi) & is.finite(exact$lo) & W > 0
  fine[is.na(fine)] <- FALSE
  mid$hi[fine] <- (exact$hi / sc)[fine]
  mid$lo[fine] <- (exact$lo / sc)[fine]
  # Where one part has no weight, the other's figures.
  has_a <- Wa > 0
  both <- has_a & Wb > 0
  out$mean <- b$mean
  out$mean[has_a] <- a$mean[has_a]
  out$mean[both] <- mid$hi[both]
  out$mean_lo <- rep_len(lb, length(W))
  out$mean_lo[has_a] <- rep_len(la, length(W))[has_a]
  out$mean_lo[both] <- mid$lo[both]
  # Means whose difference is not finite (infinite values, or finite ones
  # near the largest double on both sides): their weighted average, with no
  # difference taken, as the whole data would give it.
  far <- both & !is.finite(delta) & !is.na(a$mean) & !is.na(b$mean)
  if (any(far)) {
    out$mean[far] <- (Wa / W * a$mean + Wb / W * b$mean)[far]
    out$mean_lo[far] <- 0
  }
  if (!is.null(a$ssd)) {
    between <- delta * delta * (Wa / W * Wb)
    between[!both] <- 0
    out$ssd <- a$ssd + b$ssd + between
  }
  if (!is.null(a$w2w)) {
    # A part without weight in a bin adds nothing, whatever its w2w there.
    share <- function(Wp, v) {
      s <- (Wp / W) * v
      s[!(Wp > 0)] <- 0
      s
    }
    out$w2w <- share(Wa, a$w2w) + share(Wb, b$w2w)
    out$w2w[!(W > 0)] <- 0
  }
  out
}

# The rounding error of each mean, kept by binned_stats() and merge_stats();
# zero when lost (say, by subsetting the rows).
mean_lo <- function(s) {
  lo <- bin_attr(s, "mean_lo")
  if (length(lo) != nrow(s)) 0 else lo
}

meta <- function(s, what) {
  v <- attr(s, what)
  if (is.null(v)) NA else v
}
