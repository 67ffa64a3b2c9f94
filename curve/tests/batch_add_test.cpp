// The shared-inversion affine additions: each path against one Jacobian
// addition per term, and so the paths against each other word for word.
#include "curve/batch_add.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "curve/tests/group_test_util.hpp"

namespace g16::curve {
namespace {

template <class T>
class AddDistinctXTest : public ::testing::Test {};
using Groups = ::testing::Types<std::pair<G1Affine, G1Jacobian>, std::pair<G2Affine, G2Jacobian>>;
TYPED_TEST_SUITE(AddDistinctXTest, Groups);

TYPED_TEST(AddDistinctXTest, EachPathMatchesJacobianAdditions) {
  using A = typename TypeParam::first_type;
  using J = typename TypeParam::second_type;
  std::mt19937_64 rng(testutil::Seed("batch_add"));
  // Distinct random points: the same x in a pair (a point or its negative) is
  // excluded by the contract, every other pair is fair.
  std::vector<A> points(2200);
  J p = J::FromAffine(A::Generator());
  p.ScalarMul(p, testutil::RandomLimbs(rng));
  const J step = J().ScalarMul(p, testutil::RandomLimbs(rng));
  for (A& a : points) {
    a = p.ToAffine();
    p.Add(p, step);
  }
  // Sizes around the lanes' group of eight and its short last group.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 64, 1000}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<A> base(points.begin(), points.begin() + n);
    std::vector<const A*> src(n);
    std::vector<uint8_t> negate(n);
    std::vector<A> want(n);
    for (size_t k = 0; k < n; ++k) {
      src[k] = &points[1100 + (k * 7) % 1100];
      negate[k] = rng() & 1;
      J sum = J::FromAffine(base[k]);
      sum.AddMixed(sum, negate[k] ? src[k]->Neg() : *src[k]);
      want[k] = sum.ToAffine();
    }
    for (BatchAddPath path : {BatchAddPath::kPortable, BatchAddPath::kIfma}) {
      if (!BatchAddAvailable(path)) continue;
      SCOPED_TRACE(path == BatchAddPath::kIfma ? "ifma" : "portable");
      std::vector<A> got = base;
      std::vector<A*> dst(n);
      for (size_t k = 0; k < n; ++k) dst[k] = &got[k];
      AddDistinctX(path, dst, src, negate);
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(got[k], want[k]) << "term " << k;
    }
  }
}

}  // namespace
}  // namespace g16::curve
