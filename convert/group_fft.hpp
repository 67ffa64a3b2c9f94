#pragma once
// Discrete Fourier transforms whose entries are curve points: the same
// butterflies as the scalar transforms of prover/fft.hpp, with the twiddle
// products as scalar multiplications. A key's points change basis this way
// without anyone knowing the setup's secret.
//
// Cost for n points: (n / 2) (log2 n - 1) scalar multiplications (every
// butterfly except those with twiddle 1) and n log2 n additions, each stage
// spread over the threads; the naive transform, n^2 scalar multiplications,
// is the oracle.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "curve/group.hpp"
#include "ff/element.hpp"

namespace g16::convert {

namespace detail {
inline int Team(int threads, size_t work) {
  const int t = threads > 0 ? threads : omp_get_max_threads();
  return work < 64 ? 1 : t;
}
}  // namespace detail

// a[k] <- sum_j a[j] * omega^(j k) for a power-of-two size n, omega of order n
// (no 1/n factor: pass omega^-1 for the inverse direction and scale after).
template <class C>
void GroupDftInPlace(std::span<curve::Jacobian<C>> a, const ff::Element& omega, int threads = 0) {
  using Point = curve::Jacobian<C>;
  const size_t n = a.size();
  if (n == 0 || !std::has_single_bit(n)) throw std::invalid_argument("group transform: size is not a power of two");
  if (n == 1) return;
  // Iterative Cooley-Tukey: inputs in bit-reversed order, then log n stages.
  for (size_t i = 0, j = 0; i < n; ++i) {
    if (i < j) std::swap(a[i], a[j]);
    // j <- bit-reverse(bit-reverse(j) + 1) over logn bits.
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
  }
  // omega^j for j < n/2, as regular values (the scalar multiplication's input).
  std::vector<ff::Limbs> twiddle(n / 2);
  {
    ff::Element p = ff::Element::One();
    for (size_t j = 0; j < n / 2; ++j, p.MulAssign(omega)) twiddle[j] = p.Regular();
  }
  for (size_t half = 1; half < n; half *= 2) {
    const size_t stride = n / (2 * half);  // twiddle of butterfly j: omega^(j * stride)
#pragma omp parallel for schedule(static) num_threads(detail::Team(threads, n / 2))
    for (size_t b = 0; b < n / 2; ++b) {
      const size_t j = b % half, lo = (b / half) * 2 * half + j, hi = lo + half;
      Point t = a[hi];
      if (j != 0) t.ScalarMul(t, twiddle[j * stride]);
      Point minus;
      minus.Neg(t);
      a[hi].Add(a[lo], minus);
      a[lo].Add(a[lo], t);
    }
  }
}

// The oracle: out[k] = sum_j a[j] * omega^(j k), one scalar multiplication per term.
template <class C>
std::vector<curve::Jacobian<C>> GroupDftNaive(std::span<const curve::Jacobian<C>> a, const ff::Element& omega) {
  using Point = curve::Jacobian<C>;
  std::vector<Point> out(a.size(), Point::Identity());
  ff::Element wk = ff::Element::One();
  for (size_t k = 0; k < a.size(); ++k, wk.MulAssign(omega)) {
    ff::Element w = ff::Element::One();
    for (size_t j = 0; j < a.size(); ++j, w.MulAssign(wk)) {
      Point t;
      t.ScalarMul(a[j], w.Regular());
      out[k].Add(out[k], t);
    }
  }
  return out;
}

}  // namespace g16::convert
