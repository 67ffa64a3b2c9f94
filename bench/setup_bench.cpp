#include <benchmark/benchmark.h>

#include "setup/setup.hpp"

namespace {

// A whole test circuit in memory: the constraint system, the witness and both keys
// (about 5 * 2^log2n G1 and 2^log2n G2 fixed-base products). Writing the files is
// not included. setup_zkey: the same circuit with its key in the zkey basis
// (odd-coset H, rows instead of tables).
template <auto Generate>
void BM_Setup(benchmark::State& state) {
  const int64_t n = int64_t{1} << state.range(0);
  for (auto _ : state) {
    auto c = Generate({n, 2, 1, 0});
    if (!c.ok()) {
      state.SkipWithError(c.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Setup<g16::setup::GenerateCircuit>)->Name("setup")->Arg(16)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Setup<g16::setup::GenerateZkeyCircuit>)->Name("setup_zkey")->Arg(16)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
