// Phase 2 of a ceremony: zkey new (every point of the key from the Lagrange
// sections) and a contribution (every C and H point over delta), on a
// circuit of the circom shape (three short combinations per constraint, a few
// full-size coefficients) and a ptau whose points are distinct multiples of
// the generators: the arithmetic does not depend on which powers they are.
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
#include "ceremony/zkey_setup.hpp"
#include "ff/element.hpp"

namespace {

using g16::curve::G1Affine;
using g16::curve::G1Jacobian;
using g16::curve::G2Affine;
using g16::curve::G2Jacobian;

// The domain is 2^log2n: nConstraints + 3 public inputs fill it but for one row.
g16::binfmt::R1cs Circuit(unsigned log2n) {
  std::mt19937_64 rng(log2n);
  const auto big = [&] {
    g16::ff::Limbs v{rng(), rng(), rng(), rng() >> 3};
    return v;
  };
  g16::binfmt::R1cs r;
  r.nOutputs = 1;
  r.nPubInputs = 2;
  r.nConstraints = (uint32_t{1} << log2n) - 4;
  r.nWires = r.nConstraints + 5;
  r.lc.push_back(0);
  const g16::ff::Limbs one{1, 0, 0, 0}, two{2, 0, 0, 0};
  g16::ff::Limbs minusOne = g16::ff::Element::kModulus;
  minusOne[0] -= 1;
  for (uint32_t i = 0; i < r.nConstraints; ++i) {
    r.terms.push_back({4 + i, one});
    r.terms.push_back(i % 4 == 0 ? g16::binfmt::R1csTerm{2, big()} : g16::binfmt::R1csTerm{1 + i % 3, two});
    r.lc.push_back(r.terms.size());
    r.terms.push_back({4 + i, one});
    r.terms.push_back({0, minusOne});
    r.lc.push_back(r.terms.size());
    r.terms.push_back({5 + i, one});
    if (i % 8 == 0) r.terms.push_back({3, big()});
    r.lc.push_back(r.terms.size());
  }
  return r;
}

// count distinct points k G, (k + d) G, ...
template <class A, class J>
void Points(g16::binfmt::ContainerWriter& w, size_t count, uint64_t seed) {
  const J step = J::Generator().ScalarMul(J::Generator(), g16::ff::Limbs{seed * 7919 + 3, 0, 0, 0});
  J at = J::Generator().ScalarMul(J::Generator(), g16::ff::Limbs{seed + 11, 0, 0, 0});
  const A stepA = step.ToAffine();
  constexpr size_t kBlock = 4096;
  std::vector<J> jac(kBlock);
  std::vector<A> aff(kBlock);
  for (size_t done = 0; done < count; done += kBlock) {
    const size_t m = std::min(kBlock, count - done);
    for (size_t i = 0; i < m; ++i) {
      jac[i] = at;
      at.AddMixed(at, stepA);
    }
    g16::curve::BatchToAffine(std::span<const J>(jac).first(m), std::span<A>(aff).first(m));
    w.Write(aff.data(), m * sizeof(A));
  }
}

std::vector<uint8_t> Ptau(unsigned power) {
  const uint64_t n = uint64_t{1} << power;
  g16::binfmt::ContainerWriter w;
  w.Begin("ptau", 1, 11);
  g16::ceremony::WriteHeader(w, power, power);
  const struct {
    uint32_t id;
    uint64_t count;
    bool g2;
  } sections[] = {{2, 2 * n - 1, false}, {3, n, true}, {4, n, false}, {5, n, false}, {6, 1, true},
                  {12, 4 * n - 1, false}, {13, 2 * n - 1, true}, {14, 2 * n - 1, false}, {15, 2 * n - 1, false}};
  for (const auto& s : sections) {
    if (s.id == 12) g16::ceremony::WriteContributions(w, {});
    w.SectionHeader(s.id, s.count * (s.g2 ? 128 : 64));
    if (s.g2) {
      Points<G2Affine, G2Jacobian>(w, s.count, s.id);
    } else {
      Points<G1Affine, G1Jacobian>(w, s.count, s.id);
    }
  }
  return w.Take();
}

struct Inputs {
  g16::binfmt::R1cs r1cs;
  std::vector<uint8_t> ptauBytes;
  g16::ceremony::Ptau ptau;
};

const Inputs& InputsFor(unsigned log2n) {
  static std::map<unsigned, std::unique_ptr<Inputs>> cache;
  auto& in = cache[log2n];
  if (!in) {
    in = std::make_unique<Inputs>();
    in->r1cs = Circuit(log2n);
    in->ptauBytes = Ptau(log2n);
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
