#pragma once
// The circuit tools' current JSON files (the "groth16" dialect): proof.json,
// public.json, verification_key.json and witness.json exactly as the JS setup
// tool writes them, pretty-printed with one-space indentation and no final
// newline, so its verifier and scripts that compare files take ours unchanged.
// Reading both dialects is ParseVk / ParseProof's job (parsers.hpp).
#include <gmpxx.h>

#include <string>
#include <vector>

#include "types/types.hpp"

namespace g16::parsers {

// {"pi_a": G1, "pi_b": G2, "pi_c": G1, "protocol": "groth16", "curve": "bn128"}
// with decimal affine coordinates: G1 ["x", "y", "1"], G2 [["x.c0", "x.c1"],
// ["y.c0", "y.c1"], ["1", "0"]]; the identity as ["0", "1", "0"] and
// [["0", "0"], ["1", "0"], ["0", "0"]].
std::string ProofToGroth16Json(const types::Proof& p);

// An array of decimal strings ("[]" when empty): public.json and witness.json.
std::string ScalarsToGroth16Json(const std::vector<mpz_class>& values);

// protocol, curve, nPublic, vk_alpha_1, vk_beta_2, vk_gamma_2, vk_delta_2,
// vk_alphabeta_12 (e(alpha, beta) as curve::Pairing computes it, the value
// the JS tool prints), IC, in that order. vk.IC must not be empty.
std::string VkToGroth16Json(const types::Vk& vk);

}  // namespace g16::parsers
