# The statistics engine: per-bin tallies of data fed in chunks, kept in
# blocks at fixed positions of the data and combined in a fixed tree.
#
# Observation p (counted from 0 over the whole data) lies in block
# p %/% block. A block's tallies are the running sums of its observations in
# order, as one routine call over the block would give them, whatever the
# chunks that bring them: a chunk inside one block adds into the block's open
# tallies in place; a chunk over several blocks goes to the routines whole,
# with each observation's bin shifted into the rows of its block (the
# composite bin `bin + nbins * block`), the open block's tallies copied into
# the first rows so that its running sums carry on. A finished block is a leaf
# of a binary tree over block numbers: node (l, j) covers blocks
# j * 2^l .. (j + 1) * 2^l - 1 and holds the sum left + right of its two
# children. The totals are the nodes that remain, added from the left. No
# node depends on who computed it, so any chunking and any assignment of
# blocks to processes give the same bits; running sums stay as short as a
# block's share of a bin, and the tree adds only log2(blocks) roundings.
#
# A tally is an environment owned by the engine: the routines write into its
# matrices in place, and nothing outside the engine sees them.

# Observations per block: about `limits$per_bin` per bin (at most twice
# that), so that the work per block on the result rows stays small against
# the work on the observations, and running sums stay short; but no more
# than 2^20 or four per bin, so that data of many bins (groups) still make
# enough blocks to share among workers.
engine_block <- function(nbins) {
  size <- max(2^16, min(limits$per_bin * nbins, max(2^20, 4 * nbins)))
  # A power of two, so that chunks of a power of two never straddle blocks.
  2^min(ceiling(log2(size)), 30)
}

# The tallies of one kind of pass. Every field is a matrix of one row per bin:
#   sums: S (binned_sum of x) and P (binned_sumsq of x around 0, for an
#         estimate of the spread; two passes only), or C (binned_sum of x,
#         for the counts), SW
#         (weights: column 2 their sum, column 1 the number of positive ones
#         with reliability weights), SX (weight times value) and W2, W2H,
#         W2L (squared weights, of weights within 2^-300..2^300, above and
#         below, the last two scaled by 2^-600 and 2^600 before squaring, so
#         that no square overflows or underflows; reliability only); T (code
#         counts).
#   devs: Q1 (binned_sumsq around ref), Q2 and DL (binned_sumsq around
#         ref + h, DL unused; or binned_sum of the deviations cut on a grid
#         and of their remainders: see stats_columns()), or D1 (weight times
#         deviation) and D2 (weight times squared deviation).
# Fields are suffixed with the number of the value column.
tally_fields <- function(plan, pass) {
  j <- seq_len(plan$nx)
  f <- character()
  if (pass %in% c("sums", "both")) {
    f <- c(f, if (plan$weights == "none") c(paste0("S", j), if (pass == "sums") paste0("P", j)) else
      c(paste0("C", j), paste0("SW", j), paste0("SX", j),
        if (plan$weights == "reliability") c(paste0("W2", j), paste0("W2H", j), paste0("W2L", j))),
      if (!is.null(plan$nlevels)) "T")
  }
  if (pass %in% c("devs", "both")) {
    f <- c(f, if (plan$weights == "none") {
      c(paste0("Q1", j), paste0("Q2", j), if (pass == "devs") paste0("DL", j))
    } else
      c(paste0("D1", j), paste0("D2", j)))
  }
  f
}

new_tally <- function(plan, pass, nbins = plan$nbins, cache = NULL) {
  t <- new.env(parent = emptyenv())
  # Composite bins of chunks that the next pass reads again unchanged.
  t$cache <- cache
  t$plan <- plan
  t$pass <- pass
  t$fields <- tally_fields(plan, pass)
  t$nbins <- as.integer(nbins)
  t$block <- plan$block
  t$open <- NULL
  t$open_k <- -1
  t$nodes <- list()
  t$fed <- 0
  t
}

zero_leaf <- function(t, rows) {
  out <- lapply(t$fields, function(f) {
    if (f == "T") matrix(0L, rows, t$plan$nlevels + 1L) else matrix(0, rows, 3L)
  })
  names(out) <- t$fields
  out
}

