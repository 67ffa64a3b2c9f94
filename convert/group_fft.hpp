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
// products are the whole cost, and what makes them cheaper is sharing: a
// product whose scalar many points share runs one planned chain over all of
// them (curve::MulFixedScalar, on the AVX-512 IFMA lanes where there are
// any), a product whose scalar is its own plans and builds its own.
// GroupDftInPlace is the radix-2 transform (the oracle of GroupDftFourStep);
// GroupDftFourStep reorders the same butterflies so that nearly every product
// shares its scalar; GroupDft picks between them.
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

// out[i] <- k p[i], one k for all (the dispatch point of shared products):
// curve::MulFixedScalar, which takes affine points (one shared inversion for
// the block), gives the identity for the identity and has its own portable
// path.
template <class C>
void MulShared(std::span<curve::Jacobian<C>> p, std::span<curve::Affine<C>> out, const ff::Limbs& k, bool portable) {
  curve::BatchToAffine(std::span<const curve::Jacobian<C>>(p), out);
  curve::MulFixedScalar(out, k, portable);
}

// The inputs of an iterative Cooley-Tukey transform in bit-reversed order.
template <class T>
void BitReverse(std::span<T> a) {
  const size_t n = a.size();
  for (size_t i = 0, j = 0; i < n; ++i) {
    if (i < j) std::swap(a[i], a[j]);
    // j <- bit-reverse(bit-reverse(j) + 1) over logn bits.
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
  }
}

// omega^j for j < count, as regular values (the scalar multiplication's input).
inline std::vector<ff::Limbs> Powers(const ff::Element& omega, size_t count) {
  std::vector<ff::Limbs> out(count);
  ff::Element p = ff::Element::One();
  for (size_t j = 0; j < count; ++j, p.MulAssign(omega)) out[j] = p.Regular();
  return out;
}

