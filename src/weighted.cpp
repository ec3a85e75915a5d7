// Weighted binned sums: each call returns a new nbins x 3 double matrix.
#include "tolvic.h"

namespace {

// Columns: weight of non-missing values, sum of weight * value, weight of
// missing values. Weights are not tested: NA or NaN weights propagate.
void weighted_sum(std::ptrdiff_t n, const double* x, const int* bin, int nbins, const double* w,
                  double* res) {
  tolvic::for_each_binned<3>(n, bin, nbins, res, [&](auto& row, std::ptrdiff_t i, std::ptrdiff_t) {
    const double v = x[i];
    if (tolvic::is_na(v)) {
      row[2] += w[i];
    } else {
      const double wv = w[i] * v;
      row[0] += w[i];
      row[1] += wv;
    }
  });
}

// As weighted_sum, of the differences d = x[i] - mean[i] and (w[i] * d) * d.
void weighted_sumsq(std::ptrdiff_t n, const double* x, const double* mean, const int* bin,
                    int nbins, const double* w, double* res) {
  tolvic::for_each_binned<3>(n, bin, nbins, res, [&](auto& row, std::ptrdiff_t i, std::ptrdiff_t) {
    const double d = x[i] - mean[i];
    if (tolvic::is_na(d)) {
      row[2] += w[i];
    } else {
      const double wdd = (w[i] * d) * d;
      row[0] += w[i];
      row[1] += wdd;
    }
  });
}

// The caller unprotects the result once it is filled.
double* new_result(int nbins, SEXP* res) {
  *res = Rf_protect(Rf_allocMatrix(REALSXP, nbins, 3));
  double* cells = REAL(*res);
  const std::ptrdiff_t size = Rf_xlength(*res);
  for (std::ptrdiff_t k = 0; k < size; ++k) cells[k] = 0.0;
  return cells;
}

}  // namespace

extern "C" attribute_visible SEXP bySum(SEXP x, SEXP bin, SEXP nbins, SEXP w) {
  const double* xp = REAL(x);
  const int* binp = INTEGER(bin);
  const double* wp = REAL(w);
  const int nb = INTEGER(nbins)[0];
  const std::ptrdiff_t n = Rf_length(x);
  SEXP res;
  weighted_sum(n, xp, binp, nb, wp, new_result(nb, &res));
  Rf_unprotect(1);
  return res;
}

extern "C" attribute_visible SEXP bySumsq(SEXP x, SEXP mean, SEXP bin, SEXP nbins,
                                          SEXP w) {
  const double* xp = REAL(x);
  const double* meanp = REAL(mean);
  const int* binp = INTEGER(bin);
  const double* wp = REAL(w);
  const int nb = INTEGER(nbins)[0];
  const std::ptrdiff_t n = Rf_length(x);
  SEXP res;
  weighted_sumsq(n, xp, meanp, binp, nb, wp, new_result(nb, &res));
  Rf_unprotect(1);
  return res;
}
