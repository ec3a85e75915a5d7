#' tolvic: fast exact bin-wise statistics for data streamed in pieces
#'
#' The package's native library computes per-bin counts, sums, missing-value
#' counts, squared deviations, weighted sums and tabulations of codes in one
#' pass over the data, and groups a sequence of sizes by a limit on their
#' running sum. The accumulating functions [binned_sum()], [binned_sumsq()] and
#' [binned_tabulate()] add into an earlier result, so data far larger than
#' memory can be fed through in pieces; [grouprunningcumsumindex()] carries its
#' running sum between pieces in the same way.
#'
#' @keywords internal
#' @importFrom collapse group funique
#' @useDynLib tolvic, .fixes = "C_", binned_sum, binned_sumsq, binned_tabulate, bySum, bySumsq, grouprunningcumsum, grouprunningcumsumindex
"_PACKAGE"

# Unloading the namespace unloads the library too, so that the next load
# reads the library afresh.
.onUnload <- function(libpath) library.dynam.unload("tolvic", libpath)
