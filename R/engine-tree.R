# The fixed tree of blocks (see engine-tally.R): finished blocks are its
# leaves, joined with their siblings as soon as both are there, and the totals
# are the nodes that remain, added from the left.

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
