#pragma once
// The powers-of-tau steps: a new file, a contribution (random or beacon), the
// Lagrange sections for phase 2, and the verification of a whole file. Each
// reads its input in place (points copied out chunk by chunk, never the whole
// file), writes its output under a temporary name renamed into place, and
// reports its stages through `stage` (the name of the stage starting).
//
// new, beacon and prepare give the JS tool's bytes for the same inputs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ceremony/ptau.hpp"
#include "ceremony/rng.hpp"
#include "core/result.hpp"

namespace g16::ceremony {

using StageFn = std::function<void(const std::string& what)>;

// A file of `power` (1..28) whose every point is the generator, no records.
Status WriteNewPtau(const std::filesystem::path& out, uint32_t power, int threads, const StageFn& stage);

struct ContributionHashes {
  Digest response, nextChallenge;
};
// What the new record carries beyond its points and key: type, name, beacon
// parameters (the points, key and hashes of `params` are ignored).
// The key is drawn from rng (see DeriveKey); its secrets are wiped before
// this returns. Refuses an input whose power and ceremony power differ.
// Lagrange sections of a prepared input are not carried over.
Result<ContributionHashes> Contribute(const Ptau& in, const std::filesystem::path& out, ChaChaRng& rng,
                                      const Contribution& params, int threads, const StageFn& stage);

// Sections 1..7 copied, then 12..15: for each source section (tauG1, tauG2,
// alphaTauG1, betaTauG1) and k = 0..P (tauG1: 0..P+1) the inverse transform
// of its first 2^k points over the 2^k-th roots of unity (tauG1's last block
// with the point at infinity in place of the missing power).
Status Prepare(const Ptau& in, const std::filesystem::path& out, int threads, const StageFn& stage);

// What `verify` found, in the JS tool's terms; ok when every check held.
struct VerifyReport {
  bool ok = false;
  std::string problem;            // the first failed check, when !ok
  Digest nextChallenge{};         // recomputed from the file's sections
  std::vector<Digest> responses;  // each record's response hash (oldest first), where recomputable
  std::vector<Digest> challenges; // each record's challenge (oldest first)
  bool lagrange = false;          // sections 12..15 present and checked
};
// Every record against its predecessor (proofs of knowledge, the links of
// its points, a beacon's key re-derived), the last one's points and hash
// chain against the file's sections, and every point section by random
// linear combinations (see verify.cpp for the soundness argument).
// A malformed input is an Error; a well-formed unsound one an ok = false report.
Result<VerifyReport> VerifyPtau(const Ptau& in, int threads, const StageFn& stage);

}  // namespace g16::ceremony
