// Conventions shared by every routine of the tolvic library.
//
// - Routines are plain extern "C" functions found by R through their symbol
//   names; nothing is registered and nothing is kept between calls.
// - A bin number b is counted from 1: bin b is row b - 1 of a result. Any other
//   value (0, negative, above the bin count, NA_integer_) makes the routine skip
//   the observation without reading anything else of it.
// - A result of `nbins` rows and k columns is one block stored column after
//   column: cell (r, j) is element r + j * nbins.
// - A double is missing when R_IsNA() is true: R's NA only. Other NaN values are
//   ordinary values. An integer is missing when it equals NA_INTEGER.
// - Nothing is checked and nothing is reported: the package's R functions hand
//   the routines arguments of the right types and lengths.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstddef>

namespace tolvic {

// R_IsNA() is a function call; testing for NaN first keeps it off the common path.
inline bool is_na(double v) { return std::isnan(v) && R_IsNA(v); }

// The row of a valid bin number, computed without signed overflow: NA_INTEGER,
// zero and negative numbers all map to values at or above 2^31 - 1, which no
// bin count reaches.
inline unsigned row_of(int bin) { return static_cast<unsigned>(bin) - 1u; }

inline unsigned bin_count(int nbins) { return nbins > 0 ? static_cast<unsigned>(nbins) : 0u; }

// Calls step(i, r) for each observation i = 0 .. n - 1, in order, whose bin is
// valid, with r its row.
template <class Step>
inline void for_each_binned(std::ptrdiff_t n, const int* bin, int nbins, Step&& step) {
  const unsigned nb = bin_count(nbins);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const unsigned r = row_of(bin[i]);
    if (r < nb) step(i, static_cast<std::ptrdiff_t>(r));
  }
}

}  // namespace tolvic
