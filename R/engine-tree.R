# The fixed tree of blocks (see engine-tally.R): finished blocks are its
# leaves, joined with their siblings as soon as both are there, and the totals
# are the nodes that remain, added from the left.

node_key <- function(l, j) paste(l, format(j, scientific = FALSE))

# Puts a node into the tree and joins it with its sibling while there is one.
tally_push <- function(tally, k, leaf, l = 0) {
  if (!is.null(leaf[["code_counts"]])) storage.mode(leaf[["code_counts"]]) <- "double"
  j <- k
  v <- leaf
  repeat {
    right <- j %% 2 == 1
    key <- node_key(l, if (right) j - 1 else j + 1)
    s <- tally$nodes[[key]]
    if (is.null(s)) break
    tally$nodes[[key]] <- NULL
    # Both nodes leave the tree, and the one given was this tree's to keep:
    # added into in place.
    v <- if (right) leaf_add(s$v, v, TRUE) else leaf_add(v, s$v, TRUE)
    l <- l + 1
    j <- j %/% 2
  }
  tally$nodes[[node_key(l, j)]] <- list(l = l, j = j, v = v)
  invisible(tally)
}

# Adds two nodes field by field; a node of fewer rows (bins found later)
# counts zero in the rows it lacks. With `in_place`, into a's fields, where
# they are as long (collapse's setop(): the same sums, no new matrix); a is
# then the caller's to drop.
leaf_add <- function(a, b, in_place = FALSE) {
  # A field trimmed in one node only, or whose counts are another field's
  # in each, is made whole in both, before any field is added into.
  for (f in names(a)) {
    if (!identical(attr(a[[f]], "counts"), attr(b[[f]], "counts"))) {
      a[[f]] <- untrimmed(a, f)
      b[[f]] <- untrimmed(b, f)
    }
  }
  out <- a
  for (f in names(a)) {
    p <- a[[f]]
    q <- b[[f]]
    if (nrow(p) != nrow(q)) {
      k <- max(nrow(p), nrow(q))
      p <- pad_rows(p, k)
      q <- pad_rows(q, k)
    } else if (in_place) {
      collapse::setop(p, "+", q)
      next
    }
    out[[f]] <- p + q
    # Arithmetic keeps the marks of a trimmed field, but not where it has
    # no rows.
    if (is_trimmed(p) && !is_trimmed(out[[f]])) {
      attributes(out[[f]]) <- c(list(dim = dim(out[[f]])), trim_marks(p))
    }
  }
  out
}

pad_rows <- function(m, k) {
  if (nrow(m) == k) return(m)
  out <- rbind(m, matrix(0, k - nrow(m), ncol(m)))
  if (is_trimmed(m)) attributes(out) <- c(attributes(out), trim_marks(m))
  out
}

# The tree's nodes, to be sent to another process and inserted there, each
# trimmed (see trim_node()).
tally_nodes <- function(tally) {
  tally_close(tally)
  lapply(unname(tally$nodes), function(nd) {
    nd$v <- trim_node(nd$v)
    nd
  })
}

# A node's fields whose counts (columns 1 and 3) are those of a field before
# it, bit for bit, travel as their sums (column 2) alone: the squares and
# deviations of a value column count its values as its sums do. With many
# bins their nodes are large, and this process reads and adds every one of
# them: a third of the size for each such field. The tree adds trimmed
# fields as they are, and makes them whole again in the totals.
trim_node <- function(v) {
  fields <- names(v)
  whole <- function(m) is.matrix(m) && ncol(m) == 3L && !is_trimmed(m)
  for (k in seq_along(fields)[-1L]) {
    m <- v[[k]]
    if (!whole(m)) next
    for (b in seq_len(k - 1L)) {
      base <- v[[b]]
      if (whole(base) && nrow(base) == nrow(m) &&
          identical(m[, 1L], base[, 1L], num.eq = FALSE) &&
          identical(m[, 3L], base[, 3L], num.eq = FALSE)) {
        v[[k]] <- structure(m[, 2L, drop = FALSE], counts = fields[b], whole_names = dimnames(m))
        break
      }
    }
  }
  v
}

is_trimmed <- function(m) !is.null(attr(m, "counts"))

trim_marks <- function(m) attributes(m)[c("counts", "whole_names")]

# Field f of node v, whole.
untrimmed <- function(v, f) {
  m <- v[[f]]
  if (!is_trimmed(m)) return(m)
  base <- v[[attr(m, "counts")]]
  rows <- nrow(base)
  out <- matrix(c(base[, 1L], m[, 1L], base[, 3L]), rows, 3L)
  dimnames(out) <- attr(m, "whole_names")
  out
}

untrim_node <- function(v) {
  for (f in names(v)) if (is_trimmed(v[[f]])) v[[f]] <- untrimmed(v, f)
  v
}

tally_insert <- function(tally, nodes) {
  for (nd in nodes) tally_push(tally, nd$j, nd$v, nd$l)
  invisible(tally)
}

# The totals of every field over all the blocks.
tally_total <- function(tally) {
  tally_close(tally)
  nodes <- tally$nodes
  if (!length(nodes)) return(zero_leaf(tally, tally$nbins))
  start <- vapply(nodes, function(nd) nd$j * 2^nd$l, 0)
  nodes <- nodes[order(start)]
  tot <- nodes[[1L]]$v
  for (nd in nodes[-1L]) tot <- leaf_add(tot, nd$v)
  for (f in names(tot)) if (nrow(tot[[f]]) < tally$nbins) tot[[f]] <- pad_rows(tot[[f]], tally$nbins)
  untrim_node(tot)
}
