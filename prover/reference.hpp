#pragma once
// The slow reference prover, kept as a test oracle: it follows the textbook
// recipe step by step with the named big-integer and recursive-FFT routines and
// one scalar multiplication per point, so the fast prover can be checked
// against it byte for byte (same r and s give the same proof).
#include <gmpxx.h>

#include <vector>

#include <span>

#include "core/result.hpp"
#include "ff/limbs.hpp"
#include "prover/prover.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::prover::reference {

// H from big-integer table sums (fAdd, fMul), ifft, the coset shift by the
// 2m-th roots, fft, the interleaved products and one ifft of size 2m.
// Writes nothing. The input must have passed CheckProvingInput.
std::vector<mpz_class> calculateH(const types::Pk& pk, const types::Witness& w);

// GenerateProof with one scalar multiplication and one addition per term, in the
// textbook order. Checks the input and draws r, then s, from `random` (empty =
// the OS) exactly like the fast prover; writes nothing.
Result<ProofResult> GenerateProof(const types::Pk& pk, const types::Witness& w,
                                  const RandomSource& random = {});

// The compact-key pipeline by the formulas, for either format: row sums term by
// term; the quotient's scalars from quadratic DFTs (a zkey: A, B and the
// interpolant C of A*B on the roots, each interpolated, its coefficient j times
// g^j, g = omega_2m, evaluated, then A*B - C on the coset; a legacy key: the
// coefficients of A and B multiplied by schoolbook and the upper half kept);
// one scalar multiplication per point; the textbook assembly. Draws r, then s,
// as the fast prover does for the key's format (a zkey: 64-byte RandomScalar
// draws; a legacy key: randBigInt). No subgroup test; writes nothing. The key
// must pass CheckKeyShape and w hold nVars values below r.
Result<types::Proof> GenerateProof(const types::ProvingKey& pk, std::span<const ff::Limbs> w,
                                   const RandomSource& random = {});

}  // namespace g16::prover::reference
