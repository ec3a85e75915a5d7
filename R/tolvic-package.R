#' tolvic: exact statistics by group and by bin of data larger than memory
#'
#' tolvic gives counts, missing-value counts, sums, means, variances and
#' standard deviations for each group of rows of a data frame or of files
#' read in chunks, exact to the last bit however the data are cut into
#' chunks or spread over workers, in memory of a chunk at a time.
#'
#' @section Statistics by group:
#' [group_stats()] summarises value columns by the groups of one or more key
#' columns, of a data frame, a data.table or a tibble (grouped ones too), or
#' of a chunk source of files; see [group_stats-methods] to print, subset,
#' bind and plot the result.
#'
#' @section Statistics by bin:
#' [binned_stats()] gives the same statistics of a vector by bin numbers;
#' [stream_stats()] of a source of chunks read once or twice;
#' [cluster_stats()] spreads the chunks over a `parallel` cluster, forked
#' workers or a `future` backend, with the same bits as one process;
#' [merge_stats()] combines results computed separately. See
#' [binned_stats-methods] for their results.
#'
#' @section Sources of chunks:
#' [chunk_source()] for a list of chunks or a function returning chunk `i`;
#' [csv_source()] for delimited text, [parquet_source()] for Parquet files,
#' [binary_source()] for files written by [writeBin()], [text_source()] for
#' delimited text read a number of lines at a time, from a file or a
#' connection, and [dbi_source()] for a database query;
#' [chunk_size_for()] picks a chunk size for the memory at hand.
#'
#' @section Routines:
#' The native library's routines, which add into an earlier result so that
#' data can be fed through in pieces: [binned_sum()], [binned_sumsq()],
#' [binned_tabulate()], [bySum()], [bySumsq()], and
#' [binned_accumulator()] to add pieces in place; [grouprunningcumsum()]
#' and [grouprunningcumsumindex()] group a sequence of sizes by a limit on
#' their running sum.
#'
#' @section Options:
#' `tolvic.warn` (default `TRUE`) whether to warn of observations that count
#' in no bin; `tolvic.timeout` (default `Inf`) the most seconds a worker of
#' [cluster_stats()] may take for a task; `tolvic.fork_memory` (default
#' 256 MiB) the memory of this session above which the workers kept for it
#' start as new R processes, not forks (see [cluster_stats()]);
#' `tolvic.tmpdir` the folder of
#' temporary files (see [csv_source()]); `tolvic.gc_room` the bytes by which
#' a process raises R's trigger for garbage collections where it reads files
#' of 64 MB or more alone, or finds or joins many distinct string keys (in
#' this session and its forked workers; other workers read their own
#' options). By default that is half the memory available (less where a
#' container limits it), shared among the cores, from 128 MB to 256 MB each,
#' or up to 1 GB for one process reading alone; 128 MB
#' where the system does not say what is available; `0` leaves R's own rule.
#' The trigger falls back as R collects. More room means fewer collections
#' and a higher peak of memory. Progress bars show in interactive sessions unless
#' `progress = FALSE`.
#'
#' @examples
#' group_stats(airquality, c("Ozone", "Temp"), by = "Month", stats = c("n", "mean", "sd"))
#' group_stats(weight ~ Diet, data = ChickWeight)
#' @importFrom collapse group funique
#' @useDynLib tolvic, .fixes = "C_", binned_sum, binned_sumsq, binned_tabulate, bySum, bySumsq, grouprunningcumsum, grouprunningcumsumindex
"_PACKAGE"

# Unloading the namespace unloads the library too, so that the next load
# reads the library afresh.
.onUnload <- function(libpath) library.dynam.unload("tolvic", libpath)