# Adds chunk `ch` (checked; see chunk_fields()), whose first observation lies
# at position `pos`, into the tallies. `ref` holds the reference values of a
# deviations pass.
tally_add <- function(t, ch, pos, ref = NULL) {
  n <- length(ch$bin)
  if (!n) return(invisible(t))
  B <- t$block
  nb <- t$nbins
  off <- pos %% B
  k0 <- (pos - off) / B
  if (t$open_k != k0) tally_close(t)
  if (off + n <= B) {
    if (is.null(t$open)) {
      t$open <- zero_leaf(t, nb)
      t$open_k <- k0
    }
    t$open <- tally_run(t, ch, ch$bin, nb, 1L, t$open, fresh = off == 0, ref)
    if (off + n == B) tally_close(t)
  } else {
    m <- as.integer(ceiling((off + n) / B))
    key <- paste(pos, n)
    comp <- if (!is.null(t$cache)) t$cache[[key]]
    if (is.null(comp)) {
      lens <- c(B - off, rep(B, m - 2L), off + n - B * (m - 1))
      comp <- valid_bins(ch$bin, nb) + rep.int(seq.int(0L, m - 1L) * nb, lens)
      if (!is.null(t$cache)) t$cache[[key]] <- comp
    }
    res <- zero_leaf(t, nb * m)
    if (!is.null(t$open)) {
      for (f in t$fields) res[[f]][seq_len(nb), ] <- t$open[[f]]
    }
    res <- tally_run(t, ch, comp, nb * m, m, res, fresh = off == 0, ref)
    t$open <- NULL
    t$open_k <- -1
    last <- if ((off + n) %% B == 0) m else m - 1L
    for (b in seq_len(m)) {
      rows <- seq.int((b - 1L) * nb + 1L, length.out = nb)
      leaf <- lapply(res, function(v) v[rows, , drop = FALSE])
      if (b <= last) {
        tally_push(t, k0 + b - 1, leaf)
      } else {
        t$open <- leaf
        t$open_k <- k0 + b - 1
      }
    }
  }
  t$fed <- t$fed + n
  invisible(t)
}

# Bins with every number outside 1..nbins made NA, so that a composite bin
# cannot land in another block's rows.
valid_bins <- function(bin, nbins) {
  if (all_valid(bin, nbins)) return(bin)
  bin[!is.na(bin) & (bin < 1L | bin > nbins)] <- NA_integer_
  bin
}

# Whether every bin lies in 1..nbins (min() and max() are much faster than
# range() on long vectors; min() is NA where a bin is, so no anyNA() pass).
all_valid <- function(bin, nbins) {
  if (!length(bin)) return(TRUE)
  lo <- min(bin)
  !is.na(lo) && lo >= 1L && max(bin) <= nbins
}

# Bins with every invalid one (NA or outside 1..nbins) made nbins + 1, for
# indexing a vector with one extra element.
index_bins <- function(bin, nbins) {
  if (all_valid(bin, nbins)) return(bin)
  bin[is.na(bin) | bin < 1L | bin > nbins] <- nbins + 1L
  bin
}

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

tally_close <- function(t) {
  if (!is.null(t$open)) tally_push(t, t$open_k, t$open)
  t$open <- NULL
  t$open_k <- -1
  invisible(t)
}

node_key <- function(l, j) paste(l, format(j, scientific = FALSE))

# Puts a node into the tree and joins it with its sibling while there is one.
tally_push <- function(t, k, leaf, l = 0) {
  if (!is.null(leaf[["T"]])) storage.mode(leaf[["T"]]) <- "double"
  j <- k
  v <- leaf
  repeat {
    right <- j %% 2 == 1
    key <- node_key(l, if (right) j - 1 else j + 1)
    s <- t$nodes[[key]]
    if (is.null(s)) break
    t$nodes[[key]] <- NULL
    v <- if (right) leaf_add(s$v, v) else leaf_add(v, s$v)
    l <- l + 1
    j <- j %/% 2
  }
  t$nodes[[node_key(l, j)]] <- list(l = l, j = j, v = v)
  invisible(t)
}

