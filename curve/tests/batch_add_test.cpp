// The shared-inversion affine additions: each path against one Jacobian
// addition per term, and so the paths against each other word for word.
#include "curve/batch_add.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "curve/tests/group_test_util.hpp"

namespace g16::curve {
namespace {

// n distinct points p, p + s, p + 2s, ... from a random p and step s.
template <class A, class J>
std::vector<A> Walk(std::mt19937_64& rng, size_t n) {
  std::vector<A> points(n);
  J p = J::FromAffine(A::Generator());
  p.ScalarMul(p, testutil::RandomLimbs(rng));
  const J step = J().ScalarMul(p, testutil::RandomLimbs(rng));
  for (A& a : points) {
    a = p.ToAffine();
    p.Add(p, step);
  }
  return points;
}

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
  const std::vector<A> points = Walk<A, J>(rng, 2200);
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

// Each path against IsOnCurve point by point: off-curve points (y + 1, and
// (0, y) beside the identity (0, 0)) at every lane of a step and in a short
// last step.
TYPED_TEST(AddDistinctXTest, FirstNotOnCurveMatchesPointByPoint) {
  using A = typename TypeParam::first_type;
  using J = typename TypeParam::second_type;
  using F = typename A::F;
  std::mt19937_64 rng(testutil::Seed("first_not_on_curve"));
  std::vector<A> valid(40);
  J p = J::FromAffine(A::Generator());
  for (A& a : valid) {
    a = p.ToAffine();
    p.Add(p, J::FromAffine(A::Generator()));
  }
  valid[5] = A::Identity();
  valid[21] = A::Identity();
  const auto wrong = [&](A a, int kind) {
    if (kind == 0) a.y = a.y + F::One();
    if (kind == 1) a.x = F::Zero();  // (0, y): not the identity
    return a;
  };
  for (size_t n : {0, 1, 7, 8, 9, 16, 17, 40}) {
    for (size_t bad = 0; bad <= n; ++bad) {  // bad == n: none
      std::vector<A> points(valid.begin(), valid.begin() + n);
      if (bad < n) points[bad] = wrong(points[bad] == A::Identity() ? valid[0] : points[bad], static_cast<int>(rng() % 2));
      if (bad + 3 < n) points[bad + 3] = wrong(points[bad + 3], 0);  // a later one does not matter
      size_t want = n;
      for (size_t i = 0; i < n && want == n; ++i) {
        if (!points[i].IsOnCurve()) want = i;
      }
      ASSERT_EQ(want, bad) << "n = " << n;
      for (BatchAddPath path : {BatchAddPath::kPortable, BatchAddPath::kIfma}) {
        if (!BatchAddAvailable(path)) continue;
        ASSERT_EQ(FirstNotOnCurve(path, points), want) << "n = " << n << (path == BatchAddPath::kIfma ? " ifma" : " portable");
      }
    }
  }
}

// One scalar times many points, each path against ScalarMul point by point:
// random scalars and the edges of the reduction mod r (0, r, r + 1, 2^256 - 1,
// small ones), +-e and e + 1 for the endomorphism's eigenvalue e (parts of
// the split that are zero), the identity at lanes of the first group and the
// short last one, sizes around the lanes' eight and the blocks of 256.
template <class A, class J>
void ExpectEachFixedPathMatchesScalarMul(const char* name, const ff::Limbs& eigen) {
  SCOPED_TRACE(name);
  std::mt19937_64 rng(testutil::Seed("mul_fixed_scalar"));
  std::vector<A> points = Walk<A, J>(rng, 530);
  for (size_t i : {size_t{3}, size_t{8}, size_t{526}}) points[i] = A::Identity();
  constexpr ff::Limbs r = ff::ScalarFieldTag::kModulus;
  const ff::Limbs r1 = ff::Add(r, ff::Limbs{1, 0, 0, 0});
  const ff::Element e = ff::Element::FromRegular(eigen);
  std::vector<ff::Limbs> scalars = {ff::Limbs{}, r, r1, ff::Limbs{~0ull, ~0ull, ~0ull, ~0ull},
                                    ff::Limbs{1, 0, 0, 0}, ff::Limbs{2, 0, 0, 0}, ff::Limbs{31, 0, 0, 0},
                                    eigen, (-e).Regular(), (e + ff::Element::One()).Regular()};
  for (int i = 0; i < 4; ++i) scalars.push_back(testutil::RandomLimbs(rng));
  for (size_t s = 0; s < scalars.size(); ++s) {
    const ff::Limbs& k = scalars[s];
    for (size_t n : {0, 1, 7, 9, 17, 530}) {
      SCOPED_TRACE("scalar " + std::to_string(s) + ", n = " + std::to_string(n));
      std::vector<A> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = J().ScalarMul(J::FromAffine(points[i]), k).ToAffine();
      for (bool portable : {true, false}) {
        std::vector<A> got(points.begin(), points.begin() + n);
        MulFixedScalar(got, k, portable);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << (portable ? "portable" : "fastest") << " point " << i;
      }
    }
  }
}

TEST(MulFixedScalarTest, EachPathMatchesScalarMul) {
  ExpectEachFixedPathMatchesScalarMul<G1Affine, G1Jacobian>("G1", G1Glv::kLambda);
  ExpectEachFixedPathMatchesScalarMul<G2Affine, G2Jacobian>("G2", kG2PsiEigen);
}

}  // namespace
}  // namespace g16::curve
