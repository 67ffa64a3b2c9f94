#include "curve/msm.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace g16::curve {
namespace {

using ff::Limbs;

// Widest window: digits are stored as int16_t, and [-2^15, 2^15) is its range.
constexpr int kMaxWindow = 16;
constexpr int kMinWindow = 2;

// More threads than a few per core only adds start-up cost and memory.
int ThreadCount(int threads) {
  if (threads <= 0) return omp_get_max_threads();
  return std::min(threads, 8 * omp_get_num_procs());
}

// Windows needed for scalars below 2^bits. The signed recoding carries at most
// one into the next window; with W*c >= bits + 2 the top window's raw bits stay
// below 2^(c-2), so its digit never wraps and no carry leaves the top.
int WindowCount(unsigned bits, int c) { return static_cast<int>((bits + 2 + c - 1) / c); }

// Bits [pos, pos + c) of s, c <= 16.
uint32_t WindowBits(const Limbs& s, unsigned pos, int c) {
  if (pos >= 256) return 0;
  const unsigned word = pos / 64, off = pos % 64;
  uint64_t v = s[word] >> off;
  if (off + c > 64 && word + 1 < 4) v |= s[word + 1] << (64 - off);
  return static_cast<uint32_t>(v & ((uint64_t{1} << c) - 1));
}

bool IsOneScalar(const Limbs& s) { return s[0] == 1 && s[1] == 0 && s[2] == 0 && s[3] == 0; }

// Collected terms are point indices with the top bit set when the point is to
// be negated; inputs longer than kIndexMask are split before that.
constexpr uint32_t kNegated = uint32_t{1} << 31;
constexpr uint32_t kIndexMask = kNegated - 1;

// k * P = (r - k) * (-P). Scalars above (r - 1) / 2 become r - k with the
// point negated, so that "negative" small values (r - 1, r - 2, ...), common
// in witnesses, get short digits, and r - 1 joins the scalar-1 sum.
constexpr Limbs kR = ff::Element::kModulus;
constexpr Limbs kHalfR = {(kR[0] >> 1) | (kR[1] << 63), (kR[1] >> 1) | (kR[2] << 63),
                          (kR[2] >> 1) | (kR[3] << 63), kR[3] >> 1};  // (r - 1) / 2, r odd
static_assert(ff::Compare(ff::MulSmallAdd(kHalfR, 2, 1), kR) == 0);
Limbs Magnitude(const Limbs& s, bool& negated) {
  negated = ff::Compare(s, kHalfR) > 0 && ff::Compare(s, kR) < 0;
  if (!negated) return s;
  Limbs v{};
  ff::SubTo(v, kR, s);
  return v;
}

// Points per task from which affine buckets pay for their inversions (one
// per halving round of each block).
constexpr double kBatchAffineMinPoints = 256;

// Estimated cost of one plan in mixed-addition units: each task adds its share
// of the points into 2^(c-1) buckets (an affine addition with shared inversion
// takes about 0.65 of the time of a mixed one, measured), then folds the
// buckets with the running sum (a mixed or full and a full addition per
// bucket, ~1.5 units for a full one). Tasks run in rounds of `threads`.
double PlanCost(size_t n, unsigned bits, int threads, int c, int chunks, bool batchAffine) {
  const double windows = WindowCount(bits, c);
  const double tasks = windows * chunks;
  const double rounds = std::ceil(tasks / threads);
  const double buckets = static_cast<double>(uint64_t{1} << (c - 1));
  const double points = static_cast<double>(n) / chunks;
  const double perTask = batchAffine ? 0.65 * points + 2.5 * buckets : points + 3.0 * buckets;
  // Merging chunk sums and the c doublings per window between windows.
  return rounds * perTask + tasks + windows * c;
}

// Bucket values are Jacobian or affine; the fold adds either kind.
template <class J>
void AddInto(J& acc, const J& p) {
  if (!p.IsIdentity()) acc.Add(acc, p);
}
template <class J, class A>
void AddInto(J& acc, const A& p) {
  if (!p.IsIdentity()) acc.AddMixed(acc, p);
}

// Sum of one bucket set, sum_j (j + 1) * bucket[j], by running sums:
// after step j, running = sum_{i >= j} bucket[i] and total collects each
// running value once per index at or below it. 2 additions per bucket.
template <class J, class P>
J FoldBuckets(std::span<const P> buckets) {
  J running = J::Identity(), total = J::Identity();
  for (size_t j = buckets.size(); j-- > 0;) {
    AddInto(running, buckets[j]);
    AddInto(total, running);
  }
  return total;
}

// Bucket accumulation in affine coordinates with shared inversions.
//
// A block of points is sorted by bucket (counting sort); each bucket's list
// holds its current value followed by its new points. Lists are then halved
// in rounds: every adjacent pair of every list is added in affine form,
// lambda = (y2 - y1) / (x2 - x1), with all denominators of a round inverted
// together by Montgomery's trick (P. L. Montgomery, "Speeding the Pollard and
// elliptic curve methods of factorization", 1987: one inversion and 3M per
// element). An affine addition (EFD g1p/auto/shortw/affine add, 1I + 2M + 1S;
// doubling 1I + 2M + 2S) then costs 3M for its share of the inversion + 2M + 1S
// (x3 = lambda^2 - x1 - x2, y3 = lambda (x1 - x3) - y1), against 7M + 4S for a
// mixed Jacobian one, and lists are never in conflict, however many points
// share a bucket.
template <class A>
class AffineBuckets {
 public:
  using F = decltype(A{}.x);

