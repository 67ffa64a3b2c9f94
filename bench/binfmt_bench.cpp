// load_zkey/K: open and validate a .zkey of a 2^K-constraint circuit the way
// `g16 prove` does (map, check every section, curve-check every point, build
// the rows). check_zkey/K: the full check of the loaded key (adds every B2
// point's subgroup membership). load_zkey_copied/K: the same file with every
// point section off an 8-byte boundary (as the JS tool's files have half of
// them), so each is copied instead of used in place.
//
// The key has the shape `g16 setup` gives (nVars = 2^K, 1.5 A terms and one B
// term per constraint) but random valid points: what a load costs does not
// depend on the key being a real one. Made once into the bench cache folder.
// CPU is the whole process's (all threads). Counters: file_mb, and rss_ratio, the peak resident memory the load added
// divided by the file's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/memory.hpp"
#include "binfmt/binfmt.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"

namespace {

using namespace g16;
using curve::G1Affine;
using curve::G2Affine;

// n consecutive multiples s G, (s + 1) G, ... of a generator from a few
// random starts: valid points at one mixed addition each.
template <class Affine, class Jacobian>
std::vector<Affine> PointRun(size_t n, uint64_t seed) {
  std::vector<Jacobian> jac(n);
  const size_t parts = 64;
#pragma omp parallel for schedule(dynamic, 1)
  for (size_t c = 0; c < parts; ++c) {
    const size_t lo = n * c / parts, hi = n * (c + 1) / parts;
    Jacobian p = curve::ScalarMul(Affine::Generator(), mpz_class(std::to_string(seed * 1000003 + c + 1)) * 97);
    for (size_t i = lo; i < hi; ++i) {
      jac[i] = p;
      p.AddMixed(p, Affine::Generator());
    }
  }
  std::vector<Affine> out(n);
  curve::BatchToAffine(std::span<const Jacobian>(jac), std::span<Affine>(out));
  return out;
}

std::filesystem::path KeyFile(int log2n, bool misaligned) {
  const std::filesystem::path dir = std::filesystem::path(G16_BENCH_CACHE_DIR) / ("zkey-" + std::to_string(log2n));
  const std::filesystem::path aligned = dir / "circuit.zkey", shifted = dir / "circuit-misaligned.zkey";
  if (!std::filesystem::exists(aligned)) {
    std::filesystem::create_directories(dir);
    const int64_t m = int64_t{1} << log2n, nPublic = 2, nVars = m, constraints = m - nPublic - 1;
    std::vector<G1Affine> a = PointRun<G1Affine, curve::G1Jacobian>(nVars, 1);
    std::vector<G1Affine> b1 = PointRun<G1Affine, curve::G1Jacobian>(nVars, 2);
    std::vector<G1Affine> c = PointRun<G1Affine, curve::G1Jacobian>(nVars - nPublic - 1, 3);
    std::vector<G1Affine> h = PointRun<G1Affine, curve::G1Jacobian>(m, 4);
    std::vector<G1Affine> ic = PointRun<G1Affine, curve::G1Jacobian>(nPublic + 1, 5);
    std::vector<G2Affine> b2 = PointRun<G2Affine, curve::G2Jacobian>(nVars, 6);
    types::ProvingKey pk;
    pk.format = types::KeyFormat::kZkey;
    pk.nVars = nVars;
    pk.nPublic = nPublic;
    pk.domainSize = m;
    pk.alpha1 = pk.beta1 = pk.delta1 = G1Affine::Generator();
    pk.beta2 = pk.gamma2 = pk.delta2 = G2Affine::Generator();
    pk.A = a, pk.B1 = b1, pk.B2 = b2, pk.C = c, pk.H = h, pk.IC = ic;
    std::mt19937_64 rng(20);
    auto coef = [&] { return ff::Element::FromRegular(ff::Limbs{rng(), rng(), rng(), rng() >> 4}); };
    for (types::SparseRows* rows : {&pk.rowsA, &pk.rowsB}) rows->start.push_back(0);
    for (int64_t j = 0; j < m; ++j) {
      if (j < constraints) {
        pk.rowsA.terms.push_back({static_cast<uint32_t>(rng() % nVars), coef()});
        if (rng() % 2) pk.rowsA.terms.push_back({0, coef()});
        pk.rowsB.terms.push_back({static_cast<uint32_t>(rng() % nVars), coef()});
      } else if (j < constraints + nPublic + 1) {
        pk.rowsA.terms.push_back({static_cast<uint32_t>(j - constraints), ff::Element::One()});
      }
      pk.rowsA.start.push_back(pk.rowsA.terms.size());
      pk.rowsB.start.push_back(pk.rowsB.terms.size());
    }
    if (Status st = binfmt::WriteZkey(pk, aligned)) {
      std::fprintf(stderr, "writing %s: %s\n", aligned.c_str(), st->message.c_str());
      return {};
    }
  }
  if (!misaligned) return aligned;
  if (!std::filesystem::exists(shifted)) {
    // An empty section of an unused id up front moves every body 12 bytes,
    // off the 8-byte boundary the writer put it on.
    std::ifstream in(aligned, std::ios::binary);
    std::ofstream out(shifted.string() + ".tmp", std::ios::binary);
    char head[12];
    in.read(head, 12);
    uint32_t count;
    std::memcpy(&count, head + 8, 4);
    count += 1;
    std::memcpy(head + 8, &count, 4);
    out.write(head, 12);
    const char empty[12] = {0x7f, 0, 0, 0};
    out.write(empty, 12);
    out << in.rdbuf();
    out.close();
    std::filesystem::rename(shifted.string() + ".tmp", shifted);
  }
  return shifted;
}

double RssBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void Load(benchmark::State& state, bool misaligned) {
  const std::filesystem::path file = KeyFile(static_cast<int>(state.range(0)), misaligned);
  if (file.empty()) return state.SkipWithError("no key file");
  const double fileBytes = static_cast<double>(std::filesystem::file_size(file));
  double ratio = 0;
  for (auto _ : state) {
    const double before = RssBytes();
    g16::bench::ResetPeakRss();
    Result<types::ProvingKey> pk = binfmt::LoadZkey(file);
    if (!pk.ok()) return state.SkipWithError(pk.error().message.c_str());
    ratio = std::max(ratio, (g16::bench::PeakRssBytes() - before) / fileBytes);
    benchmark::DoNotOptimize(pk);
  }
  state.counters["file_mb"] = fileBytes / 1e6;
  state.counters["rss_ratio"] = ratio;
}

void BM_LoadZkey(benchmark::State& state) { Load(state, false); }
BENCHMARK(BM_LoadZkey)->Name("load_zkey")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_LoadZkeyCopied(benchmark::State& state) { Load(state, true); }
BENCHMARK(BM_LoadZkeyCopied)->Name("load_zkey_copied")->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void Check(benchmark::State& state, Status (*check)(const types::ProvingKey&, int)) {
  const std::filesystem::path file = KeyFile(static_cast<int>(state.range(0)), false);
  if (file.empty()) return state.SkipWithError("no key file");
  Result<types::ProvingKey> pk = binfmt::LoadZkey(file);
  if (!pk.ok()) return state.SkipWithError(pk.error().message.c_str());
  for (auto _ : state) {
    Status st = check(*pk, 0);
    if (st) return state.SkipWithError(st->message.c_str());
  }
}

void BM_CheckZkey(benchmark::State& state) { Check(state, binfmt::CheckZkeyFull); }
BENCHMARK(BM_CheckZkey)->Name("check_zkey")->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The oracle with one subgroup test per B2 point, for the ratio.
void BM_CheckZkeyPerPoint(benchmark::State& state) { Check(state, binfmt::CheckZkeyFullPerPoint); }
BENCHMARK(BM_CheckZkeyPerPoint)->Name("check_zkey_per_point")->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