inline void CheckSize(size_t n) {
  if (n == 0 || !std::has_single_bit(n)) throw std::invalid_argument("group transform: size is not a power of two");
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
  detail::CheckSize(n);
  if (n == 1) {
    if (scale) a[0].ScalarMul(a[0], scale->Regular());
    return;
  }
  // Iterative Cooley-Tukey: inputs in bit-reversed order, then log n stages.
  detail::BitReverse(a);
  const std::vector<ff::Limbs> twiddle = detail::Powers(omega, n / 2);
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

namespace detail {
// One stage of the four-step transform below: butterflies (lo, lo + half),
// the product of the hi point by omega^(q width n / (2 half)) where
// q = (lo mod half) / width. Butterflies of one q share their twiddle: the
// n / 2 of a stage fall into half / width groups of n width / (2 half), each
// group cut into pieces of at most `piece` for the pool, a piece's products
// made by one MulShared.
template <class C>
void SharedStage(std::span<curve::Jacobian<C>> a, std::span<const ff::Limbs> twiddle, size_t half, size_t width,
                 int team, bool portable) {
  using Point = curve::Jacobian<C>;
  const size_t n = a.size(), groups = half / width, groupSize = n / (2 * half) * width;
  const size_t piece = std::min(groupSize, std::clamp<size_t>(n / (8 * static_cast<size_t>(team)), 64, 1024));
  const size_t pieces = (groupSize + piece - 1) / piece;
  const size_t step = width * (n / (2 * half));  // twiddle exponent of group q: q step
  ParallelFor(team, groups * pieces, 1, [&](size_t task) {
    const size_t q = task / pieces, first = (task % pieces) * piece, count = std::min(piece, groupSize - first);
    auto lo = [&](size_t g) { return (g / width) * 2 * half + q * width + g % width; };
    if (q == 0) {  // twiddle 1
      for (size_t g = first; g < first + count; ++g) {
        const size_t l = lo(g);
        const Point t = a[l + half];
        Point minus;
        minus.Neg(t);
        a[l + half].Add(a[l], minus);
        a[l].Add(a[l], t);
      }
      return;
    }
    std::vector<Point> hi(count);
    std::vector<curve::Affine<C>> t(count);
    for (size_t i = 0; i < count; ++i) hi[i] = a[lo(first + i) + half];
    MulShared<C>(std::span(hi), std::span(t), twiddle[q * step], portable);
    for (size_t i = 0; i < count; ++i) {
      const size_t l = lo(first + i);
      a[l + half].AddMixed(a[l], t[i].Neg());
      a[l].AddMixed(a[l], t[i]);
    }
  });
}
}  // namespace detail

// The same transform as GroupDftInPlace (same arguments, same result) with
// the twiddle products regrouped so that nearly all share their scalar
// (D. H. Bailey, "FFTs in external or hierarchical memory", 1990: the
// four-step transform). Write n = n1 n2, an input index j = j1 + n1 j2 and an
// output index k = k2 + n2 k1 (j1, k1 < n1; j2, k2 < n2); then
//   omega^(j k) = omega^(j1 k2) (omega^n1)^(j2 k2) (omega^n2)^(j1 k1),
// so the transform is n1 transforms of size n2 (over j2), a product of each
// value by omega^(j1 k2), and n2 transforms of size n1 (over j1).
// After the bit reversal of all n inputs, block b (the n2 entries from b n2)
// holds the inputs of j1 = rev(b) (over log2 n1 bits) in the bit-reversed
// order of j2, so the first log2 n2 radix-2 stages are exactly those size-n2
// transforms, in place; entry r of block b then holds the value of
// (j1, k2) = (rev(b), r) and takes the product by omega^(rev(b) r); the
// size-n1 transforms over the strided columns (entry r of every block, in
// bit-reversed order of j1 again) are the last log2 n1 radix-2 stages with
// their twiddles cut to the size-n1 root, and they leave X[k2 + n2 k1] at
// k1 n2 + k2: natural order, no transposition.
// In a stage of the first kind each twiddle is shared by at least n1
// butterflies, in the second kind by at least n2; only the middle pass (n
// products, the scale folded in there) has a scalar per point. Each half
// starts with stages of twiddle 1 (all of its first, half of its second), so
// for n1 ~ n2 ~ sqrt(n): about (n / 2) (log2 n - 4) shared products and n of
// their own, against (n / 2) (log2 n - 1) of their own for the radix-2
// transform with its scale.
template <class C>
void GroupDftFourStep(std::span<curve::Jacobian<C>> a, const ff::Element& omega, int threads = 0,
                      bool portable = false, const ff::Element* scale = nullptr) {
  const size_t n = a.size();
  detail::CheckSize(n);
  if (n < 4) return GroupDftInPlace<C>(a, omega, threads, portable, scale);
  const unsigned logn = static_cast<unsigned>(std::countr_zero(n)), log2 = logn / 2, log1 = logn - log2;
  const size_t n2 = size_t{1} << log2;
  detail::BitReverse(a);
  const std::vector<ff::Limbs> twiddle = detail::Powers(omega, n / 2);
  const int team = detail::Team(threads, n / 2);
  for (size_t half = 1; half < n2; half *= 2) detail::SharedStage<C>(a, twiddle, half, 1, team, portable);
  // Entry r of block b times omega^(rev(b) r mod n) (and the scale):
  // omega^(e + n / 2) = -omega^e.
  constexpr size_t kPiece = 1024;
  ParallelFor(team, (n + kPiece - 1) / kPiece, 1, [&](size_t blk) {
    const size_t first = blk * kPiece, count = std::min(kPiece, n - first);
    std::vector<ff::Limbs> k(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t b = (first + i) >> log2, r = (first + i) & (n2 - 1);
      size_t rb = 0;
      for (unsigned bit = 0; bit < log1; ++bit) rb |= ((b >> bit) & 1) << (log1 - 1 - bit);
      const size_t e = (rb * r) & (n - 1);
      ff::Element w = ff::Element::FromRegular(twiddle[e & (n / 2 - 1)]);
      if (e >= n / 2) w = -w;
      if (scale) w = w * *scale;
      k[i] = w.Regular();
    }
    detail::MulEach<C>(a.subspan(first, count), std::span<const ff::Limbs>(k), portable);
  });
  for (size_t half = n2; half < n; half *= 2) detail::SharedStage<C>(a, twiddle, half, n2, team, portable);
}

// The transform the callers take: the four-step one from 2^10 points, where
// every shared batch has 32 or more (a shared product costs about 6 us of a
// core in G1 and 17 us in G2, one of its own about 19 and 30), the radix-2
// one below.
inline constexpr size_t kFourStepMin = size_t{1} << 10;
template <class C>
void GroupDft(std::span<curve::Jacobian<C>> a, const ff::Element& omega, int threads = 0, bool portable = false,
              const ff::Element* scale = nullptr) {
  if (a.size() >= kFourStepMin) return GroupDftFourStep<C>(a, omega, threads, portable, scale);
  GroupDftInPlace<C>(a, omega, threads, portable, scale);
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
