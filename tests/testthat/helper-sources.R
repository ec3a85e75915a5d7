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
