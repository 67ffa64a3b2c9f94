// prove_loaded/K/T: the C++ API's proof with the key loaded once (as a service
// or an app holds it): read the .wtns bytes, prove with a kept workspace,
// write both texts. prove_capi/K: the same through the C library (g16_prove_alloc
// on a key loaded once), so the two differ only by the C boundary. T threads
// (0: every core); one thread is the figure a shared machine disturbs least,
// and the CPU time is the whole process's, as the bindings' loops report it. The
// bindings' own loops (bindings/python/bench.py, bindings/node/bench.js) time
// the same files (the cache folder zkey-K that prove_zkey makes).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "binfmt/wtns.hpp"
#include "binfmt/zkey.hpp"
#include "g16/g16.h"
#include "parsers/groth16_json.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"

namespace g16::bench {
// zkey_bench.cpp: the folder holding circuit.zkey and witness.wtns, or an error.
std::string ZkeyFiles(int log2m, std::filesystem::path& dir);
// Witness entries 1 .. nPublic as the texts' integers.
types::Witness PublicSignals(std::span<const ff::Limbs> w, int64_t nPublic);
}  // namespace g16::bench

namespace {

using namespace g16;
namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_ProveLoaded(benchmark::State& state) {
  fs::path dir;
  if (std::string e = bench::ZkeyFiles(static_cast<int>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  Result<types::ProvingKey> key = binfmt::LoadZkey(dir / "circuit.zkey");
  if (!key.ok()) return state.SkipWithError(key.error().message.c_str());
  const std::vector<uint8_t> wtns = Bytes(dir / "witness.wtns");
  prover::Workspace ws;
  prover::ProveOptions o;
  o.diagnostics = false;
  o.workspace = &ws;
  o.threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Result<std::vector<ff::Limbs>> w = binfmt::ReadWtns(wtns);
    if (!w.ok()) return state.SkipWithError(w.error().message.c_str());
    Result<types::Proof> p = prover::GenerateProof(*key, *w, o);
    if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
    const types::Witness pub = bench::PublicSignals(*w, key->nPublic);
    benchmark::DoNotOptimize(parsers::ProofToGroth16Json(*p).size() + parsers::ScalarsToGroth16Json(pub).size());
  }
}
BENCHMARK(BM_ProveLoaded)->Name("prove_loaded")->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_ProveCapi(benchmark::State& state) {
  fs::path dir;
  if (std::string e = bench::ZkeyFiles(static_cast<int>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  g16_error err;
  g16_key* key = nullptr;
  if (g16_key_load_file((dir / "circuit.zkey").c_str(), 0, &key, &err) != G16_OK)
    return state.SkipWithError(err.message);
  const std::vector<uint8_t> wtns = Bytes(dir / "witness.wtns");
  for (auto _ : state) {
    char *proof = nullptr, *pub = nullptr;
    if (g16_prove_alloc(key, wtns.data(), wtns.size(), static_cast<int>(state.range(1)), &proof, &pub, &err) !=
        G16_OK) {
      g16_key_free(key);
      return state.SkipWithError(err.message);
    }
    g16_free(proof);
    g16_free(pub);
  }
  g16_key_free(key);
}
BENCHMARK(BM_ProveCapi)->Name("prove_capi")->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
