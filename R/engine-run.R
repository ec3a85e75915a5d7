# Running the routines over one chunk into a tally's fields (see engine-tally.R):
# the sums of the first pass, the deviations of the second, and the reference
# values that one pass learns as the data go.

# Runs the routines of the tally's fields over one chunk into `res`, with bins
# `bins` (plain, or composite over `m` blocks) and `nbe` rows. `fresh` says
# that every block of the chunk starts with it, so that routines which start
# from zero (bySum, bySumsq) can stand in for running sums of products.
tally_run <- function(tally, ch, bins, nbe, m, res, fresh, ref) {
  pass <- tally$pass
  if (pass %in% c("sums", "both", "counts")) res <- run_sums(tally, ch, bins, nbe, res, fresh)
  if (pass %in% c("devs", "both")) {
    if (pass == "both") ref <- tally_learn_ref(tally, ch)
    res <- run_deviations(tally, ch, bins, nbe, m, res, fresh, ref)
  }
  res
}

# The first pass over one chunk: each value column's counts and sums (with
# weights, its counts, weights and weighted sums), and the code counts. A
# value whose weight is NA counts as missing.
run_sums <- function(tally, ch, bins, nbe, res, fresh) {
  plan <- tally$plan
  w_na <- plan$weights != "none" && anyNA(ch$w)
  for (j in seq_len(plan$nx)) {
    x <- ch$x[[j]]
    if (plan$weights != "none") {
      if (w_na) x[is.na(ch$w)] <- NA
      res <- run_weighted_sums(tally, res, j, x, ch$w, bins, nbe, fresh)
      next
    }
    sums <- paste0("sums_", j)
    res[[sums]] <- native_sum(x, bins, nbe, res[[sums]])
    if (tally$pass == "sums") {
      squares <- paste0("squares_at_zero_", j)
      res[[squares]] <- native_sumsq(x, numeric(nbe), bins, nbe, res[[squares]])
      if (identical(plan$whole, "check")) {
        fractions <- paste0("fractions_", j)
        res[[fractions]] <- native_sum(abs(x - trunc(x)), bins, nbe, res[[fractions]])
      }
    }
  }
  if (!is.null(plan$nlevels)) {
    res[["code_counts"]] <- native_tabulate(ch$codes, bins, nbe, plan$nlevels,
                                            res[["code_counts"]])
  }
  res
}

# Value column j's counts, weights and weighted sums, with weights `w`: where
# the blocks start with the chunk, frequency weights take one weighted sum;
# otherwise each is a running sum of its own. With two passes, the weighted
# squares too, for an estimate of the spread.
run_weighted_sums <- function(tally, res, j, x, w, bins, nbe, fresh) {
  plan <- tally$plan
  counts <- paste0("counts_", j)
  weights <- paste0("weights_", j)
  weighted_sums <- paste0("weighted_sums_", j)
  res[[counts]] <- native_sum(x, bins, nbe, res[[counts]])
  if (tally$pass == "sums") {
    # Four times the weighted squares, (w * 2x) * 2x, as bySumsq() gives them
    # around -x with no vector of its own.
    squares <- paste0("weighted_squares_at_zero_", j)
    if (fresh) {
      res[[squares]][, 2L] <- native_wsumsq(x, -x, bins, nbe, w)[, 2L]
    } else {
      res[[squares]] <- native_sum((w * (2 * x)) * (2 * x), bins, nbe, res[[squares]])
    }
  }
  if (fresh && plan$weights == "frequency") {
    by <- native_wsum(x, bins, nbe, w)
    res[[weights]][, 2L] <- by[, 1L]
    res[[weighted_sums]][, 2L] <- by[, 2L]
    return(res)
  }
  miss <- if (anyNA(x)) is_missing(x)
  wm <- w
  if (!is.null(miss)) wm[miss] <- NA
  if (plan$weights == "reliability") {
    wp <- wm
    wp[!is.na(wp) & wp == 0] <- NA
    res[[weights]] <- native_sum(wp, bins, nbe, res[[weights]])
    res <- add_squares(res, j, wm, bins, nbe)
  } else {
    res[[weights]] <- native_sum(wm, bins, nbe, res[[weights]])
  }
  wx <- w * x
  if (!is.null(miss)) wx[miss] <- NA
  res[[weighted_sums]] <- native_sum(wx, bins, nbe, res[[weighted_sums]])
  res
}

# Where a value is missing: R's NA only, not the other NaN values, which are
# ordinary values and make their bin's sums NaN.
is_missing <- function(x) if (is.double(x)) is.na(x) & !is.nan(x) else is.na(x)

# The deviations pass over one chunk: each value column's deviations from
# its reference values `ref`.
run_deviations <- function(tally, ch, bins, nbe, m, res, fresh, ref) {
  plan <- tally$plan
  weighted <- plan$weights != "none"
  w_na <- weighted && anyNA(ch$w)
  ib <- if (weighted) index_bins(ch$bin, tally$nbins, attr(bins, "bins_valid"))
  for (j in seq_len(plan$nx)) {
    x <- ch$x[[j]]
    if (!weighted) {
      res <- run_squares(tally, ch, x, ref[[j]], j, bins, nbe, m, res)
      next
    }
    if (w_na) x[is.na(ch$w)] <- NA
    res <- run_weighted_deviations(res, j, x, ref[[j]], ib, ch$w, bins, nbe, fresh)
  }
  res
}