# Adds two nodes field by field; a node of fewer rows (bins found later)
# counts zero in the rows it lacks.
leaf_add <- function(a, b) {
  out <- a
  for (f in names(a)) {
    p <- a[[f]]
    q <- b[[f]]
    if (nrow(p) != nrow(q)) {
      k <- max(nrow(p), nrow(q))
      p <- pad_rows(p, k)
      q <- pad_rows(q, k)
    }
    out[[f]] <- p + q
  }
  out
}

pad_rows <- function(m, k) {
  if (nrow(m) == k) return(m)
  rbind(m, matrix(0, k - nrow(m), ncol(m)))
}

# The tree's nodes, to be sent to another process and inserted there.
tally_nodes <- function(t) {
  tally_close(t)
  unname(t$nodes)
}

tally_insert <- function(t, nodes) {
  for (nd in nodes) tally_push(t, nd$j, nd$v, nd$l)
  invisible(t)
}

# The totals of every field over all the blocks.
tally_total <- function(t) {
  tally_close(t)
  nodes <- t$nodes
  if (!length(nodes)) return(zero_leaf(t, t$nbins))
  start <- vapply(nodes, function(nd) nd$j * 2^nd$l, 0)
  nodes <- nodes[order(start)]
  tot <- nodes[[1L]]$v
  for (nd in nodes[-1L]) tot <- leaf_add(tot, nd$v)
  for (f in names(tot)) if (nrow(tot[[f]]) < t$nbins) tot[[f]] <- pad_rows(tot[[f]], t$nbins)
  tot
}

# Reference values for the deviations pass from the sums: each bin's mean,
# or 0 where there is no finite mean, and how the deviations pass finds the
# sum of the deviations from them (see stats_columns()). Without weights, the
# sums of squares around 0 give an upper estimate of each bin's spread,
#   s_up = sqrt(max(P / n - ref^2, 0) + k * eps * P / n),
# where the second term bounds the rounding of the first for running sums of
# k terms: the shift h of the second sum of squares is the estimate of the
# spread, or, where the rounding of that sum could move a mean by more than
# an eighth of a unit in its last place (some bin with 12 * k * s > |ref|),
# the deviations are cut on a grid instead.
tally_refs <- function(plan, tot) {
  eps <- .Machine$double.eps
  lapply(seq_len(plan$nx), function(j) {
    if (plan$weights == "none") {
      s <- tot[[paste0("S", j)]]
      n <- s[, 1L]
      ref <- s[, 2L] / n
    } else {
      ref <- tot[[paste0("SX", j)]][, 2L] / tot[[paste0("SW", j)]][, 2L]
    }
    ref[!is.finite(ref)] <- 0
    ref <- unname(ref)
    if (plan$weights != "none") return(shifted(ref, abs(ref) * 2^-40))
    ms <- unname(tot[[paste0("P", j)]][, 2L] / n)
    k <- pmin(n, plan$block) + 64
    v <- pmax(ms - ref * ref, 0)
    s_up <- sqrt(v + k * eps * ms)
    known <- is.finite(s_up) & s_up > 0
    # Where the spread is lost in the typical rounding of v, about
    # sqrt(k) * eps * ms (values far from zero), h is kept well below its
    # upper estimate s_typ, at the geometric mean of s_typ and |ref| * 2^-40,
    # but no lower than sqrt(k) * s_typ^2 / |ref|, where the typical rounding
    # of the second sum of squares stays a small part of a unit in the last
    # place of the mean: the variance, whose correction for the distance
    # between ref and the mean takes it from the same sums, wants h near the
    # spread.
    floor_typ <- 2 * sqrt(k) * eps * ms
    lost <- v <= 4 * floor_typ
    s_typ <- sqrt(v + floor_typ)
    h_lost <- pmin(s_typ, pmax(sqrt(s_typ * abs(ref) * 2^-40), sqrt(k) * s_typ^2 / abs(ref)))
    h <- ifelse(lost, h_lost, sqrt(v))
    h[!known] <- abs(ref[!known]) * 2^-40
    h[!(h > 0) | !is.finite(h)] <- 1
    out <- shifted(ref, h)
    if (!any(known & !lost & n > 1 & 12 * k * sqrt(v) > abs(ref))) return(out)
    # Every partial sum of a bin's deviations d is at most sum(|d|) <=
    # n * rms(d) <= n * s_up in magnitude: on the grid G = 2^ceiling(log2(8 *
    # n * s_up)) * 2^-53 they are whole multiples of G below 2^53 G, so that
    # the sums of the cut parts round nowhere.
    grid <- 2^(ceiling(log2(8 * n * s_up)) - 53)
    cut <- 1.5 * 2^52 * grid
    cut[!known | !is.finite(cut)] <- 0
    out$split <- TRUE
    out$cut <- unname(cut)
    out
  })
}

