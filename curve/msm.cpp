#include "curve/msm.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_array.hpp"
#include "core/parallel.hpp"
#include "curve/batch_add.hpp"

namespace g16::curve {
namespace {

using ff::Limbs;

// Widest window: digits are stored as int16_t, and [-2^15, 2^15) is its range.
constexpr int kMaxWindow = 16;
constexpr int kMinWindow = 2;

// Below this many inputs the scans of a job run on the calling thread: a
// team's start costs more than they do.
constexpr size_t kParallelScan = 4096;
// The scans' work split: blocks per thread in the first, terms per block in
// the second (a few microseconds of work each, so scheduling is noise).
constexpr int kScanBlocksPerThread = 4;
constexpr size_t kScanBlock = 2048;

// More threads than a few per core only adds start-up cost and memory.
int ThreadCount(int threads) {
  if (threads <= 0) return omp_get_max_threads();
  return std::min(threads, 8 * omp_get_num_procs());
}

// Windows needed for scalars below 2^bits. The signed recoding carries at most
// one into the next window; with W*c >= bits + 2 the top window's raw bits stay
// below 2^(c-2), so its digit never wraps and no carry leaves the top.
int WindowCount(unsigned bits, int c) { return static_cast<int>((bits + 2 + c - 1) / c); }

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

// Software prefetch of a point or bucket that a later step reads; the bucket
// passes jump through memory in an order no hardware prefetcher guesses.
// Every cache line of *p is fetched: a point need not start on a line.
template <class T>
void Prefetch(const T* p) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + sizeof(T) - 1;
  for (uintptr_t line = first; line <= last; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// One-bit flags per bucket.
class BitSet {
 public:
  void Reset(size_t n) { words_.assign((n + 63) / 64, 0); }
  bool Test(uint32_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void Set(uint32_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  void Clear(uint32_t i) { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }

 private:
  std::vector<uint64_t> words_;
};

// k * p for a small k by double-and-add (k < 2^16 here: bucket offsets).
template <class J>
J TimesSmall(const J& p, uint32_t k) {
  J acc = J::Identity();
  for (int bit = 31; bit >= 0; --bit) {
    if (!acc.IsIdentity()) acc.Double(acc);
    if ((k >> bit) & 1) acc.Add(acc, p);
  }
  return acc;
}

// Weighted sum of one range of buckets, sum_b (lo + b + 1) * bucket[b] for b
// in [0, top), by running sums: after step b, running = sum_{i >= b}
// bucket[i] and total has collected each running value once per index at or
// below it (2 additions per bucket), then lo * running for the offset of the
// range within the window. add(b, running) adds bucket b into running.
template <class J, class AddBucket>
J FoldRange(uint32_t top, uint32_t lo, AddBucket&& add) {
  J running = J::Identity(), total = J::Identity();
  for (uint32_t b = top; b-- > 0;) {
    add(b, running);
    if (!running.IsIdentity()) total.Add(total, running);
  }
  if (lo != 0 && !running.IsIdentity()) total.Add(total, TimesSmall(running, lo));
  return total;
}

// Jacobian buckets: a mixed addition (EFD madd-2007-bl, 7M + 4S) per term, no
// set-up; for inputs and bucket ranges too small for shared inversions to pay.
template <class A, class J>
class JacobianBuckets {
 public:
  void Reset(uint32_t len) {
    if (bucket_.size() < len) bucket_.resize(len);
    std::fill_n(bucket_.begin(), len, J::Identity());
    len_ = len;
  }
  void Add(uint32_t b, const A* p, bool negate) {
    J& bucket = bucket_[b];
    bucket.AddMixed(bucket, negate ? A{p->x, -p->y} : *p);
  }
  J Fold(uint32_t lo) {
    uint32_t top = len_;
    while (top > 0 && bucket_[top - 1].IsIdentity()) --top;
    return FoldRange<J>(top, lo, [&](uint32_t b, J& running) { running.Add(running, bucket_[b]); });
  }

 private:
  std::vector<J> bucket_;
  uint32_t len_ = 0;
};

// b += (qx, qy) in affine form given dinv = 1 / (qx - b.x), or b = 2b given
// dinv = 1 / 2b.y (tangent slope 3x^2 / 2y): x3 = lambda^2 - x1 - x2,
// y3 = lambda (x1 - x3) - y1.
template <class A, class F>
void FinishAffineAdd(A& b, const F& qx, const F& qy, const F& dinv, bool dbl) {
  F lambda, x3;
  if (!dbl) {
    lambda = (qy - b.y) * dinv;
    x3 = gdetail::Sq(lambda) - b.x - qx;
  } else {
    const F xx = gdetail::Sq(b.x);
    lambda = (xx + xx + xx) * dinv;
    x3 = gdetail::Sq(lambda) - b.x - b.x;
  }
  b.y = lambda * (b.x - x3) - b.y;
  b.x = x3;
}

// Affine buckets with shared inversions.
//
// Terms (bucket, point) wait in a batch in which no bucket appears twice;
// a full batch is added at once, bucket = bucket + point in affine form,
// lambda = (y2 - y1) / (x2 - x1), with all denominators inverted together by
// Montgomery's trick (P. L. Montgomery, "Speeding the Pollard and elliptic
// curve methods of factorization", 1987: one inversion and 3M per element).
// An affine addition (EFD g1p/auto/shortw/affine add, 1I + 2M + 1S) then costs
// 3M for its share of the inversion + 2M + 1S, against 7M + 4S for a mixed
// Jacobian one. A term whose bucket already waits is deferred to the next
// batch; once a batch's worth of terms is deferred (many terms to few buckets,
// as with small scalars), further ones go into Jacobian side buckets, so no
// input degrades to an inversion per addition or to short batches; the side
// buckets join the affine ones before the fold.
template <class A, class J>
class AffineBuckets {
 public:
  using F = decltype(A{}.x);

  // Terms per inversion: the inversion (about 60 additions' worth) is noise
  // at this size, and a batch's points, buckets and prefix products stay in
  // the per-core cache. A range of few buckets gets shorter batches: with a
  // quarter of its buckets at most waiting, about one term in eight waits
  // for a later batch, instead of crowding into the side buckets.
  static constexpr size_t kBatch = sizeof(A) <= 64 ? 1024 : 512;
  static size_t BatchFor(uint32_t len) { return std::clamp<size_t>(len / 4, 1, kBatch); }

  // The next range's terms are collected and each bucket summed by a tree at
  // the fold (SumDense), for narrow ranges crowded with terms.
  void NextDense() { dense_ = true; }

  void Reset(uint32_t len) {
    if (bucket_.size() < len) bucket_.resize(len);
    filled_.Reset(len);
    waiting_.Reset(len);
    sideUsed_.Reset(len);
    len_ = len;
    limit_ = BatchFor(len);
    usedSide_ = false;
    sideAt_.clear();
    sideSums_.clear();
    batch_.clear();
    deferred_.clear();
    batch_.reserve(2 * limit_);
    deferred_.reserve(limit_);
  }

  void Add(uint32_t b, const A* p, bool negate) {
    const Term t{p, b, negate, kAdd};
    if (dense_) {
      Push(batch_, t);
      if (batch_.size() >= kDenseChunk) SumDense();
      return;
    }
    if (waiting_.Test(b)) {
      if (deferred_.size() < limit_) {
        Push(deferred_, t);
      } else {
        AddSide(t);
      }
      return;
    }
    Insert(t);
    if (batch_.size() >= limit_) Flush();
  }

  // All pending terms added; then the weighted sum of the buckets, offset lo.
  J Fold(uint32_t lo) {
    if (dense_) {
      SumDense();
      dense_ = false;
    }
    // Deferred terms last: into the batch if their bucket is free, else into
    // the side buckets (the batch may run past its limit here, once).
    for (const Term& t : deferred_) {
      if (waiting_.Test(t.bucket)) {
        AddSide(t);
      } else {
        Insert(t);
      }
    }
    deferred_.clear();
    AddBatch();
    if (usedSide_) MergeSide();
    uint32_t top = len_;
    while (top > 0 && !filled_.Test(top - 1)) --top;
    static const uint32_t minAffineFold = BatchAddAvailable(BatchAddPath::kIfma) ? kMinLaneFold : kMinAffineFold;
    if (top >= minAffineFold) return FoldAffine(top, lo);
    return FoldRange<J>(top, lo, [&](uint32_t b, J& running) {
      if (filled_.Test(b)) running.AddMixed(running, bucket_[b].v);
    });
  }

 private:
  enum Kind : uint8_t { kAdd, kDouble, kCancel, kDone };
  struct Term {
    Term() = default;
    // For emplace_back: clang 14 has no parenthesized aggregate initialization.
    Term(const A* p, uint32_t b, bool n, Kind k) : point(p), bucket(b), negate(n), kind(k) {}
    const A* point;
    uint32_t bucket;
    bool negate;
    Kind kind;
  };

  // Field by field: copied whole, a Term built from narrow stores is read
  // back as one 16-byte load, which cannot be forwarded from them and stalls
  // (a third of the time spent outside the additions).
  static void Push(std::vector<Term>& v, const Term& t) { v.emplace_back(t.point, t.bucket, t.negate, t.kind); }

  // An empty bucket takes the point as it is; otherwise the term waits.
  void Insert(const Term& t) {
    if (!filled_.Test(t.bucket)) {
      bucket_[t.bucket].v = t.negate ? A{t.point->x, -t.point->y} : *t.point;
      filled_.Set(t.bucket);
      return;
    }
    waiting_.Set(t.bucket);
    Prefetch(&bucket_[t.bucket].v);
    Push(batch_, t);
  }

  // Side sums are kept only for the buckets that take one (a slot per
  // bucket, the sums packed): a range of a few thousand G2 buckets would
  // otherwise hold 192 bytes a bucket per thread for a handful of crowded ones.
  void AddSide(const Term& t) {
    if (sideSlot_.size() < len_) sideSlot_.resize(len_);
    usedSide_ = true;
    if (!sideUsed_.Test(t.bucket)) {
      sideUsed_.Set(t.bucket);
      sideSlot_[t.bucket] = static_cast<uint32_t>(sideSums_.size());
      sideAt_.push_back(t.bucket);
      sideSums_.push_back(J::Identity());
    }
    J& s = sideSums_[sideSlot_[t.bucket]];
    s.AddMixed(s, t.negate ? A{t.point->x, -t.point->y} : *t.point);
  }

  // Dense ranges: a few hundred buckets with many terms each (the top window,
  // whose digits have few bits, or a crowded range) would wait on each other
  // in the batches and spill into the side buckets, a mixed Jacobian addition
  // per term. Instead the collected terms are sorted by bucket, and each
  // bucket's points are summed pairwise, stride 1, 2, 4, ..., every round one
  // batch with one shared inversion across all buckets: one batched addition
  // per term, and log2 of the crowding in inversions.
  // The terms are taken kDenseChunk at a time (a worker's scratch stays a few
  // hundred KiB however crowded the range), each chunk's sums joining the
  // buckets in one batch.
  static constexpr size_t kDenseChunk = 4096;
  void SumDense() {
    start_.assign(len_ + 1, 0);
    for (const Term& t : batch_) ++start_[t.bucket + 1];
    uint32_t longest = 0;
    for (uint32_t b = 0; b < len_; ++b) {
      longest = std::max(longest, start_[b + 1]);
      start_[b + 1] += start_[b];
    }
    sorted_.resize(batch_.size());
    next_.assign(start_.begin(), start_.end() - 1);
    for (const Term& t : batch_) sorted_[next_[t.bucket]++] = t.negate ? t.point->Neg() : *t.point;
    batch_.clear();
    for (uint32_t stride = 1; stride < longest; stride *= 2) {
      pairs_.clear();
      for (uint32_t b = 0; b < len_; ++b) {
        for (uint32_t i = start_[b]; i + stride < start_[b + 1]; i += 2 * stride) {
          if (!sorted_[i + stride].IsIdentity()) pairs_.push_back({&sorted_[i], &sorted_[i + stride]});
        }
      }
      AddPairs();
    }
    for (uint32_t b = 0; b < len_; ++b) {
      if (start_[b] == start_[b + 1] || sorted_[start_[b]].IsIdentity()) continue;
      Insert(Term{&sorted_[start_[b]], b, false, kAdd});
    }
    AddBatch();
  }

  // The side buckets join the affine ones: one shared inversion brings them to
  // affine form and one batch adds them (each bucket once). A few crowded
  // buckets, which any window of real scalars has, then leave the range its
  // affine fold instead of sending it to the Jacobian one (two Jacobian
  // additions per bucket, against about two lane additions).
  void MergeSide() {
    for (const uint32_t b : sideAt_) sideUsed_.Clear(b);
    sideAffine_.resize(sideSums_.size());
    BatchToAffine(std::span<const J>(sideSums_), std::span<A>(sideAffine_));
    for (size_t i = 0; i < sideAt_.size(); ++i) {
      if (!sideAffine_[i].IsIdentity()) Insert(Term{&sideAffine_[i], sideAt_[i], false, kAdd});
    }
    AddBatch();
    sideAt_.clear();
    sideSums_.clear();
    usedSide_ = false;
  }

  // Adds the batch, then gives the deferred terms their turn (repeating while
  // they fill whole batches).
  void Flush() {
    do {
      AddBatch();
      retry_.swap(deferred_);
      for (const Term& t : retry_) {
        if (waiting_.Test(t.bucket)) {
          Push(deferred_, t);
        } else {
          Insert(t);
        }
      }
      retry_.clear();
    } while (batch_.size() >= limit_);
  }

  // bucket += point for every waiting term: denominators and their prefix
  // products forwards, one inversion, then each inverse peeled off backwards
  // (dinv_i = inv(prod_{<=i}) * prod_{<i}) and the sum written at once.
  void AddBatch() {
    static const bool lanes = BatchAddAvailable(BatchAddPath::kIfma);
    if (lanes) AddDistinctTerms();
    const size_t n = batch_.size();
    if (n == 0) return;
    if (prefix_.size() < n) prefix_.resize(n);
    F acc = F::One();
    for (size_t i = 0; i < n; ++i) {
      Term& t = batch_[i];
      const A& b = bucket_[t.bucket].v;
      const A& p = *t.point;
      F den = p.x - b.x;
      if (den.IsZero()) {
        // Equal x: the same point doubles (tangent slope 3x^2 / 2y), the
        // opposite one cancels. y = 0 (order 2) does not occur in these
        // prime-order groups; it cancels too rather than divide by zero.
        const F py = t.negate ? -p.y : p.y;
        if (py == b.y && !b.y.IsZero()) {
          t.kind = kDouble;
          den = b.y + b.y;
        } else {
          t.kind = kCancel;
          den = F::One();
        }
      }
      prefix_[i] = acc;
      acc = acc * den;
    }
    F inv = gdetail::Inv(acc);
    for (size_t i = n; i-- > 0;) {
      const Term& t = batch_[i];
      A& b = bucket_[t.bucket].v;
      waiting_.Clear(t.bucket);
      if (t.kind == kCancel) {
        filled_.Clear(t.bucket);
        continue;
      }
      const A& p = *t.point;
      const F dinv = inv * prefix_[i];
      inv = inv * (t.kind == kAdd ? p.x - b.x : b.y + b.y);
      FinishAffineAdd(b, p.x, t.negate ? -p.y : p.y, dinv, t.kind == kDouble);
    }
    batch_.clear();
  }

  // Terms whose x differ from their bucket's (all but doublings and
  // cancellations) go through curve::AddDistinctX, on the IFMA lanes where the
  // CPU has them; the rest stay in the batch for the general loop.
  void AddDistinctTerms() {
    dst_.clear();
    src_.clear();
    negate_.clear();
    size_t kept = 0;
    for (const Term& t : batch_) {
      A& b = bucket_[t.bucket].v;
      if (t.point->x == b.x) {
        batch_[kept++] = t;
        continue;
      }
      dst_.push_back(&b);
      src_.push_back(t.point);
      negate_.push_back(t.negate);
      waiting_.Clear(t.bucket);
    }
    batch_.resize(kept);
    AddDistinctX(dst_, src_, negate_);
  }

  // The pairs of AddPairs that are plain additions, through the lanes as in
  // AddDistinctTerms.
  void AddDistinctPairs() {
    dst_.clear();
    src_.clear();
    size_t kept = 0;
    for (const auto& pair : pairs_) {
      if (pair.first->IsIdentity() || pair.first->x == pair.second->x) {
        pairs_[kept++] = pair;
        continue;
      }
      dst_.push_back(pair.first);
      src_.push_back(pair.second);
    }
    pairs_.resize(kept);
    negate_.assign(dst_.size(), 0);
    AddDistinctX(dst_, src_, negate_);
  }

  // The fold in affine form, for wide ranges: the buckets are dealt into G
  // interleaved groups (bucket b = kG + g into group g) whose running sums
  // advance in step, from the top k down, so that each step's additions
  // (running += bucket, then sum += running, for every group) share one
  // inversion and read consecutive buckets. With R_g = sum_k B_{kG+g} and
  // S_g = sum_k (k + 1) B_{kG+g},
  //   sum_b (lo + b + 1) B_b = G sum_g S_g - sum_g (G - 1 - g) R_g + lo sum_g R_g,
  // joined in Jacobian form. About 2 affine additions per bucket against a
  // mixed and a full Jacobian one.
  static constexpr uint32_t kMinAffineFold = 4096;
  // On the IFMA lanes an affine addition costs about a quarter of a mixed
  // Jacobian one (52 against 225 ns in G1 on a Zen 5 core) and an inversion
  // 50 of them: the affine fold pays from a few hundred buckets, with groups
  // G balancing the two inversions of each of the top / G steps against the
  // join of the groups (two mixed and one full Jacobian addition each):
  // G = sqrt(2 I top / (2 M + F)) = sqrt(100 top / 15), about 2.6 sqrt(top).
  static constexpr uint32_t kMinLaneFold = 256;
  static uint32_t FoldGroups(uint32_t top) {
    static const bool lanes = BatchAddAvailable(BatchAddPath::kIfma);
    if (!lanes) return std::min<uint32_t>(512, top / 64);
    const auto g = static_cast<uint32_t>(2.6 * std::sqrt(static_cast<double>(top)));
    return std::clamp<uint32_t>(g, 8, std::min<uint32_t>(512, top / 8));
  }
  J FoldAffine(uint32_t top, uint32_t lo) {
    const uint32_t groups = FoldGroups(top);
    const uint32_t steps = (top + groups - 1) / groups;
    runs_.assign(groups, A::Identity());
    sums_.assign(groups, A::Identity());
    for (uint32_t k = steps; k-- > 0;) {
      pairs_.clear();
      for (uint32_t g = 0, b = k * groups; g < groups && b < top; ++g, ++b) {
        if (filled_.Test(b)) pairs_.push_back({&runs_[g], &bucket_[b].v});
      }
      AddPairs();
      pairs_.clear();
      for (uint32_t g = 0; g < groups; ++g) {
        if (!runs_[g].IsIdentity()) pairs_.push_back({&sums_[g], &runs_[g]});
      }
      AddPairs();
    }
    J sum = J::Identity(), running = J::Identity(), weighted = J::Identity();
    for (uint32_t g = 0; g < groups; ++g) {
      sum.AddMixed(sum, sums_[g]);
      running.AddMixed(running, runs_[g]);
      if (g + 1 < groups) weighted.Add(weighted, running);  // R_h once per g in [h, G - 2]
    }
    J total = TimesSmall(sum, groups);
    total.Add(total, J().Neg(weighted));
    if (lo != 0 && !running.IsIdentity()) total.Add(total, TimesSmall(running, lo));
    return total;
  }

  // *dst += *src for every queued pair, src never the identity and no dst
  // twice, with one shared inversion.
  void AddPairs() {
    static const bool lanes = BatchAddAvailable(BatchAddPath::kIfma);
    if (lanes) AddDistinctPairs();
    const size_t n = pairs_.size();
    if (n == 0) return;
    if (prefix_.size() < n) prefix_.resize(n);
    kinds_.resize(n);
    F acc = F::One();
    for (size_t i = 0; i < n; ++i) {
      A& d = *pairs_[i].first;
      const A& q = *pairs_[i].second;
      kinds_[i] = kAdd;
      prefix_[i] = acc;
      if (d.IsIdentity()) {
        d = q;
        kinds_[i] = kDone;
        continue;
      }
      F den = q.x - d.x;
      if (den.IsZero()) {
        if (q.y == d.y && !d.y.IsZero()) {
          kinds_[i] = kDouble;
          den = d.y + d.y;
        } else {
          d = A::Identity();
          kinds_[i] = kDone;
          continue;
        }
      }
      acc = acc * den;
    }
    F inv = gdetail::Inv(acc);
    for (size_t i = n; i-- > 0;) {
      if (kinds_[i] == kDone) continue;
      A& d = *pairs_[i].first;
      const A& q = *pairs_[i].second;
      const F dinv = inv * prefix_[i];
      inv = inv * (kinds_[i] == kAdd ? q.x - d.x : d.y + d.y);
      FinishAffineAdd(d, q.x, q.y, dinv, kinds_[i] == kDouble);
    }
  }

  // Line-aligned, so that a G1 bucket is one cache line.
  struct alignas(64) Bucket {
    A v;
  };
  std::vector<Bucket> bucket_;
  std::vector<J> sideSums_;
  std::vector<uint32_t> sideSlot_, sideAt_;
  std::vector<A> sideAffine_;
  BitSet filled_, waiting_, sideUsed_;
  std::vector<Term> batch_, deferred_, retry_;
  std::vector<F> prefix_;
  uint32_t len_ = 0;
  size_t limit_ = kBatch;
  bool usedSide_ = false;
  bool dense_ = false;
  std::vector<uint32_t> start_, next_;
  std::vector<A> sorted_;
  std::vector<A> runs_, sums_;
  std::vector<std::pair<A*, const A*>> pairs_;
  std::vector<Kind> kinds_;
  std::vector<A*> dst_;
  std::vector<const A*> src_;
  std::vector<uint8_t> negate_;
};

// Cost model of a plan, in units of one batched affine addition (about 6
// field multiplications; measured ratios): a mixed Jacobian addition is 1.7 of
// them, a full one 2.5, an inversion 60; reading a digit while picking a
// task's terms out of its window's row 0.01, and fetching the points of a
// bucket range, scattered over the whole point list rather than streamed,
// 0.15 per term.
constexpr double kMixedAddCost = 1.7;
constexpr double kFullAddCost = 2.5;
constexpr double kInversionCost = 60;
constexpr double kScanCost = 0.01;
constexpr double kScatterCost = 0.15;
constexpr double kTaskCost = 100;  // set-up, the last short batch, the offset multiple
constexpr double kPlanBatch = 1024;

// Bucket ranges narrower than this use Jacobian buckets: their batches
// (a quarter of the range) would be too short to pay for the inversion.
constexpr uint32_t kMinAffineRange = 512;
// Narrow ranges with at least this many terms, and this many per bucket, sum
// their buckets by trees of batched additions (AffineBuckets::SumDense): a
// batched addition per term against a mixed Jacobian one, once the rounds'
// inversions (log2 of the terms per bucket) are spread over enough terms.
constexpr double kMinDenseTerms = 1024;
constexpr double kMinDensity = 4;

// Each window is split into `segments` bucket ranges times `chunks` point
// ranges, one task each: the task picks its terms out of its part of the
// window's digits, adds them into its buckets and folds them. Tasks run in
// rounds of `threads`; joining the windows (c doublings and one addition per
// task) is serial. The top window has fewer buckets: only the scalar's top
// bits (and a carry) reach it.
double PlanCost(size_t n, unsigned bits, int threads, int c, int segments, int chunks,
                bool affine) {
  const int windows = WindowCount(bits, c);
  const double tasks = static_cast<double>(windows) * segments * chunks;
  const double points = static_cast<double>(n) / chunks;
  const double terms = points / segments;
  // Every window but the top ones has c - 1 bits of buckets: the cost of a
  // window is computed once per distinct width (the planner tries thousands
  // of plans on the caller's thread while the team waits).
  double work = 0, windowWork = 0;
  int lastTopBits = -1;
  for (int w = 0; w < windows; ++w) {
    const int topBits = std::clamp(static_cast<int>(bits) - w * c + 1, 1, c - 1);
    if (topBits != lastTopBits) {
      lastTopBits = topBits;
      const double buckets = static_cast<double>(uint64_t{1} << topBits) / segments;
      const bool batch = affine && buckets >= kMinAffineRange;
      const double filled = 1 - std::exp(-terms / buckets);
      const double fold = buckets * (filled * (batch ? kMixedAddCost : kFullAddCost) + kFullAddCost);
      const double size = std::min(buckets / 4, kPlanBatch);
      double add = batch ? terms * (1 + kInversionCost / size) + kInversionCost : terms * kMixedAddCost;
      if (segments > 1) add += terms * kScatterCost;
      windowWork = segments * chunks * (add + fold + points * kScanCost + kTaskCost);
    }
    work += windowWork;
  }
  // Threads never run in perfect step (another job, a slower core): on
  // average half a task is left when the others run dry.
  const double tail = threads > 1 ? 0.5 : 0;
  return (std::ceil(tasks / threads) + tail) * (work / tasks) +
         windows * (c + segments * chunks) * kFullAddCost;
}

// Bucket ranges of one window with about equal work each (terms plus folded
// buckets), cut at the edges of the digit histogram's bins; ranges without
// terms are left out. hist[k] counts the window's digits with |d| - 1 in bin k.
struct Range {
  uint32_t lo, hi;
};
std::vector<Range> SplitBuckets(std::span<const uint32_t> hist, int shift, int segments) {
  const uint32_t width = uint32_t{1} << shift;
  size_t top = hist.size();
  while (top > 0 && hist[top - 1] == 0) --top;
  constexpr double kFoldPerBucket = kMixedAddCost + kFullAddCost;
  double total = 0;
  for (size_t k = 0; k < top; ++k) total += hist[k] + width * kFoldPerBucket;
  std::vector<Range> out;
  double done = 0;
  uint32_t lo = 0, count = 0;
  int cut = 1;
  for (size_t k = 0; k < top; ++k) {
    done += hist[k] + width * kFoldPerBucket;
    count += hist[k];
    const bool last = k + 1 == top;
    if (last || done >= total * cut / segments) {
      const uint32_t hi = static_cast<uint32_t>(k + 1) << shift;
      if (count > 0) out.push_back({lo, hi});
      lo = hi;
      count = 0;
      while (cut < segments && done >= total * cut / segments) ++cut;
    }
  }
  return out;
}

// One task: the terms [begin, end) of window row `row` whose bucket |d| - 1
// lies in [lo, hi), in point order, into the task's buckets, then their
// weighted sum.
// With kGather the row is indexed by the term's point index (a digit table
// shared by MSMs with the same scalars, SharedDigits), else by the term.
template <class A, class J, bool kGather, class Buckets>
J RunTask(Buckets& buckets, std::vector<uint32_t>& picked, std::span<const A> points,
          const uint32_t* idx, const int16_t* row, size_t begin, size_t end, uint32_t lo,
          uint32_t hi) {
  const auto digit = [&](size_t j) -> int { return kGather ? row[idx[j] & kIndexMask] : row[j]; };
  constexpr size_t kBlock = 2048;  // digits scanned per pick
  constexpr size_t kAhead = 12;    // points prefetched ahead of their addition
  const uint32_t len = hi - lo;
  buckets.Reset(len);
  picked.resize(kBlock);
  for (size_t j0 = begin; j0 < end; j0 += kBlock) {
    const size_t j1 = std::min(end, j0 + kBlock);
    // Branch-free pick: zero digits wrap to a huge bucket and drop out.
    size_t k = 0;
    for (size_t j = j0; j < j1; ++j) {
      const int d = digit(j);
      const uint32_t b = static_cast<uint32_t>(d < 0 ? -d : d) - 1 - lo;
      picked[k] = static_cast<uint32_t>(j);
      k += b < len ? 1 : 0;
    }
    for (size_t i = 0; i < k; ++i) {
      if (i + kAhead < k) Prefetch(&points[idx[picked[i + kAhead]] & kIndexMask]);
      const uint32_t j = picked[i];
      const int d = digit(j);
      const uint32_t term = idx[j];
      const bool negate = (d < 0) != ((term & kNegated) != 0);
      buckets.Add(static_cast<uint32_t>(d < 0 ? -d : d) - 1 - lo, &points[term & kIndexMask],
                  negate);
    }
  }
  return buckets.Fold(lo);
}

// Pippenger's bucket method (N. Pippenger, "On the evaluation of powers and
// monomials", SIAM J. Comput. 1980; in the form of D. J. Bernstein et al.,
// "Faster batch forgery identification", INDOCRYPT 2012) with signed digits:
// per window of c bits, each point goes into bucket |digit| (negated for a
// negative digit), 2^(c-1) buckets are folded with 2 additions each, and the
// windows are joined by c doublings each. About ceil((bits + 2) / c) * (n +
// 2^c) additions in all.
//
// The work is split by windows and, within a window, by bucket ranges, so
// that the tasks need no merging of buckets and the fold runs in parallel as
// well; the ranges are cut from a histogram of the digits, so skewed scalars
// still give tasks of about equal work. Point ranges split a window further
// where the planner finds that cheaper (each range then folds its own
// buckets).
//
// A Job holds one MSM from its digits to its result; its tasks are
// independent, so the tasks of several jobs can share one team (RunJobs).
template <class A, class J>
struct Worker {
  AffineBuckets<A, J> affine;
  JacobianBuckets<A, J> jacobian;
  std::vector<uint32_t> picked;
};

// The cheapest plan for each window width and its cost (infinite below
// kMinWindow): MSMs that share a digit table need one width, the one whose
// plans cost least together.
struct WindowPlans {
  std::array<detail::MsmPlan, kMaxWindow + 1> plan{};
  std::array<double, kMaxWindow + 1> cost{};
  detail::MsmPlan Best() const {
    int best = kMinWindow;
    for (int c = kMinWindow + 1; c <= kMaxWindow; ++c) {
      if (cost[c] < cost[best]) best = c;
    }
    return plan[best];
  }
};

WindowPlans PlansByWindow(size_t n, unsigned scalarBits, int threads) {
  const int t = std::max(1, threads);
  WindowPlans out;
  out.cost.fill(std::numeric_limits<double>::infinity());
  for (int c = kMinWindow; c <= kMaxWindow; ++c) {
    // Ranges of at least 16 buckets, at most 8 tasks per thread and window.
    const int maxSegments = std::max(1, std::min(8 * t, (1 << (c - 1)) / 16));
    const int maxChunks = static_cast<int>(std::clamp<size_t>(n / 64, 1, 4));
    out.plan[c] = {c, 1, false, 1};
    for (int s = 1; s <= maxSegments; ++s) {
      for (int k = 1; k <= maxChunks; ++k) {
        for (bool affine : {false, true}) {
          const double cost = PlanCost(n, scalarBits, t, c, s, k, affine);
          if (cost < out.cost[c]) {
            out.cost[c] = cost;
            out.plan[c] = {c, s, affine, k};
          }
        }
      }
    }
  }
  return out;
}

// The planner prices thousands of plans on the calling thread while the team
// waits (about 0.5 ms); a process that proves many times with one key asks
// for the same few shapes again and again, so their plans are kept.
WindowPlans RememberedPlans(size_t n, unsigned bits, int threads) {
  struct Entry {
    size_t n;
    unsigned bits;
    int threads;
    WindowPlans plan;
  };
  constexpr size_t kKept = 64;
  static std::mutex mutex;
  static std::vector<Entry> kept;
  static size_t next = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& e : kept) {
      if (e.n == n && e.bits == bits && e.threads == threads) return e.plan;
    }
  }
  const WindowPlans plan = PlansByWindow(n, bits, threads);
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() < kKept) {
    kept.push_back({n, bits, threads, plan});
  } else {
    kept[next++ % kKept] = {n, bits, threads, plan};
  }
  return plan;
}

// K = 2^(c-1) (1 + 2^c + ... + 2^((windows-1) c)): see Job::StartPass2.
std::array<uint64_t, 6> DigitOffset(int windows, int c) {
  std::array<uint64_t, 6> offset{};  // the sixth word stays zero so a window can read past the fifth
  for (int w = 0; w < windows; ++w) {
    const unsigned pos = static_cast<unsigned>(w * c) + static_cast<unsigned>(c - 1);
    offset[pos / 64] |= uint64_t{1} << (pos % 64);
  }
  return offset;
}

// The signed digits of one scalar's magnitude, digit w at digits[w * stride],
// each nonzero one counted in hist[w * bins + bin].
inline void WriteDigits(const Limbs& scalar, const std::array<uint64_t, 6>& offset, int windows, int c, int shift,
                        size_t bins, int16_t* digits, size_t stride, uint32_t* hist) {
  const int half = 1 << (c - 1);
  const uint64_t mask = (uint64_t{1} << c) - 1;
  bool negated = false;
  const Limbs s = Magnitude(scalar, negated);
  std::array<uint64_t, 6> x;
  ff::u128 sum = 0;
  for (int i = 0; i < 5; ++i) {
    sum += static_cast<ff::u128>(i < 4 ? s[i] : 0) + offset[i];
    x[i] = static_cast<uint64_t>(sum);
    sum >>= 64;
  }
  x[5] = 0;
  for (int w = 0; w < windows; ++w) {
    const unsigned pos = static_cast<unsigned>(w * c);
    const ff::u128 pair = x[pos / 64] | (static_cast<ff::u128>(x[pos / 64 + 1]) << 64);
    const int32_t d = static_cast<int32_t>(static_cast<uint64_t>(pair >> (pos % 64)) & mask) - half;
    digits[static_cast<size_t>(w) * stride] = static_cast<int16_t>(d);
    if (d != 0) ++hist[static_cast<size_t>(w) * bins + (((d < 0 ? -d : d) - 1) >> shift)];
  }
}

// One digit table for the MSMs whose scalars lie in one span (a proof's A,
// B1 and B2 sums read the same witness, its C sum a tail of it): indexed by
// scalar rather than by term, so each MSM reads its digits through its term
// indices, and the MSMs share one window width. At 2^20 each table is about
// 34 MB; the proof's four sums over the witness keep one instead of four.
struct SharedDigits {
  std::span<const Limbs> scalars;
  unsigned bits = 0;
  int c = kMinWindow, windows = 0, shift = 0;
  size_t bins = 0;
  int team = 1;
  std::array<uint64_t, 6> offset{};
  HugeArray<int16_t> digits;       // windows rows of scalars.size()
  std::vector<uint32_t> local;     // a histogram per thread, then
  std::vector<uint32_t> hist;      // their sum: windows rows of bins

