// Group laws, scalar multiplication against the double-and-add oracle and big
// integer arithmetic, the endomorphism splits, and the G2 subgroup test against
// multiplication by r.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/tests/group_test_util.hpp"
#include "ff/element.hpp"

namespace g16::curve {
namespace {

using ff::Limbs;
using testutil::FromMpz;
using testutil::ToMpz;

const mpz_class kRBig = ToMpz(ff::ScalarFieldTag::kModulus);

// Type bundle so that one typed suite covers both groups.
template <class J>
struct GroupOf;
template <>
struct GroupOf<G1Jacobian> {
  using A = G1Affine;
  static constexpr const char* kName = "G1";
};
template <>
struct GroupOf<G2Jacobian> {
  using A = G2Affine;
  static constexpr const char* kName = "G2";
};

template <class J>
class GroupLaws : public ::testing::Test {
 protected:
  using A = typename GroupOf<J>::A;
  using F = typename J::F;

  void SetUp() override { rng_.seed(testutil::Seed(GroupOf<J>::kName)); }

  // A random subgroup point from the oracle, so that the laws below do not
  // lean on the code under test.
  J RandomPoint() { return ScalarMulReference(J::Generator(), FromMpz(testutil::RandomBelow(rng_, kRBig))); }
  // The same point with a random Z: (l^2 X, l^3 Y, l Z).
  J Rescale(const J& p) {
    F l = testutil::RandomField<F>(rng_);
    const F l2 = gdetail::Sq(l);
    return J{p.X * l2, p.Y * l2 * l, p.Z * l};
  }

