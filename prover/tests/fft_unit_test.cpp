#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "prover/fft.hpp"
#include "prover/ifft.hpp"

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

// Value of the polynomial with coefficients c at x (Horner).
Element Evaluate(const std::vector<Element>& c, const Element& x) {
  Element acc;
  for (size_t j = c.size(); j-- > 0;) acc = acc * x + c[j];
  return acc;
}

TEST(Fft, MatchesTheDefinitionForEverySizeUpTo4096) {
  std::mt19937_64 rng(Seed());
  for (unsigned k = 0; k <= 12; ++k) {
    const Domain d(k);
    const auto input = RandomElements(d.Size(), rng);
    // The whole quadratic DFT while it is cheap, then 24 random outputs by direct
    // evaluation (each output depends on every input and every stage).
    std::vector<Element> want;
    if (k <= 9) want = NaiveDft(input, d.Omega());
    for (int threads : {1, 4}) {
      auto got = input;
      FftInPlace(got, d, threads);
      if (k <= 9) {
        EXPECT_EQ(got, want) << "k=" << k << " threads=" << threads;
      } else {
        for (int probe = 0; probe < 24; ++probe) {
          const size_t idx = rng() % d.Size();
          EXPECT_EQ(got[idx], Evaluate(input, Pow(d.Omega(), idx))) << "k=" << k << " at " << idx;
        }
      }
      InverseFftInPlace(got, d, threads);
      EXPECT_EQ(got, input) << "inverse, k=" << k << " threads=" << threads;
    }
  }
}

