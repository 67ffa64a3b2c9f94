#pragma once
// What `g16 prove` and `g16 serve` share about proving keys: loading each form
// with the checks a proof relies on, the witness-count rule, and the files a
// proof becomes (the legacy dialect for a legacy key, the JS tool's groth16
// files for a zkey), so that a served proof is exactly what the command writes.
#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "ff/limbs.hpp"
#include "prover/prover.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::service {

// A legacy JSON key, read and with its header points checked; a bad file ends
// the command (g16::Failure) with the file's one-line error.
types::Pk LoadLegacyKey(const std::string& path);
// The same key straight into the compact form, with the prover's key-only
// checks too (their messages), for a caller that proves with it many times.
types::ProvingKey LoadLegacyProvingKey(const std::string& path, int threads);
// A .zkey, read and with its header points checked, warning when anyone can
// forge proofs for it.
types::ProvingKey LoadZkeyKey(const std::string& path, int threads);

// A .wtns names its own count; the ecosystem's provers refuse one that is not
// the key's (a JSON witness keeps the legacy rule: at least nVars values).
// The text after "do not fit together: ".
std::string WitnessCountMismatch(size_t values, int64_t nVars);

// The check a proof gets before it is written, so that a witness that does
// not satisfy the circuit ends in an error rather than in a proof no verifier
// takes. A zkey carries its verification key: the proof is verified with it
// (one pairing check). A legacy key carries no gamma or IC, so the witness is
// checked against the constraints themselves, by the prover from its own row
// sums, naming the first that fails. Arm the options before the proof, then
// Check it; the error is the text after "<witness file>: " (kUnsatisfied, for
// a legacy key with the constraint).
inline constexpr char kUnsatisfied[] = "the witness does not satisfy the circuit";
class ProofCheck {
 public:
  void Arm(prover::ProveOptions& options) {
    options.firstUnsatisfied = &firstUnsatisfied_;
    armed_ = true;
  }
  Status Check(const types::ProvingKey& key, std::span<const ff::Limbs> w, const types::Proof& proof) const;

 private:
  std::optional<uint64_t> firstUnsatisfied_;
  bool armed_ = false;
};

// proof.json and public.json as `g16 prove` writes them for a key of this form;
// `pub` holds the public signals (witness entries 1 .. nPublic).
struct ProofFiles {
  std::string proof, pub;
};
Result<ProofFiles> ProofToFiles(types::KeyFormat format, const types::Proof& proof,
                                const std::vector<mpz_class>& pub);

}  // namespace g16::service
