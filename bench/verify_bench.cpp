// Verification: one proof at a time against batches of one key's proofs.
#include <benchmark/benchmark.h>

#include <vector>

#include "testutil/trapdoor.hpp"
#include "verifier/batch.hpp"
#include "verifier/verifier.hpp"

namespace {

using g16::testutil::Trapdoor;

// 4096 valid proofs of one key with 3 public signals, made once.
struct Proofs {
  Trapdoor trapdoor{11, 3};
  std::vector<g16::types::Proof> proofs;
  std::vector<std::vector<mpz_class>> inputs;
  Proofs() {
    for (int i = 0; i < 4096; ++i) {
      Trapdoor::Statement s = trapdoor.Prove();
      proofs.push_back(s.proof);
      inputs.push_back(std::move(s.inputs));
    }
  }
};
const Proofs& Shared() {
  static const Proofs p;
  return p;
}

// N single verifications, one after another (each on one thread).
void BM_VerifyEach(benchmark::State& state) {
  const Proofs& p = Shared();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    bool all = true;
    for (size_t i = 0; i < n; ++i) all = g16::verifier::Verify(p.trapdoor.vk(), p.proofs[i], p.inputs[i]) && all;
    if (!all) state.SkipWithError("a valid proof was refused");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyEach)->Name("verify_each")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// One batch of N (arg 2: threads, 0 every core).
void BM_VerifyBatch(benchmark::State& state) {
  const Proofs& p = Shared();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::span proofs = std::span(p.proofs).first(n);
  const std::span inputs = std::span(p.inputs).first(n);
  for (auto _ : state) {
    const std::vector<bool> valid = g16::verifier::VerifyBatch(p.trapdoor.vk(), proofs, inputs, static_cast<int>(state.range(1)));
    if (valid != std::vector<bool>(n, true)) state.SkipWithError("a valid proof was refused");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyBatch)
    ->Name("verify_batch")
    ->ArgNames({"", "threads"})
    ->ArgsProduct({{1, 16, 256, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
