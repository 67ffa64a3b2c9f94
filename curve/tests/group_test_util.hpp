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

// p = 3 mod 4: a^((p+1)/4) is a square root when one exists.
inline std::optional<Fp> SqrtFp(const Fp& a) {
  ff::Limbs e = Fp::kModulus;
  e[0] += 1;  // p + 1, no carry: p is odd
  ff::ShiftRight1(e);
  ff::ShiftRight1(e);
  Fp s;
  s.Exp(a, e);
  if (!(s * s == a)) return std::nullopt;
  return s;
}

// Square root in F_p2 through the norm (Adj, Rodriguez-Henriquez, "Square root
// computation over even extension fields", 2014, the complex method): if
// x^2 = a0 + a1 i then x0^2 = (a0 + sqrt(a0^2 + a1^2)) / 2 (or with the other
// root of the norm) and x1 = a1 / (2 x0).
inline std::optional<Fp2> SqrtFp2(const Fp2& a) {
  const std::optional<Fp> n = SqrtFp(a.c0 * a.c0 + a.c1 * a.c1);
  if (!n) return std::nullopt;
  const Fp half = Fp().Inverse(Fp::FromUint64(2));
  for (const Fp& t : {(a.c0 + *n) * half, (a.c0 - *n) * half}) {
    if (const std::optional<Fp> x0 = SqrtFp(t); x0 && !x0->IsZero()) {
      const Fp2 x{*x0, a.c1 * Fp().Inverse(*x0 + *x0)};
      if (x.Square() == a) return x;
    }
  }
  // a1 = 0 and a0 a non-square: the root is purely imaginary.
  if (const std::optional<Fp> y = SqrtFp(-a.c0); y && a.c1.IsZero()) return Fp2{Fp::Zero(), *y};
  return std::nullopt;
}

// Try random x until x^3 + b' is a square: a random point of E'(F_p2), almost
// never in G2 (the cofactor is about 2^254).
inline G2Affine RandomTwistPoint(std::mt19937_64& rng) {
  for (;;) {
    const Fp2 x = RandomField<Fp2>(rng);
    if (const std::optional<Fp2> y = SqrtFp2(x.Square() * x + G2Curve::kB)) return G2Affine{x, *y};
  }
}

}  // namespace g16::curve::testutil
