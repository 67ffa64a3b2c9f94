// Montgomery multiplication: the portable CIOS words, the mulx/adx asm called
// directly, and Field::Mul, which dispatches between them at run time; also the
// sum of two products with one reduction. Each
// runs as a dependent chain (z = z * y: the latency seen by exponentiation and
// tower arithmetic) and over a batch of independent products (the throughput
// seen by FFT butterflies and batch conversions).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "curve/fp.hpp"
#include "ff/cpu.hpp"
#include "ff/element.hpp"
#include "ff/field.hpp"

namespace g16 {
namespace {

enum class Path { kPortable, kAdx, kDispatch, kSquarePortable, kSquareDispatch };

// The squaring paths ignore y.
template <class Tag, Path path>
inline void MulWords(ff::Limbs& z, const ff::Limbs& x, const ff::Limbs& y) {
  if constexpr (path == Path::kPortable) {
    ff::detail::MulPortable<Tag>(z, x, y);
  } else if constexpr (path == Path::kAdx) {
#if G16_FF_HAVE_ADX_ASM
    ff::detail::MulAdx<Tag>(z, x, y);
#endif
  } else if constexpr (path == Path::kDispatch) {
    ff::detail::Mul<Tag>(z, x, y);
  } else if constexpr (path == Path::kSquarePortable) {
    ff::detail::MulPortable<Tag>(z, x, x);
  } else {
    ff::detail::Square<Tag>(z, x);
  }
}

bool Unavailable(benchmark::State& state, Path path) {
  if (path == Path::kAdx && !(G16_FF_HAVE_ADX_ASM && ff::cpu::HasBmi2Adx())) {
    state.SkipWithError("no mulx/adx path on this build or CPU");
    return true;
  }
  return false;
}

template <class Tag>
ff::Field<Tag> RandomElement(std::mt19937_64& rng) {
  ff::Limbs w;
  for (auto& word : w) word = rng();
  w[3] >>= 3;  // below 2^253 < q: a reduced Montgomery word pattern
  return ff::Field<Tag>::FromMontWords(w);
}

// z = z * y, each product waiting for the previous one.
template <class Tag, Path path>
void BM_MulChain(benchmark::State& state) {
  if (Unavailable(state, path)) return;
  std::mt19937_64 rng(1);
  ff::Limbs z = RandomElement<Tag>(rng).v;
  const ff::Limbs y = RandomElement<Tag>(rng).v;
  for (auto _ : state) {
    MulWords<Tag, path>(z, z, y);
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(state.iterations());
}

// z = z * y + x * w with one reduction, the core of the F_p2 product, each sum
// waiting for the previous one.
template <class Tag, bool portable>
void BM_MulSumChain(benchmark::State& state) {
  std::mt19937_64 rng(3);
  ff::Limbs z = RandomElement<Tag>(rng).v;
  const ff::Limbs y = RandomElement<Tag>(rng).v, x = RandomElement<Tag>(rng).v,
                  w = RandomElement<Tag>(rng).v;
  for (auto _ : state) {
    if constexpr (portable) {
      ff::detail::MulSumPortable<Tag>(z, z, y, x, w);
    } else {
      ff::detail::MulSum<Tag>(z, z, y, x, w);
    }
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(state.iterations());
}

// out[i] = x[i] * y[i] over 1024 independent pairs.
template <class Tag, Path path>
void BM_MulBatch(benchmark::State& state) {
  if (Unavailable(state, path)) return;
  constexpr size_t n = 1024;
  std::mt19937_64 rng(2);
  std::vector<ff::Limbs> x(n), y(n), out(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = RandomElement<Tag>(rng).v;
    y[i] = RandomElement<Tag>(rng).v;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) MulWords<Tag, path>(out[i], x[i], y[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

using FpTag = curve::BaseFieldTag;
using ElementTag = ff::ScalarFieldTag;

BENCHMARK(BM_MulChain<FpTag, Path::kPortable>)->Name("fp_mul_portable");
BENCHMARK(BM_MulChain<FpTag, Path::kAdx>)->Name("fp_mul_adx");
BENCHMARK(BM_MulChain<FpTag, Path::kDispatch>)->Name("fp_mul_dispatch");
BENCHMARK(BM_MulChain<FpTag, Path::kSquarePortable>)->Name("fp_square_portable");
BENCHMARK(BM_MulChain<FpTag, Path::kSquareDispatch>)->Name("fp_square_dispatch");
BENCHMARK(BM_MulSumChain<FpTag, true>)->Name("fp_mulsum_portable");
BENCHMARK(BM_MulSumChain<FpTag, false>)->Name("fp_mulsum_dispatch");
BENCHMARK(BM_MulBatch<FpTag, Path::kPortable>)->Name("fp_mul_portable_batch");
BENCHMARK(BM_MulBatch<FpTag, Path::kAdx>)->Name("fp_mul_adx_batch");
BENCHMARK(BM_MulBatch<FpTag, Path::kDispatch>)->Name("fp_mul_dispatch_batch");
BENCHMARK(BM_MulBatch<FpTag, Path::kSquarePortable>)->Name("fp_square_portable_batch");
BENCHMARK(BM_MulBatch<FpTag, Path::kSquareDispatch>)->Name("fp_square_dispatch_batch");
BENCHMARK(BM_MulChain<ElementTag, Path::kPortable>)->Name("element_mul_portable");
BENCHMARK(BM_MulChain<ElementTag, Path::kAdx>)->Name("element_mul_adx");
BENCHMARK(BM_MulChain<ElementTag, Path::kDispatch>)->Name("element_mul_dispatch");
BENCHMARK(BM_MulBatch<ElementTag, Path::kPortable>)->Name("element_mul_portable_batch");
BENCHMARK(BM_MulBatch<ElementTag, Path::kAdx>)->Name("element_mul_adx_batch");
BENCHMARK(BM_MulBatch<ElementTag, Path::kDispatch>)->Name("element_mul_dispatch_batch");

}  // namespace
}  // namespace g16
