#pragma once
// What a chain needs to check proofs of one verification key: the verifier
// contract's source, and a proof as the arguments of its call.
#include <gmpxx.h>

#include <string>
#include <vector>

#include "types/types.hpp"

namespace g16::solidity {

// A self-contained Solidity source of contract `Groth16Verifier` with
// `verifyProof(uint[2] _pA, uint[2][2] _pB, uint[2] _pC, uint[N] _pubSignals)`
// returning bool, N = vk.IC.size() - 1 (callers of the JS tool's contract
// change nothing). A key without public signals gets the same function without
// its last argument, as Solidity has no arrays of length 0. vk.IC must not be
// empty and the header points must not be the identity (types::CheckVk).
std::string VerifierContract(const types::Vk& vk);

// The arguments of verifyProof as the JS tool's `zkey export soliditycalldata`
// prints them (0x and 64 hex digits each, G2 coordinates imaginary part first),
// without its final newline. The identity is written (0, 0), the precompiles'
// encoding.
std::string Calldata(const types::Proof& proof, const std::vector<mpz_class>& pub);

}  // namespace g16::solidity
