#pragma once
// Many proofs of one verification key checked together.
#include <gmpxx.h>

#include <span>
#include <vector>

#include "types/types.hpp"

namespace g16::verifier {

// valid[i] for proofs[i] with inputs[i], as Verify would say (a proof whose
// inputs do not fit the key, or lie outside [0, R), is invalid), from checks
// of the whole batch and, when one fails, of halves of it down to the invalid
// proofs. Each check multiplies the proofs' equations by fresh random scalars
// (128 bits from the operating system per proof) and tests all of them with one
// multi-pairing and one final exponentiation: a valid proof is never refused, and an invalid one
// passes a check with probability at most 2^-128 (see batch.cpp). `threads` 0 is
// every core. Proofs must come from the parsers (points on their curves, B in
// its subgroup); proofs and inputs have the same length.
std::vector<bool> VerifyBatch(const types::Vk& vk, std::span<const types::Proof> proofs,
                              std::span<const std::vector<mpz_class>> inputs, int threads = 0);

}  // namespace g16::verifier
