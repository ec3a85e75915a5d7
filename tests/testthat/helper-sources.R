# Writes fields to binary files in a fresh folder, in pieces as a program
# producing data would; returns their paths.
write_fields <- function(fields, types = c(x = "double", bin = "integer", w = "double",
                                           codes = "integer")) {
  dir <- tempfile("fields")
  dir.create(dir)
  paths <- list()
  for (f in names(fields)) {
    paths[[f]] <- file.path(dir, paste0(f, ".bin"))
    con <- file(paths[[f]], "wb")
    v <- fields[[f]]
    v <- if (types[[f]] == "double") as.double(v) else as.integer(v)
    for (i in split(seq_along(v), ceiling(seq_along(v) / 777))) writeBin(v[i], con)
    close(con)
  }
  paths
}

# Under valgrind, long doubles are computed in double precision, so the
# parsing of decimal numbers (fread's and R's) may differ in the last bit
# between one reading and another: there, parsed figures are compared to a
# tolerance; everywhere else, bit for bit.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

expect_same_parse <- function(object, expected) {
  if (under_valgrind()) {
    expect_equal(object, expected, tolerance = 1e-12)
  } else {
    expect_identical(object, expected)
  }
}
