#pragma once
// Constraint systems in the circuit ecosystem's .r1cs container (version 1):
//
//   1 header       u32 n8 (32), prime (r), u32 nWires, u32 nOutputs,
//                  u32 nPubInputs, u32 nPrvInputs, u64 nLabels, u32 nConstraints
//   2 constraints  nConstraints x (A, B, C), each a linear combination:
//                  u32 nTerms, then nTerms x (u32 wire, 32-byte plain value)
//   3 wire labels  nWires x u64 (optional)
//   4, 5           custom gates (not used by Groth16; skipped)
//
// Wire 0 is the constant one, then outputs, public inputs, private inputs,
// internal wires; a zkey's nPublic is nOutputs + nPubInputs.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "ff/limbs.hpp"

namespace g16::binfmt {

struct R1csTerm {
  uint32_t wire;
  ff::Limbs value;  // plain, below r
};

struct R1cs {
  uint32_t nWires = 0, nOutputs = 0, nPubInputs = 0, nPrvInputs = 0, nConstraints = 0;
  uint64_t nLabels = 0;
  // Combination k of constraint c (k = 0 A, 1 B, 2 C) is
  // terms[lc[3c + k] .. lc[3c + k + 1]); lc has 3 nConstraints + 1 entries.
  std::vector<uint64_t> lc;
  std::vector<R1csTerm> terms;
  std::vector<uint64_t> wireToLabel;  // empty when the file has no section 3

  uint32_t NPublic() const { return nOutputs + nPubInputs; }
  std::span<const R1csTerm> Combination(uint32_t constraint, int k) const {
    const size_t i = 3 * size_t{constraint} + static_cast<size_t>(k);
    return std::span<const R1csTerm>(terms).subspan(lc[i], lc[i + 1] - lc[i]);
  }
};

// Refuses n8 other than 32, a prime other than r, counts that do not add up
// (1 + outputs + inputs > nWires), a constraints section that ends early or
// late, a wire not below nWires, a value not below r, and a label section of
// the wrong size.
Result<R1cs> ReadR1cs(std::span<const uint8_t> bytes);
Result<R1cs> LoadR1cs(const std::filesystem::path& path);

// The file of a constraint system (sections 1, 2 and, when wireToLabel is
// set, 3): for tests and tools that make circuits.
std::vector<uint8_t> EncodeR1cs(const R1cs& r1cs);

// The first constraint that the plain witness w (nWires entries) does not
// satisfy, or -1 when all hold: (A.w) (B.w) = C.w mod r.
int64_t FirstUnsatisfied(const R1cs& r1cs, std::span<const ff::Limbs> w);

}  // namespace g16::binfmt
