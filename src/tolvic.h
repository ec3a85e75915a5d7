// Conventions shared by every routine of the tolvic library.
//
// - Routines are plain extern "C" functions found by R through their symbol
//   names; nothing is registered and nothing is kept between calls. The
//   library is compiled with hidden visibility and each entry point is marked
//   attribute_visible: those seven are all it exports.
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

// Sums are the plain sequence of double roundings, one per operation, in the
// order the loops are written.
//
// The pragma below keeps the compiler from fusing a product with the addition
// that follows it into one instruction with a single rounding. Under GCC it
// sets -ffp-contract=off for every function defined after it in the source
// file (this header comes first, so all of the library's code), whatever
// -ffp-contract the command line gives; under Clang it turns contraction off
// for the rest of the file, except that Clang disregards it when the command
// line says -ffp-contract=fast. It covers contraction only. It does not stop
// reassociation of sums, a finite-math assumption that drops the NaN tests
// (R's NA would then count as a value), or arithmetic carried out in extended
// precision: the checks that follow refuse to build under the flags that allow
// those (-ffast-math, -ffinite-math-only, -fassociative-math) and with x87
// arithmetic. None of this reaches code built elsewhere, such as R_IsNA() in R.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__FAST_MATH__)
#error "tolvic must not be compiled with -ffast-math: R's NA would count as a value."
#elif defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__ > 0
#error "tolvic must not be compiled with -ffinite-math-only: R's NA would count as a value."
#elif defined(__ASSOCIATIVE_MATH__)
#error "tolvic must not be compiled with -fassociative-math: sums would be reordered."
#elif defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == 2
#error "tolvic needs double arithmetic in double precision (SSE2 on x86), not x87 precision."
#endif

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include <cstddef>
#include <utility>

namespace tolvic {

// R_IsNA() is a function call; testing for NaN first (v != v holds for NaN
// only) keeps it off the common path. The library uses no inline function or
// template function of the standard library (std::isnan, std::fill_n):
// libstdc++ declares them visible, so unless inlined they would be exported
// wherever the linker takes no export list.
inline bool is_na(double v) { return v != v && R_IsNA(v); }

// The row of a valid bin number, computed without signed overflow: NA_INTEGER,
// zero and negative numbers all map to values at or above 2^31 - 1, which no
// bin count reaches.
inline unsigned row_of(int bin) { return static_cast<unsigned>(bin) - 1u; }

inline unsigned bin_count(int nbins) { return nbins > 0 ? static_cast<unsigned>(nbins) : 0u; }

// The cells of one row of a result, where they lie: row[j] is cell (r, j).
template <class T>
struct RowInPlace {
  T* first;
  std::ptrdiff_t nbins;
  T& operator[](std::ptrdiff_t j) const { return first[j * nbins]; }
};

// A copy of the first K cells of one row, which the compiler keeps in registers:
// every cell is copied by a constant index.
template <class T, int K>
struct RowCopy {
  T cell[K];
  T& operator[](std::ptrdiff_t j) { return cell[j]; }

  template <std::size_t... J>
  void load(const T* first, std::ptrdiff_t nbins, std::index_sequence<J...>) {
    ((cell[J] = first[static_cast<std::ptrdiff_t>(J) * nbins]), ...);
  }
  template <std::size_t... J>
  void store(T* first, std::ptrdiff_t nbins, std::index_sequence<J...>) const {
    ((first[static_cast<std::ptrdiff_t>(J) * nbins] = cell[J]), ...);
  }
};

// Observations are taken in blocks. Where a block's bins come in long runs
// (data sorted by bin), each run of equal bins adds into a copy of its row's
// cells, written back once at the end of the run: the same additions in the
// same order, but none of them waits for the previous one to reach memory.
// Elsewhere each observation adds straight into its row.
constexpr std::ptrdiff_t block_size = 256;

// A glance at a block, cheap enough not to slow the common case: at four evenly
// spaced places, does the next observation share the bin? Runs are long when
// three or four do; with bins in random order that is rare.
inline bool has_long_runs(const int* bin) {
  int same = 0;
  for (std::ptrdiff_t k = 0; k < block_size; k += block_size / 4) same += bin[k + 1] == bin[k];
  return same >= 3;
}

template <class T, class Step>
inline void add_in_place(std::ptrdiff_t from, std::ptrdiff_t to, const int* bin, unsigned nb,
                         T* res, Step& step) {
  auto one = [&](std::ptrdiff_t i) {
    const unsigned r = row_of(bin[i]);
    if (r < nb) {
      RowInPlace<T> row{res + r, static_cast<std::ptrdiff_t>(nb)};
      step(row, i, static_cast<std::ptrdiff_t>(r));
    }
  };
  // Two observations per turn halve the loop's own instructions.
  std::ptrdiff_t i = from;
  for (; i + 2 <= to; i += 2) {
    one(i);
    one(i + 1);
  }
  if (i < to) one(i);
}

// Adds the runs that start before `to`; the last one may go on past it. Returns
// where it stopped.
template <int K, class T, class Step>
inline std::ptrdiff_t add_by_runs(std::ptrdiff_t from, std::ptrdiff_t to, std::ptrdiff_t n,
                                  const int* bin, unsigned nb, T* res, Step& step) {
  std::ptrdiff_t i = from;
  while (i < to) {
    const int b = bin[i];
    const unsigned r = row_of(b);
    if (r >= nb) {
      ++i;
      continue;
    }
    T* first = res + r;
    RowCopy<T, K> row;
    row.load(first, nb, std::make_index_sequence<K>());
    do {
      step(row, i, static_cast<std::ptrdiff_t>(r));
      ++i;
    } while (i < n && bin[i] == b);
    row.store(first, nb, std::make_index_sequence<K>());
  }
  return i;
}

// Calls step(row, i, r) for each observation i = 0 .. n - 1, in order, whose
// bin is valid, with r its row and row[j] standing for cell (r, j) of `res`.
// `step` is generic in the type of `row`: either the cells in place, or, when
// K > 0, a copy of the row's first K cells during a run of equal bins; a step
// then touches no cell beyond column K - 1. With K = 0 every observation adds
// in place.
template <int K, class T, class Step>
inline void for_each_binned(std::ptrdiff_t n, const int* bin, int nbins, T* res, Step&& step) {
  const unsigned nb = bin_count(nbins);
  std::ptrdiff_t i = 0;
  if constexpr (K > 0) {
    while (i + block_size <= n) {
      const std::ptrdiff_t end = i + block_size;
      if (!has_long_runs(bin + i)) {
        add_in_place(i, end, bin, nb, res, step);
        i = end;
      } else {
        i = add_by_runs<K>(i, end, n, bin, nb, res, step);
      }
    }
  }
  add_in_place(i, n, bin, nb, res, step);
}

}  // namespace tolvic
