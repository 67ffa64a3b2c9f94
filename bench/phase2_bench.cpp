// Phase 2 of a ceremony: zkey new (every point of the key from the Lagrange
// sections) and a contribution (every C and H point over delta), on the
// made-up circuit and ptau of ceremony/tests/phase2_inputs.hpp; zkey verify
// of a contributed key against that circuit (its .r1cs a file in the cache
// folder) and a real prepared ptau (ptau_bench.cpp's), since the made-up
// ptau's sections are unrelated and no key from it verifies.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "binfmt/container.hpp"
#include "binfmt/r1cs.hpp"
#include "ceremony/ptau.hpp"
#include "ceremony/zkey_phase2.hpp"
#include "ceremony/tests/phase2_inputs.hpp"
#include "ceremony/zkey_setup.hpp"
#include "ff/element.hpp"
#include "prover/prover.hpp"

namespace g16::bench {
std::string PtauFiles(uint32_t k, std::filesystem::path& dir);
}  // namespace g16::bench

namespace {


struct Inputs {
  g16::binfmt::R1csFile r1cs;
  std::vector<uint8_t> ptauBytes;
  g16::ceremony::Ptau ptau;
};

const Inputs& InputsFor(unsigned log2n) {
  static std::map<unsigned, std::unique_ptr<Inputs>> cache;
  auto& in = cache[log2n];
  if (!in) {
    in = std::make_unique<Inputs>();
    in->r1cs = g16::binfmt::R1csFile::FromBytes(g16::binfmt::EncodeR1cs(g16::ceremony::testing::Circuit(log2n))).value();
    in->ptauBytes = g16::ceremony::testing::Ptau(log2n);
    in->ptau = g16::ceremony::ReadPtau(in->ptauBytes).value();
  }
  return *in;
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("g16-bench-" + std::to_string(::getpid()) + "-" + name)).string();
}

// zkey new into a file, the circuit and the ptau already in memory.
void BM_ZkeyNew(benchmark::State& state) {
  const Inputs& in = InputsFor(static_cast<unsigned>(state.range(0)));
  const std::string out = TempPath("new.zkey");
  for (auto _ : state) {
    const auto key = g16::ceremony::InitialZkey::Make(in.r1cs, in.ptau);
    if (!key.ok() || g16::ceremony::WriteInitialZkey(*key, out, nullptr)) {
      state.SkipWithError("zkey new failed");
      break;
    }
  }
  std::filesystem::remove(out);
}
BENCHMARK(BM_ZkeyNew)->Name("zkey_new")->Arg(12)->Arg(16)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A random contribution from one key file to another.
void BM_ZkeyContribute(benchmark::State& state) {
  const Inputs& in = InputsFor(static_cast<unsigned>(state.range(0)));
  const std::string first = TempPath("first.zkey"), out = TempPath("contributed.zkey");
  const auto key = g16::ceremony::InitialZkey::Make(in.r1cs, in.ptau);
  if (!key.ok() || g16::ceremony::WriteInitialZkey(*key, first, nullptr)) {
    state.SkipWithError("zkey new failed");
    return;
  }
  const g16::ceremony::ZkeyFile file = g16::ceremony::OpenZkeyFile(first).value();
  g16::ceremony::Contributor who;
  who.entropy = "bench";
  for (auto _ : state) {
    if (!g16::ceremony::Contribute(file, who, out, nullptr).ok()) {
      state.SkipWithError("contribute failed");
      break;
    }
  }
  std::filesystem::remove(first);
  std::filesystem::remove(out);
}
BENCHMARK(BM_ZkeyContribute)->Name("zkey_contribute")->Arg(12)->Arg(16)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The folder holding circuit.r1cs, the ptau's path and a key with one
// contribution for a domain of 2^k, made once; or an error.
std::string VerifyFiles(unsigned k, std::filesystem::path& dir, std::filesystem::path& ptau) {
  namespace fs = std::filesystem;
  fs::path ptauDir;
  if (std::string e = g16::bench::PtauFiles(k, ptauDir); !e.empty()) return e;
  ptau = ptauDir / "final.ptau";
  dir = fs::path(G16_BENCH_CACHE_DIR) / ("phase2-" + std::to_string(k));
  if (fs::exists(dir / "contributed.zkey")) return "";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  const std::vector<uint8_t> bytes = g16::binfmt::EncodeR1cs(g16::ceremony::testing::Circuit(k));
  if (g16::Status s = g16::prover::WriteFileAtomic(dir / "circuit.r1cs", {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
    return s->message;
  auto r1cs = g16::binfmt::R1csFile::Open(dir / "circuit.r1cs");
  if (!r1cs) return r1cs.error().message;
  auto p = g16::ceremony::OpenPtau(ptau);
  if (!p) return p.error().message;
  auto key = g16::ceremony::InitialZkey::Make(*r1cs, *p);
  if (!key) return key.error().message;
  if (g16::Status s = g16::ceremony::WriteInitialZkey(*key, dir / "initial.zkey", nullptr)) return s->message;
  auto initial = g16::ceremony::OpenZkeyFile(dir / "initial.zkey");
  if (!initial) return initial.error().message;
  g16::ceremony::Contributor who;
  who.entropy = "bench";
  if (auto h = g16::ceremony::Contribute(*initial, who, dir / "contributed.zkey", nullptr); !h) return h.error().message;
  return "";
}

// What `g16 zkey verify` does after its arguments: open the three files,
// rebuild the initial key's stream and compare, check the contribution.
void BM_ZkeyVerify(benchmark::State& state) {
  std::filesystem::path dir, ptau;
  if (std::string e = VerifyFiles(static_cast<unsigned>(state.range(0)), dir, ptau); !e.empty())
    return state.SkipWithError(e.c_str());
  for (auto _ : state) {
    auto r1cs = g16::binfmt::R1csFile::Open(dir / "circuit.r1cs");
    auto p = g16::ceremony::OpenPtau(ptau);
    auto key = g16::ceremony::OpenZkeyFile(dir / "contributed.zkey");
    if (!r1cs || !p || !key) return state.SkipWithError("the benchmark's files do not open");
    auto v = g16::ceremony::VerifyZkey(*r1cs, *p, *key, nullptr);
    if (!v || !v->problem.empty()) return state.SkipWithError("the benchmark's key does not verify");
  }
}
BENCHMARK(BM_ZkeyVerify)->Name("zkey_verify")->Arg(12)->Arg(16)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
