/*
 * Tests Verify with proofs built from known scalars instead of a real setup. The points are chosen
 * multiples of the generators, so the pairing equation becomes an equation modulo R that the tests
 * solve for one missing scalar. The fixture's proof is accepted as it is, then refused once an
 * input, a proof point or the input count changes. The last test builds proofs that satisfy the
 * equation for keys with a header point at infinity, and expects Verify to refuse them all the
 * same.
 */
#include "verifier/verifier.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

#include "curve/g1.hpp"
#include "curve/g2.hpp"
#include "curve/pairing.hpp"

namespace g16::verifier {
namespace {

using curve::G1Affine;
using curve::G2Affine;

G1Affine G1Times(const mpz_class& k) { return curve::ScalarMul(G1Affine::Generator(), k).ToAffine(); }
G2Affine G2Times(const mpz_class& k) { return curve::ScalarMul(G2Affine::Generator(), k).ToAffine(); }

// Floor division gives a result in [0, R) for negative values too, so Mod(-1) is R - 1; GMP's
// truncating % would keep the minus sign.
mpz_class Mod(const mpz_class& v) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), types::R.get_mpz_t());
  return r;
}

// A key and proof made from known secrets: with vkX = k * G1, the proof holds when
// a * b = alpha * beta + k * gamma + c * delta, so c is solved for.
struct Fixture {
  types::Vk vk;
  types::Proof proof;
  std::vector<mpz_class> inputs;
};

Fixture MakeFixture(unsigned seed, size_t n_inputs) {
  std::mt19937_64 rng(seed);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(seed);
  // get_z_range gives 0 .. R - 2, so adding 1 yields 1 .. R - 1: never zero, so delta has an
  // inverse modulo the prime R and no key point is the identity.
  auto rnd = [&] { return mpz_class(gr.get_z_range(types::R - 1) + 1); };
  const mpz_class alpha = rnd(), beta = rnd(), gamma = rnd(), delta = rnd(), a = rnd(), b = rnd();
  Fixture f;
  f.vk.Alpha = G1Times(alpha);
  f.vk.Beta = G2Times(beta);
  f.vk.Gamma = G2Times(gamma);
  f.vk.Delta = G2Times(delta);
  mpz_class k = 0;
  // Makes n_inputs + 1 IC points. IC[0] counts once without an input, so with two inputs k = ic0 +
  // ic1 * x1 + ic2 * x2, the scalar of vkX.
  for (size_t i = 0; i <= n_inputs; ++i) {
    const mpz_class ic = rnd();
    f.vk.IC.push_back(G1Times(ic));
    if (i == 0) {
      k += ic;
    } else {
      const mpz_class x = rnd();
      f.inputs.push_back(x);
      k += ic * x;
    }
  }
  mpz_class delta_inv;
  mpz_invert(delta_inv.get_mpz_t(), delta.get_mpz_t(), types::R.get_mpz_t());
  const mpz_class c = Mod((a * b - alpha * beta - Mod(k) * gamma) * delta_inv);
  f.proof.A = G1Times(a);
  f.proof.B = G2Times(b);
  f.proof.C = G1Times(c);
  return f;
}

// inputs is separate from f.inputs so that a test can offer the fixture's proof with other inputs.
// gtest allows one stdout capture at a time, so each call closes its own.
bool VerifyCapturing(const Fixture& f, const std::vector<mpz_class>& inputs, std::string& out) {
  testing::internal::CaptureStdout();
  const bool ok = Verify(f.vk, f.proof, inputs);
  out = testing::internal::GetCapturedStdout();
  return ok;
}

TEST(Verify, AcceptsProofFromKnownSecrets) {
  for (size_t n : {0, 1, 3}) {
    const Fixture f = MakeFixture(static_cast<unsigned>(11 + n), n);
    std::string out;
    EXPECT_TRUE(VerifyCapturing(f, f.inputs, out)) << n << " inputs";
    EXPECT_EQ(out, "");
  }
}

