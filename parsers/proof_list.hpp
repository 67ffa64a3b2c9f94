#pragma once
// Proofs with their public signals, many at once: the service's answer shape
// {"proof": ..., "public": [...]} alone or in a JSON array of them.
#include <gmpxx.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "types/types.hpp"

namespace g16::parsers {

struct ProofList {
  std::vector<types::Proof> proofs;
  std::vector<std::vector<mpz_class>> publics;  // publics[i] goes with proofs[i]
  bool array = false;                           // the text was an array (of any length)
};

// Each entry as ParseProof and ParsePublic read their files (either spelling),
// the entries on `threads` OpenMP threads (0: all). Errors: "JSON syntax error
// at byte N: ...", "want {"proof": ..., "public": [...]}" (or "a list of ..."),
// "proof: ..." and "public: ..." with the reader's message, in an array prefixed
// "entry I: " (I from 0, the first bad entry).
Result<ProofList> ParseProofList(std::string_view json, int threads = 0);

// The texts of a proof.json and its public.json.
struct ProofTexts {
  std::string proof, pub;
};
// Where ParseProofFiles failed: the first bad entry and which of its two texts.
struct ProofTextsFailure {
  size_t entry = 0;
  bool pub = false;
};
// Each pair as ParseProof and ParsePublic read it, on `threads` threads. The
// error is the reader's message; *where says whose.
Result<ProofList> ParseProofFiles(const std::vector<ProofTexts>& files, int threads, ProofTextsFailure* where);

}  // namespace g16::parsers