# Reference values and their shifts h, with h the exact distance between
# ref and the double ref + h, as the routines see them.
shifted <- function(ref, h) {
  ref2 <- ref + h
  list(ref = ref, ref2 = ref2, h = ref2 - ref)
}

# Value column j's counts, missing values, total weight and sum per bin:
# what the first pass alone gives.
column_sums <- function(plan, tot1, j) {
  if (plan$weights == "none") {
    s <- tot1[[paste0("S", j)]]
    return(list(n = unname(s[, 1L]), na = unname(s[, 3L]), weight = unname(s[, 1L]),
                sum = unname(s[, 2L])))
  }
  cnt <- tot1[[paste0("C", j)]]
  list(n = unname(cnt[, 1L]), na = unname(cnt[, 3L]),
       weight = unname(tot1[[paste0("SW", j)]][, 2L]), sum = unname(tot1[[paste0("SX", j)]][, 2L]))
}

# The statistics of value column j from the totals of the sums and the
# deviations. The mean is the bin's sum over its weight, or, where the
# deviations from the reference value `ref` measurably correct that, ref plus
# their mean; the sum of squared deviations is taken around `ref` and
# corrected for the distance between ref and the mean.
#
# Unweighted, the sum of the deviations d = x - ref comes in one of two ways
# (tally_refs() chooses):
# - From two sums of squares around ref and ref + h: sum((d - h)^2) =
#   sum(d^2) - 2 h sum(d) + n h^2. No per-observation vector is made for it.
#   Its rounding is at most about k * eps * (sum(d^2) + sum((d - h)^2)) / (2 h)
#   for running sums of k terms (k at most a block), which for h = s_up, the
#   upper estimate of the spread s, moves the mean by at most about
#   1.5 * k * eps * s_up; the correction is used only where it exceeds that
#   bound. tally_refs() takes this way only where the bound is below an
#   eighth of a unit in the last place of every mean: the mean is then within
#   0.5 + 0.125 units of its exact value.
# - Otherwise from the deviations themselves, each cut as d = dh + dl with dh
#   = (d + c) - c on the bin's grid G (c = 1.5 * 2^52 * G) and dl = d - dh,
#   both exact. Every partial sum of the dh is a multiple of G below 2^53 G,
#   so sum(dh) is exact; |dl| <= G / 2 with G <= 16 * n * s_up * 2^-53, so the
#   rounding of sum(dl) moves the mean by at most about (k + log2(blocks)) *
#   eps * G / 2 <= 2^-49 * k * eps * s_up: a tiny fraction of a unit in the
#   last place of the mean where s_up <= 2^20 |mean| / k, and otherwise far
#   below eps * s_up. The only other rounding is that of d = x - ref itself,
#   none for x within [ref / 2, 2 ref] (Sterbenz's lemma) and at most eps / 2 *
#   |d| for the others. The mean is then within about half a unit in its last
#   place of the exact mean wherever the spread is not far above |mean|.
stats_columns <- function(plan, tot1, tot2, refs, j) {
  eps <- .Machine$double.eps
  r <- refs[[j]]
  ref <- r$ref
  base <- column_sums(plan, tot1, j)
  W <- base$weight
  total <- base$sum
  if (plan$weights == "none") {
    q1 <- tot2[[paste0("Q1", j)]][, 2L]
    q2 <- tot2[[paste0("Q2", j)]][, 2L]
    if (isTRUE(r$split)) {
      sd1 <- q2 + tot2[[paste0("DL", j)]][, 2L]
      sig <- is.finite(sd1)
    } else {
      h <- r$h
      sd1 <- (q1 - q2 + W * h * h) / (2 * h)
      bound <- pmin(W, plan$block) * eps * (q1 + q2) / (2 * h)
      sig <- h > 0 & is.finite(sd1) & abs(sd1) > bound
    }
    d2 <- q1
  } else {
    sd1 <- tot2[[paste0("D1", j)]][, 2L]
    d2 <- tot2[[paste0("D2", j)]][, 2L]
    bound <- 4 * eps * sqrt(pmax(W * d2, 0))
    sig <- is.finite(sd1) & abs(sd1) > bound
  }
  sig[is.na(sig)] <- FALSE
  none <- !(W > 0)
  none[is.na(none)] <- FALSE
  mean_hi <- total / W
  mean_lo <- numeric(length(W))
  dev <- total - W * ref
  if (all(sig)) {
    corr <- two_sum(ref, sd1 / W)
    mean_hi <- corr$hi
    mean_lo <- corr$lo
    dev <- sd1
  } else if (any(sig)) {
    corr <- two_sum(ref[sig], sd1[sig] / W[sig])
    mean_hi[sig] <- corr$hi
    mean_lo[sig] <- corr$lo
    dev[sig] <- sd1[sig]
  }
  # A correction below its bound still beats the plain sum's deviation, whose
  # rounding is that of the whole sum: the variance takes it where finite.
  near <- !sig & is.finite(sd1)
  dev[near] <- sd1[near]
  ssd <- d2 - dev * (dev / W)
  ssd[!is.na(ssd) & ssd < 0] <- 0
  mean_hi[none] <- NA_real_
  ssd[none] <- 0
  mean_lo[none] <- 0
  out <- c(base, list(mean = unname(mean_hi), ssd = unname(ssd), mean_lo = unname(mean_lo)))
  if (plan$weights == "reliability") {
    sq <- function(f) unname(tot1[[paste0(f, j)]][, 2L])
    # The sum of squared weights over the total weight, computed without
    # overflow: what the variance needs, whatever the scale of the weights.
    out$w2w <- sq("W2") / W + (sq("W2H") / W) * 2^600 * 2^600 +
      (sq("W2L") / W) * 2^-600 * 2^-600
    out$weight2 <- sq("W2") + sq("W2H") * 2^600 * 2^600 + sq("W2L") * 2^-600 * 2^-600
    out$n_pos <- unname(tot1[[paste0("SW", j)]][, 1L])
  }
  out
}

