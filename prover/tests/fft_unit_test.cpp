#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "prover/fft.hpp"

namespace g16::prover {
namespace {

std::vector<Element> RandomElements(size_t n, std::mt19937_64& rng) {
  std::vector<Element> v(n);
  for (auto& e : v) {
    ff::Limbs w{rng(), rng(), rng(), rng() >> 3};  // below 2^253 < R
    e = Element::FromMontWords(w);
  }
  return v;
}

uint64_t Seed() {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

Element Pow(const Element& x, uint64_t e) { return Element().Exp(x, ff::Limbs{e, 0, 0, 0}); }

TEST(RootsOfUnity, AreThePowersOfFiveSquaredDown) {
  // w[28] = 5^((R-1)/2^28) checked with GMP, then the chain and primitivity.
  const mpz_class r = ff::elementModulusBigInt();
  mpz_class e = (r - 1) >> 28, w28;
  mpz_powm(w28.get_mpz_t(), mpz_class(5).get_mpz_t(), e.get_mpz_t(), r.get_mpz_t());
  EXPECT_EQ(RootOfUnity(28).ToBigInt(), w28);
  for (unsigned i = 0; i < kMaxLog2; ++i) {
    EXPECT_EQ(RootOfUnity(i), Element().Square(RootOfUnity(i + 1))) << i;
  }
  EXPECT_EQ(Pow(RootOfUnity(28), uint64_t{1} << 27), -Element::One());
  EXPECT_EQ(RootOfUnity(1).ToBigInt(), r - 1);
  EXPECT_THROW(RootOfUnity(29), std::invalid_argument);
  EXPECT_THROW(Domain(29), std::invalid_argument);
}

TEST(Fft, MatchesQuadraticDftForEverySizeUpTo4096) {
  std::mt19937_64 rng(Seed());
  for (unsigned k = 0; k <= 12; ++k) {
    const Domain d(k);
    const auto input = RandomElements(d.Size(), rng);
    const auto want = NaiveDft(input, d.Omega());
    for (int threads : {1, 4}) {
      auto got = input;
      FftInPlace(got, d, threads);
      EXPECT_EQ(got, want) << "k=" << k << " threads=" << threads;
      InverseFftInPlace(got, d, threads);
      EXPECT_EQ(got, input) << "inverse, k=" << k << " threads=" << threads;
    }
  }
}

TEST(Fft, LargeSizesAgreeAcrossThreadCountsAndInvert) {
  // Sizes where the blocked and the per-stage loops both run, and where threads engage.
  std::mt19937_64 rng(Seed());
  for (unsigned k : {13u, 16u}) {
    const Domain d(k);
    const auto input = RandomElements(d.Size(), rng);
    auto one = input, many = input;
    FftInPlace(one, d, 1);
    FftInPlace(many, d, 0);
    EXPECT_EQ(one, many) << k;
    // Spot-check a few outputs against the definition.
    for (size_t idx : {size_t{0}, size_t{1}, d.Size() / 2 + 3, d.Size() - 1}) {
      Element acc, x = Element::One();
      const Element wk = Pow(d.Omega(), idx);
      for (const auto& c : input) {
        acc += c * x;
        x *= wk;
      }
      EXPECT_EQ(one[idx], acc) << "k=" << k << " index " << idx;
    }
    InverseFftInPlace(many, d, 0);
    EXPECT_EQ(many, input) << k;
  }
}

TEST(Fft, CosetTransformsEvaluateOnTheShiftedDomain) {
  std::mt19937_64 rng(Seed());
  const Domain d(5);
  const auto coeffs = RandomElements(d.Size(), rng);
  const Element shift = RootOfUnity(6);
  auto got = coeffs;
  CosetFftInPlace(got, d, shift, 1);
  for (size_t k = 0; k < d.Size(); ++k) {
    const Element x = shift * Pow(d.Omega(), k);
    Element acc;
    for (size_t j = coeffs.size(); j-- > 0;) acc = acc * x + coeffs[j];  // Horner
    EXPECT_EQ(got[k], acc) << k;
  }
  InverseCosetFftInPlace(got, d, shift, 1);
  EXPECT_EQ(got, coeffs);
}

// The long way: coefficients, values on the odd powers of omega_2m, interleaved products,
// one transform of size 2m, upper half.
std::vector<Element> QuotientByDefinition(const std::vector<Element>& a,
                                          const std::vector<Element>& b) {
  const size_t m = a.size();
  const unsigned k = CeilLog2(m);
  const Domain dm(k), d2m(k + 1);
  auto ca = a, cb = b;
  InverseFftInPlace(ca, dm, 1);
  InverseFftInPlace(cb, dm, 1);
  ScaleByPowers(ca, RootOfUnity(k + 1), 1);
  ScaleByPowers(cb, RootOfUnity(k + 1), 1);
  const auto oa = NaiveDft(ca, dm.Omega()), ob = NaiveDft(cb, dm.Omega());
  std::vector<Element> ab(2 * m);
  for (size_t i = 0; i < m; ++i) {
    ab[2 * i] = a[i] * b[i];
    ab[2 * i + 1] = oa[i] * ob[i];
  }
  // Inverse DFT of size 2m by the quadratic definition with omega^-1 and 1/(2m).
  auto full = NaiveDft(ab, Element().Inverse(d2m.Omega()));
  for (auto& c : full) c *= d2m.SizeInverse();
  return {full.begin() + static_cast<std::ptrdiff_t>(m), full.end()};
}

TEST(QuotientUpperHalf, EqualsTheUpperHalfOfTheDoubleSizeProduct) {
  std::mt19937_64 rng(Seed());
  for (unsigned k = 0; k <= 8; ++k) {
    const size_t m = size_t{1} << k;
    const auto a = RandomElements(m, rng), b = RandomElements(m, rng);
    const auto want = QuotientByDefinition(a, b);
    EXPECT_EQ(QuotientUpperHalf(a, b, 1), want) << "m=" << m;
    EXPECT_EQ(QuotientUpperHalf(a, b, 0), want) << "m=" << m;
  }
}

TEST(QuotientUpperHalf, SmallCaseByHand) {
  // A = B = 2 - x on {1, -1}: values [1, 3]; A*B = 4 - 4x + x^2, upper half [1, 0].
  const std::vector<Element> v = {Element::FromUint64(1), Element::FromUint64(3)};
  EXPECT_EQ(QuotientUpperHalf(v, v), (std::vector<Element>{Element::One(), Element()}));
  // B = 1 everywhere: the product has degree below m, so the upper half is zero.
  std::mt19937_64 rng(Seed());
  const auto a = RandomElements(64, rng);
  const std::vector<Element> ones(64, Element::One());
  EXPECT_EQ(QuotientUpperHalf(a, ones), std::vector<Element>(64));
}

TEST(FftPreconditions, MismatchedOrBadSizesThrow) {
  const Domain d(3);
  std::vector<Element> seven(7), eight(8), three(3);
  EXPECT_THROW(FftInPlace(seven, d), std::invalid_argument);
  EXPECT_THROW(InverseFftInPlace(seven, d), std::invalid_argument);
  EXPECT_THROW(CosetFftInPlace(seven, d, Element::One()), std::invalid_argument);
  EXPECT_THROW(QuotientUpperHalf(eight, seven), std::invalid_argument);
  EXPECT_THROW(QuotientUpperHalf(three, three), std::invalid_argument);
  EXPECT_THROW(QuotientUpperHalf(std::vector<Element>{}, std::vector<Element>{}),
               std::invalid_argument);
  EXPECT_THROW(QuotientUpperHalf(eight, eight, Domain(2)), std::invalid_argument);
}

}  // namespace
}  // namespace g16::prover
