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
# `whole`: whether the values are whole numbers by their type ("known"), may
# be ("check": the first pass finds whether every value is one), or neither
# (FALSE); see whole_sums().
engine_plan <- function(nbins, weights = "none", nlevels = NULL, labels = seq_len(nbins),
                        nx = 1L, code_labels = NULL, whole = FALSE) {
  list(nbins = as.integer(nbins), weights = weights, nlevels = nlevels, nx = nx,
       labels = labels, code_labels = code_labels, block = engine_block(nbins),
       whole = if (weights == "none") whole else FALSE)
}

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

# The tallies of one kind of pass, each a matrix of one row per bin, named
# after what it sums and suffixed with the number of the value column:
#   first pass, without weights: `sums` (binned_sum of x: the count, the sum
#     and the missing values), with two passes `squares_at_zero` too
#     (binned_sumsq of x around 0, for an estimate of the spread), and where
#     the plan asks, `fractions` (binned_sum of |x - trunc(x)|);
#   first pass, with weights: `counts` (binned_sum of x, for the counts and
#     missing values), `weights` (column 2 their sum; column 1, with
#     reliability weights, the number of positive ones) and `weighted_sums`
#     (weight times value), with two passes `weighted_squares_at_zero`
#     (four times the weight times the squared value); with reliability weights the squared weights
#     too, in three ranges of magnitude so that no square overflows or
#     underflows: `squared_weights` (weights within 2^-300..2^300),
#     `squared_weights_high` and `squared_weights_low` (those above and
#     below, scaled by 2^-600 and 2^600 before squaring);
#   first pass, with codes: `code_counts` (binned_tabulate of the codes; one
#     field for all the value columns, without a suffix);
#   deviations pass, without weights: `squares_around_ref` (binned_sumsq
#     around the reference value) and either `squares_around_shift`
#     (binned_sumsq around ref + h) or, where the reference values `refs`
#     say so (and always in one pass), `grid_deviations` and
#     `deviation_remainders` (binned_sum of the deviations cut on a grid,
#     and of their remainders) or `grid_values` and `value_remainders` (the
#     same of the values cut on one grid): see stats_columns();
#   deviations pass, with weights: `weighted_deviations` (weight times
#     deviation) or, where the reference values say so,
#     `weighted_grid_deviations` and `weighted_deviation_remainders` (the same
#     cut on a grid, and the remainders), and `weighted_squares` (weight
#     times squared deviation).
# One pass ("both") takes the fields of both passes, its reference values
# learnt on the way; a reading for counts and sums alone ("counts") the first
# pass's fields but the squares, which only the deviations want.
tally_fields <- function(plan, pass, refs = NULL) {
  first <- pass %in% c("sums", "both", "counts")
  devs <- pass %in% c("devs", "both")
  fields <- lapply(seq_len(plan$nx), function(j) {
    f <- c(if (first) first_pass_fields(plan, pass),
           if (devs) deviation_fields(plan, if (!is.null(refs)) refs[[j]]$route
                                      else one_pass_route(plan, pass)))
    paste0(f, "_", j)
  })
  c(unlist(fields), if (first && !is.null(plan$nlevels)) "code_counts")
}

first_pass_fields <- function(plan, pass) {
  switch(plan$weights,
         none = c("sums", if (pass == "sums") "squares_at_zero",
                  if (pass == "sums" && identical(plan$whole, "check")) "fractions"),
         frequency = c("counts", "weights", "weighted_sums",
                       if (pass == "sums") "weighted_squares_at_zero"),
         reliability = c("counts", "weights", "weighted_sums", "squared_weights",
                         "squared_weights_high", "squared_weights_low",
                         if (pass == "sums") "weighted_squares_at_zero"))
}

# The route of the deviations in one pass, whose reference values come with
# the data: without weights, the deviations cut on a grid (see
# tally_learn_ref()); with weights, the weighted deviations as they are.
one_pass_route <- function(plan, pass) {
  if (pass == "both" && plan$weights == "none") "deviations" else "shift"
}

deviation_fields <- function(plan, route) {
  if (plan$weights != "none") {
    cut <- route == "deviations"
    return(c(if (cut) c("weighted_grid_deviations", "weighted_deviation_remainders"),
             if (!cut) "weighted_deviations", "weighted_squares"))
  }
  c("squares_around_ref",
    switch(route, shift = "squares_around_shift",
           deviations = c("grid_deviations", "deviation_remainders"),
           values = c("grid_values", "value_remainders")))
}

# A tally: the plan, the pass and its fields (of a deviations pass, as its
# reference values `refs` want them), the open block and the tree of
# finished ones.
new_tally <- function(plan, pass, nbins = plan$nbins, cache = NULL, refs = NULL) {
  tally <- new.env(parent = emptyenv())
  # Composite bins of chunks that the next pass reads again unchanged.
  tally$cache <- cache
  tally$plan <- plan
  tally$pass <- pass
  tally$fields <- tally_fields(plan, pass, refs)
  tally$nbins <- as.integer(nbins)
  tally$block <- plan$block
  tally$open <- NULL
  tally$open_k <- -1
  tally$nodes <- list()
  tally$fed <- 0
  tally
}

