// Weighted binned sums: each call returns a new nbins x 3 double matrix.
#include "tolvic.h"

#include <algorithm>

namespace {

// Columns: weight of non-missing values, sum of weight * value, weight of
// missing values. Weights are not tested: NA or NaN weights propagate.
void weighted_sum(std::ptrdiff_t n, const double* x, const int* bin, int nbins, const double* w,
                  double* res) {
  double* weight = res;
  double* sum = res + tolvic::bin_count(nbins);
  double* na = sum + tolvic::bin_count(nbins);
  tolvic::for_each_binned(n, bin, nbins, [&](std::ptrdiff_t i, std::ptrdiff_t r) {
    const double v = x[i];
    if (tolvic::is_na(v)) {
      na[r] += w[i];
    } else {
      const double wv = w[i] * v;
      weight[r] += w[i];
      sum[r] += wv;
    }
  });
}

// As weighted_sum, of the differences d = x[i] - mean[i] and (w[i] * d) * d.
void weighted_sumsq(std::ptrdiff_t n, const double* x, const double* mean, const int* bin,
                    int nbins, const double* w, double* res) {
  double* weight = res;
  double* sumsq = res + tolvic::bin_count(nbins);
  double* na = sumsq + tolvic::bin_count(nbins);
  tolvic::for_each_binned(n, bin, nbins, [&](std::ptrdiff_t i, std::ptrdiff_t r) {
    const double d = x[i] - mean[i];
    if (tolvic::is_na(d)) {
      na[r] += w[i];
    } else {
      const double wdd = (w[i] * d) * d;
      weight[r] += w[i];
      sumsq[r] += wdd;
    }
  });
}

// The caller unprotects the result once it is filled.
double* new_result(int nbins, SEXP* res) {
  *res = Rf_protect(Rf_allocMatrix(REALSXP, nbins, 3));
  double* cells = REAL(*res);
  std::fill_n(cells, 3 * static_cast<std::ptrdiff_t>(tolvic::bin_count(nbins)), 0.0);
  return cells;
}

}  // namespace

extern "C" SEXP bySum(SEXP x, SEXP bin, SEXP nbins, SEXP w) {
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

extern "C" SEXP bySumsq(SEXP x, SEXP mean, SEXP bin, SEXP nbins, SEXP w) {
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
