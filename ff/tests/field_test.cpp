#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "ff/element.hpp"
#include "ff/tests/test_fields.hpp"

namespace g16::ff {
namespace {

using fixtures::BaseFieldTestTag;
using BaseField = Field<BaseFieldTestTag>;

uint64_t Seed() {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

template <class F>
class FieldAgainstGmp : public ::testing::Test {};
using Fields = ::testing::Types<Element, BaseField>;
TYPED_TEST_SUITE(FieldAgainstGmp, Fields);

TYPED_TEST(FieldAgainstGmp, RandomOperationsMatchBigIntegerArithmetic) {
  using F = TypeParam;
  const mpz_class& q = F::ModulusBigInt();
  const uint64_t seed = Seed();
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  auto mod = [&](const mpz_class& v) {
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), q.get_mpz_t());
    return r;
  };
  // Values near the ends of the range catch carry and final-subtraction faults.
  auto pick = [&](int i) -> mpz_class {
    switch (i % 4) {
      case 0: return q - 1 - mpz_class(g.get_z_bits(40));
      case 1: return mpz_class(g.get_z_bits(40));
      default: return mpz_class(g.get_z_range(q));
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const mpz_class a = pick(i), b = pick(i / 4);
    F x, y, z;
    x.SetBigInt(a);
    y.SetBigInt(b);
    EXPECT_EQ(x.ToBigInt(), a);
    EXPECT_EQ(z.Add(x, y).ToBigInt(), mod(a + b));
    EXPECT_EQ(z.Sub(x, y).ToBigInt(), mod(a - b));
    EXPECT_EQ(z.Mul(x, y).ToBigInt(), mod(a * b));
    EXPECT_EQ(z.Square(x).ToBigInt(), mod(a * a));
    EXPECT_EQ(z.Neg(x).ToBigInt(), mod(-a));
    // F_q[i] products: real parts of both signs, imaginary parts near 2q^2.
    F re, im;
    F::MulComplex(re, im, x, y, y, x);  // (a + bi)(b + ai) = (ab - ba) + (a^2 + b^2) i
    EXPECT_EQ(re.ToBigInt(), 0);
    EXPECT_EQ(im.ToBigInt(), mod(a * a + b * b));
    F::MulComplex(re, im, x, y, x, -y);  // (a + bi)(a - bi) = a^2 + b^2
    EXPECT_EQ(re.ToBigInt(), mod(a * a + b * b));
    EXPECT_EQ(im.ToBigInt(), 0);
    F::MulComplex(re, im, x, y, x, y);  // (a + bi)^2: a real part of either sign
    EXPECT_EQ(re.ToBigInt(), mod(a * a - b * b));
    EXPECT_EQ(im.ToBigInt(), mod(2 * a * b));
    F w = x;
    EXPECT_EQ(w.MulAssign(y), z.Mul(x, y));
    if (b != 0) {
      mpz_class inv;
      mpz_invert(inv.get_mpz_t(), b.get_mpz_t(), q.get_mpz_t());
      EXPECT_EQ(z.Inverse(y).ToBigInt(), inv);
      EXPECT_EQ(z.Div(x, y).ToBigInt(), mod(a * inv));
    }
    const uint64_t e = mpz_class(g.get_z_bits(64)).get_ui();
    mpz_class pw;
    mpz_powm(pw.get_mpz_t(), a.get_mpz_t(), mpz_class(e).get_mpz_t(), q.get_mpz_t());
    EXPECT_EQ(z.Exp(x, Limbs{e, 0, 0, 0}).ToBigInt(), pw);
    // Raw words: ToMont then FromMont is the identity on any reduced value.
    F raw = F::FromMontWords(x.v);
    EXPECT_EQ(raw.ToMont().FromMont(), x);
  }
}

// Results written over an input must equal those written to a third element.
TYPED_TEST(FieldAgainstGmp, ReceiverMayAliasEitherInput) {
  using F = TypeParam;
  const uint64_t seed = Seed();
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  using Op = F& (F::*)(const F&, const F&);
  const Op ops[] = {&F::Add, &F::Sub, &F::Mul, &F::Div};
  for (int i = 0; i < 200; ++i) {
    F x, y;
    x.SetBigInt(mpz_class(g.get_z_bits(256)));
    y.SetBigInt(mpz_class(g.get_z_bits(256)));
    for (Op op : ops) {
      F want;
      (want.*op)(x, y);
      F zx = x, zy = y;
      EXPECT_EQ((zx.*op)(zx, y), want);
      EXPECT_EQ((zy.*op)(x, zy), want);
      F s = x, sq;
      (sq.*op)(x, x);
      EXPECT_EQ((s.*op)(s, s), sq);
    }
    F inv = x, want;
    want.Inverse(x);
    EXPECT_EQ(inv.Inverse(inv), want);
  }
}

TEST(Element, SetBigIntTakesTheLeastNonNegativeResidue) {
  const mpz_class q = elementModulusBigInt();
  EXPECT_EQ(q.get_str(), ScalarFieldTag::kDecimal);
  struct Case {
    mpz_class in, want;
  };
  const Case cases[] = {
      {0, 0},        {1, 1},          {q - 1, q - 1},     {q, 0},
      {2 * q, 0},    {-1, q - 1},     {2 * q + 5, 5},     {-q, 0},
      {-3 * q - 2, q - 2},            {q * q * q + 11, 11},
  };
  for (const auto& c : cases) {
    const mpz_class before = c.in;
    Element e = NewElement();
    e.SetBigInt(c.in);
    mpz_class out = 99;
    EXPECT_EQ(e.ToBigIntRegular(out), c.want) << c.in.get_str();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(c.in, before);
    EXPECT_EQ(e.String(), c.want.get_str());
  }
  Element one;
  one.SetBigInt(1);
  EXPECT_EQ(one.v, FieldConstants<ScalarFieldTag>::rOne);
  EXPECT_TRUE(one.IsOne());
  Element zero;
  zero.SetBigInt(q);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.v, (Limbs{0, 0, 0, 0}));
}

// Montgomery words with long runs of low zero bits (a whole zero word, one
// bit set, a power of two): the inversion strips them in shifts of up to 63.
TYPED_TEST(FieldAgainstGmp, InverseOfWordsWithManyTrailingZeros) {
  using F = TypeParam;
  const Limbs cases[] = {{0, 0, 1, 0},          {0, 0, 0, 1},          {0, uint64_t{1} << 40, 0, 0},
                         {uint64_t{1} << 63, 0, 0, 0}, {0, 0, 0, uint64_t{1} << 60}, {1, 0, 0, 0},
                         {0, ~uint64_t{0}, 0, 0}};
  for (const Limbs& w : cases) {
    const F x = F::FromMontWords(w);
    F inv;
    inv.Inverse(x);
    EXPECT_TRUE((x * inv).IsOne()) << w[0] << " " << w[1] << " " << w[2] << " " << w[3];
  }
}

// The divstep inversion against the binary Euclid it replaced, on values
// whose runs of steps are extreme (small, near q, near powers of two, all ones,
// words at or above q) and on random ones.
TYPED_TEST(FieldAgainstGmp, DivstepInverseMatchesTheEuclidReference) {
  using F = TypeParam;
  const Limbs q = F::Constants::q;
  Limbs qMinus1 = q, half = q, qPlus1 = q;
  qMinus1[0] -= 1;
  ShiftRight1(half);
  qPlus1[0] += 1;
  std::vector<Limbs> cases = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, qMinus1, half, q, qPlus1,
                              {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}},
                              {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, q[3] >> 1}};
  for (unsigned k = 1; k < 254; k += 7) {
    Limbs p{};
    p[k / 64] = uint64_t{1} << (k % 64);
    cases.push_back(p);
    Limbs ones{};  // 2^k - 1
    for (unsigned i = 0; i < k; ++i) ones[i / 64] |= uint64_t{1} << (i % 64);
    cases.push_back(ones);
  }
  std::mt19937_64 rng(Seed());
  for (int i = 0; i < 20000; ++i) cases.push_back({rng(), rng(), rng(), rng() >> 2});
  for (const Limbs& w : cases) {
    const F x = F::FromMontWords(w);
    F fast, slow;
    fast.Inverse(x);
    slow.InverseEuclid(x);
    ASSERT_EQ(fast, slow) << w[0] << " " << w[1] << " " << w[2] << " " << w[3];
    if (Compare(w, q) < 0) {
      ASSERT_TRUE(fast.IsZero() || (x * fast).IsOne());
    }
  }
  static_assert(F().Inverse(F::FromUint64(7)) * F::FromUint64(7) == F::One(), "usable at compile time");
}