  // Readies the pass over every scalar; returns its number of blocks.
  size_t Start(int c_, int threads) {
    c = c_;
    windows = WindowCount(bits, c);
    const int binBits = std::min(c - 1, 8);
    shift = c - 1 - binBits;
    bins = size_t{1} << binBits;
    offset = DigitOffset(windows, c);
    digits = HugeArray<int16_t>(static_cast<size_t>(windows) * scalars.size());
    local.assign(static_cast<size_t>(threads) * windows * bins, 0);
    return team > 1 ? (scalars.size() + kScanBlock - 1) / kScanBlock : 1;
  }
  void Pass(size_t k, int thread) {
    const size_t n = scalars.size(), lo = team > 1 ? k * kScanBlock : 0, hi = team > 1 ? std::min(n, lo + kScanBlock) : n;
    uint32_t* const mine = local.data() + static_cast<size_t>(thread) * windows * bins;
    for (size_t i = lo; i < hi; ++i) {
      WriteDigits(scalars[i], offset, windows, c, shift, bins, digits.get() + i, n, mine);
    }
  }
  void Finish() {
    hist.assign(static_cast<size_t>(windows) * bins, 0);
    for (size_t at = 0; at < local.size(); at += hist.size()) {
      for (size_t k = 0; k < hist.size(); ++k) hist[k] += local[at + k];
    }
    std::vector<uint32_t>().swap(local);
  }
};

template <class A, class J>
class Job {
 public:
  // Passes 1 and 2 and the task list are built by BuildJobs, which runs the
  // passes of every job of a team in one parallel loop each; n <= kIndexMask.
  // The scans take blocks for t threads; the plan is made for planThreads.
  Job(std::span<const A> points, std::span<const Limbs> scalars, const detail::MsmPlan* forced,
      int t, int planThreads)
      : points_(points.first(std::min(points.size(), scalars.size()))),
        scalars_(scalars.first(points_.size())),
        forced_(forced ? std::optional<detail::MsmPlan>(*forced) : std::nullopt),
        team_(points_.size() >= kParallelScan ? t : 1),
        planThreads_(planThreads) {}

