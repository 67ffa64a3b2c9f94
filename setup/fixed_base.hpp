#pragma once
// Many multiples of one fixed point: the setup multiplies each generator by
// millions of scalars, so a table per generator pays for itself many times over.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parallel.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"
#include "ff/limbs.hpp"

namespace g16::setup {

// Threads worth waking for `units` independent pieces of work: waking a team for a
// few microseconds of work costs more than it saves, most of all on a busy machine.
// threads 0 = all cores.
inline int TeamSize(int threads, size_t units) {
  const size_t t = static_cast<size_t>(g16::TeamSize(threads));
  return static_cast<int>(std::max<size_t>(1, std::min(t, units)));
}

// Windowed fixed-base method (Brickell, Gordon, McCurley, Wilson, "Fast
// exponentiation with precomputation", EUROCRYPT 1992, without digit sharing):
// with c-bit windows the table holds d * 2^(c w) * G for every window w and digit
// d in 1..2^c - 1, in affine form, so k * G is the sum of one table point per
// non-zero digit: ceil(256 / c) mixed additions (madd-2007-bl, 7M + 4S) and no
// doubling per product. Table: ceil(256 / c) * (2^c - 1) points.
template <class Affine, class Jacobian>
class FixedBase {
 public:
  // c in 1..16; the table rows are built on `threads` threads (0 = all cores).
  FixedBase(const Affine& g, unsigned c, int threads)
      : c_(c), windows_((256 + c - 1) / c), digits_((size_t{1} << c) - 1), table_(windows_ * digits_) {
    std::vector<Affine> bases(windows_);
    Jacobian b = Jacobian::FromAffine(g);
    for (unsigned w = 0; w < windows_; ++w) {
      bases[w] = b.ToAffine();
      for (unsigned i = 0; i < c_; ++i) b.Double(b);
    }
    // A row below 2^10 points is not worth a thread of its own.
    const int team = TeamSize(threads, digits_ >= 1024 ? windows_ : windows_ * digits_ / 1024);
    RegionErrors errors;
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (unsigned w = 0; w < windows_; ++w) {
      errors.Guard([&] {
        std::vector<Jacobian> row(digits_);
        row[0] = Jacobian::FromAffine(bases[w]);
        // row[1] = B + B takes the addition's doubling branch.
        for (size_t d = 1; d < digits_; ++d) row[d].AddMixed(row[d - 1], bases[w]);
        BatchToAffine(std::span<const Jacobian>(row), std::span<Affine>(table_).subspan(w * digits_, digits_));
      });
    }
    errors.Rethrow();
  }

  // k * G for any 256-bit k (regular form, not reduced).
  Jacobian Mul(const ff::Limbs& k) const {
    Jacobian acc = Jacobian::Identity();
    for (unsigned w = 0; w < windows_; ++w) {
      const size_t d = Digit(k, w * c_);
      if (d != 0) acc.AddMixed(acc, table_[w * digits_ + d - 1]);
    }
    return acc;
  }

 private:
  size_t Digit(const ff::Limbs& k, unsigned bit) const {
    const unsigned word = bit / 64, shift = bit % 64;
    uint64_t v = k[word] >> shift;
    if (shift + c_ > 64 && word + 1 < 4) v |= k[word + 1] << (64 - shift);
    return static_cast<size_t>(v & digits_);
  }

  unsigned c_, windows_;
  size_t digits_;
  std::vector<Affine> table_;
};

using FixedBaseG1 = FixedBase<curve::G1Affine, curve::G1Jacobian>;
using FixedBaseG2 = FixedBase<curve::G2Affine, curve::G2Jacobian>;

// Window width for a number of products: the table costs about 2^c * 256 / c
// additions and each product 256 / c, so wide windows pay off only for many
// products (2^20 products: c = 16, a 64 MB G1 table, 16 additions each).
inline unsigned WindowFor(size_t products) {
  if (products < (size_t{1} << 12)) return 6;
  if (products < (size_t{1} << 16)) return 10;
  if (products < (size_t{1} << 19)) return 13;
  return 16;
}

// out[i] = scalars[i] * G for every i, in affine form, on `threads` threads
// (0 = all cores).
template <class Affine, class Jacobian>
void MulInto(const FixedBase<Affine, Jacobian>& fb, std::span<const ff::Element> scalars, std::span<Affine> out,
             int threads) {
  constexpr size_t kBlock = 256;
  const size_t blocks = (scalars.size() + kBlock - 1) / kBlock;
  RegionErrors errors;
#pragma omp parallel num_threads(TeamSize(threads, blocks))
  {
    // A thread without its buffer still joins the loop (every thread must meet
    // the loop's barrier) and skips the work; the error is thrown after the region.
    std::vector<Jacobian> tmp;
    errors.Guard([&] { tmp.resize(kBlock); });
#pragma omp for schedule(dynamic, 1)
    for (size_t blk = 0; blk < blocks; ++blk) {
      errors.Guard([&] {
        if (tmp.size() != kBlock) return;
        const size_t lo = blk * kBlock, n = std::min(scalars.size(), lo + kBlock) - lo;
        for (size_t i = 0; i < n; ++i) tmp[i] = fb.Mul(scalars[lo + i].Regular());
        BatchToAffine(std::span<const Jacobian>(tmp.data(), n), out.subspan(lo, n));
      });
    }
  }
  errors.Rethrow();
}

template <class Affine, class Jacobian>
std::vector<Affine> MulAll(const FixedBase<Affine, Jacobian>& fb, std::span<const ff::Element> scalars,
                           int threads) {
  std::vector<Affine> out(scalars.size());
  MulInto(fb, scalars, std::span<Affine>(out), threads);
  return out;
}

}  // namespace g16::setup