TEST(Element, KnownValues) {
  const mpz_class q = elementModulusBigInt();
  auto el = [](const mpz_class& v) { return Element().SetBigInt(v); };
  EXPECT_TRUE(Element().Add(el(q - 1), el(1)).IsZero());
  EXPECT_EQ(Element().Sub(el(0), el(1)).ToBigInt(), q - 1);
  EXPECT_TRUE(Element().Inverse(Element()).IsZero());
  EXPECT_TRUE(Element().Div(el(7), Element()).IsZero());
  EXPECT_TRUE(Element().Mul(el(12345), Element().Inverse(el(12345))).IsOne());
  EXPECT_EQ(el(255).String(), "255");
  EXPECT_EQ(Element().String(), "0");
  EXPECT_EQ(NewElement(), Element::Zero());
  EXPECT_EQ(ElementLimbs, 4);
  // Montgomery form of 2: 2 * 2^256 mod q, against GMP.
  mpz_class mont2 = (mpz_class(2) << 256) % q;
  Element two = el(2);
  mpz_class raw;
  mpz_import(raw.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, two.v.data());
  EXPECT_EQ(raw, mont2);
  // The regular value as 32 big-endian bytes.
  uint8_t bytes[32];
  el(0x0102).ToBytesBE(bytes);
  EXPECT_EQ(bytes[30], 0x01);
  EXPECT_EQ(bytes[31], 0x02);
  EXPECT_EQ(bytes[0], 0x00);
}

// ctest runs each test in a process of its own, so here the threads race for the very
// first call: all must see one fully built modulus.
TEST(Element, ConcurrentFirstCallsShareOneModulus) {
  constexpr int kThreads = 8;
  std::vector<const mpz_class*> seen(kThreads);
  std::vector<std::string> text(kThreads);
  std::vector<std::thread> pool;
  for (int i = 0; i < kThreads; ++i) {
    pool.emplace_back([&, i] {
      seen[i] = &elementModulusBigInt();
      text[i] = seen[i]->get_str();
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(text[i], ScalarFieldTag::kDecimal);
  }
}

TEST(Element, BatchInverseMatchesSingleInversesAndKeepsZeros) {
  std::vector<Element> xs;
  for (uint64_t v : {3u, 0u, 1u, 77u, 0u, 1000003u}) xs.push_back(Element::FromUint64(v));
  std::vector<Element> want = xs;
  for (auto& w : want) w.Inverse(w);
  BatchInverse(std::span<Element>(xs));
  EXPECT_EQ(xs, want);
}

}  // namespace
}  // namespace g16::ff