  // Pass 1: drop zero scalars and identity points, add points with scalar
  // +-1 straight away, and collect the rest in order. The input is cut into
  // several blocks per thread, taken as threads come free (a thread on a
  // core shared with another job does fewer), and joined in block order, so
  // the collected order does not depend on scheduling. Each block writes its
  // terms at its own start in idx_, and the blocks then move down into one
  // run, in order (a block's run never reaches the next block's start, so the
  // moves overwrite nothing still to be moved). A zero scalar is tested
  // before its point, whose line is then not read.
  int StartPass1() {
    const int blocks = team_ > 1 ? kScanBlocksPerThread * team_ : 1;
    idx_ = HugeArray<uint32_t>(points_.size());
    localCount_.assign(blocks, 0);
    localOnes_.assign(blocks, J::Identity());
    localBits_.assign(blocks, 0);
    return blocks;
  }
  void Pass1(int block) {
    const size_t n = points_.size(), blocks = localCount_.size();
    const size_t lo = n * block / blocks, hi = n * (block + 1) / blocks;
    uint32_t* const idx = idx_.get();
    size_t count = 0;
    J ones = J::Identity();
    unsigned bits = 0;
    for (size_t i = lo; i < hi; ++i) {
      if (ff::IsZero(scalars_[i]) || points_[i].IsIdentity()) continue;
      bool negated = false;
      const Limbs s = Magnitude(scalars_[i], negated);
      if (IsOneScalar(s)) {
        ones.AddMixed(ones, negated ? points_[i].Neg() : points_[i]);
        continue;
      }
      idx[lo + count++] = static_cast<uint32_t>(i) | (negated ? kNegated : 0);
      bits = std::max(bits, ff::BitLength(s));
    }
    localCount_[block] = count;
    localOnes_[block] = ones;
    localBits_[block] = bits;
  }

