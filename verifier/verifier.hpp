#pragma once
#include <gmpxx.h>

#include <vector>

#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::verifier {

// True exactly when e(A, B) = e(Alpha, Beta) * e(vkX, Gamma) * e(C, Delta), with
// vkX = IC[0] + sum inputs[i] * IC[i + 1]. A length mismatch between IC and the
// inputs prints "len(inputs)+1 != len(vk.IC)" on standard output; an input
// outside [0, R) (negative, or R and above) makes the result false, and so does a
// key that types::CheckVk refuses (a header point at infinity).
bool Verify(const types::Vk& vk, const types::Proof& proof, const std::vector<mpz_class>& inputs);

// The verification key a zkey carries in its header and IC section (a legacy
// proving key has neither gamma nor IC: its verification key is a file of its
// own), so that a proof can be checked against the key that made it.
types::Vk VerificationKeyOf(const types::ProvingKey& pk);

}  // namespace g16::verifier
