// Laws of the extension tower over random values, against a schoolbook oracle
// in the power basis of w (w^6 = xi) and against x^p computed by exponentiation.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "curve/fp12.hpp"
#include "curve/fp2.hpp"
#include "curve/fp6.hpp"
#include "curve/tests/tower_testing.hpp"

namespace g16::curve {
namespace {

using test_support::Random;
using test_support::TestSeed;

// Coefficients in the power basis: F_p6 over v, F_p12 over w.
std::array<Fp2, 3> Coefficients(const Fp6& x) { return {x.c0, x.c1, x.c2}; }
std::array<Fp2, 6> Coefficients(const Fp12& x) { return {x.c0.c0, x.c1.c0, x.c0.c1, x.c1.c1, x.c0.c2, x.c1.c2}; }
Fp12 FromCoefficients(const std::array<Fp2, 6>& a) { return {{a[0], a[2], a[4]}, {a[1], a[3], a[5]}}; }
Fp6 FromCoefficients(const std::array<Fp2, 3>& a) { return {a[0], a[1], a[2]}; }

// Schoolbook product in F_p2[X] / (X^N - xi): the oracle for both extensions.
template <size_t N>
std::array<Fp2, N> SchoolbookMul(const std::array<Fp2, N>& a, const std::array<Fp2, N>& b) {
  std::array<Fp2, N> r{};
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = 0; j < N; ++j) {
      const Fp2 t = a[i] * b[j];
      if (i + j < N) r[i + j] += t;
      else r[i + j - N] += t * detail::kXi;
    }
  }
  return r;
}

template <class F>
class TowerLaws : public ::testing::Test {};
using TowerTypes = ::testing::Types<Fp2, Fp6, Fp12>;
TYPED_TEST_SUITE(TowerLaws, TowerTypes);

TYPED_TEST(TowerLaws, RingLawsSquareInverse) {
  using F = TypeParam;
  std::mt19937_64 rng(TestSeed());
  for (int iter = 0; iter < 20; ++iter) {
    const F a = Random<F>(rng), b = Random<F>(rng), c = Random<F>(rng);
    EXPECT_EQ(a * b, b * a);
    EXPECT_EQ((a * b) * c, a * (b * c));
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ((a - b) + b, a);
    EXPECT_EQ(a + (-a), F::Zero());
    EXPECT_EQ(a * F::One(), a);
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_TRUE((a * a.Inverse()).IsOne());
    EXPECT_EQ((a * b).Inverse(), a.Inverse() * b.Inverse());
    // Aliasing: the compound operators read both operands before writing.
    F x = a;
    x *= x;
    EXPECT_EQ(x, a.Square());
    x = a;
    x += x;
    EXPECT_EQ(x, a + a);
    x = a;
    x -= x;
    EXPECT_TRUE(x.IsZero());
  }
  EXPECT_TRUE(F::Zero().Inverse().IsZero());
  EXPECT_TRUE(F::One().Inverse().IsOne());
}

// x^(p^k) by k exponentiations with p.
template <class F>
F PowP(const F& x, int k) {
  F r = x;
  for (int i = 0; i < k; ++i) r = r.Exp(Fp::kModulus);
  return r;
}

TEST(Tower, FrobeniusMapsAreExponentiationByPowersOfP) {
  std::mt19937_64 rng(TestSeed());
  for (int iter = 0; iter < 3; ++iter) {
    const Fp2 a2 = Random<Fp2>(rng);
    EXPECT_EQ(a2.Frobenius(), PowP(a2, 1));
    const Fp6 a6 = Random<Fp6>(rng);
    EXPECT_EQ(a6.FrobeniusMap<1>(), PowP(a6, 1));
    EXPECT_EQ(a6.FrobeniusMap<2>(), PowP(a6, 2));
    EXPECT_EQ(a6.FrobeniusMap<3>(), PowP(a6, 3));
    const Fp12 a12 = Random<Fp12>(rng);
    EXPECT_EQ(a12.FrobeniusMap<1>(), PowP(a12, 1));
    EXPECT_EQ(a12.FrobeniusMap<2>(), PowP(a12, 2));
    EXPECT_EQ(a12.FrobeniusMap<3>(), PowP(a12, 3));
    // Composition: p^6 is conjugation, p^12 the identity.
    EXPECT_EQ(a12.FrobeniusMap<3>().FrobeniusMap<3>(), a12.Conjugate());
    EXPECT_EQ(a12.FrobeniusMap<2>().FrobeniusMap<2>().FrobeniusMap<2>(), a12.Conjugate());
    EXPECT_EQ(a12.FrobeniusMap<1>().FrobeniusMap<2>().FrobeniusMap<3>().FrobeniusMap<3>().FrobeniusMap<3>(), a12);
  }
}

