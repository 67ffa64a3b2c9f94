// Scalar-field arithmetic, the fast transform and the polynomial routines.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

#include "ff/element.hpp"
#include "prover/arithmetic.hpp"
#include "prover/fft.hpp"
#include "utils/utils.hpp"

namespace {

using g16::ff::Element;

std::vector<Element> RandomElements(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Element> v(n);
  for (auto& e : v) e = Element::FromMontWords({rng(), rng(), rng(), rng() >> 3});
  return v;
}

// A chain of dependent multiplications: latency of one Montgomery product.
void element_mul(benchmark::State& state) {
  auto v = RandomElements(2, 1);
  Element x = v[0];
  const Element y = v[1];
  for (auto _ : state) {
    x.Mul(x, y);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(element_mul);

void element_inverse(benchmark::State& state) {
  auto v = RandomElements(1, 2);
  Element x = v[0];
  for (auto _ : state) {
    x.Inverse(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(element_inverse);

// element_inverse alternates between two values, whose few hundred branches a
// modern predictor learns; the MSM inverts a new value every batch. Here each
// inversion takes the next of 4096 random values.
void element_inverse_random(benchmark::State& state) {
  const auto v = RandomElements(4096, 4);
  size_t i = 0;
  for (auto _ : state) {
    Element x;
    x.Inverse(v[i++ & 4095]);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(element_inverse_random);

// fft/LOG2N/THREADS: one forward transform on a prepared domain.
void fft(benchmark::State& state) {
  const auto log2n = static_cast<unsigned>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const g16::prover::Domain d(log2n, threads);
  auto data = RandomElements(d.Size(), 3);
  for (auto _ : state) {
    g16::prover::FftInPlace(data, d, threads);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(fft)
    ->ArgsProduct({{16, 20}, {1, omp_get_max_threads()}})
    ->Unit(benchmark::kMillisecond);

// fft_path/PATH/LOG2N: the same forward transform on one thread on a chosen
// path (portable or ifma), to compare the two in one sitting.
template <g16::prover::FftPath Path>
void fft_path(benchmark::State& state) {
  if (!g16::prover::FftPathAvailable(Path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const g16::prover::Domain d(static_cast<unsigned>(state.range(0)), 1);
  auto data = RandomElements(d.Size(), 3);
  const g16::prover::FftPath before = g16::prover::SetFftPath(Path);
  for (auto _ : state) {
    g16::prover::FftInPlace(data, d, 1);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  g16::prover::SetFftPath(before);
}
BENCHMARK(fft_path<g16::prover::FftPath::kPortable>)->Name("fft_path/portable")->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(fft_path<g16::prover::FftPath::kIfma>)->Name("fft_path/ifma")->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

// The arithmetic benchmark's data: 1000 random coefficients below 2^248 and the same
// list reversed, in both representations.
struct PolyData {
  std::vector<mpz_class> p, q;
  std::vector<Element> pe, qe;
  PolyData() {
    gmp_randclass g(gmp_randinit_default);
    g.seed(4);
    for (int i = 0; i < 1000; ++i) p.push_back(mpz_class(g.get_z_bits(248)));
    q.assign(p.rbegin(), p.rend());
    pe = g16::utils::BigIntArrayToElementArray(p);
    qe = g16::utils::BigIntArrayToElementArray(q);
  }
};
const PolyData& Polys() {
  static const PolyData data;
  return data;
}

void polynomialMul(benchmark::State& state) {
  const PolyData& d = Polys();
  for (auto _ : state) benchmark::DoNotOptimize(g16::prover::polynomialMul(d.p, d.q));
}
BENCHMARK(polynomialMul)->Unit(benchmark::kMillisecond);

void polynomialMulE(benchmark::State& state) {
  const PolyData& d = Polys();
  for (auto _ : state) benchmark::DoNotOptimize(g16::prover::polynomialMulE(d.pe, d.qe));
}
BENCHMARK(polynomialMulE)->Unit(benchmark::kMillisecond);

}  // namespace
