// Loading proving keys: the slow step before every proof.
//
// load_pk/N loads the proving key of a 2^N-constraint test circuit (made once
// by the setup generator into the benchmark cache) the way `g16 prove` does:
// from the file into the compact key. load_pk_record/N reads the same bytes
// from memory into the key record (ParsePk); load_pk_fixture a real key of
// 728 constraints. Counters: file size, throughput, and peak_x_file = peak
// resident memory of one load over the file size (for the record, the file
// buffer included; loader_x_file = the same without it).
#include <benchmark/benchmark.h>

#include "bench/memory.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "parsers/parsers.hpp"
#include "setup/setup.hpp"

namespace {

namespace fs = std::filesystem;

// One allocation of the file's size (a stringstream would double its buffer
// on the way and spoil the memory figures).
std::string ReadFile(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return {};
  std::string bytes(size, '\0');
  std::ifstream f(p, std::ios::binary);
  f.read(bytes.data(), static_cast<std::streamsize>(size));
  return f ? bytes : std::string();
}

// Kilobytes from a line "Name:   123 kB" of /proc/self/status.
long StatusKb(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

struct Peak {
  double total = -1;   // file buffer and loader together, over the file size
  double loader = -1;  // what the loader adds to the file buffer
};

// Peak resident memory of one load from the file, over the file size, measured
// with the kernel's high-water mark reset first; -1 where that is unavailable.
double MeasureFilePeak(const fs::path& p) {
  if (!g16::bench::ResetPeakRss()) return -1;
  const long before = StatusKb("VmRSS:");
  long peak = -1;
  {
    auto r = g16::parsers::ReadProvingKey(p.string());
    benchmark::DoNotOptimize(r);
    peak = StatusKb("VmHWM:");
  }
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (before < 0 || peak < 0 || ec || size == 0) return -1;
  return static_cast<double>(peak - before) * 1024.0 / static_cast<double>(size);
}

Peak MeasurePeak(const fs::path& p) {
  Peak out;
  if (!g16::bench::ResetPeakRss()) return out;
  const long before = StatusKb("VmRSS:");
  long loaded = -1, peak = -1;
  size_t size = 0;
  {
    const std::string bytes = ReadFile(p);
    size = bytes.size();
    loaded = StatusKb("VmRSS:");
    g16::bench::ResetPeakRss();
    auto r = g16::parsers::ParsePk(bytes);
    benchmark::DoNotOptimize(r);
    peak = StatusKb("VmHWM:");
  }
  if (before < 0 || loaded < 0 || peak < 0 || size == 0) return out;
  out.total = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(size);
  out.loader = static_cast<double>(peak - loaded) * 1024.0 / static_cast<double>(size);
  return out;
}

void LoadPkFile(benchmark::State& state, const fs::path& p, bool measurePeak) {
  const std::string bytes = ReadFile(p);
  if (bytes.empty()) {
    state.SkipWithError(("cannot read " + p.string()).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = g16::parsers::ParsePk(bytes);
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  // Page-granular figures say nothing about a file of a few pages.
  if (!measurePeak) return;
  const Peak peak = MeasurePeak(p);
  state.counters["peak_x_file"] = peak.total;
  state.counters["loader_x_file"] = peak.loader;
}

// The proving key of a 2^n-constraint circuit, generated on first use.
fs::path CachedKey(int n) {
  const fs::path dir = fs::path(G16_BENCH_CACHE_DIR) / ("pk-2^" + std::to_string(n));
  const fs::path file = dir / "proving_key.json";
  if (fs::exists(file)) return file;
  g16::setup::Options o;
  o.constraints = int64_t{1} << n;
  o.publics = 1;
  o.seed = 16;
  auto c = g16::setup::GenerateCircuit(o);
  if (!c.ok()) {
    std::fprintf(stderr, "load_pk: %s\n", c.error().message.c_str());
    return {};
  }
  if (auto e = g16::setup::WriteCircuit(*c, dir)) {
    std::fprintf(stderr, "load_pk: %s\n", e->message.c_str());
    return {};
  }
  return file;
}

void BM_LoadPk(benchmark::State& state) {
  const fs::path p = CachedKey(static_cast<int>(state.range(0)));
  if (p.empty()) {
    state.SkipWithError("no proving key to load");
    return;
  }
  for (auto _ : state) {
    auto r = g16::parsers::ReadProvingKey(p.string());
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  std::error_code ec;
  const auto size = static_cast<double>(fs::file_size(p, ec));
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * size));
  state.counters["file_MB"] = size / 1e6;
  state.counters["peak_x_file"] = MeasureFilePeak(p);
}
BENCHMARK(BM_LoadPk)->Name("load_pk")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPkRecord(benchmark::State& state) {
  const fs::path p = CachedKey(static_cast<int>(state.range(0)));
  if (p.empty()) {
    state.SkipWithError("no proving key to load");
    return;
  }
  LoadPkFile(state, p, true);
}
BENCHMARK(BM_LoadPkRecord)->Name("load_pk_record")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPkFixture(benchmark::State& state) {
  LoadPkFile(state, fs::path(G16_SHARED_DIR) / "fixtures/legacy-keys/mixer-728/proving_key.json", false);
}
BENCHMARK(BM_LoadPkFixture)->Name("load_pk_fixture")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
