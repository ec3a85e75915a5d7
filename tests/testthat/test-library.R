routines <- c("binned_sum", "binned_sumsq", "binned_tabulate", "bySum", "bySumsq",
              "grouprunningcumsum", "grouprunningcumsumindex")

test_that("the library exports exactly its seven routines and registers nothing", {
  path <- getLoadedDLLs()[["tolvic"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  expect_setequal(vapply(fields, `[`, "", 3L), routines)
  # All code: no data or bss symbols of the library's own.
  expect_true(all(vapply(fields, `[`, "", 2L) == "T"))

  # No static or global variables: the only data and bss symbols are the
  # toolchain's own (and a sanitizer's, in an instrumented build).
  local <- system2(nm, shQuote(path), stdout = TRUE)
  data <- sub(".* [bBdD] ", "", grep(" [bBdD] ", local, value = TRUE))
  toolchain <- c("_DYNAMIC", "_GLOBAL_OFFSET_TABLE_", "__TMC_END__", "__dso_handle",
                 "__do_global_dtors_aux_fini_array_entry", "__frame_dummy_init_array_entry")
  own <- data[!data %in% toolchain & !grepl("^completed\\.[0-9]+$|asan|ubsan|^\\.L", data)]
  expect_identical(own, character())

  registered <- getDLLRegisteredRoutines(getLoadedDLLs()[["tolvic"]])
  expect_true(all(lengths(registered) == 0L))
  expect_false(is.loaded("R_init_tolvic"))
})

test_that("the library loads, works and unloads again any number of times", {
  path <- getLoadedDLLs()[["tolvic"]][["path"]]
  expected <- binned_sum(c(1, 2, NA), c(1L, 2L, 1L), 2)
  copy <- file.path(tempfile("tolvic-copy"), basename(path))
  dir.create(dirname(copy))
  file.copy(path, copy)
  for (i in 1:25) {
    dll <- dyn.load(copy)
    res <- .Call(getNativeSymbolInfo("binned_sum", dll), c(1, 2, NA), c(1L, 2L, 1L), 2L,
                 numeric(6))
    expect_identical(res, as.vector(expected))
    out <- .C(getNativeSymbolInfo("grouprunningcumsum", dll), x = c(2L, 3L, 9L), n = 3L,
              limit = 5L)
    expect_identical(out$x, c(1L, 1L, 2L))
    dyn.unload(copy)
  }
  expect_identical(binned_sum(c(1, 2, NA), c(1L, 2L, 1L), 2), expected)
})

test_that("library() and unloadNamespace() cycles load and unload the library each time", {
  # In a fresh R process: unloading the namespace under the running tests
  # would unload the library their functions call.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    # The namespaces tolvic imports stay loaded, as imports do.
    "invisible(loadNamespace('collapse'))",
    "before <- list(search(), names(getLoadedDLLs()), ls(globalenv(), all.names = TRUE))",
    "x <- c(1, NA, 3, 4, NaN, 6); bin <- c(1L, 2L, 20L, 0L, 2L, 21L)",
    "first <- NULL",
    "for (i in 1:20) {",
    "  if (i %% 2) library(tolvic) else loadNamespace('tolvic')",
    "  got <- list(tolvic::binned_sum(x, bin, 20), tolvic::bySum(x, bin, 20),",
    "              tolvic::bySumsq(x, x, bin, 20), tolvic::grouprunningcumsum(2:7, 6))",
    "  if (is.null(first)) first <- got",
    "  stopifnot(identical(got, first), 'tolvic' %in% names(getLoadedDLLs()))",
    "  unloadNamespace('tolvic')",
    "  stopifnot(!'tolvic' %in% loadedNamespaces(), !'tolvic' %in% names(getLoadedDLLs()))",
    "}",
    "rm(x, bin, first, got, i)",
    "stopifnot(identical(list(search(), names(getLoadedDLLs()), ls(globalenv(), all.names = TRUE)),",
    "                    c(before[1:2], list(c('before')))))",
    "cat('cycles done\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE,
                                  env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))))
  expect_identical(attr(out, "status"), NULL, label = paste(out, collapse = "\n"))
  expect_identical(out[length(out)], "cycles done")
})
