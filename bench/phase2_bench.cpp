// Phase 2 of a ceremony: zkey new (every point of the key from the Lagrange
// sections) and a contribution (every C and H point over delta), on the
// made-up circuit and ptau of ceremony/tests/phase2_inputs.hpp.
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
BENCHMARK(BM_ZkeyNew)->Name("zkey_new")->Arg(12)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_ZkeyContribute)->Name("zkey_contribute")->Arg(12)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