  // Points per block: enough that the per-round inversion is noise, small
  // enough that the block stays in cache.
  static constexpr size_t kBlock = 4096;

  void Reset(size_t buckets) {
    bucket_.assign(buckets, A::Identity());
    slot_.assign(buckets, Slot{0, 0});
  }
  std::span<const A> Values() const { return bucket_; }

  // Adds the term idx[j] (point negated for a negative digit, and again for
  // a negated term) into bucket |d| - 1 for j in [lo, hi).
  void Accumulate(std::span<const A> points, const uint32_t* idx, const int16_t* row, size_t lo,
                  size_t hi) {
    for (size_t b0 = lo; b0 < hi; b0 += kBlock)
      AccumulateBlock(points, idx, row, b0, std::min(hi, b0 + kBlock));
  }

 private:
  enum class Kind : uint8_t { kAdd, kDouble, kCopyA, kCopyB, kCancel };
  struct Pair {
    uint32_t dst, a, b;
    Kind kind;
  };

  void AccumulateBlock(std::span<const A> points, const uint32_t* idx, const int16_t* row,
                       size_t lo, size_t hi) {
    // Bucket of each term (kSkip for a zero digit), found once per block.
    constexpr uint32_t kSkip = ~uint32_t{0};
    which_.resize(hi - lo);
    touched_.clear();
    for (size_t j = lo; j < hi; ++j) {
      const int d = row[j];
      if (d == 0) {
        which_[j - lo] = kSkip;
        continue;
      }
      const uint32_t b = static_cast<uint32_t>((d > 0 ? d : -d) - 1);
      which_[j - lo] = b;
      if (slot_[b].len++ == 0) touched_.push_back(b);
    }
    // Lay the lists out: current bucket value first, then the new points.
    uint32_t offset = 0;
    for (uint32_t b : touched_) {
      Slot& sl = slot_[b];
      const bool has = !bucket_[b].IsIdentity();
      sl.start = offset;
      offset += sl.len + (has ? 1 : 0);
      sl.len = has ? 1 : 0;  // reused as the fill cursor
    }
    if (list_.size() < offset) list_.resize(std::max<size_t>(offset, 2 * kBlock));
    for (uint32_t b : touched_) {
      if (!bucket_[b].IsIdentity()) list_[slot_[b].start] = bucket_[b];
    }
    for (size_t j = lo; j < hi; ++j) {
      const uint32_t b = which_[j - lo];
      if (b == kSkip) continue;
      const A& p = points[idx[j] & kIndexMask];
      const bool negate = (row[j] < 0) != ((idx[j] & kNegated) != 0);
      Slot& sl = slot_[b];
      list_[sl.start + sl.len++] = negate ? p.Neg() : p;
    }
    // Halve every list until one value is left.
    active_ = touched_;
    while (!active_.empty()) {
      pairs_.clear();
      for (uint32_t b : active_) {
        const uint32_t s = slot_[b].start, n = slot_[b].len;
        for (uint32_t k = 0; k < n / 2; ++k) {
          pairs_.push_back(Plan(s + k, s + 2 * k, s + 2 * k + 1));
        }
      }
      AddPairs();
      size_t keep = 0;
      for (uint32_t b : active_) {
        Slot& sl = slot_[b];
        const uint32_t s = sl.start, n = sl.len;
        if (n % 2) list_[s + n / 2] = list_[s + n - 1];
        sl.len = (n + 1) / 2;
        if (sl.len > 1) active_[keep++] = b;
      }
      active_.resize(keep);
    }
    for (uint32_t b : touched_) {
      bucket_[b] = slot_[b].len ? list_[slot_[b].start] : A::Identity();
      slot_[b].len = 0;
    }
  }

