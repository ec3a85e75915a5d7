# Turns results/latest.csv into the checks of the targets (printed and written
# to latest.md with a table for the README) and the plot latest.png.
#
#   Rscript bench/report.R [results folder]

binned_routines <- c("binned_sum", "binned_sumsq", "binned_tabulate", "bySum", "bySumsq")
grouping_routines <- c("grouprunningcumsum", "grouprunningcumsumindex")

case_label <- function(nbins, order) {
  sprintf("%s %s", format(nbins, big.mark = ",", scientific = FALSE, trim = TRUE), order)
}

pick <- function(res, routine, kind = NULL, contender = NULL, nbins = NULL, order = NULL,
                 limit = NULL) {
  keep <- res$routine == routine
  if (!is.null(kind)) keep <- keep & res$kind == kind
  if (!is.null(contender)) keep <- keep & res$contender == contender
  if (!is.null(nbins)) keep <- keep & res$nbins %in% nbins
  if (!is.null(order)) keep <- keep & res$order %in% order
  if (!is.null(limit)) keep <- keep & res$limit %in% limit
  res[keep, , drop = FALSE]
}

# The collapse contender that gives the same outputs as tolvic.
collapse_same <- function(res) {
  res$same_outputs & res$kind == "peer" & startsWith(res$contender, "collapse")
}

# One row per target: what is checked, the figure, the bound and the verdict.
check_targets <- function(res) {
  out <- list()
  add <- function(target, case, figure, bound, pass, detail = "") {
    out[[length(out) + 1L]] <<- data.frame(target = target, case = case, figure = figure,
                                           bound = bound, pass = pass, detail = detail,
                                           stringsAsFactors = FALSE)
  }
  cases <- unique(pick(res, "binned_sum", kind = "tolvic-R")[, c("nbins", "order")])
  for (r in binned_routines) {
    for (k in seq_len(nrow(cases))) {
      nb <- cases$nbins[k]
      ord <- cases$order[k]
      bound <- if (nb > 1000 && ord == "random") 3.0 else 1.3
      fn <- pick(res, r, "tolvic-R", nbins = nb, order = ord)
      call <- pick(res, r, "tolvic", nbins = nb, order = ord)
      add(sprintf("%s() / streaming limit", r), case_label(nb, ord), fn$ratio_limit,
          sprintf("<= %.1f", bound), fn$ratio_limit <= bound,
          sprintf("%.2f ns/obs; .Call %.2f", fn$ns_per_obs, call$ratio_limit))
    }
  }
  for (r in grouping_routines) {
    for (mem in unique(pick(res, r, "tolvic-R")$order)) {
      for (lim in unique(pick(res, r, "tolvic-R")$limit)) {
        fn <- pick(res, r, "tolvic-R", limit = lim, order = mem)
        call <- pick(res, r, "tolvic", limit = lim, order = mem)
        add(sprintf("%s() / x + 0L", r),
            sprintf("limit %s, %s memory", format(lim, scientific = FALSE), mem),
            fn$ratio_limit, "<= 1.3", fn$ratio_limit <= 1.3,
            sprintf("%.2f ns/obs; .C %.2f", fn$ns_per_obs, call$ratio_limit))
      }
    }
  }
  same <- res[collapse_same(res), ]
  for (k in seq_len(nrow(same))) {
    s <- same[k, ]
    speedup <- s$ratio_tolvic
    add(sprintf("%s: collapse / tolvic", s$routine), case_label(s$nbins, s$order), speedup,
        ">= 3.0", speedup >= 3, s$contender)
  }
  for (ord in unique(pick(res, "chunked binned_sum")$order)) {
    p <- pick(res, "chunked binned_sum", contender = "accumulator, pieces of 1e4", order = ord)
    chained <- pick(res, "chunked binned_sum", contender = "pieces of 1e4", order = ord)
    add("binned_accumulator() in pieces of 1e4 / one call", case_label(p$nbins, ord),
        p$ratio_limit, "<= 1.3", p$ratio_limit <= 1.3,
        sprintf("%.2f ns/obs; binned_sum(res =) chained: %.2f", p$ns_per_obs,
                chained$ratio_limit))
  }
  do.call(rbind, out)
}

chunk_ratio <- function(res, contender, order) {
  pick(res, "chunked binned_sum", contender = contender, order = order)$ratio_limit
}

md_table <- function(df) {
  esc <- function(v) gsub("|", "\\|", as.character(v), fixed = TRUE)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(row) paste0("| ", paste(esc(row), collapse = " | "), " |")))
}

f2 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 2))