  // Joins pass 1: the terms in one run, their count and bit length.
  void JoinPass1() {
    const size_t n = points_.size(), blocks = localCount_.size();
    uint32_t* const idx = idx_.get();
    unsigned bits = 0;
    size_t total = 0;
    for (size_t i = 0; i < blocks; ++i) {
      ones_.Add(ones_, localOnes_[i]);
      bits = std::max(bits, localBits_[i]);
      const size_t lo = n * i / blocks;
      if (total != lo && localCount_[i] > 0) std::memmove(idx + total, idx + lo, localCount_[i] * sizeof(uint32_t));
      total += localCount_[i];
    }
    m_ = total;
    bits_ = bits;
  }

  size_t Terms() const { return m_; }
  unsigned Bits() const { return bits_; }
  int PlanThreads() const { return planThreads_; }
  std::span<const Limbs> Scalars() const { return scalars_; }

  // Reads its digits from `shared` (its scalar 0 at shared's scalar `at`)
  // with `plan`, of shared's window width; no pass 2 of its own.
  void UseShared(const SharedDigits* shared, size_t at, const detail::MsmPlan& plan) {
    shared_ = shared;
    sharedAt_ = at;
    plan_ = plan;
    c_ = shared->c;
    batchAffine_ = plan.batchAffine;
    windows_ = shared->windows;
    shift_ = shared->shift;
    bins_ = shared->bins;
  }

