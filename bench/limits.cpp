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
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline std::uint64_t bits(int v) { return static_cast<std::uint32_t>(v); }

SEXP total(std::uint64_t acc) { return Rf_ScalarReal(static_cast<double>(acc)); }

// Reads nd double and ni integer vectors of n elements side by side, four
// elements of each per step, 16 bytes per load with SSE2 (part of every x86-64
// processor, so R's default flags allow it).
template <int nd, int ni>
std::uint64_t read_blocks(const double* const* d, const int* const* in, std::ptrdiff_t n) {
  std::uint64_t acc = 0;
  std::ptrdiff_t i = 0;
#if defined(__SSE2__)
  __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < nd; ++k) {
      a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d[k] + i)));
      b = _mm_add_epi64(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d[k] + i + 2)));
    }
    for (int k = 0; k < ni; ++k) {
      c = _mm_add_epi32(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k] + i)));
    }
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(a, b), c));
  acc = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) {
    for (int k = 0; k < nd; ++k) acc += bits(d[k][i]);
    for (int k = 0; k < ni; ++k) acc += bits(in[k][i]);
  }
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

// Memory bandwidth, for reference: the same inputs as the loops above (the
// double vectors of one list and the integer vectors of another, all as long
// as the first), read in blocks instead of element by element. This is what
// the memory delivers when nothing is done per element.
extern "C" SEXP bandwidth(SEXP doubles, SEXP ints) {
  const double* d[3] = {nullptr, nullptr, nullptr};
  const int* in[2] = {nullptr, nullptr};
  const int nd = Rf_length(doubles), ni = Rf_length(ints);
  for (int k = 0; k < nd && k < 3; ++k) d[k] = REAL(VECTOR_ELT(doubles, k));
  for (int k = 0; k < ni && k < 2; ++k) in[k] = INTEGER(VECTOR_ELT(ints, k));
  const std::ptrdiff_t n = Rf_xlength(VECTOR_ELT(nd ? doubles : ints, 0));
  if (nd == 1 && ni == 1) return total(read_blocks<1, 1>(d, in, n));
  if (nd == 0 && ni == 2) return total(read_blocks<0, 2>(d, in, n));
  if (nd == 2 && ni == 1) return total(read_blocks<2, 1>(d, in, n));
  if (nd == 3 && ni == 1) return total(read_blocks<3, 1>(d, in, n));
  Rf_error("bandwidth() reads 1 to 3 double vectors and 1 or 2 integer vectors");
}

// How glibc's malloc serves large vectors, for the timings of routines that
// allocate them. "fresh": every block above 128 KiB is mapped anew, so each new
// vector's pages come from the kernel, page faults and zeroing included (what
// a new R session does for vectors above 32 MiB). "recycled": freed blocks stay
// in the process and are handed out again without the kernel. Returns whether
// the setting was applied.
extern "C" SEXP set_malloc(SEXP recycled) {
#if defined(__GLIBC__)
  const bool keep = Rf_asLogical(recycled) == TRUE;
  const int ok = mallopt(M_MMAP_THRESHOLD, keep ? 1 << 30 : 128 * 1024) &&
                 mallopt(M_TRIM_THRESHOLD, keep ? 2147483647 : 128 * 1024);
  return Rf_ScalarLogical(ok ? TRUE : FALSE);
#else
  (void)recycled;
  return Rf_ScalarLogical(FALSE);
#endif
}
