// Streaming limits for the benchmark: each loop reads the inputs of one
// routine once, element by element in increasing order, and does nothing else.
// No one-pass routine over the same inputs can run faster.
//
// The elements' bits are folded into one integer with additions. Integer
// addition takes one cycle and may be reordered by the compiler, so the loop is
// held by memory alone; returning the total keeps every load.
// Built by bench/run.R with R's default flags, like the package itself.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline std::uint64_t bits(int v) { return static_cast<std::uint32_t>(v); }

SEXP total(std::uint64_t acc) { return Rf_ScalarReal(static_cast<double>(acc)); }

// Adds up the bytes p[0 .. bytes) as 64-bit words, 32 bytes per step.
std::uint64_t read_blocks(const char* p, std::ptrdiff_t bytes) {
  std::ptrdiff_t i = 0;
  std::uint64_t acc = 0;
#if defined(__SSE2__)
  __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
  for (; i + 32 <= bytes; i += 32) {
    a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    b = _mm_add_epi64(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
  acc = lanes[0] + lanes[1];
#endif
  for (; i < bytes; ++i) acc += static_cast<unsigned char>(p[i]);
  return acc;
}

}  // namespace

// binned_sum, binned_sumsq (whose per-bin mean stays in cache): x and bin.
extern "C" SEXP limit_x_bin(SEXP x, SEXP bin) {
  const double* xp = REAL(x);
  const int* bp = INTEGER(bin);
  const std::ptrdiff_t n = Rf_xlength(x);
  std::uint64_t acc = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) acc += bits(xp[i]) + bits(bp[i]);
  return total(acc);
}

// binned_tabulate: integer codes and bin.
extern "C" SEXP limit_code_bin(SEXP code, SEXP bin) {
  const int* cp = INTEGER(code);
  const int* bp = INTEGER(bin);
  const std::ptrdiff_t n = Rf_xlength(code);
  std::uint64_t acc = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) acc += bits(cp[i]) + bits(bp[i]);
  return total(acc);
}

// bySum: x, bin and w.
extern "C" SEXP limit_x_bin_w(SEXP x, SEXP bin, SEXP w) {
  const double* xp = REAL(x);
  const int* bp = INTEGER(bin);
  const double* wp = REAL(w);
  const std::ptrdiff_t n = Rf_xlength(x);
  std::uint64_t acc = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) acc += bits(xp[i]) + bits(bp[i]) + bits(wp[i]);
  return total(acc);
}

// bySumsq: x, the per-observation mean, bin and w.
extern "C" SEXP limit_x_mean_bin_w(SEXP x, SEXP mean, SEXP bin, SEXP w) {
  const double* xp = REAL(x);
  const double* mp = REAL(mean);
  const int* bp = INTEGER(bin);
  const double* wp = REAL(w);
  const std::ptrdiff_t n = Rf_xlength(x);
  std::uint64_t acc = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    acc += bits(xp[i]) + bits(mp[i]) + bits(bp[i]) + bits(wp[i]);
  }
  return total(acc);
}

// Memory bandwidth, for reference: reads each vector of a list in blocks of
// 16 bytes with SSE2 (part of every x86-64 processor, so R's default flags
// allow it). This is what the memory delivers when nothing is done per element;
// an element-by-element routine cannot get near it, the loops above can.
extern "C" SEXP bandwidth(SEXP vectors) {
  std::uint64_t acc = 0;
  for (R_xlen_t k = 0; k < Rf_xlength(vectors); ++k) {
    SEXP v = VECTOR_ELT(vectors, k);
    const char* p = static_cast<const char*>(DATAPTR(v));
    const std::ptrdiff_t bytes = Rf_xlength(v) * (TYPEOF(v) == REALSXP ? 8 : 4);
    acc += read_blocks(p, bytes);
  }
  return total(acc);
}
