// group_dft/<group>/K: the inverse transform of 2^K points as ptau prepare
// runs it for one block (convert/group_fft.hpp's GroupDft), with the product
// by 1 / 2^K; CPU seconds over all threads beside the wall time, since the
// machine this runs on is often shared. group_dft_radix2/<group>/K: the
// radix-2 transform, the four-step one's baseline in G1.
// group_dft_portable/<group>/K: the same on the portable products, the fast
// path's baseline.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "convert/group_fft.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "prover/fft.hpp"

namespace {

using namespace g16;

template <class C>
std::vector<curve::Jacobian<C>> Points(size_t n) {
  // Multiples of one random point: cheap to make, as general as any for the transform.
  using J = curve::Jacobian<C>;
  std::mt19937_64 rng(1);
  J p;
  p.ScalarMul(J::Generator(), ff::Limbs{rng(), rng(), rng(), rng() >> 3});
  std::vector<J> out(n);
  out[0] = p;
  for (size_t i = 1; i < n; ++i) out[i].Add(out[i - 1], p);
  return out;
}

enum class Kind { kPicked, kRadix2 };

template <class C, bool kPortable, Kind kKind = Kind::kPicked>
void BM_GroupDft(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  const auto input = Points<C>(size_t{1} << k);
  ff::Element omegaInv, scale;
  omegaInv.Inverse(prover::RootOfUnity(k));
  scale.Inverse(ff::Element::FromUint64(input.size()));
  for (auto _ : state) {
    auto a = input;
    if (kKind == Kind::kRadix2) convert::GroupDftInPlace<C>(std::span(a), omegaInv, 0, kPortable, &scale);
    else convert::GroupDft<C>(std::span(a), omegaInv, 0, kPortable, &scale);
    benchmark::DoNotOptimize(a.data());
  }
}

BENCHMARK(BM_GroupDft<curve::G1Curve, false>)->Name("group_dft/g1")->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GroupDft<curve::G2Curve, false>)->Name("group_dft/g2")->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GroupDft<curve::G1Curve, false, Kind::kRadix2>)->Name("group_dft_radix2/g1")->Arg(12)->Arg(16)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GroupDft<curve::G1Curve, true>)->Name("group_dft_portable/g1")->Arg(12)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GroupDft<curve::G2Curve, true>)->Name("group_dft_portable/g2")->Arg(12)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
