#pragma once
// Small zkey-form keys for the tests, made from random multiples of the
// generators (valid points; the key proves nothing).
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "types/proving_key.hpp"

namespace g16::binfmt::testing {

struct OwnedPoints {
  std::vector<curve::G1Affine> ic, a, b1, c, h;
  std::vector<curve::G2Affine> b2;
};

inline mpz_class RandomScalar(std::mt19937_64& rng) {
  mpz_class k;
  for (int i = 0; i < 4; ++i) k = (k << 64) + rng();
  return k;
}

inline curve::G1Affine RandomG1(std::mt19937_64& rng) {
  return curve::ScalarMul(curve::G1Affine::Generator(), RandomScalar(rng)).ToAffine();
}
inline curve::G2Affine RandomG2(std::mt19937_64& rng) {
  return curve::ScalarMul(curve::G2Affine::Generator(), RandomScalar(rng)).ToAffine();
}

// n points s + i t for random s, t: one addition each, so large sections are cheap.
template <class Affine, class Jacobian>
std::vector<Affine> PointRun(size_t n, std::mt19937_64& rng, Affine (*random)(std::mt19937_64&)) {
  const Affine step = random(rng);
  std::vector<Jacobian> jac(n);
  Jacobian p = Jacobian::FromAffine(random(rng));
  for (size_t i = 0; i < n; ++i) {
    jac[i] = p;
    p.AddMixed(p, step);
  }
  std::vector<Affine> out(n);
  curve::BatchToAffine(std::span<const Jacobian>(jac), std::span<Affine>(out));
  return out;
}

// Rows with up to `perRow` terms each on distinct wires in increasing order
// (the order a read key has), some rows empty; every tenth G1 entry the identity.
inline types::ProvingKey RandomKey(uint64_t seed, int64_t nVars, int64_t nPublic, int64_t domainSize,
                                   int perRow = 3) {
  std::mt19937_64 rng(seed);
  auto owned = std::make_shared<OwnedPoints>();
  auto g1s = [&](std::vector<curve::G1Affine>& v, int64_t n) {
    v = PointRun<curve::G1Affine, curve::G1Jacobian>(static_cast<size_t>(n), rng, RandomG1);
    for (int64_t i = 9; i < n; i += 10) v[static_cast<size_t>(i)] = curve::G1Affine::Identity();
  };
  g1s(owned->ic, nPublic + 1);
  g1s(owned->a, nVars);
  g1s(owned->b1, nVars);
  g1s(owned->c, nVars - nPublic - 1);
  g1s(owned->h, domainSize);
  owned->b2 = PointRun<curve::G2Affine, curve::G2Jacobian>(static_cast<size_t>(nVars), rng, RandomG2);
  types::ProvingKey pk;
  pk.format = types::KeyFormat::kZkey;
  pk.nVars = nVars;
  pk.nPublic = nPublic;
  pk.domainSize = domainSize;
  pk.alpha1 = RandomG1(rng);
  pk.beta1 = RandomG1(rng);
  pk.delta1 = RandomG1(rng);
  pk.beta2 = RandomG2(rng);
  pk.gamma2 = curve::G2Affine::Generator();
  pk.delta2 = RandomG2(rng);
  pk.IC = owned->ic;
  pk.A = owned->a;
  pk.B1 = owned->b1;
  pk.B2 = owned->b2;
  pk.C = owned->c;
  pk.H = owned->h;
  for (types::SparseRows* rows : {&pk.rowsA, &pk.rowsB}) {
    rows->start.push_back(0);
    for (int64_t j = 0; j < domainSize; ++j) {
      const int n = static_cast<int>(rng() % static_cast<uint64_t>(perRow + 1));
      uint32_t wire = 0;
      for (int t = 0; t < n; ++t) {
        wire += 1 + static_cast<uint32_t>(rng() % 3);
        if (wire >= nVars) break;
        ff::Element coef;
        coef.SetBigInt(RandomScalar(rng));
        rows->terms.push_back({wire - 1, coef});
      }
      rows->start.push_back(rows->terms.size());
    }
  }
  pk.storage = owned;
  return pk;
}

}  // namespace g16::binfmt::testing