  Pair Plan(uint32_t dst, uint32_t a, uint32_t b) {
    const A& p = list_[a];
    const A& q = list_[b];
    if (p.IsIdentity()) return {dst, a, b, Kind::kCopyB};
    if (q.IsIdentity()) return {dst, a, b, Kind::kCopyA};
    // Equal x: q = p doubles (or cancels for y = 0, a point of order 2, which
    // the prime-order groups lack), q = -p cancels.
    if (p.x == q.x) {
      return {dst, a, b, p.y == q.y && !p.y.IsZero() ? Kind::kDouble : Kind::kCancel};
    }
    return {dst, a, b, Kind::kAdd};
  }

  // All pairs of one round: denominators, one batch inversion, then results in
  // ascending dst order (dst <= a < b, so no pending input is overwritten).
  void AddPairs() {
    const size_t n = pairs_.size();
    if (den_.size() < n) {
      den_.resize(n);
      prefix_.resize(n);
    }
    F acc = F::One();
    for (size_t i = 0; i < n; ++i) {
      const Pair& pr = pairs_[i];
      const A& p = list_[pr.a];
      if (pr.kind == Kind::kAdd) {
        den_[i] = list_[pr.b].x - p.x;
      } else if (pr.kind == Kind::kDouble) {
        den_[i] = p.y + p.y;
      } else {
        den_[i] = F::One();
      }
      prefix_[i] = acc;
      acc = acc * den_[i];
    }
    F inv = gdetail::Inv(acc);
    for (size_t i = n; i-- > 0;) {
      const F di = inv * prefix_[i];  // 1 / den_[i]
      inv = inv * den_[i];
      den_[i] = di;
    }
    for (size_t i = 0; i < n; ++i) {
      const Pair& pr = pairs_[i];
      switch (pr.kind) {
        case Kind::kCopyA:
          list_[pr.dst] = list_[pr.a];
          continue;
        case Kind::kCopyB:
          list_[pr.dst] = list_[pr.b];
          continue;
        case Kind::kCancel:
          list_[pr.dst] = A::Identity();
          continue;
        default:
          break;
      }
      const A p = list_[pr.a];
      const A& q = list_[pr.b];
      F lambda;
      if (pr.kind == Kind::kAdd) {
        lambda = (q.y - p.y) * den_[i];
      } else {
        const F xx = gdetail::Sq(p.x);  // tangent slope 3x^2 / 2y
        lambda = (xx + xx + xx) * den_[i];
      }
      A& r = list_[pr.dst];
      r.x = gdetail::Sq(lambda) - p.x - q.x;
      r.y = lambda * (p.x - r.x) - p.y;
    }
  }

