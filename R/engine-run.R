# Running the routines over one chunk into a tally's fields (see engine-tally.R):
# the sums of the first pass, the deviations of the second, and the reference
# values that one pass learns as the data go.

# Runs the routines of the tally's fields over one chunk into `res`, with bins
# `bins` (plain, or composite over `m` blocks) and `nbe` rows. `fresh` says
# that every block of the chunk starts with it, so that routines which start
# from zero (bySum, bySumsq) can stand in for running sums of products.
tally_run <- function(t, ch, bins, nbe, m, res, fresh, ref) {
  plan <- t$plan
  pass <- t$pass
  weighted <- plan$weights != "none"
  if (weighted) {
    w <- ch$w
    w_na <- anyNA(w)
  }
  if (pass %in% c("sums", "both")) {
    for (j in seq_len(plan$nx)) {
      x <- ch$x[[j]]
      if (!weighted) {
        res[[paste0("S", j)]] <- native_sum(x, bins, nbe, res[[paste0("S", j)]])
        if (pass == "sums") {
          fP <- paste0("P", j)
          res[[fP]] <- native_sumsq(x, numeric(nbe), bins, nbe, res[[fP]])
        }
        next
      }
      if (w_na) x[is.na(w)] <- NA
      fC <- paste0("C", j)
      fSW <- paste0("SW", j)
      fSX <- paste0("SX", j)
      res[[fC]] <- native_sum(x, bins, nbe, res[[fC]])
      if (fresh && plan$weights == "frequency") {
        by <- native_wsum(x, bins, nbe, w)
        res[[fSW]][, 2L] <- by[, 1L]
        res[[fSX]][, 2L] <- by[, 2L]
      } else {
        x_na <- anyNA(x)
        wm <- w
        if (x_na) wm[is.na(x)] <- NA
        if (plan$weights == "reliability") {
          wp <- wm
          wp[!is.na(wp) & wp == 0] <- NA
          res[[fSW]] <- native_sum(wp, bins, nbe, res[[fSW]])
          res <- add_squares(res, j, wm, bins, nbe)
        } else {
          res[[fSW]] <- native_sum(wm, bins, nbe, res[[fSW]])
        }
        wx <- w * x
        if (x_na) wx[is.na(x)] <- NA
        res[[fSX]] <- native_sum(wx, bins, nbe, res[[fSX]])
      }
    }
    if (!is.null(plan$nlevels)) {
      res[["T"]] <- native_tabulate(ch$codes, bins, nbe, plan$nlevels, res[["T"]])
    }
  }
  if (pass %in% c("devs", "both")) {
    if (pass == "both") ref <- tally_learn_ref(t, ch)
    ib <- if (weighted) index_bins(ch$bin, t$nbins)
    for (j in seq_len(plan$nx)) {
      x <- ch$x[[j]]
      r <- ref[[j]]
      if (!weighted) {
        f1 <- paste0("Q1", j)
        f2 <- paste0("Q2", j)
        at <- if (m > 1L) rep.int(r$ref, m) else r$ref
        res[[f1]] <- native_sumsq(x, at, bins, nbe, res[[f1]])
        if (isTRUE(r$split)) {
          # The deviations cut into a part on the bin's grid, whose sums are
          # exact, and the remainder (see stats_columns()).
          ix <- index_bins(ch$bin, t$nbins)
          d <- x - c(r$ref, 0)[ix]
          cut <- c(r$cut, 0)[ix]
          dh <- (d + cut) - cut
          fL <- paste0("DL", j)
          res[[f2]] <- native_sum(dh, bins, nbe, res[[f2]])
          res[[fL]] <- native_sum(d - dh, bins, nbe, res[[fL]])
          next
        }
        at2 <- if (m > 1L) rep.int(r$ref2, m) else r$ref2
        res[[f2]] <- native_sumsq(x, at2, bins, nbe, res[[f2]])
        next
      }
      if (w_na) x[is.na(w)] <- NA
      mu <- c(r$ref, 0)[ib]
      d <- x - mu
      f1 <- paste0("D1", j)
      f2 <- paste0("D2", j)
      if (fresh) {
        res[[f1]][, 2L] <- native_wsum(d, bins, nbe, w)[, 2L]
        res[[f2]][, 2L] <- native_wsumsq(x, mu, bins, nbe, w)[, 2L]
      } else {
        wd <- w * d
        if (anyNA(d)) wd[is.na(d)] <- NA
        res[[f1]] <- native_sum(wd, bins, nbe, res[[f1]])
        res[[f2]] <- native_sum(wd * d, bins, nbe, res[[f2]])
      }
    }
  }
  res
}

# Squared weights in three ranges of magnitude, each scaled so that its
# squares stay normal doubles.
add_squares <- function(res, j, w, bins, nbe) {
  r <- range_na(w)
  f <- paste0(c("W2", "W2H", "W2L"), j)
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
# chunk that holds one of its values (the mean of its values there), with a
# spread `h` from the same chunk. Only the chunk's own observations are
# looked at.
tally_learn_ref <- function(t, ch) {
  nb <- t$nbins
  if (is.null(t$learnt)) {
    # One environment per value column, so that the vectors are updated in
    # place: the work per chunk is that of its own observations.
    t$learnt <- lapply(seq_len(t$plan$nx), function(j) {
      e <- new.env(parent = baseenv())
      e$ref <- numeric(nb)
      e$ref2 <- numeric(nb)
      e$h <- numeric(nb)
      e$known <- c(logical(nb), TRUE)
      e
    })
  }
  ib <- index_bins(ch$bin, nb)
  for (j in seq_len(t$plan$nx)) {
    e <- t$learnt[[j]]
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
    mean[!is.finite(mean)] <- 0
    h <- spread
    flat <- !(is.finite(h) & h > 0)
    h[flat] <- abs(mean[flat]) * 2^-40
    h[!is.finite(h) | h == 0] <- 1
    # Assigned inside the environment, the vectors are changed in place.
    e$at <- at
    e$mean <- mean
    e$shift <- h
    eval(learn_update, e)
    rm(list = c("at", "mean", "shift"), envir = e)
  }
  t$learnt
}

learn_update <- quote({
  ref[at] <- mean
  ref2[at] <- mean + shift
  h[at] <- (mean + shift) - mean
  known[at] <- TRUE
})

# The reference values learnt so far, as a deviations pass takes them.
tally_learnt <- function(t) {
  if (is.null(t$learnt)) return(rep(list(shifted(numeric(t$nbins), 0)), t$plan$nx))
  lapply(t$learnt, function(e) list(ref = e$ref, ref2 = e$ref2, h = e$h))
}
