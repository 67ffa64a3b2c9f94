/*
 * Loads proving keys with their points checked and, after proving, decides whether a proof may be
 * written and in which JSON dialect. The key's format selects both the check and the writer.
 * ProofCheck depends on order: Arm gives the prover a pointer to firstUnsatisfied_, the prover
 * runs, then Check reads it, so the object must stay in place and alive throughout.
 */
#include "service/key_files.hpp"

#include "binfmt/zkey.hpp"
#include "core/failure.hpp"
#include "service/formats.hpp"
#include "parsers/groth16_json.hpp"
#include "parsers/parsers.hpp"
#include "types/key_check.hpp"
#include "verifier/verifier.hpp"

namespace g16::service {

types::Pk LoadLegacyKey(const std::string& path) {
  types::Pk pk = Take(parsers::ReadPk(path), path);
  // A Status that tests true carries an error; nullopt is success.
  if (Status s = types::CheckPkPoints(pk)) Fail(path, s->message);
  return pk;
}

types::ProvingKey LoadLegacyProvingKey(const std::string& path, int threads) {
  types::ProvingKey key = Take(parsers::ReadProvingKey(path, threads), path);
  if (Status s = types::CheckPkPoints(key)) Fail(path, s->message);
  return key;
}

types::ProvingKey LoadZkeyKey(const std::string& path, int threads) {
  types::ProvingKey key = Take(binfmt::LoadZkey(path, threads), path);
  if (Status s = types::CheckPkPoints(key)) Fail(path, s->message);
  // Only a warning: the key is still returned and can be used to prove.
  if (auto warning = types::ForgeableKeyWarning(key)) Warn(path, *warning);
  return key;
}

std::string WitnessCountMismatch(size_t values, int64_t nVars) {
  return "the witness has " + std::to_string(values) + " values, the key " + std::to_string(nVars) + " variables";
}

Status ProofCheck::Check(const types::ProvingKey& key, std::span<const ff::Limbs> w,
                         const types::Proof& proof) const {
  if (key.format == types::KeyFormat::kZkey) {
    const size_t nPublic = static_cast<size_t>(key.nPublic);
    // Entry 0 is not a public signal, so nPublic = 2 needs at least 3 values and takes w[1] and
    // w[2]. The size test also keeps that slice inside w.
    if (w.size() <= nPublic) return Error{kUnsatisfied};
    const types::Witness pub = ToWitness({w.begin() + 1, w.begin() + 1 + static_cast<ptrdiff_t>(nPublic)});
    if (verifier::Verify(verifier::VerificationKeyOf(key), proof, pub)) return std::nullopt;
    return Error{kUnsatisfied};
  }
  // Unarmed, a legacy key's proof would pass unchecked.
  if (!armed_) return Error{"the constraints were not checked with the proof"};
  // Empty means the prover reported no failing constraint; w and proof are not looked at on this
  // path.
  if (!firstUnsatisfied_) return std::nullopt;
  return Error{std::string(kUnsatisfied) + " (constraint " + std::to_string(*firstUnsatisfied_) +
               " is the first that fails)"};
}

Result<ProofFiles> ProofToFiles(types::KeyFormat format, const types::Proof& proof,
                                const std::vector<mpz_class>& pub) {
  if (format == types::KeyFormat::kZkey)
    return ProofFiles{parsers::ProofToGroth16Json(proof), parsers::ScalarsToGroth16Json(pub)};
  // Unlike the zkey writers above, this one can fail, and its error goes to the caller unchanged.
  Result<std::string> text = parsers::ProofToJson(proof);
  if (!text.ok()) return text.error();
  return ProofFiles{std::move(*text), parsers::PublicToJson(pub)};
}

}  // namespace g16::service
