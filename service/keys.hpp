#pragma once
// The keys `g16 serve` holds: each loaded and checked once at start-up, then
// asked for proofs and checks by any number of request threads. Everything that
// depends on the key's file format stays behind this class, so the service
// itself never sees a key or witness type.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "prover/prover.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::service {

// Why a request gets no answer of its own: the HTTP status, a fixed kind for the
// metrics, and the one line the client reads. Never carries a witness value
// into the log: the service logs only status and kind.
struct Refusal {
  int status;
  std::string_view kind;
  std::string message;
};

// A value or the refusal that stands in for it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Outcome(Refusal refusal) : v_(std::move(refusal)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const Refusal& refusal() const { return std::get<1>(v_); }

 private:
  std::variant<T, Refusal> v_;
};

// --key NAME=PK[,VK]. Names are what request paths select keys by; paths in
// requests never name files.
struct KeySpec {
  std::string name, pk, vk;  // vk empty: no verification for this key
};
// The option text, or the reason it is not one; the last comma splits off the VK.
Outcome<KeySpec> ParseKeySpec(std::string_view text);
bool ValidKeyName(std::string_view name);

// The answer to a verify request: one proof's validity, or each of a list's.
struct Verdict {
  std::vector<bool> valid;
  bool list = false;
};

struct KeyInfo {
  std::string name, format;
  int64_t nVars = 0, nPublic = 0, domainSize = 0;
  bool canVerify = false;
};

// A job's second half: the proof's check against the key and its two files as
// the answer (the JSON body, or a refusal). It takes one core for about a
// millisecond at 2^16, so a worker runs it beside the next proof; it holds the
// witness until it has run.
using FinishJob = std::function<Outcome<std::string>()>;

// The proof of one request, ready for the prover thread: it owns the parsed
// witness. `prove` makes the proof (`threads` 0 = all cores) and hands back
// the rest; called whole, the job runs both and answers with the JSON body or
// a refusal.
struct ProveJob {
  std::function<Outcome<FinishJob>(int threads)> prove;
  Outcome<std::string> operator()(int threads) const;
};

class LoadedKey {
 public:
  // Reads and checks the files as `g16 prove` (and `g16 verify`) would, either
  // key form; a zkey also gets `g16 check`'s full test, since a key is loaded
  // once and serves every request after. A bad file ends start-up with their
  // one-line error (throws g16::Failure). `threads` 0 = all cores.
  static std::shared_ptr<const LoadedKey> Load(const KeySpec& keyArg, int threads);

  const KeyInfo& info() const { return info_; }

  // A witness body into a job (any thread; the parse runs on the caller). The
  // content type picks the witness encoding: application/octet-stream is a
  // .wtns file, anything else the JSON array of witness.json.
  Outcome<ProveJob> Prepare(std::string_view body, std::string_view contentType) const;

  // {"proof": ..., "public": [...]} checked against the verification key, or
  // an array of them checked as one batch.
  Outcome<Verdict> Verify(std::string_view body) const;

 private:
  KeyInfo info_;
  types::ProvingKey key_;
  std::optional<types::Vk> vk_;
  // The quotient's buffers, kept from proof to proof: only the prover thread
  // touches them, one proof at a time.
  mutable prover::Workspace workspace_;
};

}  // namespace g16::service
