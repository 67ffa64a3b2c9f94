#include "convert/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "convert/group_fft.hpp"
#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "prover/fft.hpp"
#include "prover/prover.hpp"
#include "setup/setup.hpp"
#include "verifier/verifier.hpp"

namespace g16::convert {
namespace {

using curve::G1Jacobian;
using curve::G2Jacobian;
using ff::Element;

// Three 64-bit draws multiplied, plus a fourth, stay below 2^192, so the value is under the
// modulus before it enters the field.
Element RandomElement(std::mt19937_64& rng) {
  Element e;
  e.SetBigInt(mpz_class(std::to_string(rng())) * mpz_class(std::to_string(rng())) * mpz_class(std::to_string(rng())) +
              mpz_class(std::to_string(rng())));
  return e;
}

// Multiplies the generator by random scalars, so the points lie in the right group by
// construction. Lists of one or two points get no identity.
template <class C>
std::vector<curve::Jacobian<C>> RandomPoints(size_t n, std::mt19937_64& rng) {
  std::vector<curve::Jacobian<C>> out(n);
  for (auto& p : out) p.ScalarMul(curve::Jacobian<C>::Generator(), RandomElement(rng).Regular());
  if (n > 2) out[1] = curve::Jacobian<C>::Identity();  // identities pass through like any point
  return out;
}

template <class C>
void ExpectFastEqualsNaive(uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (unsigned logn : {0u, 1u, 2u, 3u, 5u}) {
    const auto a = RandomPoints<C>(size_t{1} << logn, rng);
    for (const Element& omega : {prover::RootOfUnity(logn), [&] {
           Element inv;
           inv.Inverse(prover::RootOfUnity(logn));
           return inv;
         }()}) {
      // The scale folded into the last stage against a product after the naive sum.
      const Element scale = RandomElement(rng);
      auto fast = a, portable = a, fastScaled = a, portableScaled = a;
      GroupDftInPlace<C>(fast, omega, 3);
      GroupDftInPlace<C>(portable, omega, 2, true);
      GroupDftInPlace<C>(fastScaled, omega, 3, false, &scale);
      GroupDftInPlace<C>(portableScaled, omega, 2, true, &scale);
      const auto naive = GroupDftNaive<C>(a, omega);
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_TRUE(fast[k] == naive[k]) << "seed " << seed << " n " << a.size() << " k " << k;
        EXPECT_TRUE(portable[k] == naive[k]) << "seed " << seed << " n " << a.size() << " k " << k;
        curve::Jacobian<C> want;
        want.ScalarMul(naive[k], scale.Regular());
        EXPECT_TRUE(fastScaled[k] == want) << "seed " << seed << " n " << a.size() << " k " << k;
        EXPECT_TRUE(portableScaled[k] == want) << "seed " << seed << " n " << a.size() << " k " << k;
      }
    }
  }
}

// The fast twiddle products against the portable ones over a block of lanes
// and a half, with the identity, zero, one, two, r - 1 and +-e, e + 1 for the
// endomorphism's eigenvalue e (parts of the split that are zero).
template <class C>
void ExpectFastProductsEqualPortable(uint64_t seed, size_t n, const Element& eigen) {
  std::mt19937_64 rng(seed);
  auto p = RandomPoints<C>(n, rng);
  std::vector<ff::Limbs> k(p.size());
  for (auto& x : k) x = RandomElement(rng).Regular();
  k[3] = ff::Limbs{0, 0, 0, 0};
  k[4] = ff::Limbs{1, 0, 0, 0};
  k[5] = (-Element::One()).Regular();
  k[6] = ff::Limbs{2, 0, 0, 0};
  k[n - 3] = eigen.Regular();
  k[n - 2] = (-eigen).Regular();
  k[n - 1] = (eigen + Element::One()).Regular();
  auto q = p;
  detail::MulEach<C>(std::span(p), k, false);
  detail::MulEachPortable<C>(std::span(q), k);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(p[i] == q[i]) << "seed " << seed << " i " << i;
}

TEST(GroupDft, FastProductsEqualPortable) {
  const uint64_t seed = std::random_device{}();
  ExpectFastProductsEqualPortable<curve::G1Curve>(seed, 1500, Element::FromRegular(curve::G1Glv::kLambda));
  ExpectFastProductsEqualPortable<curve::G2Curve>(seed, 700, Element::FromRegular(curve::kG2PsiEigen));
}

// A transform with several blocks of butterflies per stage, fast against portable.
TEST(GroupDft, FastEqualsPortableOverManyBlocks) {
  const uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  const auto a = RandomPoints<curve::G1Curve>(size_t{1} << 12, rng);
  const Element scale = RandomElement(rng);
  auto fast = a, portable = a;
  GroupDftInPlace<curve::G1Curve>(fast, prover::RootOfUnity(12), 4, false, &scale);
  GroupDftInPlace<curve::G1Curve>(portable, prover::RootOfUnity(12), 4, true, &scale);
  for (size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(fast[k] == portable[k]) << "seed " << seed << " k " << k;
}

TEST(GroupDft, FastEqualsNaiveInBothGroups) {
  const uint64_t seed = std::random_device{}();
  ExpectFastEqualsNaive<curve::G1Curve>(seed);
  ExpectFastEqualsNaive<curve::G2Curve>(seed);
}

// The four-step transform against the radix-2 one (and, where small, the
// naive sum) in both directions, with and without the scale, on the fast
// and the portable products. Inputs: random points with an identity; zero
// padding as ptau prepare has it (the last 3/4 identities); one point
// repeated, where the butterflies meet doublings and cancellations and the
// shared products get identities.
template <class C>
void ExpectFourStepEqualsRadix2(uint64_t seed, std::initializer_list<unsigned> sizes) {
  using J = curve::Jacobian<C>;
  std::mt19937_64 rng(seed);
  for (unsigned logn : sizes) {
    const size_t n = size_t{1} << logn;
    std::vector<std::vector<J>> inputs{RandomPoints<C>(n, rng), RandomPoints<C>(n, rng),
                                       std::vector<J>(n, RandomPoints<C>(1, rng)[0])};
    std::fill(inputs[1].begin() + n / 4, inputs[1].end(), J::Identity());
    Element omegaInv;
    omegaInv.Inverse(prover::RootOfUnity(logn));
    const Element scale = RandomElement(rng);
    for (size_t in = 0; in < inputs.size(); ++in)
      for (bool inverse : {false, true})
        for (const Element* s : {static_cast<const Element*>(nullptr), &scale}) {
          // The large size takes the forward transform plain and the inverse scaled (as ptau prepare).
          if (logn >= 10 && inverse != (s != nullptr)) continue;
          const Element omega = inverse ? omegaInv : prover::RootOfUnity(logn);
          const auto& a = inputs[in];
          auto want = a;
          GroupDftInPlace<C>(want, omega, 3, false, s);
          if (logn <= 4) {
            auto naive = GroupDftNaive<C>(a, omega);
            for (size_t k = 0; k < n; ++k) {
              if (s) naive[k].ScalarMul(naive[k], s->Regular());
              ASSERT_TRUE(want[k] == naive[k]) << "seed " << seed << " n " << n << " k " << k;
            }
          }
          for (bool portable : {false, true}) {
            auto got = a;
            GroupDftFourStep<C>(got, omega, portable ? 2 : 4, portable, s);
            for (size_t k = 0; k < n; ++k)
              ASSERT_TRUE(got[k] == want[k]) << "seed " << seed << " n " << n << " input " << in << " portable "
                                             << portable << " scaled " << (s != nullptr) << " k " << k;
          }
        }
  }
}

TEST(GroupDft, FourStepEqualsRadix2) {
  const uint64_t seed = std::random_device{}();
  ExpectFourStepEqualsRadix2<curve::G1Curve>(seed, {2, 3, 4, 7, 10});
  ExpectFourStepEqualsRadix2<curve::G2Curve>(seed, {2, 5, 7});
}

// With a known tau (delta = 1) both bases are computed directly: the legacy
// [tau^k t(tau)] and the zkey's [L_{2i+1}(tau)] over the 2m-th roots.
TEST(ZkeyHFromLegacy, MatchesTheLagrangePointsOfAKnownTau) {
  const uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (unsigned logm : {1u, 2u, 3u, 6u}) {
    const size_t m = size_t{1} << logm;
    const Element tau = RandomElement(rng);
    Element tm, t2m;
    tm.Exp(tau, ff::Limbs{m, 0, 0, 0});
    t2m.Square(tm);
    const Element t = tm - Element::One();
    std::vector<types::G1> hExps(m + 1);  // legacy keys carry one more than they use
    Element pk = Element::One();
    for (size_t k = 0; k <= m; ++k, pk.MulAssign(tau))
      hExps[k] = G1Jacobian().ScalarMul(G1Jacobian::Generator(), (pk * t).Regular()).ToAffine();
    const std::vector<types::G1> h = ZkeyHFromLegacy(hExps, m, 2);
    ASSERT_EQ(h.size(), m);
    const Element& w2m = prover::RootOfUnity(logm + 1);
    Element twoMInv;
    twoMInv.Inverse(Element::FromUint64(2 * m));
    for (size_t i = 0; i < m; ++i) {
      Element wj, denom;
      // The zkey uses the odd powers of the 2m-th root: for m = 2 these are w^1 and w^3. The value
      // l below is w_j (tau^2m - 1) / (2m (tau - w_j)), the Lagrange polynomial at tau in closed
      // form.
      wj.Exp(w2m, ff::Limbs{2 * i + 1, 0, 0, 0});
      denom.Inverse(tau - wj);
      const Element l = wj * (t2m - Element::One()) * twoMInv * denom;
      const types::G1 want = G1Jacobian().ScalarMul(G1Jacobian::Generator(), l.Regular()).ToAffine();
      EXPECT_TRUE(h[i] == want) << "seed " << seed << " m " << m << " i " << i;
    }
  }
}

// SetBigInt takes the value into the field and Regular gives it back as plain limbs below r, the
// form GenerateProof is given.
std::vector<ff::Limbs> Limbs(const types::Witness& w) {
  std::vector<ff::Limbs> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    Element e;
    e.SetBigInt(w[i]);
    out[i] = e.Regular();
  }
  return out;
}

// The converted key proves like the legacy one: its proofs verify under the
// legacy verification key.
TEST(LegacyToZkey, ProofsFromTheConvertedKeyVerify) {
  // The fields are constraints, public signals, seed and threads. The second circuit has no public
  // signals, so its IC is a single point and the list given to the verifier is empty.
  for (const setup::Options o : {setup::Options{5, 2, 11, 0}, setup::Options{300, 0, 12, 0}, setup::Options{1000, 7, 13, 0}}) {
    const setup::Circuit c = *setup::GenerateCircuit(o);
    // The converted key points into c.pk, so c has to live until the proof is made.
    Result<types::ProvingKey> key = LegacyToZkey(c.pk, c.vk);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(key->format, types::KeyFormat::kZkey);
    EXPECT_EQ(key->H.size(), static_cast<size_t>(c.pk.DomainSize));
    EXPECT_EQ(key->IC.size(), c.vk.IC.size());
    const std::vector<ff::Limbs> w = Limbs(c.witness);
    prover::ProveOptions quiet;
    quiet.diagnostics = false;
    Result<types::Proof> proof = prover::GenerateProof(*key, w, quiet);
    ASSERT_TRUE(proof.ok()) << proof.error().message;
    // Entry 0 of the witness is the constant 1, so public signals begin at index 1: with 7 of them
    // they are entries 1 to 7.
    const std::vector<mpz_class> pub(c.witness.begin() + 1, c.witness.begin() + 1 + o.publics);
    EXPECT_TRUE(verifier::Verify(c.vk, *proof, pub)) << o.constraints;
  }
}

// The setup's own zkey-basis generation knows tau; the conversion does not,
// yet both must give the same key.
TEST(LegacyToZkey, EqualsTheKeySetupMakesInTheZkeyBasis) {
  for (const setup::Options o : {setup::Options{3, 1, 31, 0}, setup::Options{700, 4, 32, 0}}) {
    // Both circuits come from the same options and seed, so the setup secrets agree too and the
    // points must match exactly.
    const setup::Circuit legacy = *setup::GenerateCircuit(o);
    const setup::ZkeyCircuit direct = *setup::GenerateZkeyCircuit(o);
    const types::ProvingKey converted = *LegacyToZkey(legacy.pk, legacy.vk);
    ASSERT_EQ(converted.domainSize, direct.pk.domainSize);
    EXPECT_TRUE(std::ranges::equal(converted.H, direct.pk.H)) << o.constraints;
    EXPECT_TRUE(std::ranges::equal(converted.IC, direct.pk.IC));
    EXPECT_TRUE(std::ranges::equal(converted.C, direct.pk.C));
    EXPECT_TRUE(std::ranges::equal(converted.B2, direct.pk.B2));
    EXPECT_TRUE(converted.gamma2 == direct.pk.gamma2 && converted.delta1 == direct.pk.delta1);
  }
}

TEST(LegacyToZkey, RefusesAVerificationKeyOfAnotherKey) {
  const setup::Circuit c = *setup::GenerateCircuit({8, 2, 21, 0});
  const setup::Circuit other = *setup::GenerateCircuit({8, 2, 22, 0});
  struct Case {
    types::Vk vk;
    std::string error;
  };
  // Two public signals need three IC points; dropping one leaves the 2 named in the expected
  // message.
  types::Vk shortIc = c.vk;
  shortIc.IC.pop_back();
  // Each starts from the matching key and changes one point, because the checks run in the order
  // alpha, beta, delta, IC and report the first difference.
  types::Vk beta = c.vk, delta = c.vk;
  beta.Beta = other.vk.Beta;
  delta.Delta = other.vk.Delta;
  const std::string prefix = "the verification key does not belong to the proving key: ";
  for (const Case& k : {Case{other.vk, prefix + "alpha differs"}, Case{beta, prefix + "beta differs"},
                        Case{delta, prefix + "delta differs"},
                        Case{shortIc, prefix + "2 IC points for 2 public signals"}}) {
    Result<types::ProvingKey> r = LegacyToZkey(c.pk, k.vk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, k.error);
  }
}

}  // namespace
}  // namespace g16::convert
