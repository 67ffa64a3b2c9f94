#pragma once
// Point and field checks shared by the zkey reader and the full check.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "curve/batch_add.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "core/parallel.hpp"
#include "core/result.hpp"
#include "ff/element.hpp"

namespace g16::binfmt::detail {

// 0 = all cores; more than a few per core only adds start-up cost and memory.
inline int Threads(int threads) {
  return threads > 0 ? std::min(threads, 8 * omp_get_num_procs()) : omp_get_max_threads();
}

// Words below the modulus, compared as stored: Montgomery words of a reduced
// element are below the modulus exactly when its value is.
inline bool BelowP(const curve::Fp& f) { return ff::Compare(f.v, curve::Fp::kModulus) < 0; }
inline bool Reduced(const curve::G1Affine& p) { return BelowP(p.x) && BelowP(p.y); }
inline bool Reduced(const curve::G2Affine& p) {
  return BelowP(p.x.c0) && BelowP(p.x.c1) && BelowP(p.y.c0) && BelowP(p.y.c1);
}

// Why a point is refused, or nullptr. The curve formulas need reduced words,
// so the range comes first.
template <class P>
const char* PointProblem(const P& p, bool subgroup) {
  if (!Reduced(p)) return "has a coordinate not below q";
  if (!p.IsOnCurve()) return "is not on the curve";
  if (subgroup && !p.IsInSubgroup()) return "is not in the subgroup of order r";
  return nullptr;
}

inline constexpr size_t kBlock = 4096;

// The lowest failing index below n, or -1: firstBad(lo, hi) gives the
// lowest failing index in [lo, hi), or hi. Blocks of kBlock run in parallel
// and the tests of blocks past a failure already found are skipped, so the
// answer does not depend on the schedule. before(lo, hi) runs first for every
// block, skipped or not (to bring the block's data in). Neither may throw.
template <class FirstBad, class Before>
int64_t FirstFailingIn(size_t n, int threads, FirstBad firstBad, Before before) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> first{kNone};
  const size_t blocks = (n + kBlock - 1) / kBlock;
  ParallelFor(Threads(threads), blocks, 1, [&](size_t b) {
    const size_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
    before(lo, hi);
    if (static_cast<int64_t>(lo) > first.load(std::memory_order_relaxed)) return;
    const size_t i = firstBad(lo, hi);
    if (i >= hi) return;
    int64_t cur = first.load(std::memory_order_relaxed);
    while (static_cast<int64_t>(i) < cur && !first.compare_exchange_weak(cur, static_cast<int64_t>(i))) {
    }
  });
  const int64_t f = first.load();
  return f == kNone ? -1 : f;
}

// The same with a test per index: the lowest i < n with bad(i), or -1.
template <class Bad, class Before>
int64_t FirstFailing(size_t n, int threads, Bad bad, Before before) {
  return FirstFailingIn(
      n, threads,
      [&](size_t lo, size_t hi) {
        size_t i = lo;
        while (i < hi && !bad(i)) ++i;
        return i;
      },
      before);
}

template <class Bad>
int64_t FirstFailing(size_t n, int threads, Bad bad) {
  return FirstFailing(n, threads, bad, [](size_t, size_t) {});
}

// The first point of a block with a coordinate not below q or off the curve,
// or the block's size: the range point by point, the curve eight points at a
// time (curve::FirstNotOnCurve, exact for reduced coordinates, so the first
// of the two failures is the answer).
template <class P>
size_t FirstBadPoint(std::span<const P> block) {
  size_t range = 0;
  while (range < block.size() && Reduced(block[range])) ++range;
  return std::min(range, curve::FirstNotOnCurve(block.first(range)));
}

// The lowest index of a point with a coordinate not below q or off the curve,
// or -1; before(lo, hi) as for FirstFailingIn.
template <class P, class Before>
int64_t FirstBadPointIndex(std::span<const P> points, int threads, Before before) {
  return FirstFailingIn(
      points.size(), threads, [&](size_t lo, size_t hi) { return lo + FirstBadPoint(points.subspan(lo, hi - lo)); },
      before);
}

// "<what> entry <i> is not on the curve" for the first bad point, or nothing.
template <class P>
Status CheckPoints(std::span<const P> points, const std::string& what, bool subgroup, int threads) {
  const int64_t bad =
      subgroup ? FirstFailing(points.size(), threads,
                              [&](size_t i) { return PointProblem(points[i], subgroup) != nullptr; })
               : FirstBadPointIndex(points, threads, [](size_t, size_t) {});
  if (bad < 0) return std::nullopt;
  return Error{what + " entry " + std::to_string(bad) + " " +
               PointProblem(points[static_cast<size_t>(bad)], subgroup)};
}

}  // namespace g16::binfmt::detail
