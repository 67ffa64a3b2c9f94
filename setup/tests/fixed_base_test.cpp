/*
 * Checks the fixed-base multiplier against the general ScalarMul, which serves as the reference
 * for every expected point. Each test builds a FixedBase table for one base and one window width,
 * runs scalars through MulAll, and compares affine results; the helper also checks the
 * single-product Mul. Scalars come from a seed drawn afresh on each run and put in the trace, so a
 * failure can be replayed by fixing that seed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "ff/bigint.hpp"
#include "ff/element.hpp"
#include "setup/fixed_base.hpp"

namespace g16::setup {
namespace {

using ff::Element;
using ff::Limbs;

// Scalars that hit window borders: 0, 1, r - 1, 2^253, all ones below r, then random.
std::vector<Element> Scalars(uint64_t seed, size_t random) {
  // The last entry's top word is one less than the top word of r, so the value stays below r even
  // with its three lower words all ones.
  std::vector<Element> s = {Element::Zero(), Element::One(), -Element::One(),
                            Element::FromRegular(Limbs{0, 0, 0, uint64_t{1} << 61}),
                            Element::FromRegular(Limbs{~0ULL, ~0ULL, ~0ULL, 0x3064'4e72'e131'a028ULL})};
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i < random; ++i) {
    // The shift leaves 61 bits in the top word, and 3 * 64 + 61 = 253. Braces evaluate the four
    // calls left to right, so a seed gives the same limbs again.
    Limbs w{gen(), gen(), gen(), gen() >> 3};  // below 2^253 < r
    s.push_back(Element::FromRegular(w));
  }
  return s;
}

template <class Affine, class Jacobian>
void CheckAgainstScalarMul(const Affine& g, unsigned c, uint64_t seed) {
  SCOPED_TRACE(testing::Message() << "window " << c << ", seed " << seed);
  const FixedBase<Affine, Jacobian> fb(g, c, 0);
  const std::vector<Element> scalars = Scalars(seed, 12);
  const std::vector<Affine> got = MulAll(fb, scalars, 0);
  // Fatal, because the loop below indexes got by the positions of scalars.
  ASSERT_EQ(got.size(), scalars.size());
  for (size_t i = 0; i < scalars.size(); ++i) {
    // Both sides are brought to affine form first: one point has many Jacobian representations, so
    // only affine coordinates can be compared directly.
    const Affine want = ScalarMul(g, scalars[i].ToBigInt()).ToAffine();
    EXPECT_EQ(got[i], want) << "scalar " << scalars[i].String();
    EXPECT_EQ(fb.Mul(scalars[i].Regular()).ToAffine(), want) << "scalar " << scalars[i].String();
  }
}

// Widths whose windows are word-aligned (1, 8; 16 takes the same path) and ones that
// straddle words (3, 13).
TEST(FixedBase, MatchesScalarMulOnG1) {
  const uint64_t seed = std::random_device{}();
  for (unsigned c : {1u, 3u, 8u, 13u})
    CheckAgainstScalarMul<curve::G1Affine, curve::G1Jacobian>(curve::G1Affine::Generator(), c, seed);
}

TEST(FixedBase, MatchesScalarMulOnG2) {
  const uint64_t seed = std::random_device{}();
  for (unsigned c : {3u, 8u, 13u})
    CheckAgainstScalarMul<curve::G2Affine, curve::G2Jacobian>(curve::G2Affine::Generator(), c, seed);
}

// A base other than the generator, and MulAll across block borders with few threads.
TEST(FixedBase, ManyProductsOfAnotherBase) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const curve::G1Affine base = ScalarMul(curve::G1Affine::Generator(), mpz_class(123456789)).ToAffine();
  const FixedBaseG1 fb(base, 6, 3);
  std::vector<Element> scalars(5000);
  std::mt19937_64 gen(seed);
  // Values below 1000 fit in 10 bits, and 5000 draws from 1000 values must repeat, so short and
  // duplicate scalars are covered here.
  for (Element& e : scalars) e = Element::FromUint64(gen() % 1000);
  const std::vector<curve::G1Affine> got = MulAll(fb, scalars, 3);
  for (size_t i = 0; i < scalars.size(); i += 97)
    EXPECT_EQ(got[i], ScalarMul(base, scalars[i].ToBigInt()).ToAffine()) << i;
  // The stride of 97 last lands on 97 * 51 = 4947, so the final product, index 4999, needs its own
  // check.
  EXPECT_EQ(got.back(), ScalarMul(base, scalars.back().ToBigInt()).ToAffine());
}

}  // namespace
}  // namespace g16::setup