summary_table <- function(res) {
  rows <- list()
  for (r in binned_routines) {
    fn <- pick(res, r, "tolvic-R")
    for (k in seq_len(nrow(fn))) {
      b <- pick(res, r, nbins = fn$nbins[k], order = fn$order[k])
      col <- b[collapse_same(b), ]
      alone <- b[b$kind == "peer" & !b$same_outputs & startsWith(b$contender, "collapse"), ]
      rows[[length(rows) + 1L]] <- data.frame(
        routine = r, bins = case_label(fn$nbins[k], fn$order[k]),
        `limit ns/obs` = f2(b$ns_per_obs[b$kind == "limit"]),
        `tolvic ns/obs` = f2(fn$ns_per_obs[k]),
        `tolvic / limit` = f2(fn$ratio_limit[k]),
        `.Call / limit` = f2(b$ratio_limit[b$kind == "tolvic"]),
        `collapse same outputs / tolvic` = f2(col$ratio_tolvic[1]),
        `collapse one statistic / tolvic` = f2(alone$ratio_tolvic[1]),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

grouping_table <- function(res) {
  rows <- list()
  for (r in grouping_routines) {
    for (key in unique(paste(pick(res, r)$order, pick(res, r)$limit))) {
      b <- pick(res, r)
      b <- b[paste(b$order, b$limit) == key, ]
      lim <- b$limit[1]
      ns <- function(label) f2(b$ns_per_obs[b$contender == label])
      rows[[length(rows) + 1L]] <- data.frame(
        routine = r, limit = format(lim, scientific = FALSE), memory = b$order[1],
        `x + 0L ns/obs` = ns("x + 0L"), `cumsum ns/obs` = ns("cumsum"),
        `tolvic ns/obs` = f2(b$ns_per_obs[b$kind == "tolvic-R"]),
        `tolvic / (x + 0L)` = f2(b$ratio_limit[b$kind == "tolvic-R"]),
        `.C / (x + 0L)` = f2(b$ratio_limit[b$kind == "tolvic"]),
        `R loop ns/obs` = ns("plain R loop"),
        check.names = FALSE, stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

draw_plot <- function(res, file) {
  png(file, width = 1500, height = 1000, res = 110)
  on.exit(dev.off())
  op <- par(mfrow = c(2, 3), mar = c(7.5, 4.5, 2.5, 1), cex = 0.85)
  on.exit(par(op), add = TRUE, after = FALSE)
  palette <- c("#0072B2", "#56B4E9", "#D55E00", "#E69F00", "#009E73", "#CC79A7", "#999999",
               "#000000", "#F0E442")
  for (r in binned_routines) {
    b <- res[res$routine == r & res$kind != "limit", ]
    if (!nrow(b)) next
    cases <- unique(b[, c("nbins", "order")])
    labels <- case_label(cases$nbins, cases$order)
    who <- unique(b$contender)
    y <- sapply(who, function(cn) {
      sapply(seq_len(nrow(cases)), function(k) {
        v <- b$ratio_limit[b$contender == cn & b$nbins == cases$nbins[k] & b$order == cases$order[k]]
        if (length(v)) v[1] else NA
      })
    })
    y <- matrix(y, nrow = nrow(cases))
    top <- max(c(y, 4), na.rm = TRUE) * 40  # room for the legend
    matplot(seq_len(nrow(cases)), y, type = "b", log = "y", pch = 15 + seq_along(who) %% 5,
            lty = 1, col = palette[seq_along(who)], xaxt = "n", yaxt = "n", xlab = "",
            ylab = "time / streaming limit", main = r, ylim = c(0.3, top))
    axis(1, seq_len(nrow(cases)), labels, las = 2)
    ticks <- c(0.3, 0.5, 1, 1.3, 2, 3, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000)
    axis(2, ticks[ticks <= top], format(ticks[ticks <= top], drop0trailing = TRUE), las = 1,
         cex.axis = 0.8)
    abline(h = 1, lwd = 2)
    abline(h = c(1.3, 3), lty = 2, col = "grey40")
    legend("topleft", who, col = palette[seq_along(who)], pch = 15 + seq_along(who) %% 5,
           lty = 1, cex = 0.7, bg = "white")
  }
  g <- res[res$routine %in% grouping_routines, ]
  g <- g[g$kind != "limit", ]
  if (!nrow(g)) return(invisible())
  g$contender[g$kind == "tolvic-R"] <- "tolvic R function"
  g$block <- sprintf("%s %s\nlimit %s", sub("grouprunningcumsum", "grc", g$routine), g$order,
                     format(g$limit, scientific = FALSE))
  blocks <- unique(g$block)
  who <- unique(g$contender[g$contender != "plain R loop"])
  y <- matrix(sapply(who, function(cn) sapply(blocks, function(bl) {
    v <- g$ratio_limit[g$contender == cn & g$block == bl]
    if (length(v)) v[1] else NA
  })), nrow = length(blocks))
  matplot(seq_along(blocks), y, type = "b", pch = 16, lty = 1, col = palette[seq_along(who)],
          xaxt = "n", xlab = "", ylab = "time / (x + 0L)", main = "grouping (grc = grouprunningcumsum)",
          ylim = c(0, max(c(y, 1.5), na.rm = TRUE) * 1.4))
  axis(1, seq_along(blocks), blocks, las = 2, cex.axis = 0.8)
  abline(h = 1, lwd = 2)
  abline(h = 1.3, lty = 2, col = "grey40")
  legend("topleft", who, col = palette[seq_along(who)], pch = 16, lty = 1, cex = 0.7, bg = "white")
}

report <- function(dir = "bench/results") {
  res <- read.csv(file.path(dir, "latest.csv"), stringsAsFactors = FALSE)
  machine <- as.list(read.dcf(file.path(dir, "machine.dcf"))[1, ])
  targets <- check_targets(res)

  cat("\nTargets\n")
  for (k in seq_len(nrow(targets))) {
    t <- targets[k, ]
    cat(sprintf("%-4s %-46s %-13s %6.2f %-7s %s\n", if (isTRUE(t$pass)) "PASS" else "FAIL",
                t$target, t$case, t$figure, t$bound, t$detail))
  }
  cat(sprintf("%d of %d targets met\n", sum(targets$pass), nrow(targets)))

  disagree <- res[!is.na(res$agrees) & !res$agrees, ]
  draw_plot(res, file.path(dir, "latest.png"))

  shown <- res
  shown$case <- ifelse(is.na(shown$limit), case_label(shown$nbins, shown$order),
                       paste("limit", format(shown$limit, scientific = FALSE), shown$order,
                             "memory"))
  detail <- data.frame(routine = shown$routine, case = shown$case, contender = shown$contender,
                       `ns/obs` = f2(shown$ns_per_obs), `/ limit` = f2(shown$ratio_limit),
                       `/ tolvic` = f2(shown$ratio_tolvic), runs = shown$iterations,
                       `same outputs` = ifelse(shown$same_outputs, "yes", ""),
                       `agrees with tolvic` = shown$agreement, note = shown$note,
                       check.names = FALSE, stringsAsFactors = FALSE)
  tg <- data.frame(result = ifelse(targets$pass, "PASS", "**FAIL**"), target = targets$target,
                   case = targets$case, figure = f2(targets$figure), bound = targets$bound,
                   detail = targets$detail, stringsAsFactors = FALSE)
  md <- c(
    "## Speed",
    "",
    sprintf(paste0("Measured %s on %s (%s cores), %s, %s; n = %s observations, 1%% missing ",
                   "values; tolvic %s (commit %s). Medians of repeated runs in one R process ",
                   "with the same data for every contender; ns per observation. One thread ",
                   "everywhere (data.table set to one). %s."),
            machine$date, machine$cpu, machine$cores, machine$r, machine$compiler,
            format(as.numeric(machine$n), big.mark = ",", scientific = FALSE), machine$tolvic,
            machine$commit, machine$peers),
    "",
    paste0("The streaming limit is a loop compiled by the benchmark with R's default flags that ",
           "only reads the routine's inputs once, element by element; no one-pass routine can ",
           "beat it. Ratios are to it, within the same run."),
    "",
    md_table(summary_table(res)),
    "",
    paste0("Grouping, through the R functions, against `x + 0L` on the same integer vector. ",
           "Each allocates a vector of the sizes' length: with fresh memory (each large ",
           "vector mapped anew by malloc, as in a new R session) its page faults are part of ",
           "every figure; with recycled memory (malloc keeps freed blocks) they are not. On a ",
           "virtual machine the cost of fresh pages depends on whether the host has backed ",
           "them already, so fresh-memory figures can swing by a factor of three between ",
           "blocks of one run (see `x + 0L`); the recycled-memory figures are the ",
           "reproducible ones."),
    "",
    md_table(grouping_table(res)),
    "",
    sprintf(paste0("Chunked, 1000 bins, pieces of 1e4 observations, time over one call: ",
                   "`binned_accumulator()` %s (random), %s (sorted); `binned_sum()` chained ",
                   "through `res`, which copies the result per piece, %s and %s."),
            f2(chunk_ratio(res, "accumulator, pieces of 1e4", "random")),
            f2(chunk_ratio(res, "accumulator, pieces of 1e4", "sorted")),
            f2(chunk_ratio(res, "pieces of 1e4", "random")),
            f2(chunk_ratio(res, "pieces of 1e4", "sorted"))),
    "",
    "![time relative to the streaming limit](bench/results/latest.png)",
    "",
    "### Targets",
    "",
    sprintf("%d of %d met.", sum(targets$pass), nrow(targets)),
    "",
    md_table(tg),
    "",
    "### Every contender",
    "",
    paste0("Agreement with tolvic was checked once, outside the timing, on the figures both ",
           "compute. `memory bandwidth` reads the same inputs side by side in 16-byte blocks ",
           "(SSE2), for reference: what memory delivers with no work per element. ",
           "Load average at the start: ", machine$load, ". Compiled with: `", machine$flags, "`."),
    "",
    md_table(detail),
    if (nrow(disagree)) c("", sprintf("Disagreements: %s.",
                                      paste(unique(paste(disagree$routine, disagree$contender)),
                                            collapse = "; ")))
  )
  writeLines(md, file.path(dir, "latest.md"))
  cat(sprintf("wrote %s and %s\n", file.path(dir, "latest.md"), file.path(dir, "latest.png")))
  invisible(targets)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  report(if (length(args)) args[[1]] else "bench/results")
}