TEST(Fft, LargeSizesAgreeAcrossThreadCountsAndInvert) {
  // Sizes past the cache-sized blocks: 2^16 runs two double-stage passes (one with
  // gathered roots, one reading the table directly), 2^15 one; threads engage too.
  std::mt19937_64 rng(Seed());
  for (unsigned k : {13u, 15u, 16u}) {
    const Domain d(k);
    const auto input = RandomElements(d.Size(), rng);
    auto one = input, many = input;
    FftInPlace(one, d, 1);
    FftInPlace(many, d, 0);
    EXPECT_EQ(one, many) << k;
    // Spot-check a few outputs against the definition.
    for (int probe = 0; probe < 16; ++probe) {
      const size_t idx = probe == 0 ? d.Size() - 1 : rng() % d.Size();
      EXPECT_EQ(one[idx], Evaluate(input, Pow(d.Omega(), idx))) << "k=" << k << " index " << idx;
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
    EXPECT_EQ(got[k], Evaluate(coeffs, shift * Pow(d.Omega(), k))) << k;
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

// The in-place quotient steps (no bit-reversal pass) against the plain ones:
// the upper half against QuotientUpperHalf, the odd-coset values against the
// named coset transform, on sizes past the cache blocks (the wide passes) and
// with a scale; the words written are those of scale * value.
TEST(QuotientInto, MatchesThePlainTransforms) {
  std::mt19937_64 rng(Seed());
  const Element scale = RandomElements(1, rng)[0];
  // 0: a single element (no butterfly at all); 14: one wide pass (the main
  // table); 16: two (the first from the pass table).
  for (unsigned k : {0u, 1u, 2u, 3u, 12u, 14u, 16u}) {
    const QuotientPlan plan(k, 1);
    const size_t m = plan.GetDomain().Size();
    const auto a = RandomElements(m, rng), b = RandomElements(m, rng);
    std::vector<Element> scaledUpper = QuotientUpperHalf(a, b, plan.GetDomain(), 1);
    // Odd coset by the named routines: interpolate, evaluate on omega_2m * omega^i.
    const Element g = RootOfUnity(k + 1);
    std::vector<Element> c(m), ao = a, bo = b;
    for (size_t i = 0; i < m; ++i) c[i] = a[i] * b[i];
    for (std::vector<Element>* v : {&ao, &bo, &c}) {
      InverseFftInPlace(*v, plan.GetDomain(), 1);
      CosetFftInPlace(*v, plan.GetDomain(), g, 1);
    }
    for (int threads : k < 14 ? std::vector<int>{1, 4} : std::vector<int>{4}) {
      std::vector<Element> x = a, y = b, scratch(m);
      std::vector<ff::Limbs> out(m);
      QuotientUpperHalfInto(x, y, scratch, out, scale, plan, threads);
      for (size_t i = 0; i < m; ++i) ASSERT_EQ(out[i], (scaledUpper[i] * scale).v) << "upper half, m=" << m << " i=" << i;
      x = a;
      y = b;
      OddCosetQuotientInto(x, y, scratch, out, scale, plan, threads);
      for (size_t i = 0; i < m; ++i) {
        ASSERT_EQ(out[i], ((ao[i] * bo[i] - c[i]) * scale).v) << "odd coset, m=" << m << " i=" << i;
      }
    }
  }
  std::vector<Element> eight(8), seven(7);
  std::vector<ff::Limbs> out(8);
  EXPECT_THROW(OddCosetQuotientInto(eight, seven, eight, out, scale, QuotientPlan(3)), std::invalid_argument);
  EXPECT_THROW(QuotientUpperHalfInto(eight, eight, eight, out, scale, QuotientPlan(2)), std::invalid_argument);
  EXPECT_THROW(QuotientPlan(28), std::invalid_argument);
}

// The IFMA lanes against the portable path, word for word, on every routine
// that has them: the smallest sizes (below 16 both take the portable one), one
// block of 2^12, a larger block (2^13), a block and a pass (2^14) and two passes
// (2^16), on one thread and several. Inputs mix random values with 0, 1 and -1,
// the ends of the reduced range.
TEST(FftPaths, LanesGiveThePortableWords) {
  if (!FftPathAvailable(FftPath::kIfma)) {
    EXPECT_THROW(SetFftPath(FftPath::kIfma), std::invalid_argument);
    GTEST_SKIP() << "no IFMA lanes in this build or on this CPU";
  }
  std::mt19937_64 rng(Seed());
  const Element scale = RandomElements(1, rng)[0];
  const Element extremes[3] = {Element(), Element::One(), -Element::One()};
  struct Results {
    std::vector<Element> fft, ifft, coset, icoset;
    std::vector<ff::Limbs> upper, odd;
  };
  for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 11u, 12u, 13u, 14u, 16u}) {
    const QuotientPlan plan(k, 1);
    const Domain& d = plan.GetDomain();
    const size_t m = d.Size();
    auto a = RandomElements(m, rng), b = RandomElements(m, rng);
    for (size_t i = 0; i < m; i += 7) a[i] = extremes[rng() % 3];
    for (size_t i = 3; i < m; i += 11) b[i] = extremes[rng() % 3];
    const Element shift = RootOfUnity(k + 1);
    const auto run = [&](FftPath path, int threads) {
      const FftPath before = SetFftPath(path);
      Results r{a, a, a, a, std::vector<ff::Limbs>(m), std::vector<ff::Limbs>(m)};
      FftInPlace(r.fft, d, threads);
      InverseFftInPlace(r.ifft, d, threads);
      CosetFftInPlace(r.coset, d, shift, threads);
      InverseCosetFftInPlace(r.icoset, d, shift, threads);
      std::vector<Element> x = a, y = b, scratch(m);
      QuotientUpperHalfInto(x, y, scratch, r.upper, scale, plan, threads);
      x = a;
      y = b;
      OddCosetQuotientInto(x, y, scratch, r.odd, scale, plan, threads);
      SetFftPath(before);
      return r;
    };
    for (int threads : {1, 4}) {
      const Results want = run(FftPath::kPortable, threads), got = run(FftPath::kIfma, threads);
      const std::string at = "k=" + std::to_string(k) + " threads=" + std::to_string(threads);
      EXPECT_EQ(got.fft, want.fft) << at;
      EXPECT_EQ(got.ifft, want.ifft) << at;
      EXPECT_EQ(got.coset, want.coset) << at;
      EXPECT_EQ(got.icoset, want.icoset) << at;
      EXPECT_EQ(got.upper, want.upper) << at;
      EXPECT_EQ(got.odd, want.odd) << at;
    }
  }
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


// ---- The named routines: table of roots, recursive reference, fft / ifft / extend.

Element E(uint64_t x) { return Element::FromUint64(x); }
Element MinusE(uint64_t x) { return -Element::FromUint64(x); }

TEST(RootsTable, NewTableHoldsTheRootsAndLevelsZeroToFifteen) {
  const rootsT t = newRootsT();
  ASSERT_EQ(t.w.size(), kMaxLog2 + 1);
  for (unsigned i = 0; i <= kMaxLog2; ++i) EXPECT_EQ(t.w[i], kRootsOfUnity[i]) << i;
  EXPECT_EQ(t.w[0], Element::One());
  EXPECT_EQ(t.w[1], MinusE(1));
  EXPECT_EQ(Element().Square(t.w[2]), MinusE(1));
  ASSERT_EQ(t.roots.size(), rootsT::kLevels);
  for (size_t i = 0; i < rootsT::kLevels; ++i) {
    EXPECT_EQ(t.roots[i].size(), i <= 15 ? size_t{1} << i : 0) << "level " << i;
  }
  // Level 15 is the run of powers of w[15], wrapping to 1 after 2^15 steps.
  const auto& l15 = t.roots[15];
  EXPECT_EQ(l15[0], Element::One());
  EXPECT_EQ(l15[1], t.w[15]);
  EXPECT_EQ(l15[12345], Pow(t.w[15], 12345));
  EXPECT_EQ(l15.back() * t.w[15], Element::One());
}

TEST(RootsTable, SetRootsFillsDownToTheFirstFilledLevel) {
  rootsT t = newRootsT();
  t.setRoots(20);
  for (size_t i = 0; i < rootsT::kLevels; ++i) {
    EXPECT_EQ(t.roots[i].size(), i <= 20 ? size_t{1} << i : 0) << "level " << i;
  }
  EXPECT_EQ(t.roots[20][777], Pow(t.w[20], 777));
  const Element* level18 = t.roots[18].data();
  t.setRoots(18);
  EXPECT_EQ(t.roots[18].data(), level18);
  EXPECT_EQ(t.roots[21].size(), 0u);
  for (int bad : {-1, 29, 49}) EXPECT_THROW(t.setRoots(bad), std::invalid_argument) << bad;
  rootsT bare;  // no w: nothing to fill a level from
  EXPECT_THROW(bare.setRoots(3), std::invalid_argument);
}

TEST(NamedFft, SmallCasesByHand) {
  const Element w2 = kRootsOfUnity[2];
  struct Case {
    std::vector<Element> in, out;
  };
  const Case cases[] = {
      {{E(3), E(4)}, {E(7), MinusE(1)}},
      {{E(1), E(0), E(0), E(0)}, {E(1), E(1), E(1), E(1)}},
      {{E(0), E(1), E(0), E(0)}, {E(1), w2, MinusE(1), -w2}},
      // Three values are extended with a zero: 1 + 2x + 3x^2 at 1, w2, -1, -w2.
      {{E(1), E(2), E(3)}, {E(6), E(1) + E(2) * w2 - E(3), E(2), E(1) - E(2) * w2 - E(3)}},
      {{}, {}},
      {{E(42)}, {E(42)}},
  };
  for (const auto& c : cases) EXPECT_EQ(fft(c.in), c.out) << c.in.size() << " values";
}

TEST(NamedFft, MatchesRecursiveReferenceAndInverts) {
  std::mt19937_64 rng(Seed());
  rootsT table = newRootsT();
  for (unsigned bits = 1; bits <= 12; ++bits) {
    const size_t n = size_t{1} << bits;
    const auto p = RandomElements(n, rng);
    const auto want = fftroots(table, p, static_cast<int>(bits), 0, 1);
    EXPECT_EQ(fft(p, 1), want) << n;
    EXPECT_EQ(fft(p, 0), want) << n;
    EXPECT_EQ(ifft(fft(p)), p) << n;
    EXPECT_EQ(fft(ifft(p)), p) << n;
  }
  // Lengths between powers of two are extended with zeros up to the next one.
  for (size_t len : {3u, 5u, 100u, 1000u}) {
    const auto p = RandomElements(len, rng);
    const unsigned bits = CeilLog2(len);
    const auto ext = extend(p, int64_t{1} << bits);
    const auto got = fft(p);
    ASSERT_EQ(got.size(), size_t{1} << bits) << len;
    EXPECT_EQ(got, fftroots(table, ext, static_cast<int>(bits), 0, 1)) << len;
    EXPECT_EQ(ifft(p), ifft(ext)) << len;
  }
  // A strided, offset view: the odd entries of a list of 16.
  const auto p = RandomElements(16, rng);
  std::vector<Element> odd;
  for (size_t i = 1; i < 16; i += 2) odd.push_back(p[i]);
  EXPECT_EQ(fftroots(table, p, 3, 1, 2), fft(odd));
}

TEST(NamedFft, IfftOfThreeValuesInterpolatesWithAZero) {
  const std::vector<Element> vals = {E(5), E(9), MinusE(2)};
  const auto c = ifft(vals);
  ASSERT_EQ(c.size(), 4u);
  const Element w2 = kRootsOfUnity[2];
  Element x = Element::One();
  for (size_t k = 0; k < 4; ++k, x *= w2) {
    const Element v = c[0] + x * (c[1] + x * (c[2] + x * c[3]));
    EXPECT_EQ(v, k < 3 ? vals[k] : Element()) << k;
  }
}

TEST(NamedFft, OutOfContractCallsThrow) {
  const rootsT table = newRootsT();
  const std::vector<Element> seven(7), eight(8);
  EXPECT_THROW(ifft({}), std::invalid_argument);
  EXPECT_THROW(ifft({E(1)}), std::invalid_argument);
  EXPECT_THROW(fftroots(table, seven, 3, 0, 1), std::invalid_argument);   // reads index 7
  EXPECT_THROW(fftroots(table, eight, 2, 1, 3), std::invalid_argument);   // reads index 10
  EXPECT_THROW(fftroots(table, eight, 3, 0, SIZE_MAX), std::invalid_argument);
  EXPECT_THROW(fftroots(table, eight, -1, 0, 1), std::invalid_argument);
  EXPECT_THROW(fftroots(table, eight, 29, 0, 1), std::invalid_argument);
  EXPECT_THROW(fftroots(rootsT{}, eight, 3, 0, 1), std::invalid_argument);  // levels unfilled
  EXPECT_EQ(fftroots(rootsT{}, eight, 1, 6, 1).size(), 2u);  // sizes 1 and 2 need no level
  EXPECT_THROW(extend(eight, 7), std::invalid_argument);
  EXPECT_THROW(extend(eight, -1), std::invalid_argument);
  EXPECT_EQ(extend(eight, 8), eight);
  EXPECT_EQ(extend({E(1)}, 3), (std::vector<Element>{E(1), E(0), E(0)}));
}

}  // namespace
}  // namespace g16::prover
