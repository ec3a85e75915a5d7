# The package's only calls into its native library. These shims check
# nothing: every caller has checked and coerced its arguments already (the
# user-facing functions, through the argument checks), and the engine hands
# them vectors it owns. Each shim passes its arguments in the routine's order.
#
# The `binned_` routines add into `res` in place and return it; `bySum` and
# `bySumsq` return a new matrix; the grouping routines rewrite a copy of `x`
# (.C copies its arguments) and return it.

native_sum <- function(x, bin, nbins, res) .Call(C_binned_sum, x, bin, nbins, res)

native_sumsq <- function(x, mean, bin, nbins, res) .Call(C_binned_sumsq, x, mean, bin, nbins, res)

native_tabulate <- function(x, bin, nbins, nlevels, res) {
  .Call(C_binned_tabulate, x, bin, nbins, nlevels, res)
}

native_wsum <- function(x, bin, nbins, w) .Call(C_bySum, x, bin, nbins, w)

native_wsumsq <- function(x, mean, bin, nbins, w) .Call(C_bySumsq, x, mean, bin, nbins, w)

native_groups <- function(x, limit) {
  .C(C_grouprunningcumsum, x = x, n = length(x), limit = limit, NAOK = TRUE)$x
}

native_group_ends <- function(x, limit, carry) {
  out <- .C(C_grouprunningcumsumindex, x = x, n = length(x), limit = limit, carry = carry,
            NAOK = TRUE)
  list(code = out$x, carry = out$carry)
}
