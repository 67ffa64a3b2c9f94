#pragma once
// A legacy proving key turned into the compact form every proof reads
// (types::ProvingKey), and the shape check any such key must pass before a
// proof reads it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "ff/limbs.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::prover {

// Checks what a proof reads of the key (as CheckProvingInput does, less the
// witness) and converts it once: the tables become rows of field elements, the
// point lists move into the key's storage without a copy (A, B1, B2 as the
// first nVars points, C as the private wires nPublic + 1 .. nVars - 1, H as the
// first domainSize points of hExps, PolsC as rows for the witness check); the
// rest is dropped.
// threads 0 = all cores. The error is CheckProvingInput's message.
Result<types::ProvingKey> PrepareKey(types::Pk pk, int threads = 0);

// The same for a key the caller keeps: only A's and B's rows are built (no
// rowsC: a view proves, it is not checked against), the spans point into pk,
// which must outlive the result unchanged.
Result<types::ProvingKey> ViewKey(const types::Pk& pk, int threads = 0);

// What a proof assumes of any ProvingKey and can test in constant time: the
// domain a power of two from 2 to 2^27, 0 <= nPublic < nVars < 2^32, every
// span of its exact size (A, B1, B2 nVars; C nVars - nPublic - 1; H
// domainSize), rows by constraint over the whole domain. The terms' wires are
// tested as a proof reads them.
Status CheckKeyShape(const types::ProvingKey& pk);

// The witness check of a legacy key, by its constraint system: the first
// constraint j where (A·w)_j (B·w)_j != (C·w)_j, or nothing when all hold.
// One sparse pass over the three matrices' rows, no transform; w as
// GenerateProof takes it (regular values below r, at least nVars). An error
// when the key has no C rows over its domain (a zkey, or a view) or a term
// names a wire past the witness.
Result<std::optional<uint64_t>> FirstUnsatisfied(const types::ProvingKey& pk, std::span<const ff::Limbs> w,
                                                 int threads = 0);

// CheckProvingInput's message for a legacy witness of fewer than nVars values.
std::string ShortWitness(size_t values, int64_t nVars);

namespace detail {
// The legacy key's checks behind CheckProvingInput and calculateH: with a
// witness its size is tested too (between the key's sizes and its indices, the
// order the messages always came in); forProof = false tests only what the
// quotient reads.
Status CheckLegacyInput(const types::Pk& pk, const types::Witness* w, bool forProof, int threads);
// ViewKey after the checks: withPoints = false leaves the spans empty (the
// quotient alone reads only the sizes and rows).
types::ProvingKey ViewCheckedKey(const types::Pk& pk, bool withPoints, int threads);
}  // namespace detail

}  // namespace g16::prover
