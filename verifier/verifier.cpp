#include "verifier/verifier.hpp"

#include <array>
#include <cstdio>
#include <span>

#include "curve/msm.hpp"
#include "curve/pairing.hpp"
#include "ff/bigint.hpp"
#include "types/key_check.hpp"

namespace g16::verifier {

bool Verify(const types::Vk& vk, const types::Proof& proof, const std::vector<mpz_class>& inputs) {
  if (vk.IC.size() != inputs.size() + 1) {
    std::fputs("len(inputs)+1 != len(vk.IC)\n", stdout);
    std::fflush(stdout);
    return false;
  }
  // A header point at infinity drops its term from the equation, and proofs for
  // such a key can be made without a witness.
  if (types::CheckVk(vk)) return false;
  // A negative input would stand for a field element too, but accepting it would
  // make a second spelling of the same statement valid, as with inputs >= R.
  std::vector<ff::Limbs> scalars;
  scalars.reserve(inputs.size());
  for (const mpz_class& in : inputs) {
    if (sgn(in) < 0 || in >= types::R) return false;
    scalars.push_back(*ff::ToLimbs(in));
  }
  // A team of threads costs more to start (and keeps spinning after) than a few
  // hundred points take on the calling thread; the whole check is then one thread.
  constexpr size_t kThreadedMsmPoints = 1024;
  const int threads = scalars.size() < kThreadedMsmPoints ? 1 : 0;
  curve::G1Jacobian vkX = curve::MsmG1(std::span(vk.IC).subspan(1), scalars, threads);
  vkX.AddMixed(vkX, vk.IC[0]);

  const std::array<curve::G1Affine, 4> g1 = {proof.A, vk.Alpha.Neg(), vkX.ToAffine().Neg(), proof.C.Neg()};
  const std::array<curve::G2Affine, 4> g2 = {proof.B, vk.Beta, vk.Gamma, vk.Delta};
  return curve::PairingCheck(g1, g2);
}

types::Vk VerificationKeyOf(const types::ProvingKey& pk) {
  return {pk.alpha1, pk.beta2, pk.gamma2, pk.delta2, {pk.IC.begin(), pk.IC.end()}};
}

}  // namespace g16::verifier