TEST(Verify, RejectsChangedInputsAndPoints) {
  const Fixture f = MakeFixture(7, 2);
  std::string out;

  struct Case {
    const char* name;
    std::vector<mpz_class> inputs;
  };
  // Adding or subtracting R keeps the input's residue, so the equation itself would still hold in
  // those two cases; it is the range check in Verify that refuses them.
  const Case cases[] = {
      {"input changed", {f.inputs[0] + 1, f.inputs[1]}},
      {"input equal to R", {types::R, f.inputs[1]}},
      {"input increased by R", {f.inputs[0] + types::R, f.inputs[1]}},
      {"negative input", {f.inputs[0] - types::R, f.inputs[1]}},
      {"negative one", {mpz_class(-1), f.inputs[1]}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VerifyCapturing(f, c.inputs, out)) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }

  Fixture g = f;
  g.proof.C = G1Times(5);
  EXPECT_FALSE(VerifyCapturing(g, g.inputs, out));
  g = f;
  // e(A, B) is then 1, while the other side still stands for a * b, which is non-zero modulo R.
  g.proof.A = G1Affine::Identity();
  EXPECT_FALSE(VerifyCapturing(g, g.inputs, out));
}

TEST(Verify, LengthMismatchPrintsLine) {
  const Fixture f = MakeFixture(3, 2);
  std::string out;
  // IC has 3 points, so exactly 2 inputs fit; 1, 3 and 0 do not.
  for (const std::vector<mpz_class>& inputs :
       {std::vector<mpz_class>{f.inputs[0]}, std::vector<mpz_class>{f.inputs[0], f.inputs[1], 1},
        std::vector<mpz_class>{}}) {
    EXPECT_FALSE(VerifyCapturing(f, inputs, out));
    EXPECT_EQ(out, "len(inputs)+1 != len(vk.IC)\n");
  }
  Fixture empty_ic = f;
  // With no IC and no inputs the compared sizes are 0 and 0 + 1, so the call ends before IC[0]
  // would be read.
  empty_ic.vk.IC.clear();
  EXPECT_FALSE(VerifyCapturing(empty_ic, {}, out));
  EXPECT_EQ(out, "len(inputs)+1 != len(vk.IC)\n");
}

}  // namespace
}  // namespace g16::verifier

namespace g16::verifier {
namespace {

// With one of alpha, beta, gamma, delta at infinity its term leaves the
// equation, and a proof solving what is left passes the pairing check: such keys
// accept proofs made without a witness, so Verify refuses them outright.
TEST(Verify, RefusesKeysWithAHeaderPointAtInfinity) {
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(29);
  auto rnd = [&] { return mpz_class(gr.get_z_range(types::R - 1) + 1); };
  const mpz_class alpha = rnd(), beta = rnd(), gamma = rnd(), delta = rnd(), ic0 = rnd(), ic1 = rnd();
  const mpz_class input = rnd();
  const mpz_class k = Mod(ic0 + ic1 * input);  // vkX = k * G1
  enum Field { kAlpha, kBeta, kGamma, kDelta };
  for (Field zeroed : {kAlpha, kBeta, kGamma, kDelta}) {
    types::Vk vk;
    vk.Alpha = zeroed == kAlpha ? G1Affine::Identity() : G1Times(alpha);
    vk.Beta = zeroed == kBeta ? G2Affine::Identity() : G2Times(beta);
    vk.Gamma = zeroed == kGamma ? G2Affine::Identity() : G2Times(gamma);
    vk.Delta = zeroed == kDelta ? G2Affine::Identity() : G2Times(delta);
    vk.IC = {G1Times(ic0), G1Times(ic1)};
    // a * b = alpha * beta + k * gamma + c * delta, the zeroed term left out.
    const mpz_class b = rnd(), c = rnd();
    mpz_class target = 0;
    // Alpha and beta share one term, so either of them at infinity removes the whole product.
    if (zeroed != kAlpha && zeroed != kBeta) target += alpha * beta;
    if (zeroed != kGamma) target += k * gamma;
    if (zeroed != kDelta) target += c * delta;
    mpz_class bInv;
    mpz_invert(bInv.get_mpz_t(), b.get_mpz_t(), types::R.get_mpz_t());
    const types::Proof proof{G1Times(Mod(target * bInv)), G2Times(b), G1Times(c)};
    const std::array<G1Affine, 4> g1 = {proof.A, vk.Alpha.Neg(), G1Times(k).Neg(), proof.C.Neg()};
    const std::array<G2Affine, 4> g2 = {proof.B, vk.Beta, vk.Gamma, vk.Delta};
    // The equation must hold here first; with matching lengths and an input in range, the refusal
    // below can then come only from the key check.
    ASSERT_TRUE(curve::PairingCheck(g1, g2)) << "field " << zeroed << ": the forged proof fits the equation";
    EXPECT_FALSE(Verify(vk, proof, {input})) << "field " << zeroed;
  }
}

}  // namespace
}  // namespace g16::verifier
