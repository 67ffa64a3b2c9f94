/*
 * Tests the mod-R scalar helpers and the polynomial helpers, whose coefficient lists run from the
 * lowest degree up. Fixed cases pin down hand-worked results. The randomized tests draw unreduced
 * and negative integers from a freshly seeded GMP generator, then compare with plain GMP results
 * reduced by Residue, or with identities such as q * b + r = a. The mpz_class polynomial routines
 * are checked first, and their output then serves as the expected value for the Element twins,
 * with conversions in utils bridging the two forms.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "prover/arithmetic.hpp"
#include "types/types.hpp"
#include "utils/utils.hpp"

namespace g16::prover {
namespace {

using types::R;
using Poly = std::vector<mpz_class>;

uint64_t Seed() {
  // Each random_device call yields 32 bits, so two are joined; the second is widened before the
  // shift, since shifting a 32-bit value by 32 is undefined. The printed value is what a failing
  // run's inputs can be rebuilt from.
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

// Uniform in 0 to n - 1. n must not be zero, because GMP has no value to draw from an empty range.
size_t Below(gmp_randclass& g, size_t n) { return mpz_class(g.get_z_range(n)).get_ui(); }

// Any integer: negative, below R, or several times R (up to 2^300 in magnitude).
mpz_class RandomInteger(gmp_randclass& g) {
  mpz_class v = g.get_z_bits(Below(g, 300) + 1);
  return (g.get_z_bits(1) == 1) ? mpz_class(-v) : v;
}
Poly RandomPoly(gmp_randclass& g, size_t n) {
  Poly p(n);
  for (auto& c : p) c = RandomInteger(g);
  return p;
}
mpz_class Residue(const mpz_class& v) {
  mpz_class r;
  // Floor division keeps the remainder in [0, R) for negative input too: -5 gives R - 5, where the
  // % operator of mpz_class would give -5.
  mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), R.get_mpz_t());
  return r;
}
Poly Residues(const Poly& p) {
  Poly r;
  for (const auto& c : p) r.push_back(Residue(c));
  return r;
}

TEST(ScalarArithmetic, KnownValues) {
  const mpz_class two = 2;
  EXPECT_EQ(fSub(2, 5), R - 3);
  EXPECT_EQ(fAdd(R - 1, 1), 0);
  EXPECT_EQ(fMul(R - 1, R - 1), 1);
  EXPECT_EQ(fAdd(-1, 0), R - 1);
  EXPECT_EQ(fMul(-2, 3), R - 6);
  for (const mpz_class& x : {mpz_class(0), mpz_class(7), R, mpz_class(-5)}) EXPECT_EQ(fExp(x, 0), 1);
  EXPECT_EQ(fExp(2, 10), 1024);
  EXPECT_EQ(fExp(R + 2, 1), 2);
  EXPECT_EQ(fExp(-1, 3), R - 1);
  EXPECT_EQ(fMul(fDiv(1, two), two), 1);
  EXPECT_EQ(fDiv(6, -3), R - 2);
  EXPECT_EQ(fInv(R - 1), R - 1);
  EXPECT_EQ(max(int64_t{3}, int64_t{-4}), 3);
  EXPECT_EQ(max(size_t{2}, size_t{9}), 9u);
}

TEST(ScalarArithmetic, AgreesWithGmpOnRandomIntegers) {
  const uint64_t seed = Seed();
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  for (int iter = 0; iter < 300; ++iter) {
    const mpz_class a = RandomInteger(g), b = RandomInteger(g);
    EXPECT_EQ(fAdd(a, b), Residue(a + b));
    EXPECT_EQ(fSub(a, b), Residue(a - b));
    EXPECT_EQ(fMul(a, b), Residue(a * b));
    // Multiples of R have no inverse, and fDiv and fInv throw on them.
    if (Residue(b) != 0) {
      EXPECT_EQ(fMul(fDiv(a, b), b), Residue(a));
      EXPECT_EQ(fMul(fInv(b), b), 1);
    }
    // Small exponents against repeated multiplication, large ones by Fermat.
    const unsigned e = static_cast<unsigned>(iter % 9);
    // For e = 0 the loop below does not run and 1 stands, which is also what fExp must give when a
    // is a multiple of R.
    mpz_class want = 1;
    for (unsigned k = 0; k < e; ++k) want = Residue(want * a);
    EXPECT_EQ(fExp(a, e), want);
    // Fermat's a^(R-1) = 1 holds only for a nonzero residue.
    if (Residue(a) != 0) {
      EXPECT_EQ(fExp(a, R - 1), 1);
    }
  }
}

TEST(ZeroLists, EntriesAreSeparateZerosAndIdentities) {
  auto z = arrayOfZeroes(3);
  ASSERT_EQ(z.size(), 3u);
  z[0] = 5;
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(arrayOfZeroesE(4), std::vector<Element>(4));
  const auto g1 = arrayOfZeroesG1(3);
  const auto g2 = arrayOfZeroesG2(2);
  ASSERT_EQ(g1.size(), 3u);
  ASSERT_EQ(g2.size(), 2u);
  for (const auto& p : g1) EXPECT_TRUE(p.IsIdentity());
  for (const auto& p : g2) EXPECT_TRUE(p.IsIdentity());
  EXPECT_TRUE(arrayOfZeroes(0).empty());
}

TEST(Polynomials, KnownValues) {
  // The shorter list is padded with zeros: 1 - 5, 2 - 1 and 0 - 1 give -4, 1 and -1 mod R.
  EXPECT_EQ(polynomialSub({1, 2}, {5, 1, 1}), (Poly{R - 4, 1, R - 1}));
  EXPECT_EQ(polynomialSub({1, 2, 3}, {}), (Poly{1, 2, 3}));
  EXPECT_EQ(polynomialMul({1, 1}, {1, 1}), (Poly{1, 2, 1}));
  EXPECT_EQ(polynomialMul({R + 1, -1}, {1, 1}), (Poly{1, 0, R - 1}));
  // The length is len a + len b - 1 even when one factor is empty, here 0 + 3 - 1 = 2 zeros; the
  // next case gives 1 + 0 - 1 = 0.
  EXPECT_EQ(polynomialMul({}, {4, 5, 6}), (Poly{0, 0}));
  EXPECT_EQ(polynomialMul({7}, {}), Poly{});

  struct Division {
    Poly a, b, q, r;
  };
  // Expected lengths are len a + 1 - len b for q and len b - 1 for r, with zero coefficients kept,
  // so the exact division in the first row leaves {0}. In the last row, x + 3 divided by x - 1
  // gives 1 and remainder 3 + 1 = 4.
  const Division cases[] = {
      {{R - 1, 0, 1}, {R - 1, 1}, {1, 1}, {0}},        // x^2 - 1 = (x - 1)(x + 1)
      {{1, 2}, {3, 4, 5}, {}, {1, 2}},                 // len a = len b - 1: nothing to divide
      {{9, 8, 7}, {1, 2, 3}, {fDiv(7, 3)}, {fSub(9, fDiv(7, 3)), fSub(8, fMul(2, fDiv(7, 3)))}},
      {{5, 0, 0, 2}, {2}, {fDiv(5, 2), 0, 0, 1}, {}},  // constant divisor: empty remainder
      {{R + 3, 1}, {-1, 1}, {1}, {4}},                 // unreduced entries are taken mod R
  };
  for (const auto& c : cases) {
    const auto [q, r] = polynomialDiv(c.a, c.b);
    EXPECT_EQ(q, c.q) << "len a " << c.a.size() << ", len b " << c.b.size();
    EXPECT_EQ(r, c.r) << "len a " << c.a.size() << ", len b " << c.b.size();
  }
}

// q * b + r = a mod R with the stated lengths, and the twins give the same coefficients.
TEST(Polynomials, DivisionReassemblesAndTwinsAgree) {
  const uint64_t seed = Seed();
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  auto toE = [](const Poly& p) { return utils::BigIntArrayToElementArray(p); };
  auto toB = [](const std::vector<Element>& p) { return utils::ElementArrayToBigIntArray(p); };
  for (int iter = 0; iter < 60; ++iter) {
    // lb runs from 1 to la + 2, so the draws include divisors one longer than a (empty quotient)
    // and two longer (outside the contract, skipped below).
    const size_t la = Below(g, 24), lb = 1 + Below(g, la + 2);
    const Poly a = RandomPoly(g, la), b = RandomPoly(g, lb);
    const Poly c = RandomPoly(g, Below(g, 6));

    const Poly diff = polynomialSub(a, c);
    ASSERT_EQ(diff.size(), max(a.size(), c.size()));
    EXPECT_EQ(toB(polynomialSubE(toE(a), toE(c))), diff);

    if (!a.empty() || !c.empty()) {
      const Poly prod = polynomialMul(a, c);
      ASSERT_EQ(prod.size(), a.size() + c.size() - 1);
      EXPECT_EQ(toB(polynomialMulE(toE(a), toE(c))), prod);
    }

    // Division needs an invertible top coefficient in b and la + 1 >= lb; otherwise the unsigned
    // la + 1 - lb would wrap.
    if (Residue(b.back()) == 0 || la + 1 < lb) continue;
    const auto [q, r] = polynomialDiv(a, b);
    ASSERT_EQ(q.size(), la + 1 - lb);
    ASSERT_EQ(r.size(), lb - 1);
    const auto [qe, re] = polynomialDivE(toE(a), toE(b));
    EXPECT_EQ(toB(qe), q);
    // With nothing to divide, polynomialDiv hands a back unreduced, while the Element twin can
    // only hold residues, so a is reduced before comparing.
    EXPECT_EQ(toB(re), la + 1 == lb ? Residues(a) : r);
    if (q.empty()) {
      EXPECT_EQ(r, a);
      continue;
    }
    // The product has (la + 1 - lb) + lb - 1 = la entries, and r has lb - 1, fewer than la, so
    // adding r stays in bounds.
    Poly back = polynomialMul(q, b);
    for (size_t i = 0; i < r.size(); ++i) back[i] = fAdd(back[i], r[i]);
    EXPECT_EQ(back, Residues(a)) << "len a " << la << ", len b " << lb;
  }
}

// Long enough for the product to be split across threads: (a*b)(x) = a(x) * b(x).
TEST(Polynomials, LongProductsEvaluateToTheProductOfValues) {
  const uint64_t seed = Seed();
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  auto eval = [](const Poly& p, const mpz_class& x) {
    mpz_class acc = 0;
    for (size_t j = p.size(); j-- > 0;) acc = fAdd(fMul(acc, x), p[j]);
    return acc;
  };
  const Poly a = RandomPoly(g, 300), b = RandomPoly(g, 170);
  const Poly prod = polynomialMul(a, b);
  ASSERT_EQ(prod.size(), 469u);
  for (int probe = 0; probe < 3; ++probe) {
    // Two different polynomials of degree at most 468 agree on at most 468 points, so a wrong
    // product is very unlikely to pass even one random probe.
    const mpz_class x = g.get_z_range(R);
    EXPECT_EQ(eval(prod, x), fMul(eval(a, x), eval(b, x)));
  }
  const auto prodE = polynomialMulE(utils::BigIntArrayToElementArray(a),
                                    utils::BigIntArrayToElementArray(b));
  EXPECT_EQ(utils::ElementArrayToBigIntArray(prodE), prod);
}

TEST(Polynomials, OutOfContractCallsThrow) {
  const Poly empty, one{1}, two{1, 2}, zeroTop{1, 0}, lin{3, 4};
  // Default-constructed Elements are zero, so zeroTopE has a zero top coefficient.
  const std::vector<Element> emptyE, zeroTopE(2), oneE(1, Element::One());
  EXPECT_THROW(fInv(0), std::invalid_argument);
  EXPECT_THROW(fInv(R), std::invalid_argument);
  EXPECT_THROW(fDiv(1, -R), std::invalid_argument);
  EXPECT_THROW(fExp(2, -1), std::invalid_argument);
  EXPECT_THROW(arrayOfZeroes(-1), std::invalid_argument);
  EXPECT_THROW(arrayOfZeroesE(-1), std::invalid_argument);
  EXPECT_THROW(arrayOfZeroesG1(-1), std::invalid_argument);
  EXPECT_THROW(arrayOfZeroesG2(-1), std::invalid_argument);
  EXPECT_THROW(polynomialMul(empty, empty), std::invalid_argument);
  EXPECT_THROW(polynomialMulE(emptyE, emptyE), std::invalid_argument);
  EXPECT_THROW(polynomialDiv(two, empty), std::invalid_argument);
  EXPECT_THROW(polynomialDivE(oneE, emptyE), std::invalid_argument);
  EXPECT_THROW(polynomialDiv(two, zeroTop), std::invalid_argument);
  EXPECT_THROW(polynomialDivE(zeroTopE, zeroTopE), std::invalid_argument);
  // The quotient length would be 0 + 1 - 3, below zero, even though the divisor's top coefficient
  // is invertible.
  EXPECT_THROW(polynomialDiv(empty, Poly{1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(polynomialDivE(emptyE, std::vector<Element>(3, Element::One())),
               std::invalid_argument);
  // Nothing to divide: the zero top coefficient is never used.
  EXPECT_EQ(polynomialDiv(one, zeroTop).second, one);
}

}  // namespace
}  // namespace g16::prover