# Value column j's squares around its reference values `r` (repeated for each
# of the `m` blocks of composite bins), and either its squares around ref + h,
# or its deviations cut into a part on the bin's grid, whose sums are exact,
# and the remainder, or its values so cut on one grid (see stats_columns()).
run_squares <- function(tally, ch, x, r, j, bins, nbe, m, res) {
  around_ref <- paste0("squares_around_ref_", j)
  at <- if (m > 1L) rep.int(r$ref, m) else r$ref
  res[[around_ref]] <- native_sumsq(x, at, bins, nbe, res[[around_ref]])
  route <- r$route
  if (route == "values") {
    grid <- paste0("grid_values_", j)
    rest <- paste0("value_remainders_", j)
    xh <- x + r$cut
    collapse::setop(xh, "-", r$cut)
    res[[grid]] <- native_sum(xh, bins, nbe, res[[grid]])
    res[[rest]] <- native_sum(minus_into(x, xh), bins, nbe, res[[rest]])
    return(res)
  }
  if (route == "deviations") {
    # Each value's reference and cut by its bin, NA for a bin outside
    # 1..nbins (whose values count nowhere): no copy of the bins' vectors
    # per chunk, which with a million bins cost more than the chunk's work.
    valid <- attr(bins, "bins_valid")
    if (is.null(valid)) valid <- all_valid(ch$bin, tally$nbins)
    at <- if (isTRUE(valid)) ch$bin else valid_bins(ch$bin, tally$nbins)
    d <- minus_into(x, r$ref[at])
    cut <- r$cut[at]
    dh <- d + cut
    collapse::setop(dh, "-", cut)
    rm(cut)
    grid <- paste0("grid_deviations_", j)
    rest <- paste0("deviation_remainders_", j)
    res[[grid]] <- native_sum(dh, bins, nbe, res[[grid]])
    res[[rest]] <- native_sum(minus_into(d, dh), bins, nbe, res[[rest]])
    return(res)
  }
  around_shift <- paste0("squares_around_shift_", j)
  at2 <- if (m > 1L) rep.int(r$ref2, m) else r$ref2
  res[[around_shift]] <- native_sumsq(x, at2, bins, nbe, res[[around_shift]])
  res
}

# The vector ops of the deviations pass are made in place, on vectors of
# their own, where R would take a new vector for each: the fresh pages of a
# large new vector cost several times the arithmetic (80 MB: 31 ms against
# 3 ms, measured). Each result is that of R's arithmetic, but for the sign
# of a zero, which no sum sees (a running sum from +0 adding -0 stays +0).

# x - y, made in the double y (a vector of its own): -(y - x), exact. Where
# both are NaN, y's kind (NA, or not) is the result's, where x - y takes
# x's: y comes from x there (a part of x, or of a vector made from x), or is
# never NaN. Integers take R's arithmetic: setop() knows no NA in them.
minus_into <- function(x, y) {
  if (!is.double(x)) return(x - y)
  collapse::setop(y, "-", x)
  collapse::setop(y, "*", -1)
  y
}

# Value column j's weighted deviations from its reference values `r` (at
# the observations' bins `ib`), summed as they are or cut on their bin's grid
# (see weighted_refs()), and their weighted squares.
run_weighted_deviations <- function(res, j, x, r, ib, w, bins, nbe, fresh) {
  mu <- c(r$ref, 0)[ib]
  deviations <- paste0("weighted_deviations_", j)
  squares <- paste0("weighted_squares_", j)
  if (r$route == "deviations") {
    d <- minus_into(x, mu)
    rm(mu)
    wd <- w * d
    if (anyNA(d)) wd[is_missing(d)] <- NA
    cut <- if (length(r$cut) == 1L) r$cut else c(r$cut, 0)[ib]
    dh <- wd + cut
    collapse::setop(dh, "-", cut)
    rm(cut)
    grid <- paste0("weighted_grid_deviations_", j)
    rest <- paste0("weighted_deviation_remainders_", j)
    res[[grid]] <- native_sum(dh, bins, nbe, res[[grid]])
    res[[rest]] <- native_sum(minus_into(wd, dh), bins, nbe, res[[rest]])
    # The squares wd * d in wd's own vector, wd first: where both are NaN,
    # the first one's kind (NA, or not) is the product's.
    collapse::setop(wd, "*", d)
    res[[squares]] <- native_sum(wd, bins, nbe, res[[squares]])
    return(res)
  }
  if (fresh) {
    res[[squares]][, 2L] <- native_wsumsq(x, mu, bins, nbe, w)[, 2L]
    res[[deviations]][, 2L] <- native_wsum(minus_into(x, mu), bins, nbe, w)[, 2L]
  } else {
    d <- minus_into(x, mu)
    wd <- w * d
    if (anyNA(d)) wd[is_missing(d)] <- NA
    res[[deviations]] <- native_sum(wd, bins, nbe, res[[deviations]])
    collapse::setop(wd, "*", d)
    res[[squares]] <- native_sum(wd, bins, nbe, res[[squares]])
  }
  res
}

