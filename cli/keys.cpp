/*
 * Loads proving keys and turns finished proofs into file texts. A loader reads the file, then
 * checks its points, and ends the command on the first failure, so a returned key has passed both
 * steps.
 */
#include "cli/keys.hpp"

#include "binfmt/zkey.hpp"
#include "cli/common.hpp"
#include "parsers/groth16_json.hpp"
#include "parsers/parsers.hpp"
#include "types/key_check.hpp"

namespace g16::cli {

types::Pk LoadLegacyKey(const std::string& path) {
  types::Pk pk = Take(parsers::ReadPk(path), path);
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
  // A warning does not stop the load; the key is still returned.
  if (auto warning = types::ForgeableKeyWarning(key)) Warn(path, *warning);
  return key;
}

std::string WitnessCountMismatch(size_t values, int64_t nVars) {
  return "the witness has " + std::to_string(values) + " values, the key " + std::to_string(nVars) + " variables";
}

// A legacy proof's text can fail to form; that error is returned instead of ending the command, so
// the caller decides what a failed proof costs.
Result<ProofFiles> ProofToFiles(types::KeyFormat format, const types::Proof& proof,
                                const std::vector<mpz_class>& pub) {
  if (format == types::KeyFormat::kZkey)
    return ProofFiles{parsers::ProofToGroth16Json(proof), parsers::ScalarsToGroth16Json(pub)};
  Result<std::string> text = parsers::ProofToJson(proof);
  if (!text.ok()) return text.error();
  return ProofFiles{std::move(*text), parsers::PublicToJson(pub)};
}

}  // namespace g16::cli