  std::mt19937_64 rng_;
};

using Groups = ::testing::Types<G1Jacobian, G2Jacobian>;
TYPED_TEST_SUITE(GroupLaws, Groups);

TYPED_TEST(GroupLaws, AdditionLaws) {
  using J = TypeParam;
  const J id = J::Identity();
  for (int iter = 0; iter < 4; ++iter) {
    const J p = this->RandomPoint(), q = this->RandomPoint(), s = this->RandomPoint();
    J pq, qp, l, r;
    EXPECT_EQ(pq.Add(p, q), qp.Add(q, p));
    l.Add(pq, s);
    r.Add(q, s);
    r.Add(p, r);
    EXPECT_EQ(l, r) << "associativity";
    J neg, sum;
    EXPECT_TRUE(sum.Add(p, neg.Neg(p)).IsIdentity());
    EXPECT_TRUE(sum.Add(this->Rescale(p), neg).IsIdentity()) << "P + (-P) with different Z";
    EXPECT_EQ(sum.Add(p, id), p);
    EXPECT_EQ(sum.Add(id, p), p);
    // Add falls back to doubling when both operands are the same point, also
    // when their Z coordinates differ.
    J dbl;
    dbl.Double(p);
    EXPECT_EQ(sum.Add(p, p), dbl);
    EXPECT_EQ(sum.Add(p, this->Rescale(p)), dbl);
    // Results are real curve points.
    EXPECT_TRUE(pq.ToAffine().IsOnCurve());
    EXPECT_TRUE(dbl.ToAffine().IsOnCurve());
    EXPECT_TRUE(pq.ToAffine().IsInSubgroup());
  }
  J t;
  EXPECT_TRUE(t.Add(id, id).IsIdentity());
  EXPECT_TRUE(t.Double(id).IsIdentity());
  EXPECT_TRUE(J().IsIdentity()) << "value-initialised point is the identity";
}

TYPED_TEST(GroupLaws, MixedAdditionMatchesFullAddition) {
  using J = TypeParam;
  using A = typename TestFixture::A;
  for (int iter = 0; iter < 4; ++iter) {
    const J p = this->Rescale(this->RandomPoint());
    const J q = this->RandomPoint();
    const A qa = q.ToAffine();
    J full, mixed;
    EXPECT_EQ(mixed.AddMixed(p, qa), full.Add(p, q));
    // Exceptional inputs: the same point, its negation, identities.
    J dbl;
    EXPECT_EQ(mixed.AddMixed(q, qa), dbl.Double(q));
    EXPECT_EQ(mixed.AddMixed(this->Rescale(q), qa), dbl);
    EXPECT_TRUE(mixed.AddMixed(this->Rescale(q), qa.Neg()).IsIdentity());
    EXPECT_EQ(mixed.AddMixed(J::Identity(), qa), q);
    EXPECT_EQ(mixed.AddMixed(p, A::Identity()), p);
  }
}

TYPED_TEST(GroupLaws, OperandsMayAliasTheDestination) {
  using J = TypeParam;
  const J p = this->RandomPoint(), q = this->Rescale(this->RandomPoint());
  J expect;
  auto check = [&](auto op, const J& want, const char* what) {
    J a = p;
    op(a);
    EXPECT_EQ(a, want) << what;
  };
  check([&](J& a) { a.Add(a, q); }, expect.Add(p, q), "a = a + q");
  check([&](J& a) { a.Add(q, a); }, expect.Add(q, p), "a = q + a");
  check([&](J& a) { a.Add(a, a); }, expect.Double(p), "a = a + a");
  check([&](J& a) { a.AddMixed(a, q.ToAffine()); }, expect.Add(p, q), "a = a + affine q");
  check([&](J& a) { a.Double(a); }, expect.Double(p), "a = 2a");
  check([&](J& a) { a.Neg(a); }, expect.Neg(p), "a = -a");
  const Limbs k = FromMpz(testutil::RandomBelow(this->rng_, kRBig));
  check([&](J& a) { a.ScalarMul(a, k); }, ScalarMulReference(p, k), "a = k a");
}

TYPED_TEST(GroupLaws, AffineConversionAndEquality) {
  using J = TypeParam;
  using A = typename TestFixture::A;
  std::vector<J> pts;
  for (int i = 0; i < 5; ++i) pts.push_back(this->Rescale(this->RandomPoint()));
  pts.insert(pts.begin() + 2, J::Identity());
  pts.push_back(J::Identity());
  std::vector<A> batch(pts.size());
  BatchToAffine(std::span<const J>(pts), std::span<A>(batch));
  for (size_t i = 0; i < pts.size(); ++i) {
    const A a = pts[i].ToAffine();
    EXPECT_EQ(batch[i], a) << i;
    EXPECT_EQ(batch[i].IsIdentity(), pts[i].IsIdentity()) << i;
    EXPECT_EQ(J::FromAffine(a), pts[i]) << i;
    EXPECT_TRUE(a.IsOnCurve());
  }
  BatchToAffine(std::span<const J>(), std::span<A>());  // empty input is fine
  // Long inputs are split into blocks (and threads); identities at the block
  // edges must not disturb the shared inversion of their neighbours.
  std::vector<J> run(9000);
  J step = this->Rescale(this->RandomPoint());
  for (size_t i = 0; i < run.size(); ++i) {
    run[i] = step;
    step.Add(step, pts[1]);
  }
  for (size_t i : {size_t{0}, size_t{4095}, size_t{4096}, size_t{8192}, run.size() - 1}) run[i] = J::Identity();
  std::vector<A> runAffine(run.size());
  BatchToAffine(std::span<const J>(run), std::span<A>(runAffine));
  for (size_t i = 0; i < run.size(); i += (i % 4096 < 3 || i % 4096 > 4092) ? 1 : 211) {
    EXPECT_EQ(runAffine[i], run[i].ToAffine()) << i;
  }
  // Equality looks at the point, not its representation.
  const J p = pts[0];
  EXPECT_EQ(this->Rescale(p), p);
  J neg;
  EXPECT_NE(neg.Neg(p), p);
  EXPECT_NE(p, J::Identity());
  EXPECT_EQ(J::Identity(), (J{p.X, p.Y, typename J::F()})) << "any Z = 0 point is the identity";
  EXPECT_TRUE(A::Identity().IsIdentity() && A{}.IsIdentity() && !p.ToAffine().IsIdentity());
  EXPECT_NE(A::Identity(), p.ToAffine());
  EXPECT_EQ(p.ToAffine().Neg().Neg(), p.ToAffine());
  EXPECT_EQ(p.ToAffine().Neg(), neg.ToAffine());
  EXPECT_TRUE(A::Identity().IsOnCurve());
  A off = p.ToAffine();
  off.y = off.y + J::F::One();
  EXPECT_FALSE(off.IsOnCurve());
  EXPECT_FALSE(off.IsInSubgroup());
}

TYPED_TEST(GroupLaws, ScalarMulMatchesDoubleAndAdd) {
  using J = TypeParam;
  const Limbs r = ff::ScalarFieldTag::kModulus;
  Limbs r_minus_1 = r, r_plus_1 = r;
  r_minus_1[0] -= 1;
  r_plus_1[0] += 1;
  const Limbs edge[] = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {15, 0, 0, 0}, {16, 0, 0, 0}, r_minus_1, r, r_plus_1,
      {~0ULL, ~0ULL, ~0ULL, ~0ULL},                   // 2^256 - 1, reduced mod r first
      {0, 0, 1, 0},                                   // 2^128
      {~0ULL, ~0ULL, 0, 0},                           // 2^128 - 1
      G1Glv::kLambda, kG2PsiEigen, G1Glv::kA2, G1Glv::kB1Abs,
  };
  const J p = this->RandomPoint();
  for (const Limbs& k : edge) {
    J got;
    got.ScalarMul(p, k);
    EXPECT_EQ(got, ScalarMulReference(p, k)) << ToMpz(k).get_str(16);
    EXPECT_EQ(got.ScalarMul(J::Generator(), k), ScalarMulReference(J::Generator(), k)) << ToMpz(k).get_str(16);
  }
  for (int iter = 0; iter < 6; ++iter) {
    const Limbs k = testutil::RandomLimbs(this->rng_);
    J got;
    EXPECT_EQ(got.ScalarMul(p, k), ScalarMulReference(p, k)) << ToMpz(k).get_str(16);
  }
  J got;
  EXPECT_TRUE(got.ScalarMul(J::Identity(), testutil::RandomLimbs(this->rng_)).IsIdentity());
  EXPECT_TRUE(ScalarMulReference(p, r).IsIdentity()) << "the group order is r";
}

TYPED_TEST(GroupLaws, ScalarMulAgreesWithScalarArithmetic) {
  using J = TypeParam;
  using A = typename TestFixture::A;
  const A p = this->RandomPoint().ToAffine();
  for (int iter = 0; iter < 4; ++iter) {
    const mpz_class k1 = testutil::RandomBelow(this->rng_, kRBig);
    const mpz_class k2 = testutil::RandomBelow(this->rng_, kRBig);
    const J p1 = ScalarMul(p, k1), p2 = ScalarMul(p, k2);
    J sum;
    EXPECT_EQ(sum.Add(p1, p2), ScalarMul(p, k1 + k2)) << "(k1 + k2) P, unreduced sum";
    J nested;
    EXPECT_EQ(nested.ScalarMul(p1, FromMpz(k2)), ScalarMul(p, mpz_class(k1 * k2))) << "k2 (k1 P)";
    J neg;
    EXPECT_EQ(ScalarMul(p, mpz_class(-k1)), neg.Neg(p1)) << "negative k: Euclidean residue";
    EXPECT_EQ(ScalarMul(p, mpz_class(k1 + kRBig * 7)), p1) << "k + 7r";
  }
  EXPECT_TRUE(ScalarMul(p, kRBig).IsIdentity());
  EXPECT_TRUE(ScalarMul(p, mpz_class(0)).IsIdentity());
  EXPECT_EQ(ScalarMul(p, mpz_class(1)), J::FromAffine(p));
  EXPECT_TRUE(ScalarMul(A::Identity(), mpz_class(5)).IsIdentity());
}

// The endomorphism constants: phi = [lambda] on G1, psi = [6u^2] on G2.
TEST(Endomorphism, EigenvaluesOnTheGenerators) {
  EXPECT_EQ(Phi(G1Jacobian::Generator()), ScalarMulReference(G1Jacobian::Generator(), G1Glv::kLambda));
  EXPECT_EQ(Psi(G2Jacobian::Generator()), ScalarMulReference(G2Jacobian::Generator(), kG2PsiEigen));
  // psi is additive and keeps points on the twist.
  const G2Jacobian g = G2Jacobian::Generator();
  G2Jacobian g3;
  g3.Double(g).Add(g3, g);
  G2Jacobian sum;
  EXPECT_EQ(Psi(g3), sum.Add(Psi(g), Psi(g)).Add(sum, Psi(g)));
  EXPECT_TRUE(Psi(g3).ToAffine().IsOnCurve());
}

TEST(Endomorphism, SplitsRecombineToTheScalar) {
  std::mt19937_64 rng(testutil::Seed("splits"));
  const mpz_class lambda = ToMpz(G1Glv::kLambda), mu = ToMpz(kG2PsiEigen);
  const mpz_class bound = mpz_class(1) << 127;
  std::vector<mpz_class> ks = {0, 1, kRBig - 1, lambda, mu, mu - 1, kRBig / 2};
  for (int i = 0; i < 200; ++i) ks.push_back(testutil::RandomBelow(rng, kRBig));
  for (const mpz_class& k : ks) {
    const auto [s1, s2] = detail::GlvSplit(FromMpz(k));
    const mpz_class k1 = s1.negative ? mpz_class(-ToMpz(s1.abs)) : ToMpz(s1.abs);
    const mpz_class k2 = s2.negative ? mpz_class(-ToMpz(s2.abs)) : ToMpz(s2.abs);
    EXPECT_LT(abs(k1), bound) << k;
    EXPECT_LT(abs(k2), bound) << k;
    mpz_class diff = k1 + k2 * lambda - k;
    mpz_mod(diff.get_mpz_t(), diff.get_mpz_t(), kRBig.get_mpz_t());
    EXPECT_EQ(diff, 0) << k;
    mpz_class sum = 0, pw = 1;
    for (const SignedScalar& s : detail::GlsSplit(FromMpz(k))) {
      EXPECT_LT(ToMpz(s.abs), mpz_class(1) << 65) << k;
      sum += (s.negative ? mpz_class(-ToMpz(s.abs)) : ToMpz(s.abs)) * pw;
      pw *= mu;
    }
    sum -= k;
    mpz_mod(sum.get_mpz_t(), sum.get_mpz_t(), kRBig.get_mpz_t());
    EXPECT_EQ(sum, 0) << k;
  }
}

// A split given by the caller, of either sign and any size below 2^127, against
// the scalar it stands for.
TEST(Endomorphism, MulSplitIsMultiplicationByTheRecombinedScalar) {
  std::mt19937_64 rng(testutil::Seed("mulsplit"));
  const mpz_class lambda = ToMpz(G1Glv::kLambda);
  const G1Jacobian p = ScalarMulReference(G1Jacobian::Generator(), FromMpz(testutil::RandomBelow(rng, kRBig)));
  const mpz_class top = (mpz_class(1) << 127) - 1;
  std::vector<std::pair<mpz_class, mpz_class>> cases = {{0, 0}, {1, 0}, {0, 1}, {top, top}, {-top, 5}};
  for (int i = 0; i < 40; ++i) {
    const mpz_class bound = mpz_class(1) << (i % 2 ? 64 : 127);
    cases.push_back({testutil::RandomBelow(rng, bound) * (i % 3 ? 1 : -1), testutil::RandomBelow(rng, bound)});
  }
  for (const auto& [a, b] : cases) {
    const auto part = [](const mpz_class& v) { return SignedScalar{FromMpz(abs(v)), v < 0}; };
    mpz_class k = a + b * lambda;
    mpz_mod(k.get_mpz_t(), k.get_mpz_t(), kRBig.get_mpz_t());
    EXPECT_EQ(MulSplit(p, {part(a), part(b)}), ScalarMulReference(p, FromMpz(k))) << a << " + " << b << " lambda";
  }
  EXPECT_TRUE(MulSplit(G1Jacobian::Identity(), {SignedScalar{{1, 0, 0, 0}, false}, SignedScalar{}}).IsIdentity());
}

// Points of the twist E'(F_p2) outside G2: #E'(F_p2) = r * c with c = 2p - r,
// and c = 10069 * c' has a small prime factor, so points of order 10069 exist.
// Those are the inputs a weak subgroup test would accept.
TEST(G2Subgroup, AgreesWithMultiplicationByR) {
  std::mt19937_64 rng(testutil::Seed("subgroup"));
  const Limbs r = ff::ScalarFieldTag::kModulus;
  auto oracle = [&](const G2Affine& a) { return a.IsOnCurve() && ScalarMulReference(G2Jacobian::FromAffine(a), r).IsIdentity(); };

  const mpz_class c = 2 * ToMpz(Fp::kModulus) - kRBig;
  ASSERT_EQ(c % 10069, 0);
  int outside = 0;
  for (int iter = 0; iter < 6; ++iter) {
    const G2Affine t = testutil::RandomTwistPoint(rng);
    ASSERT_TRUE(t.IsOnCurve());
    const bool in = t.IsInSubgroup();
    EXPECT_EQ(in, oracle(t));
    outside += !in;
    // Clearing the G2 part leaves a point of order dividing c; then one of
    // order 10069.
    const G2Jacobian tc = ScalarMulReference(G2Jacobian::FromAffine(t), r);
    const G2Jacobian small = ScalarMulReference(tc, FromMpz(c / 10069));
    ASSERT_FALSE(small.IsIdentity());
    ASSERT_TRUE(ScalarMulReference(small, Limbs{10069, 0, 0, 0}).IsIdentity());
    G2Jacobian mixed;
    mixed.Add(small, G2Jacobian::Generator());
    for (const G2Jacobian& bad : {tc, small, mixed}) {
      const G2Affine a = bad.ToAffine();
      EXPECT_TRUE(a.IsOnCurve());
      EXPECT_FALSE(a.IsInSubgroup());
      EXPECT_FALSE(oracle(a));
    }
    // Clearing the cofactor instead gives a G2 point.
    const G2Affine cleared = ScalarMulReference(G2Jacobian::FromAffine(t), FromMpz(c)).ToAffine();
    EXPECT_TRUE(cleared.IsInSubgroup());
    EXPECT_TRUE(oracle(cleared));
  }
  EXPECT_GT(outside, 0) << "random twist points almost never lie in G2";
  for (int iter = 0; iter < 3; ++iter) {
    const G2Affine g = ScalarMul(G2Affine::Generator(), testutil::RandomBelow(rng, kRBig)).ToAffine();
    EXPECT_TRUE(g.IsInSubgroup());
  }
  EXPECT_TRUE(G2Affine::Identity().IsInSubgroup());
  EXPECT_TRUE(G2Affine::Generator().IsInSubgroup());
  EXPECT_TRUE(G1Affine::Generator().IsInSubgroup());
}

// Why random points are not enough and this is: psi satisfies
// psi^2 - t psi + p = 0 (t = 6u^2 + 1, the trace of G1's curve), so phi =
// (u+1) + u psi + u psi^2 - 2u psi^3 reduces to a + b psi, and
// phi(psi) phi(t - psi) = N = a^2 + a b t + b^2 p as maps on E'(F_p2). The
// test accepts exactly G2 when N kills G2 (r | N) and is invertible on the
// cofactor part (gcd(N, c) = 1): then phi is too.
TEST(G2Subgroup, EquationIsExactOnTheCofactorPart) {
  const mpz_class u = testutil::ToMpz(kBnU), p = testutil::ToMpz(Fp::kModulus);
  const mpz_class t = 6 * u * u + 1, c = 2 * p - kRBig;
  struct Q {
    mpz_class a, b;  // a + b psi
  };
  auto mul = [&](const Q& x, const Q& y) {
    return Q{x.a * y.a - x.b * y.b * p, x.a * y.b + x.b * y.a + x.b * y.b * t};
  };
  const Q psi{0, 1}, psi2 = mul(psi, psi), psi3 = mul(psi2, psi);
  const Q phi{u + 1 + u * psi2.a - 2 * u * psi3.a, u + u * psi2.b - 2 * u * psi3.b};
  auto norm = [&](const Q& x) { return mpz_class(x.a * x.a + x.a * x.b * t + x.b * x.b * p); };
  EXPECT_EQ(norm(phi) % kRBig, 0);
  mpz_class g;
  mpz_gcd(g.get_mpz_t(), norm(phi).get_mpz_t(), c.get_mpz_t());
  EXPECT_EQ(g, 1);
  // The same argument for psi - 6u^2, whose norm is r itself.
  EXPECT_EQ(norm(Q{-6 * u * u, 1}), kRBig);
}

TEST(Curves, ConstantsDescribeTheCurves) {
  // b' * xi = 3 is a compile-time check; here the generator of G2 has order r
  // and the twist constant is not the G1 one.
  EXPECT_TRUE(ScalarMulReference(G2Jacobian::Generator(), ff::ScalarFieldTag::kModulus).IsIdentity());
  EXPECT_TRUE(ScalarMulReference(G1Jacobian::Generator(), ff::ScalarFieldTag::kModulus).IsIdentity());
  EXPECT_FALSE(G2Curve::kB == (Fp2{Fp::FromUint64(3), Fp::Zero()}));
  EXPECT_EQ(G1Curve::kB.String(), "3");
}

}  // namespace
}  // namespace g16::curve
