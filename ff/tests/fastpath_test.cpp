// The mulx/adx Montgomery routines (multiply, square, reduce) must give exactly
// the words of the portable CIOS code, for both moduli the library uses; both are also checked against GMP
// (x * y * 2^-256 mod q), so a fault shared by the two paths is caught as well.
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ff/cpu.hpp"
#include "ff/element.hpp"
#include "ff/field.hpp"
#include "ff/ifma.hpp"
#include "ff/tests/test_fields.hpp"

namespace g16::ff {
namespace {

using TestBaseFieldTag = fixtures::BaseFieldTestTag;

// Compile-time evaluation keeps working through the dispatching Mul.
static_assert(Element::FromUint64(6) * Element::FromUint64(7) == Element::FromUint64(42));
static_assert(Field<TestBaseFieldTag>::FromUint64(3).Regular() == Limbs{3, 0, 0, 0});

mpz_class ToMpz(const Limbs& w) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return r;
}

Limbs FromMpz(const mpz_class& v) {
  Limbs w{};
  mpz_export(w.data(), nullptr, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  return w;
}

uint64_t TestSeed() {
  if (const char* s = std::getenv("G16_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// The cpuid bits must agree with the flags the kernel reports: a wrong bit would
// run mulx/adx on a CPU without them (SIGILL) or never use them.
TEST(CpuFeatures, DetectionAgreesWithKernelFlags) {
#if G16_FF_HAVE_ADX_ASM
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::istringstream words(line.substr(line.find(':') + 1));
  bool bmi2 = false, adx = false;
  for (std::string w; words >> w;) {
    bmi2 |= w == "bmi2";
    adx |= w == "adx";
  }
  EXPECT_EQ(cpu::DetectBmi2Adx(), bmi2 && adx);
  EXPECT_EQ(cpu::HasBmi2Adx(), bmi2 && adx);
  // The kernel lists avx512f and avx512ifma only where it saves zmm state.
  words = std::istringstream(line.substr(line.find(':') + 1));
  bool avx512f = false, ifma = false;
  for (std::string w; words >> w;) {
    avx512f |= w == "avx512f";
    ifma |= w == "avx512ifma";
  }
  EXPECT_EQ(cpu::HasAvx512Ifma(), avx512f && ifma && std::getenv("G16_DISABLE_IFMA") == nullptr);
#else
  EXPECT_FALSE(cpu::HasBmi2Adx());
#endif
}

template <class Tag>
class FastPath : public ::testing::Test {
 protected:
  static constexpr Limbs q = FieldConstants<Tag>::q;

  void SetUp() override {
#if G16_FF_HAVE_ADX_ASM
    if (!cpu::HasBmi2Adx()) GTEST_SKIP() << "CPU lacks BMI2/ADX";
#else
    GTEST_SKIP() << "built without the mulx/adx path";
#endif
    qBig = ToMpz(q);
    mpz_class r = mpz_class(1) << 256;
    mpz_invert(rInv.get_mpz_t(), r.get_mpz_t(), qBig.get_mpz_t());
  }

  // Edge values: the ends of [0, q), the Montgomery constants, words that make
  // the carry chains run full length, and the largest value with each top word.
  std::vector<Limbs> Edges() const {
    std::vector<Limbs> e = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        FieldConstants<Tag>::rOne,
        FieldConstants<Tag>::rSquare,
        {~uint64_t{0}, 0, 0, 0},
        {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, 0},
        {0, 0, 0, uint64_t{1} << 61},
    };
    for (uint64_t k = 1; k <= 3; ++k) e.push_back(FromMpz(qBig - k));  // q-1, q-2, q-3
    e.push_back(FromMpz((qBig - 1) / 2));
    e.push_back(FromMpz(qBig - FieldConstants<Tag>::rOne[0]));
    return e;
  }

  Limbs MulMod(const Limbs& x, const Limbs& y) const {
    return FromMpz(ToMpz(x) * ToMpz(y) * rInv % qBig);
  }

  // Random reduced values; half of them built from extreme words (0, 1, all
  // ones, a single high bit) to stress the carries, the rest uniform.
  Limbs Random(std::mt19937_64& rng) const {
    for (;;) {
      Limbs w;
      const bool extreme = rng() & 1;
      for (auto& word : w) {
        if (!extreme) {
          word = rng();
          continue;
        }
        const uint64_t choices[] = {0, 1, ~uint64_t{0}, uint64_t{1} << 63, rng()};
        word = choices[rng() % 5];
      }
      w[3] &= (uint64_t{1} << 62) - 1;  // below 2^254, then reject >= q
      if (Compare(w, q) < 0) return w;
    }
  }

  void CheckMul(const Limbs& x, const Limbs& y) {
#if G16_FF_HAVE_ADX_ASM
    Limbs want{}, got{};
    detail::MulPortable<Tag>(want, x, y);
    detail::MulAdx<Tag>(got, x, y);
    ASSERT_EQ(got, want) << "x=" << ToMpz(x) << " y=" << ToMpz(y);
    ASSERT_EQ(want, MulMod(x, y)) << "x=" << ToMpz(x) << " y=" << ToMpz(y);
#else
    (void)x, (void)y;
#endif
  }

  void CheckSquare(const Limbs& x) {
#if G16_FF_HAVE_ADX_ASM
    Limbs want{}, got{};
    detail::MulPortable<Tag>(want, x, x);
    detail::SquareAdx<Tag>(got, x);
    ASSERT_EQ(got, want) << "x=" << ToMpz(x);
#else
    (void)x;
#endif
  }

  // (a0 + a1 i)(b0 + b1 i) with two reductions: fast words, portable words, GMP.
  void CheckMulComplex(const Limbs& a0, const Limbs& a1, const Limbs& b0, const Limbs& b1) {
    Limbs want0{}, want1{};
    detail::MulComplexPortable<Tag>(want0, want1, a0, a1, b0, b1);
    const mpz_class re = ToMpz(a0) * ToMpz(b0) - ToMpz(a1) * ToMpz(b1);
    mpz_class reMod = re * rInv % qBig;
    if (reMod < 0) reMod += qBig;
    const auto where = [&] {
      std::ostringstream o;
      o << "a0=" << ToMpz(a0) << " a1=" << ToMpz(a1) << " b0=" << ToMpz(b0) << " b1=" << ToMpz(b1);
      return o.str();
    };
    ASSERT_EQ(want0, FromMpz(reMod)) << where();
    ASSERT_EQ(want1, FromMpz((ToMpz(a0) * ToMpz(b1) + ToMpz(a1) * ToMpz(b0)) * rInv % qBig)) << where();
#if G16_FF_HAVE_ADX_ASM
    Limbs got0{}, got1{};
    detail::MulComplexAdx<Tag>(got0, got1, a0, a1, b0, b1);
    ASSERT_EQ(got0, want0) << where();
    ASSERT_EQ(got1, want1) << where();
#endif
  }

  void CheckFromMont(const Limbs& x) {
#if G16_FF_HAVE_ADX_ASM
    Limbs want = x, got = x;
    detail::FromMontPortable<Tag>(want);
    detail::FromMontAdx<Tag>(got);
    ASSERT_EQ(got, want) << "x=" << ToMpz(x);
    ASSERT_EQ(want, FromMpz(ToMpz(x) * rInv % qBig)) << "x=" << ToMpz(x);
#else
    (void)x;
#endif
  }

  mpz_class qBig, rInv;
};

using Tags = ::testing::Types<ScalarFieldTag, TestBaseFieldTag>;
TYPED_TEST_SUITE(FastPath, Tags);

TYPED_TEST(FastPath, EdgeValuesMatchPortable) {
  const auto edges = this->Edges();
  for (const Limbs& x : edges) {
    this->CheckFromMont(x);
    this->CheckSquare(x);
    for (const Limbs& y : edges) {
      this->CheckMul(x, y);
      // Real parts of both signs, the largest imaginary parts.
      this->CheckMulComplex(x, y, x, y);
      this->CheckMulComplex(x, y, y, edges[8]);
    }
  }
  // FromMontWords can hold words at or above q (up to 2^256 - 1): their
  // reduction must still agree, below q.
  const Limbs ones{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  for (const Limbs& x : {this->q, ones, Limbs{0, 0, 0, uint64_t{1} << 63}}) this->CheckFromMont(x);
}

TYPED_TEST(FastPath, RandomValuesMatchPortable) {
  const uint64_t seed = TestSeed();
  std::cout << "seed " << seed << " (set G16_TEST_SEED to repeat)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const Limbs x = this->Random(rng), y = this->Random(rng);
    this->CheckMul(x, y);
    this->CheckMul(x, x);
    this->CheckSquare(x);
    this->CheckFromMont(x);
    this->CheckMulComplex(x, y, this->Random(rng), this->Random(rng));
    if (this->HasFatalFailure()) return;
  }
}

#if G16_FF_HAVE_ADX_ASM
// z may be x, y or both: all inputs are read before z is written.
TYPED_TEST(FastPath, AliasedOperands) {
  std::mt19937_64 rng(TestSeed());
  const Limbs x = this->Random(rng), y = this->Random(rng);
  const Limbs xy = this->MulMod(x, y), xx = this->MulMod(x, x);
  Limbs z = x;
  detail::MulAdx<TypeParam>(z, z, y);
  EXPECT_EQ(z, xy);
  z = y;
  detail::MulAdx<TypeParam>(z, x, z);
  EXPECT_EQ(z, xy);
  z = x;
  detail::MulAdx<TypeParam>(z, z, z);
  EXPECT_EQ(z, xx);
  z = x;
  detail::SquareAdx<TypeParam>(z, z);
  EXPECT_EQ(z, xx);
  Limbs re{}, im{}, z0 = x, z1 = y;
  detail::MulComplexPortable<TypeParam>(re, im, x, y, y, x);
  detail::MulComplexAdx<TypeParam>(z0, z1, z0, z1, z1, z0);
  EXPECT_EQ(z0, re);
  EXPECT_EQ(z1, im);
}
#endif

// The Field methods, whichever path they dispatch to, agree with the portable words.
TYPED_TEST(FastPath, FieldMethodsAgreeWithPortable) {
  using F = Field<TypeParam>;
  std::mt19937_64 rng(TestSeed());
  for (int i = 0; i < 1000; ++i) {
    const F x = F::FromMontWords(this->Random(rng)), y = F::FromMontWords(this->Random(rng));
    Limbs want{};
    detail::MulPortable<TypeParam>(want, x.v, y.v);
    EXPECT_EQ((x * y).v, want);
    F z = x;
    EXPECT_EQ(z.MulAssign(y), x * y);
    F sq;
    sq.Square(x);
    detail::MulPortable<TypeParam>(want, x.v, x.v);
    EXPECT_EQ(sq.v, want);
    Limbs reg = x.v;
    detail::FromMontPortable<TypeParam>(reg);
    EXPECT_EQ(x.Regular(), reg);
    EXPECT_EQ(F::FromRegular(reg), x);
    F re, im;
    F::MulComplex(re, im, x, y, y, x);
    EXPECT_EQ(re, x * y - y * x);
    EXPECT_EQ(im, x * x + y * y);
  }
}

#if G16_FF_HAVE_IFMA
// Outputs of the lanes for inputs x, y, z: x y, x - y, x + y, the reduced
// x y, the complex product (x + y i)(z + x i), and the short subtractions on
// reduced copies (x' - y' for SubReduced, x - y' - z' for SubTwoReduced). All
// but the reduced one are left as they come (below 2q), so the bound is
// checked as well as the value.
enum Out { kMul, kSub, kAdd, kReduced, kRe, kIm, kSubReduced, kSubTwoReduced, kOuts };

template <class Tag>
__attribute__((target("avx512f,avx512ifma"))) void IfmaLanes(const Limbs* x, const Limbs* y, const Limbs* z,
                                                              Limbs (*out)[8]) {
  alignas(64) uint64_t in[3][4][8], res[kOuts][4][8];
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 4; ++i) in[0][i][k] = x[k][i], in[1][i][k] = y[k][i], in[2][i][k] = z[k][i];
  }
  ifma::Lanes v[3];
  for (int j = 0; j < 3; ++j) {
    __m512i w[4];
    for (int i = 0; i < 4; ++i) w[i] = _mm512_load_si512(in[j][i]);
    v[j] = ifma::FromWords(w);
  }
  ifma::Lanes r[kOuts] = {ifma::Mul<Tag>(v[0], v[1]), ifma::Sub<Tag>(v[0], v[1]), ifma::Add<Tag>(v[0], v[1]),
                          ifma::Mul<Tag>(v[0], v[1])};
  ifma::Reduce<Tag>(r[kReduced]);
  ifma::MulComplex<Tag>(r[kRe], r[kIm], v[0], v[1], v[2], v[0]);
  ifma::Lanes reduced[3] = {v[0], v[1], v[2]};
  for (ifma::Lanes& u : reduced) ifma::Reduce<Tag>(u);
  r[kSubReduced] = ifma::SubReduced<Tag>(reduced[0], reduced[1]);
  r[kSubTwoReduced] = ifma::SubTwoReduced<Tag>(v[0], reduced[1], reduced[2]);
  for (int j = 0; j < kOuts; ++j) {
    __m512i w[4];
    ifma::ToWords(r[j], w);
    for (int i = 0; i < 4; ++i) _mm512_store_si512(res[j][i], w[i]);
  }
  for (int j = 0; j < kOuts; ++j) {
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < 4; ++i) out[j][k][i] = res[j][i][k];
    }
  }
}

