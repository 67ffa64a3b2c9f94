#pragma once
// Shared by the tower and pairing tests: a printed seed, random tower elements
// and readable failure output.
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>

#include "curve/fp12.hpp"

namespace g16::curve {

// Decimal coordinates instead of gtest's byte dumps.
inline void PrintTo(const Fp2& x, std::ostream* os) { *os << "(" << x.c0.String() << " + " << x.c1.String() << "i)"; }
inline void PrintTo(const Fp6& x, std::ostream* os) {
  *os << "[";
  PrintTo(x.c0, os);
  *os << ", ";
  PrintTo(x.c1, os);
  *os << ", ";
  PrintTo(x.c2, os);
  *os << "]";
}
inline void PrintTo(const Fp12& x, std::ostream* os) {
  *os << "{";
  PrintTo(x.c0, os);
  *os << ", ";
  PrintTo(x.c1, os);
  *os << "}";
}

namespace test_support {

// One seed per test process, from G16_SEED when set (to replay a failure).
inline uint64_t TestSeed() {
  static const uint64_t seed = [] {
    const char* env = std::getenv("G16_SEED");
    const uint64_t s = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
    std::cout << "random values from G16_SEED=" << s << "\n";
    return s;
  }();
  return seed;
}

// Uniform enough below p: the top word is drawn below p's top word.
inline Fp RandomFp(std::mt19937_64& rng) {
  ff::Limbs w{rng(), rng(), rng(), rng() % Fp::kModulus[3]};
  return Fp::FromRegular(w);
}
inline void Randomize(Fp& x, std::mt19937_64& rng) { x = RandomFp(rng); }
inline void Randomize(Fp2& x, std::mt19937_64& rng) { x = {RandomFp(rng), RandomFp(rng)}; }
inline void Randomize(Fp6& x, std::mt19937_64& rng) {
  Randomize(x.c0, rng);
  Randomize(x.c1, rng);
  Randomize(x.c2, rng);
}
inline void Randomize(Fp12& x, std::mt19937_64& rng) {
  Randomize(x.c0, rng);
  Randomize(x.c1, rng);
}
template <class F>
F Random(std::mt19937_64& rng) {
  F x;
  Randomize(x, rng);
  return x;
}

}  // namespace test_support
}  // namespace g16::curve
