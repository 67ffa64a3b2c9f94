// prove/K: one whole proof for a generated circuit whose domain has 2^K points,
// key and witness loaded once outside the timing. prove_h/K times only the
// quotient polynomial (table sums and transforms), so the rest of prove/K is
// the multi-scalar multiplications and the blinding terms.
// Counters: peak_rss_mb, the peak resident memory while proving (the high-water
// mark is reset after loading, so it counts the loaded key plus the prover).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "parsers/parsers.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"

namespace {

using namespace g16;

struct Loaded {
  types::Pk pk;
  types::Witness w;
  std::string error;
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The circuit's domain is exactly 2^log2m: the key holds one extra row per
// public signal and one for the constant, so that many fewer constraints.
constexpr int64_t kPublics = 2;

// Generated once into the cache folder as JSON, then read back like any key.
const Loaded& CircuitFor(int log2m) {
  static std::map<int, Loaded> cache;
  auto it = cache.find(log2m);
  if (it != cache.end()) return it->second;
  Loaded& out = cache[log2m];
  const std::filesystem::path dir =
      std::filesystem::path(G16_BENCH_CACHE_DIR) / ("prove-" + std::to_string(log2m));
  if (!std::filesystem::exists(dir / "witness.json")) {
    setup::Options o;
    o.constraints = (int64_t{1} << log2m) - kPublics - 1;
    o.publics = kPublics;
    o.seed = 20 + static_cast<uint64_t>(log2m);
    Result<setup::Circuit> c = setup::GenerateCircuit(o);
    if (!c.ok()) return out.error = c.error().message, out;
    if (Status st = setup::WriteCircuit(*c, dir)) return out.error = st->message, out;
  }
  Result<types::Pk> pk = parsers::ParsePk(Slurp(dir / "proving_key.json"));
  if (!pk.ok()) return out.error = pk.error().message, out;
  Result<types::Witness> w = parsers::ParseWitness(Slurp(dir / "witness.json"));
  if (!w.ok()) return out.error = w.error().message, out;
  out.pk = std::move(*pk);
  out.w = std::move(*w);
  return out;
}

// Resets the peak-RSS high-water mark to the current RSS (Linux clear_refs 5).
void ResetPeakRss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double PeakRssMb() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Prove(benchmark::State& state) {
  const Loaded& c = CircuitFor(static_cast<int>(state.range(0)));
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  prover::ProveOptions o;
  o.diagnostics = false;
  ResetPeakRss();
  for (auto _ : state) {
    Result<prover::ProofResult> p = prover::GenerateProof(c.pk, c.w, o);
    if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["peak_rss_mb"] = PeakRssMb();
}
BENCHMARK(BM_Prove)->Name("prove")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProveH(benchmark::State& state) {
  const Loaded& c = CircuitFor(static_cast<int>(state.range(0)));
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(prover::calculateHLimbs(c.pk, c.w, 0, false));
}
BENCHMARK(BM_ProveH)->Name("prove_h")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