  // Plans and readies pass 2; returns its number of blocks.
  // threads: the team that runs pass 2 (one histogram per thread).
  size_t StartPass2(int threads) {
    if (m_ == 0) return 0;
    const unsigned bits = bits_;
    plan_ = forced_ ? *forced_ : RememberedPlans(m_, bits, planThreads_).Best();
    c_ = std::clamp(plan_.window, kMinWindow, kMaxWindow);
    batchAffine_ = plan_.batchAffine;
    windows_ = WindowCount(bits, c_);
    // Histogram bins of |d| - 1: 2^binBits per window, each 2^shift buckets wide.
    const int binBits = std::min(c_ - 1, 8);
    shift_ = c_ - 1 - binBits;
    bins_ = size_t{1} << binBits;

    // Pass 2: signed digits, window-major so that each task streams its row,
    // and their histogram. The digits are those of the carry chain (d = raw +
    // carry, and d >= 2^(c-1) becomes d - 2^c with a carry), read off without
    // it: with K = 2^(c-1) (1 + 2^c + ... + 2^((windows-1) c)), the digits
    // d_w + 2^(c-1) of s are the plain base-2^c digits of s + K, as both
    // representations are unique (digits in [-2^(c-1), 2^(c-1)), the chain's
    // last carry zero by WindowCount). A term then costs one five-word
    // addition and a shift per digit, no carries or branches (the scans'
    // share of a one-core MSM profile fell from 6% to 2%).
    offset_ = DigitOffset(windows_, c_);
    // Left uninitialised: every entry is written in pass 2, and the threads
    // that write them take the page faults in parallel.
    digits_ = HugeArray<int16_t>(static_cast<size_t>(windows_) * m_);
    // Each thread of the team counts into its own histogram.
    local_.assign(static_cast<size_t>(threads) * windows_ * bins_, 0);
    return team_ > 1 ? (m_ + kScanBlock - 1) / kScanBlock : 1;
  }
  // Block k of pass 2 (terms k kScanBlock onwards), counted as thread `thread`.
  void Pass2(size_t k, int thread) {
    const size_t m = m_, lo = team_ > 1 ? k * kScanBlock : 0, hi = team_ > 1 ? std::min(m, lo + kScanBlock) : m;
    const uint32_t* const terms = idx_.get();
    int16_t* const digits = digits_.get();
    uint32_t* const mine = local_.data() + static_cast<size_t>(thread) * windows_ * bins_;
    for (size_t j = lo; j < hi; ++j) {
      WriteDigits(scalars_[terms[j] & kIndexMask], offset_, windows_, c_, shift_, bins_, digits + j, m, mine);
    }
  }

