#pragma once
// Shared helpers of the group and encoding tests: printed seeds, random
// scalars and field elements, big-integer conversions and random points of the
// twist curve (which need a square root in F_p2).
#include <gmpxx.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/sqrt.hpp"

namespace g16::curve::testutil {

// G16_TEST_SEED replays a run; otherwise a fresh seed, printed for replay.
inline uint64_t Seed(const std::string& what) {
  uint64_t seed;
  if (const char* env = std::getenv("G16_TEST_SEED")) {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  }
  std::cout << "[seed] " << what << ": G16_TEST_SEED=" << seed << "\n";
  return seed;
}

inline mpz_class ToMpz(const ff::Limbs& w) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return r;
}

// value in [0, 2^256).
inline ff::Limbs FromMpz(const mpz_class& value) {
  ff::Limbs w{};
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint64_t), 0, 0, value.get_mpz_t());
  return w;
}

inline ff::Limbs RandomLimbs(std::mt19937_64& rng) { return {rng(), rng(), rng(), rng()}; }

inline mpz_class RandomBelow(std::mt19937_64& rng, const mpz_class& bound) {
  mpz_class r = ToMpz(RandomLimbs(rng)) % bound;
  return r;
}

template <class F>
F RandomField(std::mt19937_64& rng);
template <>
inline Fp RandomField<Fp>(std::mt19937_64& rng) {
  Fp f;
  f.SetBigInt(ToMpz(RandomLimbs(rng)));
  return f;
}
template <>
inline Fp2 RandomField<Fp2>(std::mt19937_64& rng) {
  return Fp2{RandomField<Fp>(rng), RandomField<Fp>(rng)};
}

using curve::SqrtFp;
using curve::SqrtFp2;

// Try random x until x^3 + b' is a square: a random point of E'(F_p2), almost
// never in G2 (the cofactor is about 2^254).
inline G2Affine RandomTwistPoint(std::mt19937_64& rng) {
  for (;;) {
    const Fp2 x = RandomField<Fp2>(rng);
    if (const std::optional<Fp2> y = SqrtFp2(x.Square() * x + G2Curve::kB)) return G2Affine{x, *y};
  }
}

}  // namespace g16::curve::testutil
