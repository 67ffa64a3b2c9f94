#pragma once
// Test-circuit generator: a synthetic R1CS of multiplication constraints, a
// witness that satisfies it, and a Groth16 trusted setup whose secrets come from
// a seed. The keys it makes are for testing only: anyone who knows the seed can
// forge proofs.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "types/types.hpp"

namespace g16::setup {

struct Options {
  int64_t constraints = 0;  // N multiplication constraints, >= 1
  int64_t publics = 0;      // K public signals (variables 1..K), >= 0
  uint64_t seed = 0;        // determines the circuit, the witness and the setup secrets
  int threads = 0;          // 0 = all cores
};

struct Circuit {
  types::Pk pk;
  types::Vk vk;
  types::Witness witness;
};

// Counts out of range: constraints < 1, publics < 0, publics > constraints, or a
// domain beyond 2^27. The error says which.
Status CheckOptions(const Options& options);

// Builds the circuit, its witness and both keys. Same options, same result.
// Fails with the CheckOptions error.
Result<Circuit> GenerateCircuit(const Options& options);

// Writes proving_key.json, verification_key.json and witness.json into dir
// (created when absent). Each file goes to a temporary name in dir first and is
// renamed into place, mode 0644, so a failure never leaves a truncated file.
Status WriteCircuit(const Circuit& circuit, const std::filesystem::path& dir);

}  // namespace g16::setup
