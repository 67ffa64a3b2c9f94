// Group operations: g1_add_mixed (one Jacobian + affine addition),
// g1_scalar_mul / g2_scalar_mul (uniform scalars below r, endomorphism split),
// g1_mul_fixed_scalar/N (one scalar, N points) and g2_subgroup_check (the
// decoder's test on a G2 point).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace {

using g16::ff::Limbs;
using namespace g16::curve;

constexpr int kInputs = 64;

// The fixed seed makes every call return the same sequence, so a longer list starts with the
// shorter one: Scalars(65) begins with the 64 values of Scalars(64).
std::vector<Limbs> Scalars(int n) {
  std::mt19937_64 rng(1);
  std::vector<Limbs> out(static_cast<size_t>(n));
  for (Limbs& k : out) {
    k = {rng(), rng(), rng(), rng() >> 3};  // below 2^253 < r
  }
  return out;
}

// Multiples k G of the generator, one per scalar, so each point lies in the generator's subgroup.
template <class J>
std::vector<J> Points(int n) {
  const std::vector<Limbs> ks = Scalars(n);
  std::vector<J> out;
  for (const Limbs& k : ks) out.push_back(J().ScalarMul(J::Generator(), k));
  return out;
}

void g1_add_mixed(benchmark::State& state) {
  const std::vector<G1Jacobian> pts = Points<G1Jacobian>(kInputs);
  std::vector<G1Affine> aff(pts.size());
  BatchToAffine(std::span<const G1Jacobian>(pts), std::span<G1Affine>(aff));
  G1Jacobian acc = pts[0];
  size_t i = 0;
  for (auto _ : state) {
    // Each sum feeds the next addition, so this times a dependent chain. The first step adds
    // pts[0] to its own affine form, a doubling; the index then wraps after 64 points.
    acc.AddMixed(acc, aff[i++ % aff.size()]);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(g1_add_mixed);

template <class J>
void ScalarMulBench(benchmark::State& state) {
  const std::vector<J> pts = Points<J>(kInputs);
  // One scalar more than points: the indices wrap at 64 and 65, so a point meets a different
  // scalar on each pass and pairs repeat only after 64 * 65 = 4160 iterations.
  const std::vector<Limbs> ks = Scalars(kInputs + 1);
  size_t i = 0;
  J out;
  for (auto _ : state) {
    out.ScalarMul(pts[i % pts.size()], ks[(i + 1) % ks.size()]);
    benchmark::DoNotOptimize(out);
    ++i;
  }
}
void g1_scalar_mul(benchmark::State& state) { ScalarMulBench<G1Jacobian>(state); }
void g2_scalar_mul(benchmark::State& state) { ScalarMulBench<G2Jacobian>(state); }
BENCHMARK(g1_scalar_mul)->Unit(benchmark::kMicrosecond);
BENCHMARK(g2_scalar_mul)->Unit(benchmark::kMicrosecond);

// One scalar times N points on one thread (a key's C and H sections over a
// contribution's delta, the shared twiddle products of a group transform):
// the fastest path, and the portable one beside it. Items are points;
// compare the time per item with g1_scalar_mul / g2_scalar_mul.
template <class J>
void MulFixedBench(benchmark::State& state, bool portable) {
  using A = decltype(J().ToAffine());
  const std::vector<J> pts = Points<J>(kInputs);
  std::vector<A> base(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < base.size(); ++i) base[i] = pts[i % pts.size()].ToAffine();
  const Limbs k = Scalars(1)[0];
  std::vector<A> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = base;
    state.ResumeTiming();
    MulFixedScalar(work, k, portable);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void g1_mul_fixed_scalar(benchmark::State& state) { MulFixedBench<G1Jacobian>(state, false); }
void g1_mul_fixed_scalar_portable(benchmark::State& state) { MulFixedBench<G1Jacobian>(state, true); }
void g2_mul_fixed_scalar(benchmark::State& state) { MulFixedBench<G2Jacobian>(state, false); }
void g2_mul_fixed_scalar_portable(benchmark::State& state) { MulFixedBench<G2Jacobian>(state, true); }
BENCHMARK(g1_mul_fixed_scalar)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(g1_mul_fixed_scalar_portable)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(g2_mul_fixed_scalar)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(g2_mul_fixed_scalar_portable)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

void g2_subgroup_check(benchmark::State& state) {
  const std::vector<G2Jacobian> pts = Points<G2Jacobian>(kInputs);
  std::vector<G2Affine> aff(pts.size());
  BatchToAffine(std::span<const G2Jacobian>(pts), std::span<G2Affine>(aff));
  size_t i = 0;
  for (auto _ : state) {
    // The inputs are multiples of the generator, so the time is that of accepting a member, not of
    // rejecting an outside point.
    const bool in = aff[i++ % aff.size()].IsInSubgroup();
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(g2_subgroup_check)->Unit(benchmark::kMicrosecond);

}  // namespace
