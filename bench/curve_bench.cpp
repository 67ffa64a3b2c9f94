// Base-field and F_p2 products, and the pairing check as the verifier uses it.
#include <benchmark/benchmark.h>
#include <gmpxx.h>

#include <random>
#include <vector>

#include "curve/fp.hpp"
#include "curve/fp2.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/pairing.hpp"

namespace {

using namespace g16::curve;

Fp RandomFp(std::mt19937_64& rng) {
  return Fp::FromRegular({rng(), rng(), rng(), rng() % Fp::kModulus[3]});
}

mpz_class RandomScalar(std::mt19937_64& rng) {
  mpz_class k = 0;
  for (int i = 0; i < 4; ++i) k = (k << 64) + mpz_class(std::to_string(rng()));
  return k % mpz_class(g16::ff::ScalarFieldTag::kDecimal);
}

// A chain of dependent products: the latency of one multiplication.
void fp_mul(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Fp x = RandomFp(rng);
  const Fp y = RandomFp(rng);
  for (auto _ : state) {
    x.Mul(x, y);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(fp_mul);

void fp2_mul(benchmark::State& state) {
  std::mt19937_64 rng(2);
  Fp2 x{RandomFp(rng), RandomFp(rng)};
  const Fp2 y{RandomFp(rng), RandomFp(rng)};
  for (auto _ : state) {
    x = x * y;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(fp2_mul);

// e(aP, bQ) e(-(ab/c) P, cQ) e(dP, eQ) e(-(de/f) P, fQ) = 1 over eight distinct
// points, the shape of a Groth16 verification.
void pairing_check4(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const mpz_class r(g16::ff::ScalarFieldTag::kDecimal);
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  for (int half = 0; half < 2; ++half) {
    const mpz_class a = RandomScalar(rng), b = RandomScalar(rng), c = RandomScalar(rng);
    mpz_class cInv;
    mpz_invert(cInv.get_mpz_t(), c.get_mpz_t(), r.get_mpz_t());
    const mpz_class k = (r - a * b % r * cInv % r) % r;
    ps.push_back(ScalarMul(G1Affine::Generator(), a).ToAffine());
    qs.push_back(ScalarMul(G2Affine::Generator(), b).ToAffine());
    ps.push_back(ScalarMul(G1Affine::Generator(), k).ToAffine());
    qs.push_back(ScalarMul(G2Affine::Generator(), c).ToAffine());
  }
  if (!PairingCheck(ps, qs)) {
    state.SkipWithError("the prepared check does not hold");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PairingCheck(ps, qs));
}
BENCHMARK(pairing_check4)->Unit(benchmark::kMicrosecond);

}  // namespace
