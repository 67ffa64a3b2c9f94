/*
 * Pairs each header point's name with its IsIdentity result and hands the list to one shared
 * helper, which turns the first hit into an error. An empty Status means the key passed. The
 * gamma-equals-delta test is separate and returns text instead of an error, so a key can pass the
 * check and still carry a warning.
 */
#include "types/key_check.hpp"

#include <initializer_list>
#include <utility>

namespace g16::types {
namespace {

// One header point and the name it has in the key file.
struct Named {
  const char* name;
  bool identity;
};

// List order decides which name is reported: with alpha and delta both at infinity, CheckVk names
// only vk_alfa_1.
Status FirstIdentity(std::initializer_list<Named> points) {
  for (const Named& p : points) {
    if (p.identity) {
      return Error{std::string(p.name) + " is the point at infinity (no honest setup makes one)"};
    }
  }
  return std::nullopt;
}

std::string Forgeable(const char* gamma, const char* delta) {
  return std::string(gamma) + " equals " + delta +
         ": the key had no contribution after its setup, so anyone can forge proofs for it";
}

}  // namespace

Status CheckVk(const Vk& vk) {
  return FirstIdentity({{"vk_alfa_1", vk.Alpha.IsIdentity()},
                        {"vk_beta_2", vk.Beta.IsIdentity()},
                        {"vk_gamma_2", vk.Gamma.IsIdentity()},
                        {"vk_delta_2", vk.Delta.IsIdentity()}});
}

Status CheckPkPoints(const Pk& pk) {
  return FirstIdentity({{"vk_alfa_1", pk.VkAlpha1.IsIdentity()},
                        {"vk_beta_1", pk.VkBeta1.IsIdentity()},
                        {"vk_beta_2", pk.VkBeta2.IsIdentity()},
                        {"vk_delta_1", pk.VkDelta1.IsIdentity()},
                        {"vk_delta_2", pk.VkDelta2.IsIdentity()}});
}

Status CheckPkPoints(const ProvingKey& pk) {
  // A legacy key's gamma2 is the identity, so putting it in this list would refuse every legacy
  // key.
  if (pk.format == KeyFormat::kLegacy) {
    return FirstIdentity({{"vk_alfa_1", pk.alpha1.IsIdentity()},
                          {"vk_beta_1", pk.beta1.IsIdentity()},
                          {"vk_beta_2", pk.beta2.IsIdentity()},
                          {"vk_delta_1", pk.delta1.IsIdentity()},
                          {"vk_delta_2", pk.delta2.IsIdentity()}});
  }
  // A zkey carries gamma too, and the verification key exported from it would
  // accept forgeries with gamma at infinity.
  return FirstIdentity({{"alpha1", pk.alpha1.IsIdentity()},
                        {"beta1", pk.beta1.IsIdentity()},
                        {"beta2", pk.beta2.IsIdentity()},
                        {"gamma2", pk.gamma2.IsIdentity()},
                        {"delta1", pk.delta1.IsIdentity()},
                        {"delta2", pk.delta2.IsIdentity()}});
}

std::optional<std::string> ForgeableKeyWarning(const Vk& vk) {
  if (vk.Gamma == vk.Delta) return Forgeable("vk_gamma_2", "vk_delta_2");
  return std::nullopt;
}

std::optional<std::string> ForgeableKeyWarning(const ProvingKey& pk) {
  // The format is tested first because a legacy gamma2 is the identity and would match a delta2 at
  // infinity, giving a warning about a gamma the key never had.
  if (pk.format == KeyFormat::kZkey && pk.gamma2 == pk.delta2) return Forgeable("gamma2", "delta2");
  return std::nullopt;
}

}  // namespace g16::types