TEST(Tower, ProductsMatchSchoolbookInPowerBasis) {
  std::mt19937_64 rng(TestSeed());
  for (int iter = 0; iter < 20; ++iter) {
    const Fp6 a6 = Random<Fp6>(rng), b6 = Random<Fp6>(rng);
    EXPECT_EQ(a6 * b6, FromCoefficients(SchoolbookMul(Coefficients(a6), Coefficients(b6))));
    const Fp6 v{Fp2::Zero(), Fp2::One(), Fp2::Zero()};
    EXPECT_EQ(a6.MulByNonResidue(), a6 * v);
    const Fp2 k = Random<Fp2>(rng), l = Random<Fp2>(rng), m = Random<Fp2>(rng);
    const Fp6 k6{k, Fp2::Zero(), Fp2::Zero()}, kl6{k, l, Fp2::Zero()};
    EXPECT_EQ(a6.MulByFp2(k), a6 * k6);
    EXPECT_EQ(a6.MulBy01(k, l), a6 * kl6);

    const Fp12 a = Random<Fp12>(rng), b = Random<Fp12>(rng);
    EXPECT_EQ(a * b, FromCoefficients(SchoolbookMul(Coefficients(a), Coefficients(b))));
    // Line values a + b w + c w^3.
    const Fp12 line = FromCoefficients(std::array<Fp2, 6>{k, l, Fp2::Zero(), m, Fp2::Zero(), Fp2::Zero()});
    EXPECT_EQ(a.MulBy034(k, l, m), a * line);
    const Fp2 n = Random<Fp2>(rng), o = Random<Fp2>(rng);
    const Fp12 five = FromCoefficients(std::array<Fp2, 6>{k, l, m, n, o, Fp2::Zero()});
    EXPECT_EQ(a.MulBy01234(k, l, m, n, o), a * five);
  }
  // w^6 = xi and v = w^2 in the chosen layout.
  const Fp12 w = FromCoefficients(std::array<Fp2, 6>{Fp2::Zero(), Fp2::One()});
  const Fp12 v{{Fp2::Zero(), Fp2::One(), Fp2::Zero()}, Fp6::Zero()};
  const Fp12 xi{{detail::kXi, Fp2::Zero(), Fp2::Zero()}, Fp6::Zero()};
  EXPECT_EQ(w.Square(), v);
  EXPECT_EQ(v * v * v, xi);
}

TEST(Tower, CyclotomicSquareMatchesSquareInTheSubgroup) {
  std::mt19937_64 rng(TestSeed());
  for (int iter = 0; iter < 20; ++iter) {
    const Fp12 a = Random<Fp12>(rng);
    // a^((p^6 - 1)(p^2 + 1)) has order dividing p^4 - p^2 + 1.
    Fp12 x = a.Conjugate() * a.Inverse();
    x = x.FrobeniusMap<2>() * x;
    EXPECT_EQ(x.CyclotomicSquare(), x.Square());
    EXPECT_EQ(x.CyclotomicSquare().CyclotomicSquare(), x.Square().Square());
    EXPECT_TRUE((x * x.Conjugate()).IsOne());
  }
}

// F_p sums and differences against GMP on the values where the branch-free
// correction flips (0, 1, p - 1, around p / 2) and on random values.
TEST(Tower, BaseFieldSumAndDifferenceMatchGmp) {
  std::mt19937_64 rng(TestSeed());
  const mpz_class p = Fp::ModulusBigInt();
  std::vector<mpz_class> values = {0, 1, 2, p - 1, p - 2, (p - 1) / 2, (p + 1) / 2, (p + 3) / 2};
  for (int i = 0; i < 8; ++i) values.push_back(test_support::RandomFp(rng).ToBigInt());
  const auto mod = [&](const mpz_class& x) {
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), p.get_mpz_t());
    return r;
  };
  for (const mpz_class& x : values) {
    const Fp a = Fp().SetBigInt(x);
    EXPECT_EQ((-a).ToBigInt(), mod(-x)) << x;
    for (const mpz_class& y : values) {
      const Fp b = Fp().SetBigInt(y);
      EXPECT_EQ((a + b).ToBigInt(), mod(x + y)) << x << " + " << y;
      EXPECT_EQ((a - b).ToBigInt(), mod(x - y)) << x << " - " << y;
    }
  }
}

TEST(Tower, HalveAndFrobeniusConstants) {
  std::mt19937_64 rng(TestSeed());
  for (int iter = 0; iter < 50; ++iter) {
    const Fp2 a = Random<Fp2>(rng);
    EXPECT_EQ(a.Halve().Double(), a);
  }
  EXPECT_EQ(Fp2::One().Halve().Double(), Fp2::One());
  // gamma_k[j] = xi^(j (p^k - 1) / 6): checked through the k-th power of gamma_1.
  const mpz_class p = Fp::ModulusBigInt();
  for (int j = 1; j < 6; ++j) {
    const mpz_class e = j * (p - 1) / 6;  // below p, so four words hold it
    ff::Limbs w{};
    mpz_export(w.data(), nullptr, -1, sizeof(uint64_t), 0, 0, e.get_mpz_t());
    EXPECT_EQ(detail::kGamma1[j], detail::kXi.Exp(w)) << j;
    EXPECT_EQ(detail::kGamma2[j], PowP(detail::kGamma1[j], 1) * detail::kGamma1[j]) << j;
    EXPECT_EQ(detail::kGamma3[j], PowP(detail::kGamma1[j], 2) * PowP(detail::kGamma1[j], 1) * detail::kGamma1[j])
        << j;
  }
}

}  // namespace
}  // namespace g16::curve