// Inputs anywhere below 2q (a reduced value plus q in some lanes), against GMP.
TYPED_TEST(FastPath, IfmaLanesMatchGmp) {
  if (!cpu::HasAvx512Ifma()) GTEST_SKIP() << "CPU lacks AVX-512 IFMA";
  const uint64_t seed = TestSeed();
  std::cout << "seed " << seed << " (set G16_TEST_SEED to repeat)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Limbs> values = this->Edges();
  for (int i = 0; i < 4000; ++i) values.push_back(this->Random(rng));
  const mpz_class& q = this->qBig;
  const mpz_class twoQ = 2 * q;
  const auto mod = [&q](const mpz_class& v) -> mpz_class {
    mpz_class r = v % q;
    return r < 0 ? r + q : r;
  };
  // Edges against edges first, then random triples.
  for (size_t at = 0; at < values.size(); at += 8) {
    Limbs in[3][8], out[kOuts][8];
    for (int k = 0; k < 8; ++k) {
      in[0][k] = values[(at + k) % values.size()];
      in[1][k] = values[(at + 7 * k + rng() % 5) % values.size()];
      in[2][k] = values[rng() % values.size()];
      for (auto& v : in) {
        if (rng() & 1) v[k] = FromMpz(ToMpz(v[k]) + q);
      }
    }
    IfmaLanes<TypeParam>(in[0], in[1], in[2], out);
    for (int k = 0; k < 8; ++k) {
      const mpz_class x = ToMpz(in[0][k]), y = ToMpz(in[1][k]), z = ToMpz(in[2][k]), ri = this->rInv;
      const mpz_class want[kOuts] = {mod(x * y * ri), mod(x - y),          mod(x + y),
                                     mod(x * y * ri), mod((x * z - y * x) * ri), mod((x * x + y * z) * ri),
                                     mod(x - y),      mod(x - y - z)};
      for (int j = 0; j < kOuts; ++j) {
        const mpz_class got = ToMpz(out[j][k]);
        ASSERT_LT(got, j == kReduced ? q : twoQ) << "output " << j << " x=" << x << " y=" << y << " z=" << z;
        ASSERT_EQ(mod(got), want[j]) << "output " << j << " x=" << x << " y=" << y << " z=" << z;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace g16::ff
