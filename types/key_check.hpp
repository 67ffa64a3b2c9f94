#pragma once
// Keys that no honest setup makes. Every header point of a Groth16 key is a
// non-zero multiple of a generator by a secret, so none of them is the identity;
// a key with one there is forged or broken, and proving or verifying with it
// cannot be trusted:
//   - a verification key with alpha, beta, gamma or delta at infinity accepts
//     proofs made without any witness, for any public inputs;
//   - a proving key with delta at infinity makes unblinded proofs (A is the same
//     in every run, so proofs of one witness are linkable), and one with alpha or
//     beta there makes proofs that only a broken verification key accepts.
// A key whose gamma equals delta is honest but unfinished (no contribution after
// the setup): it works, but anyone can forge proofs for it, so callers warn.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::types {

// The error names the first such point by its field in the key file.
Status CheckVk(const Vk& vk);
Status CheckPkPoints(const Pk& pk);
Status CheckPkPoints(const ProvingKey& pk);

// The warning text when gamma equals delta, else nothing. A legacy proving key
// has no gamma, so only the verification key (or a zkey) can tell.
std::optional<std::string> ForgeableKeyWarning(const Vk& vk);
std::optional<std::string> ForgeableKeyWarning(const ProvingKey& pk);

}  // namespace g16::types
