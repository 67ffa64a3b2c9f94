/*
 * Checks the start-up constants against the scalar field's own modulus, then the conversions
 * between lists of big integers and field elements. Going in, a value is reduced into [0, q);
 * coming back, the reduced value is returned, so a round trip gives the input modulo q. The random
 * test checks single-threaded results first and then holds other thread counts to them.
 */
#include "constants/constants.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "ff/element.hpp"
#include "utils/utils.hpp"

namespace g16 {
namespace {

using ff::Element;

TEST(Constants, ValuesAndTheModulus) {
  EXPECT_EQ(constants::Zero, 0);
  EXPECT_EQ(constants::One, 1);
  EXPECT_EQ(constants::MinusOne, -1);
  EXPECT_EQ(constants::Q.get_str(10), ff::ScalarFieldTag::kDecimal);
  EXPECT_EQ(constants::Q.get_str(10).size(), 77u);
  EXPECT_EQ(constants::Q, ff::elementModulusBigInt());
  EXPECT_NE(&constants::Q, &ff::elementModulusBigInt());
}

TEST(ConstantsDeathTest, UnparsableTextStopsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit it provokes does not end the test
  // run.
  EXPECT_EXIT(constants::ParseDecimalOrDie("12x4"), ::testing::ExitedWithCode(EXIT_FAILURE),
              "Bad base 10 string 12x4");
  EXPECT_EQ(constants::ParseDecimalOrDie("-42"), -42);
}

TEST(Conversions, ReduceAndRoundTrip) {
  const mpz_class q = constants::Q;
  struct Case {
    std::vector<mpz_class> in, out;
  };
  // Negative and large inputs land in [0, q): -1 becomes q - 1, and 2q + 7 becomes 7.
  const Case cases[] = {
      {{q - 1, 0, 5}, {q - 1, 0, 5}},
      {{q, -1, 2 * q + 7}, {0, q - 1, 7}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto e = utils::BigIntArrayToElementArray(c.in);
    ASSERT_EQ(e.size(), c.in.size());
    EXPECT_EQ(utils::ElementArrayToBigIntArray(e), c.out);
  }
  EXPECT_TRUE(utils::ElementArrayToBigIntArray(std::vector<Element>{}).empty());
}

TEST(Conversions, OutputsAreNewValues) {
  const std::vector<mpz_class> in = {3, 4};
  auto e = utils::BigIntArrayToElementArray(in);
  e[0].SetZero();
  EXPECT_EQ(in[0], 3);
  const std::vector<Element> es = {Element::FromUint64(8)};
  auto b = utils::ElementArrayToBigIntArray(es);
  b[0] += 1;
  EXPECT_EQ(es[0], Element::FromUint64(8));
  EXPECT_EQ(utils::ElementArrayToBigIntArray(es)[0], 8);
}

// Long lists are split across threads; every split must give the entry-wise result.
TEST(Conversions, LongListsMatchEntryWiseConversionForAnyThreadCount) {
  const uint64_t seed = std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  gmp_randclass g(gmp_randinit_default);
  g.seed(seed);
  std::vector<mpz_class> in(10000);
  // A 300-bit draw less 2^299 lies in [-2^299, 2^299), so the list can hold both signs and values
  // far beyond q, which is below 2^254.
  for (auto& v : in) v = mpz_class(g.get_z_bits(300)) - (mpz_class(1) << 299);
  const auto serial = utils::BigIntArrayToElementArray(in, 1);
  for (size_t i = 0; i < in.size(); i += 997) {
    EXPECT_EQ(serial[i], Element().SetBigInt(in[i])) << i;
  }
  for (int threads : {0, 3}) {
    EXPECT_EQ(utils::BigIntArrayToElementArray(in, threads), serial) << threads;
  }
  const auto back = utils::ElementArrayToBigIntArray(serial, 1);
  for (size_t i = 0; i < in.size(); ++i) {
    mpz_class r;
    // Floor division leaves a remainder in [0, q) for negative inputs too; the % of mpz_class
    // truncates and would give a negative one.
    mpz_fdiv_r(r.get_mpz_t(), in[i].get_mpz_t(), constants::Q.get_mpz_t());
    ASSERT_EQ(back[i], r) << i;
  }
  EXPECT_EQ(utils::ElementArrayToBigIntArray(serial, 0), back);
}

}  // namespace
}  // namespace g16