# a + b as a double and its rounding error (Knuth's two-sum); a zero error
# where the sum is not finite.
two_sum <- function(a, b) {
  hi <- a + b
  bb <- hi - a
  lo <- (a - (hi - bb)) + (b - bb)
  lo[!is.finite(lo)] <- 0
  list(hi = hi, lo = lo)
}

# Passes ---------------------------------------------------------------------

# What a run computes: the number of bins and their labels, the kind of
# weights, the number of codes (NULL for none), the number of value columns
# and the block size.
engine_plan <- function(nbins, weights = "none", nlevels = NULL, labels = seq_len(nbins),
                        nx = 1L, code_labels = NULL) {
  list(nbins = as.integer(nbins), weights = weights, nlevels = nlevels, nx = nx,
       labels = labels, code_labels = code_labels, block = engine_block(nbins))
}

# What the first reading of a chunk tells of it, to be compared with the
# second: its length, the sum of its values and of its bins.
chunk_print <- function(ch) {
  # sum(bin, 0) sums the integers exactly in double, with no vector of its own.
  c(length(ch$bin), vapply(ch$x, sum, 0, na.rm = TRUE), sum(ch$bin, 0, na.rm = TRUE),
    if (!is.null(ch$w)) sum(ch$w, na.rm = TRUE))
}

check_reread <- function(ch, k, size, print) {
  what <- if (is.null(ch)) {
    "no chunk"
  } else if (length(ch$bin) != size) {
    sprintf("%s values, first %s", format_count(length(ch$bin)), format_count(size))
  } else if (!is.null(print) && !identical(chunk_print(ch), print)) {
    "other values or bins, as many as the first time"
  }
  if (!is.null(what)) {
    stop(sprintf(paste0("The source gave a different chunk %s on its second reading (%s): ",
                        "it changed between the passes, or cannot be read twice; ",
                        "use `passes = 1` for a source that cannot."), format_count(k), what),
         call. = FALSE)
  }
}