  // Joins pass 2's histograms and cuts the tasks from them.
  void FinishPasses() {
    localCount_ = {};
    localOnes_ = {};
    localBits_ = {};
    if (m_ == 0) return;
    const size_t m = m_, bins = bins_;
    const int windows = windows_, half = 1 << (c_ - 1);
    const int segments = std::clamp(plan_.segments, 1, half);
    const int chunks = static_cast<int>(std::clamp<size_t>(plan_.chunks, 1, std::min<size_t>(m, 1 << 16)));
    std::vector<uint32_t> hist;
    if (shared_ != nullptr) {
      // The shared table's histogram counts every scalar of the span: a
      // superset of this job's digits, so no range with terms is left out.
      hist = shared_->hist;
    } else {
      hist.assign(static_cast<size_t>(windows) * bins, 0);
      for (size_t at = 0; at < local_.size(); at += hist.size()) {
        for (size_t k = 0; k < hist.size(); ++k) hist[k] += local_[at + k];
      }
      std::vector<uint32_t>().swap(local_);
    }
    for (int w = 0; w < windows; ++w) {
      const std::span<const uint32_t> h(hist.data() + static_cast<size_t>(w) * bins, bins);
      for (const Range& r : SplitBuckets(h, shift_, segments)) {
        double count = 0;
        for (uint32_t k = r.lo >> shift_; k < r.hi >> shift_; ++k) count += h[k];
        const double cost = count / chunks + (r.hi - r.lo) * (kMixedAddCost + kFullAddCost);
        for (int k = 0; k < chunks; ++k) {
          tasks_.push_back({w, r, m * k / chunks, m * (k + 1) / chunks, cost, count / chunks});
        }
      }
    }
    partial_.assign(tasks_.size(), J::Identity());
  }

  size_t TaskCount() const { return tasks_.size(); }
  // Estimated: terms plus folded buckets, in batched affine additions.
  double TaskCost(size_t i) const { return tasks_[i].cost; }

