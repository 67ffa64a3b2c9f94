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

int ThreadCount(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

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

// Estimated cost of one plan in mixed-addition units: each task adds its share
// of the points into 2^(c-1) buckets, then folds the buckets with the running
// sum (2 full additions per bucket, about 1.5 mixed ones each). Tasks run in
// rounds of `threads`.
double PlanCost(size_t n, unsigned bits, int threads, int c, int chunks) {
  const double windows = WindowCount(bits, c);
  const double tasks = windows * chunks;
  const double rounds = std::ceil(tasks / threads);
  const double buckets = static_cast<double>(uint64_t{1} << (c - 1));
  const double perTask = static_cast<double>(n) / chunks + 3.0 * buckets;
  // Merging chunk sums and the c doublings per window between windows.
  return rounds * perTask + tasks + windows * c;
}

// Sum of one bucket set, sum_j (j + 1) * bucket[j], by running sums:
// after step j, running = sum_{i >= j} bucket[i] and total collects each
// running value once per index at or below it. 2 additions per bucket.
template <class J>
J FoldBuckets(std::span<const J> buckets) {
  J running = J::Identity(), total = J::Identity();
  for (size_t j = buckets.size(); j-- > 0;) {
    if (!buckets[j].IsIdentity()) running.Add(running, buckets[j]);
    if (!running.IsIdentity()) total.Add(total, running);
  }
  return total;
}

template <class A, class J>
J MsmImpl(std::span<const A> points, std::span<const Limbs> scalars, const detail::MsmPlan* forced,
          int threads) {
  const size_t n = std::min(points.size(), scalars.size());
  const int t = ThreadCount(threads);
  if (n == 0) return J::Identity();

  // Pass 1: drop zero scalars and identity points, add points with scalar 1
  // straight away, and collect the rest in order. Contiguous blocks per thread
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
      const Limbs& s = scalars[i];
      if (points[i].infinity || ff::IsZero(s)) continue;
      if (IsOneScalar(s)) {
        ones.AddMixed(ones, points[i]);
        continue;
      }
      idx.push_back(static_cast<uint32_t>(i));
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
  const int chunks = std::clamp<int>(plan.chunks, 1, static_cast<int>(std::min<size_t>(m, 1 << 16)));
  const int windows = WindowCount(bits, c);
  const int half = 1 << (c - 1);

  // Pass 2: signed digits, window-major so that each window task streams its
  // row. Digit d = raw + carry; d >= 2^(c-1) becomes d - 2^c with a carry.
  std::vector<int16_t> digits(static_cast<size_t>(windows) * m);
#pragma omp parallel for num_threads(t) schedule(static)
  for (size_t j = 0; j < m; ++j) {
    const Limbs& s = scalars[idx[j]];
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
    std::vector<J> buckets(half);
#pragma omp for schedule(dynamic, 1)
    for (int task = 0; task < tasks; ++task) {
      const int w = task / chunks, k = task % chunks;
      const size_t lo = m * k / chunks, hi = m * (k + 1) / chunks;
      std::fill(buckets.begin(), buckets.end(), J::Identity());
      const int16_t* row = digits.data() + static_cast<size_t>(w) * m;
      for (size_t j = lo; j < hi; ++j) {
        const int d = row[j];
        if (d > 0) {
          buckets[d - 1].AddMixed(buckets[d - 1], points[idx[j]]);
        } else if (d < 0) {
          buckets[-d - 1].AddMixed(buckets[-d - 1], points[idx[j]].Neg());
        }
      }
      partial[task] = FoldBuckets<J>(buckets);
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
  MsmPlan best{kMinWindow, 1};
  double bestCost = std::numeric_limits<double>::infinity();
  const int maxChunks = static_cast<int>(std::clamp<size_t>(n / 64, 1, 4 * static_cast<size_t>(t)));
  for (int c = kMinWindow; c <= kMaxWindow; ++c) {
    for (int k = 1; k <= maxChunks; ++k) {
      const double cost = PlanCost(n, scalarBits, t, c, k);
      if (cost < bestCost) {
        bestCost = cost;
        best = {c, k};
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

G1Jacobian MsmG1(std::span<const G1Affine> points, std::span<const ff::Limbs> scalars, int threads) {
  return MsmImpl<G1Affine, G1Jacobian>(points, scalars, nullptr, threads);
}
G2Jacobian MsmG2(std::span<const G2Affine> points, std::span<const ff::Limbs> scalars, int threads) {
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
