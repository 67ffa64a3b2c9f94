// Montgomery multiplication: the portable CIOS words, the mulx/adx asm called
// directly, and Field::Mul, which dispatches between them at run time; also the
// F_q[i] product with one reduction per coefficient. Each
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

// (z0 + z1 i) = (z0 + z1 i)(y0 + y1 i) with two reductions, the F_p2 product,
// each waiting for the previous one.
template <class Tag, bool portable>
void BM_MulComplexChain(benchmark::State& state) {
  std::mt19937_64 rng(3);
  ff::Limbs z0 = RandomElement<Tag>(rng).v, z1 = RandomElement<Tag>(rng).v;
  const ff::Limbs y0 = RandomElement<Tag>(rng).v, y1 = RandomElement<Tag>(rng).v;
  for (auto _ : state) {
    if constexpr (portable) {
      ff::detail::MulComplexPortable<Tag>(z0, z1, z0, z1, y0, y1);
    } else {
      ff::detail::MulComplex<Tag>(z0, z1, z0, z1, y0, y1);
    }
    benchmark::DoNotOptimize(z0);
    benchmark::DoNotOptimize(z1);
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
BENCHMARK(BM_MulComplexChain<FpTag, true>)->Name("fp_mulcomplex_portable");
BENCHMARK(BM_MulComplexChain<FpTag, false>)->Name("fp_mulcomplex_dispatch");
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
