#pragma once
// Phase-2 inputs of any size, made in memory: a circuit of the circom shape
// (three short combinations per constraint, a few full-size coefficients)
// and a ptau whose points are distinct multiples of the generators. zkey new
// reads no relation between the ptau's sections, so the arithmetic and the
// bytes are those of a real ceremony of that size (for benchmarks, and for
// comparisons with the JS tool on the same files).
#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "binfmt/container.hpp"
#include "binfmt/r1cs.hpp"
#include "ceremony/ptau.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/element.hpp"

namespace g16::ceremony::testing {

using curve::G1Affine;
using curve::G1Jacobian;
using curve::G2Affine;
using curve::G2Jacobian;

// The domain is 2^log2n: nConstraints + 3 public inputs fill it but for one row.
inline binfmt::R1cs Circuit(unsigned log2n) {
  std::mt19937_64 rng(log2n);
  const auto big = [&] {
    ff::Limbs v{rng(), rng(), rng(), rng() >> 3};
    return v;
  };
  binfmt::R1cs r;
  r.nOutputs = 1;
  r.nPubInputs = 2;
  r.nConstraints = (uint32_t{1} << log2n) - 4;
  r.nWires = r.nConstraints + 5;
  r.lc.push_back(0);
  const ff::Limbs one{1, 0, 0, 0}, two{2, 0, 0, 0};
  ff::Limbs minusOne = ff::Element::kModulus;
  minusOne[0] -= 1;
  for (uint32_t i = 0; i < r.nConstraints; ++i) {
    r.terms.push_back({4 + i, one});
    r.terms.push_back(i % 4 == 0 ? binfmt::R1csTerm{2, big()} : binfmt::R1csTerm{1 + i % 3, two});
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
inline void Points(binfmt::ContainerWriter& w, size_t count, uint64_t seed) {
  const J step = J::Generator().ScalarMul(J::Generator(), ff::Limbs{seed * 7919 + 3, 0, 0, 0});
  J at = J::Generator().ScalarMul(J::Generator(), ff::Limbs{seed + 11, 0, 0, 0});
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
    curve::BatchToAffine(std::span<const J>(jac).first(m), std::span<A>(aff).first(m));
    w.Write(aff.data(), m * sizeof(A));
  }
}

inline std::vector<uint8_t> Ptau(unsigned power) {
  const uint64_t n = uint64_t{1} << power;
  binfmt::ContainerWriter w;
  w.Begin("ptau", 1, 11);
  ceremony::WriteHeader(w, power, power);
  const struct {
    uint32_t id;
    uint64_t count;
    bool g2;
  } sections[] = {{2, 2 * n - 1, false}, {3, n, true}, {4, n, false}, {5, n, false}, {6, 1, true},
                  {12, 4 * n - 1, false}, {13, 2 * n - 1, true}, {14, 2 * n - 1, false}, {15, 2 * n - 1, false}};
  for (const auto& s : sections) {
    if (s.id == 12) ceremony::WriteContributions(w, {});
    w.SectionHeader(s.id, s.count * (s.g2 ? 128 : 64));
    if (s.g2) {
      Points<G2Affine, G2Jacobian>(w, s.count, s.id);
    } else {
      Points<G1Affine, G1Jacobian>(w, s.count, s.id);
    }
  }
  return w.Take();
}

}  // namespace g16::ceremony::testing