  std::vector<A> bucket_;
  struct Slot {
    uint32_t start, len;  // of the bucket's list within list_
  };
  std::vector<Slot> slot_;
  std::vector<uint32_t> which_, touched_, active_;
  std::vector<A> list_;
  std::vector<Pair> pairs_;
  std::vector<F> den_, prefix_;
};

// Pippenger's bucket method (N. Pippenger, "On the evaluation of powers and
// monomials", SIAM J. Comput. 1980; in the form of D. J. Bernstein et al.,
// "Faster batch forgery identification", INDOCRYPT 2012) with signed digits:
// per window of c bits, each point goes into bucket |digit| (negated for a
// negative digit), 2^(c-1) buckets are folded with 2 additions each, and the
// windows are joined by c doublings each. About ceil((bits + 2) / c) * (n +
// 2^c) additions in all.
template <class A, class J>
J MsmImpl(std::span<const A> points, std::span<const Limbs> scalars, const detail::MsmPlan* forced,
          int threads) {
  const size_t n = std::min(points.size(), scalars.size());
  const int t = ThreadCount(threads);
  if (n == 0) return J::Identity();
  if (n > kIndexMask) {
    const size_t h = n / 2;
    J low = MsmImpl<A, J>(points.first(h), scalars.first(h), forced, threads);
    const J high =
        MsmImpl<A, J>(points.subspan(h, n - h), scalars.subspan(h, n - h), forced, threads);
    return low.Add(low, high);
  }

  // Pass 1: drop zero scalars and identity points, add points with scalar
  // +-1 straight away, and collect the rest in order. Contiguous blocks per thread
  // keep the collected order independent of scheduling.
  std::vector<std::vector<uint32_t>> localIdx(t);
  std::vector<J> localOnes(t, J::Identity());
  std::vector<unsigned> localBits(t, 0);
#pragma omp parallel num_threads(t)
  {
    const int id = omp_get_thread_num();
    const int team = omp_get_num_threads();
    const size_t lo = n * id / team, hi = n * (id + 1) / team;
    auto& idx = localIdx[id];
    J ones = J::Identity();
    unsigned bits = 0;
    for (size_t i = lo; i < hi; ++i) {
      if (points[i].IsIdentity() || ff::IsZero(scalars[i])) continue;
      bool negated = false;
      const Limbs s = Magnitude(scalars[i], negated);
      if (IsOneScalar(s)) {
        ones.AddMixed(ones, negated ? points[i].Neg() : points[i]);
        continue;
      }
      idx.push_back(static_cast<uint32_t>(i) | (negated ? kNegated : 0));
      bits = std::max(bits, ff::BitLength(s));
    }
    localOnes[id] = ones;
    localBits[id] = bits;
  }
  J ones = J::Identity();
  unsigned bits = 0;
  std::vector<uint32_t> idx;
  for (int i = 0; i < t; ++i) {
    ones.Add(ones, localOnes[i]);
    bits = std::max(bits, localBits[i]);
    idx.insert(idx.end(), localIdx[i].begin(), localIdx[i].end());
    std::vector<uint32_t>().swap(localIdx[i]);
  }
  const size_t m = idx.size();
  if (m == 0) return ones;

  const detail::MsmPlan plan = forced ? *forced : detail::ChooseMsmPlan(m, bits, t);
  const int c = std::clamp(plan.window, kMinWindow, kMaxWindow);
  const int chunks =
      std::clamp<int>(plan.chunks, 1, static_cast<int>(std::min<size_t>(m, 1 << 16)));
  const int windows = WindowCount(bits, c);
  const int half = 1 << (c - 1);

  // Pass 2: signed digits, window-major so that each window task streams its
  // row. Digit d = raw + carry; d >= 2^(c-1) becomes d - 2^c with a carry.
  std::vector<int16_t> digits(static_cast<size_t>(windows) * m);
#pragma omp parallel for num_threads(t) schedule(static)
  for (size_t j = 0; j < m; ++j) {
    bool negated = false;
    const Limbs s = Magnitude(scalars[idx[j] & kIndexMask], negated);
    uint32_t carry = 0;
    for (int w = 0; w < windows; ++w) {
      int32_t d = static_cast<int32_t>(WindowBits(s, static_cast<unsigned>(w * c), c) + carry);
      carry = d >= half ? 1 : 0;
      if (carry) d -= 2 * half;
      digits[static_cast<size_t>(w) * m + j] = static_cast<int16_t>(d);
    }
  }

  // Pass 3: one task per (window, chunk of points), each with its own buckets.
  const int tasks = windows * chunks;
  std::vector<J> partial(tasks);
#pragma omp parallel num_threads(t)
  {
    std::vector<J> buckets;
    AffineBuckets<A> affine;
#pragma omp for schedule(dynamic, 1)
    for (int task = 0; task < tasks; ++task) {
      const int w = task / chunks, k = task % chunks;
      const size_t lo = m * k / chunks, hi = m * (k + 1) / chunks;
      const int16_t* row = digits.data() + static_cast<size_t>(w) * m;
      if (plan.batchAffine) {
        affine.Reset(half);
        affine.Accumulate(points, idx.data(), row, lo, hi);
        partial[task] = FoldBuckets<J, A>(affine.Values());
        continue;
      }
      buckets.assign(half, J::Identity());
      for (size_t j = lo; j < hi; ++j) {
        const int d = row[j];
        if (d == 0) continue;
        J& bucket = buckets[(d > 0 ? d : -d) - 1];
        const A& p = points[idx[j] & kIndexMask];
        const bool negate = (d < 0) != ((idx[j] & kNegated) != 0);
        bucket.AddMixed(bucket, negate ? p.Neg() : p);
      }
      partial[task] = FoldBuckets<J, J>(std::span<const J>(buckets));
    }
  }

  // Horner over the windows: acc = acc * 2^c + window sum, top window first.
  J acc = J::Identity();
  for (int w = windows - 1; w >= 0; --w) {
    if (!acc.IsIdentity()) {
      for (int i = 0; i < c; ++i) acc.Double(acc);
    }
    for (int k = 0; k < chunks; ++k) acc.Add(acc, partial[static_cast<size_t>(w) * chunks + k]);
  }
  return acc.Add(acc, ones);
}

template <class A, class J>
J MsmNaiveImpl(std::span<const A> points, std::span<const Limbs> scalars) {
  J acc = J::Identity();
  const size_t n = std::min(points.size(), scalars.size());
  for (size_t i = 0; i < n; ++i) {
    J p = J::FromAffine(points[i]);
    p.ScalarMul(p, scalars[i]);
    acc.Add(acc, p);
  }
  return acc;
}

std::vector<Limbs> RegularScalars(std::span<const ff::Element> scalars, int threads) {
  std::vector<Limbs> out(scalars.size());
  const int64_t n = static_cast<int64_t>(scalars.size());
#pragma omp parallel for num_threads(ThreadCount(threads)) schedule(static)
  for (int64_t i = 0; i < n; ++i) out[i] = scalars[i].Regular();
  return out;
}

}  // namespace