  // Task i, with the calling thread's buckets; tasks may run in any order
  // and at once.
  void Run(size_t i, Worker<A, J>& w) {
    const Task& task = tasks_[i];
    const int16_t* row = shared_ != nullptr
                             ? shared_->digits.get() + static_cast<size_t>(task.window) * shared_->scalars.size() + sharedAt_
                             : digits_.get() + static_cast<size_t>(task.window) * m_;
    const uint32_t width = task.range.hi - task.range.lo;
    const bool dense = batchAffine_ && width < kMinAffineRange && task.terms >= kMinDenseTerms &&
                       task.terms >= kMinDensity * width;
    if (dense) w.affine.NextDense();
    const bool affine = batchAffine_ && (width >= kMinAffineRange || dense);
    const auto run = [&](auto gather) {
      constexpr bool kGather = decltype(gather)::value;
      return affine ? RunTask<A, J, kGather>(w.affine, w.picked, points_, idx_.get(), row, task.begin, task.end,
                                             task.range.lo, task.range.hi)
                    : RunTask<A, J, kGather>(w.jacobian, w.picked, points_, idx_.get(), row, task.begin, task.end,
                                             task.range.lo, task.range.hi);
    };
    partial_[i] = shared_ != nullptr ? run(std::true_type{}) : run(std::false_type{});
  }

  // After every task: Horner over the windows, acc = acc * 2^c + window sum,
  // top window first.
  J Result() {
    J acc = J::Identity();
    size_t next = tasks_.size();
    for (int w = windows_ - 1; w >= 0; --w) {
      if (!acc.IsIdentity()) {
        for (int i = 0; i < c_; ++i) acc.Double(acc);
      }
      while (next > 0 && tasks_[next - 1].window == w) {
        --next;
        acc.Add(acc, partial_[next]);
      }
    }
    digits_.reset();
    idx_.reset();
    return acc.Add(acc, ones_);
  }

