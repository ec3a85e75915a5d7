library(testthat)
library(tolvic)

test_check("tolvic")
