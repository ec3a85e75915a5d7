// In-place binned accumulators: each call adds one batch of observations into
// the result vector it is given and returns that same vector, so a long vector
// can be fed through in consecutive pieces.
#include "tolvic.h"

#include <climits>

namespace {

// Columns: count of non-missing values, their sum, count of missing values.
void sum_into(std::ptrdiff_t n, const double* x, const int* bin, int nbins, double* res) {
  tolvic::for_each_binned<3>(n, bin, nbins, res, [&](auto& row, std::ptrdiff_t i, std::ptrdiff_t) {
    const double v = x[i];
    if (tolvic::is_na(v)) {
      row[2] += 1.0;
    } else {
      row[0] += 1.0;
      row[1] += v;
    }
  });
}

// Columns as sum_into, of the differences x[i] - mean[row] and their squares.
void sumsq_into(std::ptrdiff_t n, const double* x, const double* mean, const int* bin, int nbins,
                double* res) {
  tolvic::for_each_binned<3>(n, bin, nbins, res, [&](auto& row, std::ptrdiff_t i, std::ptrdiff_t r) {
    const double d = x[i] - mean[r];
    if (tolvic::is_na(d)) {
      row[2] += 1.0;
    } else {
      const double dd = d * d;
      row[0] += 1.0;
      row[1] += dd;
    }
  });
}

// Column 0 counts missing codes and code 0; column k counts code k. Codes that
// would address a cell past the end of the result (or are negative) are
// skipped, so the result's own length bounds every write.
void tabulate_into(std::ptrdiff_t n, const int* x, const int* bin, int nbins, int* res,
                   std::ptrdiff_t res_len) {
  const std::ptrdiff_t nb = tolvic::bin_count(nbins);
  // Codes below `whole` have a cell in every row: the common case, one test.
  // No code reaches INT_MAX + 1, the unsigned value of NA_INTEGER, so NA never
  // passes that test.
  const std::ptrdiff_t columns = nb > 0 ? res_len / nb : 0;
  const unsigned whole = static_cast<unsigned>(columns < INT_MAX ? columns : INT_MAX);
  const int na = NA_INTEGER;
  tolvic::for_each_binned<0>(n, bin, nbins, res, [&](auto& row, std::ptrdiff_t i, std::ptrdiff_t r) {
    const int code = x[i];
    if (static_cast<unsigned>(code) < whole) {
      ++row[code];
      return;
    }
    // Past the whole columns, cell (r, c) exists while r + c * nb <= res_len - 1,
    // tested as c <= (res_len - 1 - r) / nb so that nothing can overflow.
    if (code == na) {
      if (r < res_len) ++row[0];
    } else if (code >= 0 && r < res_len && code <= (res_len - 1 - r) / nb) {
      ++row[code];
    }
  });
}

}  // namespace

extern "C" attribute_visible SEXP binned_sum(SEXP x, SEXP bin, SEXP nbins, SEXP res) {
  sum_into(Rf_length(x), REAL(x), INTEGER(bin), INTEGER(nbins)[0], REAL(res));
  return res;
}

extern "C" attribute_visible SEXP binned_sumsq(SEXP x, SEXP mean, SEXP bin, SEXP nbins,
                                               SEXP res) {
  sumsq_into(Rf_length(x), REAL(x), REAL(mean), INTEGER(bin), INTEGER(nbins)[0], REAL(res));
  return res;
}

extern "C" attribute_visible SEXP binned_tabulate(SEXP x, SEXP bin, SEXP nbins,
                                                  SEXP /* nlevels */, SEXP res) {
  tabulate_into(Rf_length(x), INTEGER(x), INTEGER(bin), INTEGER(nbins)[0], INTEGER(res),
                Rf_xlength(res));
  return res;
}