 private:
  struct Task {
    int window;
    Range range;
    size_t begin, end;  // of the terms
    double cost;
    double terms;  // expected: the range's share of the window's digits
  };
  std::span<const A> points_;
  std::span<const Limbs> scalars_;
  std::optional<detail::MsmPlan> forced_;
  int team_, planThreads_;
  std::vector<size_t> localCount_;
  std::vector<J> localOnes_;
  std::vector<unsigned> localBits_;
  detail::MsmPlan plan_{};
  std::array<uint64_t, 6> offset_{};
  int shift_ = 0;
  size_t bins_ = 0;
  std::vector<uint32_t> local_;
  HugeArray<uint32_t> idx_;
  J ones_ = J::Identity();
  size_t m_ = 0;
  int c_ = kMinWindow, windows_ = 0;
  bool batchAffine_ = false;
  HugeArray<int16_t> digits_;
  unsigned bits_ = 0;
  const SharedDigits* shared_ = nullptr;
  size_t sharedAt_ = 0;
  std::vector<Task> tasks_;
  std::vector<J> partial_;
};

using G1Job = Job<G1Affine, G1Jacobian>;
using G2Job = Job<G2Affine, G2Jacobian>;

// A G2 term costs about twice a G1 one (measured: msm_g2/16 against
// msm_g1/16 on one thread, 1.5 to 2x); it orders the tasks and shares out
// the team between jobs.
constexpr double kG2Weight = 2;
template <class A>
constexpr double Weight() {
  return std::is_same_v<A, G2Affine> ? kG2Weight : 1;
}

// Runs f(item, thread) for every item on a team of t, the items taken as
// threads come free.
template <class Item, class F>
void RunItems(const std::vector<Item>& items, int t, F&& f) {
  ParallelQueue(t, items.size(), [&](size_t i, int slot) { f(items[i], slot); });
}

// A digit table and the jobs that read it: (G2 job?, job index, the job's
// scalar 0 within the table's span).
struct DigitGroup {
  SharedDigits digits;
  struct Member {
    bool g2;
    uint32_t job;
    size_t at;
  };
  std::vector<Member> members;
};

// Passes 1 and 2 of every job on one team, each pass one loop over the
// blocks of all the jobs: a proof's five MSMs are built in two parallel
// loops instead of ten, and a thread done with one job's blocks takes
// another's (at 2^16 ten loops' waits were a tenth of the MSMs' time).
// A group's jobs share its table: one window width for all of them, the one
// whose plans (each for the job's own terms and share of the team) cost
// least together, and one pass 2 over the group's scalars.
void BuildJobs(std::span<G1Job> g1, std::span<G2Job> g2, std::span<DigitGroup> groups, int t) {
  struct Block {
    int kind;  // 0: G1 job, 1: G2 job, 2: group
    uint32_t job;
    size_t k;
  };
  std::vector<Block> blocks;
  const auto add = [&](int kind, size_t job, size_t count) {
    for (size_t k = 0; k < count; ++k) blocks.push_back({kind, static_cast<uint32_t>(job), k});
  };
  for (size_t j = 0; j < g1.size(); ++j) add(0, j, static_cast<size_t>(g1[j].StartPass1()));
  for (size_t j = 0; j < g2.size(); ++j) add(1, j, static_cast<size_t>(g2[j].StartPass1()));
  RunItems(blocks, t, [&](const Block& b, int) {
    if (b.kind == 1) {
      g2[b.job].Pass1(static_cast<int>(b.k));
    } else {
      g1[b.job].Pass1(static_cast<int>(b.k));
    }
  });
  blocks.clear();
  for (G1Job& job : g1) job.JoinPass1();
  for (G2Job& job : g2) job.JoinPass1();
  std::vector<bool> shared1(g1.size()), shared2(g2.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    DigitGroup& g = groups[gi];
    const auto with = [&](const DigitGroup::Member& e, auto&& f) {
      return e.g2 ? f(g2[e.job], Weight<G2Affine>()) : f(g1[e.job], Weight<G1Affine>());
    };
    unsigned bits = 0;
    for (const auto& e : g.members) bits = std::max(bits, with(e, [](auto& job, double) { return job.Bits(); }));
    g.digits.bits = bits;
    std::array<double, kMaxWindow + 1> total{};
    std::vector<WindowPlans> plans(g.members.size());
    bool any = false;
    for (size_t k = 0; k < g.members.size(); ++k) {
      with(g.members[k], [&](auto& job, double weight) {
        if (job.Terms() == 0) return 0;
        any = true;
        plans[k] = RememberedPlans(job.Terms(), bits, job.PlanThreads());
        for (int c = kMinWindow; c <= kMaxWindow; ++c) total[c] += weight * plans[k].cost[c];
        return 0;
      });
    }
    if (!any) continue;
    int c = kMinWindow;
    for (int w = kMinWindow + 1; w <= kMaxWindow; ++w) {
      if (total[w] < total[c]) c = w;
    }
    g.digits.team = g.digits.scalars.size() >= kParallelScan ? t : 1;
    add(2, gi, g.digits.Start(c, t));
    for (size_t k = 0; k < g.members.size(); ++k) {
      const auto& e = g.members[k];
      (e.g2 ? shared2[e.job] : shared1[e.job]) = true;
      with(e, [&](auto& job, double) {
        if (job.Terms() > 0) job.UseShared(&g.digits, e.at, plans[k].plan[c]);
        return 0;
      });
    }
  }
  for (size_t j = 0; j < g1.size(); ++j) {
    if (!shared1[j]) add(0, j, g1[j].StartPass2(t));
  }
  for (size_t j = 0; j < g2.size(); ++j) {
    if (!shared2[j]) add(1, j, g2[j].StartPass2(t));
  }
  RunItems(blocks, t, [&](const Block& b, int thread) {
    if (b.kind == 2) {
      groups[b.job].digits.Pass(b.k, thread);
    } else if (b.kind == 1) {
      g2[b.job].Pass2(b.k, thread);
    } else {
      g1[b.job].Pass2(b.k, thread);
    }
  });
  for (DigitGroup& g : groups) {
    if (g.digits.digits.get() != nullptr) g.digits.Finish();
  }
  for (G1Job& job : g1) job.FinishPasses();
  for (G2Job& job : g2) job.FinishPasses();
}

// Groups of the jobs whose scalars lie in the span of another job's (the
// widest that holds them): the same memory, so the same values.
std::vector<DigitGroup> GroupByScalars(std::span<const G1Job> g1, std::span<const G2Job> g2) {
  struct Entry {
    bool g2;
    uint32_t job;
    std::span<const Limbs> scalars;
  };
  std::vector<Entry> all;
  for (size_t j = 0; j < g1.size(); ++j) all.push_back({false, static_cast<uint32_t>(j), g1[j].Scalars()});
  for (size_t j = 0; j < g2.size(); ++j) all.push_back({true, static_cast<uint32_t>(j), g2[j].Scalars()});
  const auto begin = [](std::span<const Limbs> x) { return reinterpret_cast<uintptr_t>(x.data()); };
  const auto end = [&](std::span<const Limbs> x) { return begin(x) + x.size_bytes(); };
  std::vector<size_t> root(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    root[i] = i;
    for (size_t k = 0; k < all.size(); ++k) {
      const auto& x = all[k].scalars;
      if (x.empty() || begin(x) > begin(all[i].scalars) || end(x) < end(all[i].scalars)) continue;
      // The widest, the first of equals: inputs over one span find one root.
      const size_t widest = all[root[i]].scalars.size();
      if (x.size() > widest || (x.size() == widest && k < root[i])) root[i] = k;
    }
  }
  std::vector<DigitGroup> out;
  for (size_t r = 0; r < all.size(); ++r) {
    size_t members = 0;
    for (size_t i = 0; i < all.size(); ++i) members += root[i] == r && !all[i].scalars.empty();
    if (members < 2) continue;
    DigitGroup& g = out.emplace_back();
    g.digits.scalars = all[r].scalars;
    for (size_t i = 0; i < all.size(); ++i) {
      if (root[i] != r || all[i].scalars.empty()) continue;
      g.members.push_back({all[i].g2, all[i].job, static_cast<size_t>(all[i].scalars.data() - all[r].scalars.data())});
    }
  }
  return out;
}

// Every task of every job on one team, largest first, so that the last ones
// to finish are short and no thread waits between one MSM and the next.
void RunJobs(std::span<G1Job> g1, std::span<G2Job> g2, int t) {
  struct Entry {
    uint32_t group, job, task;
    double cost;
  };
  std::vector<Entry> entries;
  for (size_t j = 0; j < g1.size(); ++j) {
    for (size_t i = 0; i < g1[j].TaskCount(); ++i) {
      entries.push_back({0, static_cast<uint32_t>(j), static_cast<uint32_t>(i), g1[j].TaskCost(i)});
    }
  }
  for (size_t j = 0; j < g2.size(); ++j) {
    for (size_t i = 0; i < g2[j].TaskCount(); ++i) {
      entries.push_back(
          {1, static_cast<uint32_t>(j), static_cast<uint32_t>(i), Weight<G2Affine>() * g2[j].TaskCost(i)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.cost > b.cost; });
  const size_t count = entries.size();
  if (count == 0) return;
  // Buckets are allocated on a thread's first task of their group.
  const int team = std::min(TeamSize(t), static_cast<int>(count));
  std::vector<std::unique_ptr<Worker<G1Affine, G1Jacobian>>> w1(static_cast<size_t>(team));
  std::vector<std::unique_ptr<Worker<G2Affine, G2Jacobian>>> w2(static_cast<size_t>(team));
  ParallelQueue(team, count, [&](size_t i, int slot) {
    const Entry& e = entries[i];
    if (e.group == 0) {
      auto& w = w1[static_cast<size_t>(slot)];
      if (!w) w = std::make_unique<Worker<G1Affine, G1Jacobian>>();
      g1[e.job].Run(e.task, *w);
    } else {
      auto& w = w2[static_cast<size_t>(slot)];
      if (!w) w = std::make_unique<Worker<G2Affine, G2Jacobian>>();
      g2[e.job].Run(e.task, *w);
    }
  });
}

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
  Job<A, J> job(points.first(n), scalars.first(n), forced, t, t);
  if constexpr (std::is_same_v<A, G1Affine>) {
    BuildJobs(std::span(&job, 1), {}, {}, t);
    RunJobs(std::span(&job, 1), {}, t);
  } else {
    BuildJobs({}, std::span(&job, 1), {}, t);
    RunJobs({}, std::span(&job, 1), t);
  }
  return job.Result();
}

// One job per input that fits a job's term indices; the others are summed
// at once on their own (MsmImpl splits them). at[k] is job k's input.
// Each job is planned for its share of the team (its weighted length against
// all of them): with the tasks of every job dealt out together, a job needs
// no more tasks than its share of the threads can take, and fewer bucket
// ranges per window cost less (see kScatterCost).
template <class A, class J>
void MakeJobs(std::span<const MsmInput<A>> in, int threads, double total, std::vector<J>& out,
              std::vector<Job<A, J>>& jobs, std::vector<size_t>& at) {
  const int t = ThreadCount(threads);
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t n = std::min(in[i].points.size(), in[i].scalars.size());
    if (n > kIndexMask) {
      out[i] = MsmImpl<A, J>(in[i].points, in[i].scalars, nullptr, threads);
      continue;
    }
    const double share = total > 0 ? Weight<A>() * static_cast<double>(n) / total : 1;
    const int planThreads = std::clamp(static_cast<int>(std::ceil(share * t)), 1, t);
    jobs.emplace_back(in[i].points, in[i].scalars, nullptr, t, planThreads);
    at.push_back(i);
  }
}

template <class A>
double TotalWeight(std::span<const MsmInput<A>> in) {
  double total = 0;
  for (const MsmInput<A>& x : in) total += Weight<A>() * static_cast<double>(std::min(x.points.size(), x.scalars.size()));
  return total;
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
  ParallelFor(ThreadCount(threads), out.size(), 4096, [&](size_t i) { out[i] = scalars[i].Regular(); });
  return out;
}

}  // namespace

namespace detail {

MsmPlan ChooseMsmPlan(size_t n, unsigned scalarBits, int threads) {
  return PlansByWindow(n, scalarBits, threads).Best();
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
MsmResults MsmMany(std::span<const MsmInput<G1Affine>> g1, std::span<const MsmInput<G2Affine>> g2,
                   int threads) {
  const int t = ThreadCount(threads);
  MsmResults out{std::vector<G1Jacobian>(g1.size(), G1Jacobian::Identity()),
                 std::vector<G2Jacobian>(g2.size(), G2Jacobian::Identity())};
  std::vector<G1Job> jobs1;
  std::vector<G2Job> jobs2;
  std::vector<size_t> at1, at2;
  const double total = TotalWeight(g1) + TotalWeight(g2);
  MakeJobs(g1, threads, total, out.g1, jobs1, at1);
  MakeJobs(g2, threads, total, out.g2, jobs2, at2);
  std::vector<DigitGroup> groups = GroupByScalars(jobs1, jobs2);
  BuildJobs(jobs1, jobs2, groups, t);
  RunJobs(jobs1, jobs2, t);
  for (size_t k = 0; k < jobs1.size(); ++k) out.g1[at1[k]] = jobs1[k].Result();
  for (size_t k = 0; k < jobs2.size(); ++k) out.g2[at2[k]] = jobs2[k].Result();
  return out;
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
