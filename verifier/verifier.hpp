#pragma once
#include <gmpxx.h>

#include <vector>

#include "types/types.hpp"

namespace g16::verifier {

// True exactly when e(A, B) = e(Alpha, Beta) * e(vkX, Gamma) * e(C, Delta), with
// vkX = IC[0] + sum inputs[i] * IC[i + 1]. A length mismatch between IC and the
// inputs prints "len(inputs)+1 != len(vk.IC)" on standard output; an input
// outside [0, R) (negative, or R and above) makes the result false, and so does a
// key that types::CheckVk refuses (a header point at infinity).
bool Verify(const types::Vk& vk, const types::Proof& proof, const std::vector<mpz_class>& inputs);

}  // namespace g16::verifier
