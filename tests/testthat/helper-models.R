# Plain-R models of the native routines: one observation at a time, in order,
# each addition made into its cell, so results must match bit for bit.

is_r_na <- function(v) is.na(v) && !is.nan(v)

valid_row <- function(b, nbins) !is.na(b) && b >= 1 && b <= nbins

model_binned_sum <- function(x, bin, nbins, res = matrix(0, nbins, 3)) {
  for (i in seq_along(x)) {
    r <- bin[i]
    if (!valid_row(r, nbins)) next
    if (is_r_na(x[i])) {
      res[r, 3] <- res[r, 3] + 1
    } else {
      res[r, 1] <- res[r, 1] + 1
      res[r, 2] <- res[r, 2] + x[i]
    }
  }
  res
}

model_binned_sumsq <- function(x, mean, bin, nbins, res = matrix(0, nbins, 3)) {
  for (i in seq_along(x)) {
    r <- bin[i]
    if (!valid_row(r, nbins)) next
    d <- x[i] - mean[r]
    if (is_r_na(d)) {
      res[r, 3] <- res[r, 3] + 1
    } else {
      res[r, 1] <- res[r, 1] + 1
      res[r, 2] <- res[r, 2] + d * d
    }
  }
  res
}

model_binned_tabulate <- function(x, bin, nbins, nlevels,
                                  res = matrix(0L, nbins, nlevels + 1)) {
  for (i in seq_along(x)) {
    r <- bin[i]
    if (!valid_row(r, nbins)) next
    code <- x[i]
    if (is.na(code)) code <- 0L
    if (code < 0 || code > nlevels) next
    res[r, code + 1] <- res[r, code + 1] + 1L
  }
  res
}

model_bySum <- function(x, bin, nbins, w) {
  res <- matrix(0, nbins, 3)
  for (i in seq_along(x)) {
    r <- bin[i]
    if (!valid_row(r, nbins)) next
    if (is_r_na(x[i])) {
      res[r, 3] <- res[r, 3] + w[i]
    } else {
      res[r, 1] <- res[r, 1] + w[i]
      res[r, 2] <- res[r, 2] + w[i] * x[i]
    }
  }
  res
}

model_bySumsq <- function(x, mean, bin, nbins, w) {
  res <- matrix(0, nbins, 3)
  for (i in seq_along(x)) {
    r <- bin[i]
    if (!valid_row(r, nbins)) next
    d <- x[i] - mean[i]
    if (is_r_na(d)) {
      res[r, 3] <- res[r, 3] + w[i]
    } else {
      res[r, 1] <- res[r, 1] + w[i]
      res[r, 2] <- res[r, 2] + (w[i] * d) * d
    }
  }
  res
}

model_grouprunningcumsum <- function(x, limit) {
  out <- integer(length(x))
  if (!length(x)) return(out)
  s <- x[1]
  out[1] <- 1L
  for (i in seq_along(x)[-1]) {
    s <- s + x[i]
    if (s > limit) {
      out[i] <- out[i - 1] + 1L
      s <- x[i]
    } else {
      out[i] <- out[i - 1]
    }
  }
  out
}

model_grouprunningcumsumindex <- function(x, limit, carry = 0) {
  code <- integer(length(x))
  s <- carry
  for (i in seq_along(x)) {
    v <- x[i]
    if (v >= limit) {
      code[i] <- 2L
      s <- 0
    } else {
      s <- s + v
      if (s < limit) {
        code[i] <- 0L
      } else {
        code[i] <- 1L
        s <- 0
      }
    }
  }
  list(code = code, carry = as.integer(s))
}

# Values with R's NA, other NaN, infinities, signed zeros and a wide spread of
# magnitudes.
random_values <- function(n) {
  x <- rnorm(n) * 10^sample(-3:6, n, replace = TRUE)
  special <- sample(c(NA, NaN, Inf, -Inf, -0, 0, 1e308, 5e-324), n, replace = TRUE)
  pick <- runif(n) < 0.1
  x[pick] <- special[pick]
  x
}

# Bin numbers with a share of invalid ones: NA, 0, negative, past the end.
random_bins <- function(n, nbins) {
  bin <- sample.int(nbins, n, replace = TRUE)
  bad <- sample(c(NA, 0L, -1L, nbins + 1L, .Machine$integer.max, -.Machine$integer.max),
                n, replace = TRUE)
  pick <- runif(n) < 0.1
  bin[pick] <- bad[pick]
  bin
}

# Drops dimnames so results compare with the models' bare matrices.
bare <- function(m) unname(m)
