// Running-sum grouping of a sequence of sizes, called through .C: every
// argument points to 32-bit integers and x is rewritten in place.
//
// The running sum is kept in 64 bits. Wherever the 32-bit sum would stay in
// range the answer is the same; where it would not, the 64-bit sum is still
// exact, so no input makes the arithmetic overflow.
#include "tolvic.h"

#include <cstdint>

extern "C" attribute_visible void grouprunningcumsum(int* x, int* n, int* limit) {
  const int len = *n;
  const std::int64_t lim = *limit;
  if (len <= 0) return;
  std::int64_t sum = x[0];
  int group = 1;
  x[0] = group;
  // Written without branches: where groups break depends on the data, and a
  // mispredicted branch costs more than the selects.
  for (int i = 1; i < len; ++i) {
    const std::int64_t v = x[i];
    sum += v;
    const bool starts = sum > lim;
    group += starts;
    sum = starts ? v : sum;
    x[i] = group;
  }
}

// Codes: 0 the element joins the open group, which stays below the limit;
// 1 the element brings the group to the limit and closes it; 2 the element is
// at or above the limit by itself. The running sum comes in and goes out
// through *carry.
extern "C" attribute_visible void grouprunningcumsumindex(int* x, int* n, int* limit,
                                                          int* carry) {
  const int len = *n;
  const std::int64_t lim = *limit;
  std::int64_t sum = *carry;
  // An element at the limit by itself is rare in practice and branches well;
  // whether a group closes is chosen without a branch, as in grouprunningcumsum.
  for (int i = 0; i < len; ++i) {
    const std::int64_t v = x[i];
    const std::int64_t joined = sum + v;
    const bool closes = joined >= lim;
    int code = closes;
    sum = closes ? 0 : joined;
    if (v >= lim) {
      code = 2;
      sum = 0;
    }
    x[i] = code;
  }
  // The R function refuses input whose carry would leave the 32-bit range.
  *carry = static_cast<int>(sum);
}
