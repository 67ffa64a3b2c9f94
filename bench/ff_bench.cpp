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

}  // namespace
