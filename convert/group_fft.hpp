#pragma once
// Discrete Fourier transforms whose entries are curve points: the same
// butterflies as the scalar transforms of prover/fft.hpp, with the twiddle
// products as scalar multiplications. A key's points change basis this way
// without anyone knowing the setup's secret.
//
// Cost for n points: (n / 2) log2 n scalar multiplications and n log2 n
// additions, each stage spread over the threads; the naive transform, n^2
// scalar multiplications, is the oracle. No power-of-two root of unity is a
// free endomorphism of these groups (only the sixth roots are), so the
// products are the whole cost.
#include <omp.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <bit>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/group.hpp"
#include "ff/element.hpp"

namespace g16::convert {

namespace detail {
inline int Team(int threads, size_t work) {
  const int t = threads > 0 ? threads : omp_get_max_threads();
  return work < 64 ? 1 : t;
}

// p[i] <- k[i] p[i] (k[i] < r), the twiddle products of a stage. The portable
// path: one G1/G2 ScalarMul each.
// Twiddle 1 (every butterfly of the first stage, half of the second) costs
// nothing here.
template <class C>
void MulEachPortable(std::span<curve::Jacobian<C>> p, std::span<const ff::Limbs> k) {
  constexpr ff::Limbs kOne{1, 0, 0, 0};
  for (size_t i = 0; i < p.size(); ++i)
    if (k[i] != kOne) p[i].ScalarMul(p[i], k[i]);
}
// The fast paths (convert/twiddle.cpp): the same endomorphism splits and
// wNAF steps (GLV in G1, GLS in G2), the products of a block in lockstep in
// affine coordinates with shared inversions. G1 10-25% faster (more when the
// block has a thousand points); G2 points must lie in G2, as for ScalarMul.
void MulEachG1(std::span<curve::G1Jacobian> p, std::span<const ff::Limbs> k);
void MulEachG2(std::span<curve::G2Jacobian> p, std::span<const ff::Limbs> k);

// The one dispatch point.
template <class C>
void MulEach(std::span<curve::Jacobian<C>> p, std::span<const ff::Limbs> k, bool portable) {
  if (!portable) {
    if constexpr (std::is_same_v<C, curve::G1Curve>) return MulEachG1(p, k);
    if constexpr (std::is_same_v<C, curve::G2Curve>) return MulEachG2(p, k);
  }
  MulEachPortable<C>(p, k);
}
}  // namespace detail

// a[k] <- sum_j a[j] * omega^(j k) for a power-of-two size n, omega of order n
// (no 1/n factor of its own: pass omega^-1 for the inverse direction, and the
// 1/n as scale below).
// portable = true takes the portable twiddle products (the oracle of the fast path).
// With scale, every output is multiplied by *scale as well (the 1/n of the
// inverse direction), folded into the last stage: there both halves of a
// butterfly take a product (s lo, s omega^j hi), n products in all against
// n / 2 for the stage and n for a separate pass, so a twentieth of an inverse
// transform of 2^16 points.
template <class C>
void GroupDftInPlace(std::span<curve::Jacobian<C>> a, const ff::Element& omega, int threads = 0,
                     bool portable = false, const ff::Element* scale = nullptr) {
  using Point = curve::Jacobian<C>;
  const size_t n = a.size();
  if (n == 0 || !std::has_single_bit(n)) throw std::invalid_argument("group transform: size is not a power of two");
  if (n == 1) {
    if (scale) a[0].ScalarMul(a[0], scale->Regular());
    return;
  }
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
  // Butterflies in blocks, so that the twiddle products of a block are made
  // together (the fast path shares one inversion per step across the block);
  // both paths pass over a twiddle 1 (every butterfly of the first stage,
  // half of the second).
  // Blocks of up to kBlock butterflies go to the pool, at least four per
  // thread where the transform is small, so that a thread that is slow to
  // wake or shares its core holds back its own blocks only.
  constexpr size_t kBlock = 1024;
  const size_t butterflies = n / 2;
  const int team = detail::Team(threads, butterflies);
  const size_t per = std::clamp<size_t>(butterflies / (4 * static_cast<size_t>(team)), 64, kBlock);
  const size_t blocks = (butterflies + per - 1) / per;
  for (size_t half = 1; half < n; half *= 2) {
    const size_t stride = n / (2 * half);  // twiddle of butterfly j: omega^(j * stride)
    const bool scaled = scale != nullptr && 2 * half == n;
    ParallelFor(team, blocks, 1, [&](size_t blk) {
      // t[i] = omega^j hi, then (scaled) t[count + i] = s lo, all in one batch.
      std::vector<Point> t;
      std::vector<ff::Limbs> k;
      const size_t first = blk * per, count = std::min(per, butterflies - first);
      t.resize(scaled ? 2 * count : count);
      k.resize(t.size());
      auto indices = [half](size_t b) {
        const size_t j = b % half, lo = (b / half) * 2 * half + j;
        return std::array<size_t, 3>{j, lo, lo + half};
      };
      for (size_t i = 0; i < count; ++i) {
        const auto [j, lo, hi] = indices(first + i);
        t[i] = a[hi];
        k[i] = scaled ? (*scale * ff::Element::FromRegular(twiddle[j * stride])).Regular() : twiddle[j * stride];
        if (scaled) {
          t[count + i] = a[lo];
          k[count + i] = scale->Regular();
        }
      }
      detail::MulEach<C>(std::span(t), std::span<const ff::Limbs>(k), portable);
      for (size_t i = 0; i < count; ++i) {
        const auto [j, lo, hi] = indices(first + i);
        const Point& low = scaled ? t[count + i] : a[lo];
        Point minus;
        minus.Neg(t[i]);
        a[hi].Add(low, minus);
        a[lo].Add(low, t[i]);
      }
    });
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
