// ptau_prepare/K: what `g16 ptau prepare` does for a power-K file with one
// beacon contribution (made once into the cache folder): the Lagrange
// sections of all four sources, written to a file.
// ptau_verify/K: what `g16 ptau verify` does on the prepared file: every
// record, every section's powers, the hash chain and the Lagrange sections.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/memory.hpp"
#include "ceremony/ptau_ops.hpp"

namespace g16::bench {

namespace fs = std::filesystem;

// The folder holding beacon.ptau and final.ptau for power k, or an error
// (zkey_verify/K takes its ptau from here too).
std::string PtauFiles(uint32_t k, fs::path& dir) {
  dir = fs::path(G16_BENCH_CACHE_DIR) / ("ptau-" + std::to_string(k));
  if (fs::exists(dir / "final.ptau")) return "";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  const auto none = [](const std::string&) {};
  if (Status s = ceremony::WriteNewPtau(dir / "new.ptau", k, 0, none)) return s->message;
  auto fresh = ceremony::OpenPtau(dir / "new.ptau");
  if (!fresh) return fresh.error().message;
  const std::vector<uint8_t> hash{1, 2, 3, 4};
  ceremony::ChaChaRng rng(ceremony::BeaconSeed(hash, 10));
  ceremony::Contribution params;
  params.type = 1;
  params.beaconExp = 10;
  params.beaconHash = hash;
  if (auto r = ceremony::Contribute(*fresh, dir / "beacon.ptau", rng, params, 0, none); !r) return r.error().message;
  auto beacon = ceremony::OpenPtau(dir / "beacon.ptau");
  if (!beacon) return beacon.error().message;
  if (Status s = ceremony::Prepare(*beacon, dir / "final.ptau", 0, none)) return s->message;
  return "";
}

}  // namespace g16::bench

namespace {

using namespace g16;
namespace fs = std::filesystem;
using bench::PtauFiles;

void BM_PtauPrepare(benchmark::State& state) {
  fs::path dir;
  if (std::string e = PtauFiles(static_cast<uint32_t>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  for (auto _ : state) {
    auto in = ceremony::OpenPtau(dir / "beacon.ptau");
    if (!in) return state.SkipWithError(in.error().message.c_str());
    if (Status s = ceremony::Prepare(*in, dir / "again.ptau", 0, [](const std::string&) {}))
      return state.SkipWithError(s->message.c_str());
  }
  fs::remove(dir / "again.ptau");
}

void BM_PtauVerify(benchmark::State& state) {
  fs::path dir;
  if (std::string e = PtauFiles(static_cast<uint32_t>(state.range(0)), dir); !e.empty())
    return state.SkipWithError(e.c_str());
  bench::ResetPeakRss();
  for (auto _ : state) {
    auto in = ceremony::OpenPtau(dir / "final.ptau");
    if (!in) return state.SkipWithError(in.error().message.c_str());
    auto r = ceremony::VerifyPtau(*in, 0, [](const std::string&) {});
    if (!r || !r->ok) return state.SkipWithError("the benchmark's file does not verify");
  }
  state.counters["peak_rss_MB"] = bench::PeakRssBytes() / 1e6;
}

BENCHMARK(BM_PtauPrepare)->Name("ptau_prepare")->Arg(12)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtauVerify)->Name("ptau_verify")->Arg(12)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