namespace detail {

MsmPlan ChooseMsmPlan(size_t n, unsigned scalarBits, int threads) {
  const int t = std::max(1, threads);
  MsmPlan best{kMinWindow, 1, false};
  double bestCost = std::numeric_limits<double>::infinity();
  const int maxChunks = static_cast<int>(std::clamp<size_t>(n / 64, 1, 4 * static_cast<size_t>(t)));
  for (int c = kMinWindow; c <= kMaxWindow; ++c) {
    for (int k = 1; k <= maxChunks; ++k) {
      const bool batch = static_cast<double>(n) / k >= kBatchAffineMinPoints;
      const double cost = PlanCost(n, scalarBits, t, c, k, batch);
      if (cost < bestCost) {
        bestCost = cost;
        best = {c, k, batch};
      }
    }
  }
  return best;
}

G1Jacobian MsmG1WithPlan(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars,
                         MsmPlan plan, int threads) {
  return MsmImpl<G1Affine, G1Jacobian>(points, scalars, &plan, threads);
}
G2Jacobian MsmG2WithPlan(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars,
                         MsmPlan plan, int threads) {
  return MsmImpl<G2Affine, G2Jacobian>(points, scalars, &plan, threads);
}

}  // namespace detail

G1Jacobian MsmG1(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars,
                 int threads) {
  return MsmImpl<G1Affine, G1Jacobian>(points, scalars, nullptr, threads);
}
G2Jacobian MsmG2(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars,
                 int threads) {
  return MsmImpl<G2Affine, G2Jacobian>(points, scalars, nullptr, threads);
}
G1Jacobian MsmG1(std::span<const G1Affine> points, std::span<const ff::Element> scalars,
                 int threads) {
  return MsmG1(points, RegularScalars(scalars, threads), threads);
}
G2Jacobian MsmG2(std::span<const G2Affine> points, std::span<const ff::Element> scalars,
                 int threads) {
  return MsmG2(points, RegularScalars(scalars, threads), threads);
}
G1Jacobian MsmG1Naive(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars) {
  return MsmNaiveImpl<G1Affine, G1Jacobian>(points, scalars);
}
G2Jacobian MsmG2Naive(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars) {
  return MsmNaiveImpl<G2Affine, G2Jacobian>(points, scalars);
}

}  // namespace g16::curve
