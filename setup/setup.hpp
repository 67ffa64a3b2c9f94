#pragma once
// Test-circuit generator: a synthetic R1CS of multiplication constraints, a
// witness that satisfies it, and a Groth16 trusted setup whose secrets come from
// a seed. The keys it makes are for testing only: anyone who knows the seed can
// forge proofs.
#include <cstdint>
#include <filesystem>

#include <vector>

#include "core/result.hpp"
#include "ff/limbs.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::setup {

// The values the witness holds: full-size field elements throughout, or three
// quarters of them 0 or 1, as in hash and comparison circuits.
enum class WitnessShape { kField, kBits };

struct Options {
  int64_t constraints = 0;  // N multiplication constraints, >= 1
  int64_t publics = 0;      // K public signals (variables 1..K), >= 0
  uint64_t seed = 0;        // determines the circuit, the witness and the setup secrets
  int threads = 0;          // 0 = all cores
  WitnessShape shape = WitnessShape::kField;
};

struct Circuit {
  types::Pk pk;
  types::Vk vk;
  types::Witness witness;
};

// The same circuit with its key in the ecosystem's basis (format kZkey, the
// points in the key's own storage): H_i = [L_{2i+1}(tau) / delta]_1 over the
// 2m-th roots, IC_i = [(beta A_i + alpha B_i + C_i)(tau) / gamma]_1 for the
// nPublic + 1 public wires, gamma2 = [gamma]_2; the rows include the nPublic + 1
// extra A rows (row nConstraints + i, wire i, coefficient 1), so the domain
// holds nConstraints + nPublic + 1 points. The witness is regular values
// below r.
struct ZkeyCircuit {
  types::ProvingKey pk;
  types::Vk vk;
  std::vector<ff::Limbs> witness;
};

// Counts out of range: constraints < 1, publics < 0, publics > constraints, or a
// domain beyond 2^27. The error says which.
Status CheckOptions(const Options& options);

// Builds the circuit, its witness and both keys. Same options, same result.
// Fails with the CheckOptions error.
Result<Circuit> GenerateCircuit(const Options& options);
// The zkey-form circuit of the same options: the same constraints, witness and
// secrets as GenerateCircuit's, so the two keys share every point but C's
// padding and H.
Result<ZkeyCircuit> GenerateZkeyCircuit(const Options& options);

// The zkey-form circuit of GenerateZkeyCircuit with its key written straight
// to `key` (through a temporary file and a rename): the same bytes as
// binfmt::WriteZkey of GenerateZkeyCircuit's key, but no point section is
// held whole, each made a bounded chunk at a time from its scalars, and the
// coefficient records come from the constraints without building rows, so
// the memory stays at the circuit's per-wire scalars and its constraints.
struct ZkeyFiles {
  types::Vk vk;
  std::vector<ff::Limbs> witness;
  int64_t domainSize = 0;
};
Result<ZkeyFiles> WriteZkeyCircuit(const Options& options, const std::filesystem::path& key);

// Bytes WriteZkeyCircuit needs at its peak beside the output's page cache,
// from the counts alone (checked before a run, so one that cannot fit says
// so at once).
uint64_t ZkeyCircuitPeakBytes(const Options& options);
// The same for GenerateCircuit and WriteCircuit (the legacy key, held whole
// with its tables of big integers).
uint64_t CircuitPeakBytes(const Options& options);

// Writes proving_key.json, verification_key.json and witness.json into dir
// (created when absent). Each file goes to a temporary name in dir first and is
// renamed into place, mode 0644, so a failure never leaves a truncated file.
Status WriteCircuit(const Circuit& circuit, const std::filesystem::path& dir);

}  // namespace g16::setup
