// The shared-inversion affine additions: each path against one Jacobian
// addition per term, and the paths against each other word for word.
#include "curve/batch_add.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "curve/tests/group_test_util.hpp"

namespace g16::curve {
namespace {

TEST(AddDistinctX, EachPathMatchesJacobianAdditions) {
  std::mt19937_64 rng(testutil::Seed("batch_add"));
  // Random points, and their negatives' x: the same x as a point is excluded by
  // the contract, every other pair is fair.
  std::vector<G1Affine> points(2200);
  G1Jacobian p = G1Jacobian::FromAffine(G1Affine::Generator());
  p.ScalarMul(p, testutil::RandomLimbs(rng));
  const G1Jacobian step = G1Jacobian().ScalarMul(p, testutil::RandomLimbs(rng));
  for (G1Affine& a : points) {
    a = p.ToAffine();
    p.Add(p, step);
  }
  // Sizes around the lanes' group of eight and its short last group.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 64, 1000}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<G1Affine> base(points.begin(), points.begin() + n);
    std::vector<const G1Affine*> src(n);
    std::vector<uint8_t> negate(n);
    std::vector<G1Affine> want(n);
    for (size_t k = 0; k < n; ++k) {
      src[k] = &points[1100 + (k * 7) % 1100];
      negate[k] = rng() & 1;
      G1Jacobian sum = G1Jacobian::FromAffine(base[k]);
      sum.AddMixed(sum, negate[k] ? src[k]->Neg() : *src[k]);
      want[k] = sum.ToAffine();
    }
    for (BatchAddPath path : {BatchAddPath::kPortable, BatchAddPath::kIfma}) {
      if (!BatchAddAvailable(path)) continue;
      SCOPED_TRACE(path == BatchAddPath::kIfma ? "ifma" : "portable");
      std::vector<G1Affine> got = base;
      std::vector<G1Affine*> dst(n);
      for (size_t k = 0; k < n; ++k) dst[k] = &got[k];
      AddDistinctX(path, dst, src, negate);
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(got[k], want[k]) << "term " << k;
    }
  }
}

}  // namespace
}  // namespace g16::curve
