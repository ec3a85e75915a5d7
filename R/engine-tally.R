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

# What a run computes: the number of bins and their labels, the kind of
# weights, the number of codes (NULL for none), the number of value columns
# and the block size.
engine_plan <- function(nbins, weights = "none", nlevels = NULL, labels = seq_len(nbins),
                        nx = 1L, code_labels = NULL) {
  list(nbins = as.integer(nbins), weights = weights, nlevels = nlevels, nx = nx,
       labels = labels, code_labels = code_labels, block = engine_block(nbins))
}

# Observations per block: about `limits$per_bin` per bin (at most twice
# that), so that the work per block on the result rows stays small against
# the work on the observations, and running sums stay short.
engine_block <- function(nbins) {
  # A power of two, so that chunks of a power of two never straddle blocks.
  2^min(ceiling(log2(max(2^16, limits$per_bin * nbins))), 30)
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

tally_close <- function(t) {
  if (!is.null(t$open)) tally_push(t, t$open_k, t$open)
  t$open <- NULL
  t$open_k <- -1
  invisible(t)
}