zero_leaf <- function(tally, rows) {
  out <- lapply(tally$fields, function(f) {
    if (f == "code_counts") matrix(0L, rows, tally$plan$nlevels + 1L) else matrix(0, rows, 3L)
  })
  names(out) <- tally$fields
  out
}

# Adds chunk `ch` (checked; see chunk_fields()), whose first observation lies
# at position `pos`, into the tallies. `ref` holds the reference values of a
# deviations pass.
tally_add <- function(tally, ch, pos, ref = NULL) {
  n <- length(ch$bin)
  if (!n) return(invisible(tally))
  B <- tally$block
  nb <- tally$nbins
  off <- pos %% B
  k0 <- (pos - off) / B
  if (tally$open_k != k0) tally_close(tally)
  if (off + n <= B) {
    if (is.null(tally$open)) {
      tally$open <- zero_leaf(tally, nb)
      tally$open_k <- k0
    }
    tally$open <- tally_run(tally, ch, ch$bin, nb, 1L, tally$open, fresh = off == 0, ref)
    if (off + n == B) tally_close(tally)
  } else if (sliced(tally, n, ceiling((off + n) / B))) {
    # Many bins: the chunk's share of each block added on its own, into that
    # block's tallies, costs less than tallies over all its blocks at once.
    ends <- unique(c(seq(B - off, n, by = B), n))
    from <- c(0, ends[-length(ends)])
    for (k in seq_along(ends)) {
      tally_add(tally, slice_chunk(ch, from[k] + 1, ends[k]), pos + from[k], ref)
    }
    return(invisible(tally))
  } else {
    m <- as.integer(ceiling((off + n) / B))
    key <- paste(pos, n)
    comp <- if (!is.null(tally$cache)) tally$cache[[key]]
    if (is.null(comp)) {
      lens <- c(B - off, rep(B, m - 2L), off + n - B * (m - 1))
      # Each block's offset, then the bins added in place: one new vector of
      # the chunk's length, not two.
      comp <- rep.int(seq.int(0L, m - 1L) * nb, lens)
      ok <- all_valid(ch$bin, nb)
      collapse::setop(comp, "+", if (ok) ch$bin else valid_bins(ch$bin, nb))
      # What the deviations pass asks again of the same chunk's bins.
      attr(comp, "bins_valid") <- ok
      if (!is.null(tally$cache)) tally$cache[[key]] <- comp
    }
    res <- zero_leaf(tally, nb * m)
    if (!is.null(tally$open)) {
      for (f in tally$fields) res[[f]][seq_len(nb), ] <- tally$open[[f]]
    }
    res <- tally_run(tally, ch, comp, nb * m, m, res, fresh = off == 0, ref)
    tally$open <- NULL
    tally$open_k <- -1
    last <- if ((off + n) %% B == 0) m else m - 1L
    for (b in seq_len(m)) {
      rows <- seq.int((b - 1L) * nb + 1L, length.out = nb)
      leaf <- lapply(res, function(v) v[rows, , drop = FALSE])
      if (b <= last) {
        tally_push(tally, k0 + b - 1, leaf)
      } else {
        tally$open <- leaf
        tally$open_k <- k0 + b - 1
      }
    }
  }
  tally$fed <- tally$fed + n
  invisible(tally)
}

# Whether a chunk of n observations over m blocks goes to the routines block
# by block: where the tallies of its m blocks at once (three doubles, 24
# bytes, a bin and field for each block, made and then copied into the
# blocks' own) pass a generous 24 bytes an observation for copying each
# block's share. With a million bins, a chunk of 2e6 rows over two blocks
# made 96 MB of tallies and copied them again, for shares of 24 MB. Not in
# one pass, which learns each bin's reference value from the first chunk
# that holds it, whole.
sliced <- function(tally, n, m) {
  tally$pass != "both" && 2 * m * tally$nbins * length(tally$fields) > n
}

# Bins with every number outside 1..nbins made NA, so that a composite bin
# cannot land in another block's rows.
valid_bins <- function(bin, nbins) {
  if (all_valid(bin, nbins)) return(bin)
  bin[!is.na(bin) & (bin < 1L | bin > nbins)] <- NA_integer_
  bin
}

# Whether every bin lies in 1..nbins: collapse's frange() in one pass, NA
# where a bin is (base R's range() is several times slower, min() and max()
# two passes).
all_valid <- function(bin, nbins) {
  if (!length(bin)) return(TRUE)
  span <- collapse::frange(bin, na.rm = FALSE)
  !anyNA(span) && span[1L] >= 1L && span[2L] <= nbins
}

# Bins with every invalid one (NA or outside 1..nbins) made nbins + 1, for
# indexing a vector with one extra element; `valid` says whether all are
# valid, where known.
index_bins <- function(bin, nbins, valid = NULL) {
  if (isTRUE(valid) || (is.null(valid) && all_valid(bin, nbins))) return(bin)
  bin[is.na(bin) | bin < 1L | bin > nbins] <- nbins + 1L
  bin
}

tally_close <- function(tally) {
  if (!is.null(tally$open)) tally_push(tally, tally$open_k, tally$open)
  tally$open <- NULL
  tally$open_k <- -1
  invisible(tally)
}
