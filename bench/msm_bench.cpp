// msm_g1/LOG2N/THREADS and msm_g2/LOG2N/THREADS: MSM over 2^LOG2N distinct
// points with uniform scalars below r, on one thread, two (a small machine)
// and all cores. The Time column is wall-clock time; CPU is the calling
// thread's only.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "curve/batch_add.hpp"
#include "curve/msm.hpp"

namespace {

using g16::ff::Limbs;
using namespace g16::curve;

// Distinct points s*G, (s+1)*G, ...: each thread starts at its own multiple
// of G and walks by additions, then one batch conversion to affine.
template <class A, class J>
std::vector<A> DistinctPoints(size_t n) {
  std::vector<J> jac(n);
  const J g = J::FromAffine(A::Generator());
#pragma omp parallel
  {
    const size_t team = static_cast<size_t>(omp_get_num_threads());
    const size_t id = static_cast<size_t>(omp_get_thread_num());
    const size_t lo = n * id / team, hi = n * (id + 1) / team;
    J p = g;
    p.ScalarMul(p, Limbs{1000003 + lo, 0, 0, 0});
    for (size_t i = lo; i < hi; ++i) {
      jac[i] = p;
      p.Add(p, g);
    }
  }
  std::vector<A> out(n);
  BatchToAffine(std::span<const J>(jac), std::span<A>(out));
  return out;
}

// Uniform below r by rejection from 254-bit draws.
std::vector<Limbs> RandomScalars(size_t n, uint64_t seed) {
  constexpr Limbs r = g16::ff::Element::kModulus;
  std::mt19937_64 rng(seed);
  std::vector<Limbs> out(n);
  for (Limbs& k : out) {
    do {
      k = {rng(), rng(), rng(), rng() >> 2};
    } while (g16::ff::Compare(k, r) >= 0);
  }
  return out;
}

// Inputs are built once per size and kept for the process (never on disk).
template <class A, class J>
const std::vector<A>& PointsFor(int log2n) {
  static std::map<int, std::vector<A>> cache;
  auto it = cache.find(log2n);
  if (it == cache.end()) it = cache.emplace(log2n, DistinctPoints<A, J>(size_t{1} << log2n)).first;
  return it->second;
}
const std::vector<Limbs>& ScalarsFor(int log2n) {
  static std::map<int, std::vector<Limbs>> cache;
  auto it = cache.find(log2n);
  if (it == cache.end()) it = cache.emplace(log2n, RandomScalars(size_t{1} << log2n, 42)).first;
  return it->second;
}

template <class A, class J, J (*Msm)(std::span<const A>, std::span<const Limbs>, int)>
void BM_Msm(benchmark::State& state) {
  const int log2n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const auto& points = PointsFor<A, J>(log2n);
  const auto& scalars = ScalarsFor(log2n);
  for (auto _ : state) benchmark::DoNotOptimize(Msm(points, scalars, threads));
}

template <int... Log2n>
void Sizes(benchmark::internal::Benchmark* b) {
  const int all = omp_get_max_threads();
  for (int log2n : {Log2n...}) {
    b->Args({log2n, 1});
    if (all > 2) b->Args({log2n, 2});
    if (all > 1) b->Args({log2n, all});
  }
}

void BM_MsmG1(benchmark::State& state) { BM_Msm<G1Affine, G1Jacobian, MsmG1>(state); }
void BM_MsmG2(benchmark::State& state) { BM_Msm<G2Affine, G2Jacobian, MsmG2>(state); }
BENCHMARK(BM_MsmG1)->Name("msm_g1")->Apply(Sizes<16, 18, 20>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsmG2)->Name("msm_g2")->Apply(Sizes<16>)->Unit(benchmark::kMillisecond);

// batch_add/PATH and batch_add_g2/PATH: 1024 shared-inversion additions of
// distinct points into 1024 buckets (the MSM's full batch), per path; the
// time is per batch.
template <class A, class J, BatchAddPath Path>
void BM_BatchAdd(benchmark::State& state) {
  if (!BatchAddAvailable(Path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  constexpr size_t kTerms = 1024;
  const auto& points = PointsFor<A, J>(11);
  std::vector<A> buckets(points.begin(), points.begin() + kTerms);
  std::vector<A*> dst(kTerms);
  std::vector<const A*> src(kTerms);
  std::vector<uint8_t> negate(kTerms);
  for (size_t k = 0; k < kTerms; ++k) {
    dst[k] = &buckets[(k * 389) % kTerms];
    src[k] = &points[kTerms + k];
    negate[k] = k & 1;
  }
  for (auto _ : state) AddDistinctX(Path, dst, src, negate);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTerms));
  state.SetLabel("per batch of 1024");
}
BENCHMARK(BM_BatchAdd<G1Affine, G1Jacobian, BatchAddPath::kPortable>)->Name("batch_add/portable");
BENCHMARK(BM_BatchAdd<G1Affine, G1Jacobian, BatchAddPath::kIfma>)->Name("batch_add/ifma");
BENCHMARK(BM_BatchAdd<G2Affine, G2Jacobian, BatchAddPath::kPortable>)->Name("batch_add_g2/portable");
BENCHMARK(BM_BatchAdd<G2Affine, G2Jacobian, BatchAddPath::kIfma>)->Name("batch_add_g2/ifma");

}  // namespace