# Squared weights in three ranges of magnitude, each scaled so that its
# squares stay normal doubles.
add_squares <- function(res, j, w, bins, nbe) {
  r <- range_na(w)
  f <- paste0(c("squared_weights_", "squared_weights_high_", "squared_weights_low_"), j)
  if (r[1L] == Inf || (r[1L] >= 2^-300 && r[2L] < 2^300)) {
    res[[f[1L]]] <- native_sum(w * w, bins, nbe, res[[f[1L]]])
    return(res)
  }
  big <- !is.na(w) & w >= 2^300
  small <- !is.na(w) & w < 2^-300
  mid <- w
  mid[big | small] <- NA
  hi <- w * 2^-600
  hi[!big] <- NA
  lo <- w * 2^600
  lo[!small] <- NA
  res[[f[1L]]] <- native_sum(mid * mid, bins, nbe, res[[f[1L]]])
  res[[f[2L]]] <- native_sum(hi * hi, bins, nbe, res[[f[2L]]])
  res[[f[3L]]] <- native_sum(lo * lo, bins, nbe, res[[f[3L]]])
  res
}

# One pass: reference values learnt as the data go, each bin's from the first
# chunk that holds one of its values (the mean of its values there), with
# the cut of its deviations from the spread in the same chunk. Only the
# chunk's own observations are looked at.
tally_learn_ref <- function(tally, ch) {
  nb <- tally$nbins
  if (is.null(tally$learnt)) {
    # One environment per value column, so that the vectors are updated in
    # place: the work per chunk is that of its own observations.
    tally$learnt <- lapply(seq_len(tally$plan$nx), function(j) {
      e <- new.env(parent = baseenv())
      e$ref <- numeric(nb)
      e$known <- c(logical(nb), TRUE)
      e$cut <- numeric(nb)
      e$route <- one_pass_route(tally$plan, "both")
      e
    })
  }
  ib <- index_bins(ch$bin, nb)
  for (j in seq_len(tally$plan$nx)) {
    e <- tally$learnt[[j]]
    x <- ch$x[[j]]
    sel <- which(!e$known[ib] & !is.na(x))
    if (!is.null(ch$w) && length(sel)) sel <- sel[!is.na(ch$w[sel])]
    if (!length(sel)) next
    g <- ib[sel]
    v <- x[sel]
    at <- unique(g)
    s <- rowsum(cbind(v, v * v, 1), g, reorder = FALSE)
    mean <- s[, 1L] / s[, 3L]
    spread <- sqrt(pmax(s[, 2L] / s[, 3L] - mean * mean, 0))
    # Values whose sums or squares pass the largest double: taken scaled
    # down by a power of two (which changes no digit), so that the reference
    # value stays near them and the deviations from it finite.
    big <- which(!is.finite(mean) | !is.finite(spread))
    if (length(big)) {
      u <- v * 2^-600
      t <- rowsum(cbind(u, u * u), g, reorder = FALSE)
      m <- t[, 1L] / s[, 3L]
      mean[big] <- (m * 2^600)[big]
      spread[big] <- (sqrt(pmax(t[, 2L] / s[, 3L] - m * m, 0)) * 2^600)[big]
    }
    mean[!is.finite(mean)] <- 0
    # Without weights, the deviations are cut on a grid G of the bin, dh =
    # (d + c) - c with c = 1.5 * 2^52 * G, and dl = d - dh: G = 2^(40 - 53)
    # times the bin's scale here (its spread, or the magnitude of its mean),
    # so that the sums of the dh are exact while a bin's partial sums of
    # deviations stay below 2^40 times that scale, and those of the dl
    # round by about k * eps * G / 2, a tiny part of a unit in the last
    # place of the mean for running sums of k <= 2^20 terms. Where the
    # scale was wrong (a first chunk of one value, of data near zero) and
    # the partial sums pass that bound, their sums round as plain sums of
    # the deviations would: no worse.
    scale <- pmax(spread, abs(mean))
    cut <- 1.5 * 2^52 * 2^(ceiling(log2(scale)) + 40 - 53)
    cut[!is.finite(cut) | !(scale > 0)] <- 0
    # Assigned inside the environment, the vectors are changed in place.
    e$at <- at
    e$mean <- mean
    e$grid <- cut
    eval(learn_update, e)
    rm(list = c("at", "mean", "grid"), envir = e)
  }
  tally$learnt
}

learn_update <- quote({
  ref[at] <- mean
  cut[at] <- grid
  known[at] <- TRUE
})

# The reference values learnt so far, as a deviations pass takes them.
tally_learnt <- function(tally) {
  if (is.null(tally$learnt)) {
    none <- list(ref = numeric(tally$nbins), route = one_pass_route(tally$plan, "both"),
                 cut = numeric(tally$nbins))
    return(rep(list(none), tally$plan$nx))
  }
  lapply(tally$learnt, function(e) list(ref = e$ref, route = e$route, cut = e$cut))
}
