/*
 * Turns proofs and their public signals into a ProofList, from one JSON text or from separate
 * proof and public texts. Both entry points size the result lists first, then let a thread team
 * fill them by index, which keeps input order and gives each entry its own slots. Both routes end
 * in ParseProof and ParsePublic. On failure the caller gets the error of the lowest failing index
 * and no list.
 */
#include "parsers/proof_list.hpp"

#include <omp.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string>

#include "core/parallel.hpp"
#include "parsers/parsers.hpp"

namespace g16::parsers {

namespace {

constexpr std::string_view kShape = "{\"proof\": ..., \"public\": [...]}";

// The parsers take text, so an already parsed value is written out again for them.
std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return {buf.GetString(), buf.GetSize()};
}

// The failure of one entry: which text, and the reader's message.
struct EntryError {
  // True when the public text failed; the proof is parsed first, so its error hides one in the
  // public text.
  bool pub;
  Error error;
};

// One proof text and public text into proof and pub.
std::optional<EntryError> ParseTexts(std::string_view proofText, std::string_view pubText, types::Proof& proof,
                                     std::vector<mpz_class>& pub) {
  Result<types::Proof> p = ParseProof(proofText);
  if (!p.ok()) return EntryError{false, p.error()};
  Result<std::vector<mpz_class>> s = ParsePublic(pubText);
  if (!s.ok()) return EntryError{true, s.error()};
  // Outputs change only once both texts have parsed.
  proof = *p;
  pub = std::move(*s);
  return std::nullopt;
}

// One {"proof": ..., "public": [...]} value.
Status ParseEntry(const rapidjson::Value& v, types::Proof& proof, std::vector<mpz_class>& pub) {
  const auto member = [&v](const char* name) -> const rapidjson::Value* {
    // FindMember requires an object; other values end in the same shape error as a missing key.
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
  };
  const rapidjson::Value* proofValue = member("proof");
  const rapidjson::Value* publicValue = member("public");
  if (proofValue == nullptr || publicValue == nullptr) return Error{"want " + std::string(kShape)};
  if (auto e = ParseTexts(Compact(*proofValue), Compact(*publicValue), proof, pub))
    return Error{(e->pub ? "public: " : "proof: ") + e->error.message};
  return std::nullopt;
}

// parse(i) for every i < n on the team, into errors[i]; each entry's B costs a
// subgroup test (tens of microseconds), so lists are worth the threads. The
// index of the first failure in list order, or n.
template <class E, class F>
size_t ParseEach(size_t n, int threads, std::vector<std::optional<E>>& errors, F parse) {
  errors.assign(n, std::nullopt);
  RegionErrors region;
  // Below 32 entries the loop runs on one thread; above, 40 entries are handed out as chunks of
  // 16, 16 and 8.
  const int team = TeamSize(threads);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (n >= 32 && team > 1)
  // An exception must not leave an OpenMP loop body, so Rethrow waits until the loop has ended.
  for (size_t i = 0; i < n; ++i) region.Guard([&] { errors[i] = parse(i); });
  region.Rethrow();
  // All entries have run by now, so if 7 and 3 both fail, 3 is returned whatever the thread
  // timing.
  for (size_t i = 0; i < n; ++i)
    if (errors[i]) return i;
  return n;
}

}  // namespace

Result<ProofList> ParseProofList(std::string_view json, int threads) {
  rapidjson::Document d;
  // Iterative: nesting depth costs heap, not stack.
  d.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (d.HasParseError()) {
    return Error{"JSON syntax error at byte " + std::to_string(d.GetErrorOffset()) + ": " +
                 rapidjson::GetParseError_En(d.GetParseError())};
  }
  ProofList list;
  // Any other value is taken as a single entry, and its error carries no index.
  if (!d.IsArray()) {
    list.proofs.resize(1);
    list.publics.resize(1);
    if (Status s = ParseEntry(d, list.proofs[0], list.publics[0])) return *s;
    return list;
  }
  list.array = true;
  // An empty array gives n = 0 and succeeds with empty lists.
  const size_t n = d.Size();
  list.proofs.resize(n);
  list.publics.resize(n);
  std::vector<Status> errors;
  const size_t bad = ParseEach(n, threads, errors, [&](size_t i) {
    return ParseEntry(d[static_cast<rapidjson::SizeType>(i)], list.proofs[i], list.publics[i]);
  });
  if (bad < n) return Error{"entry " + std::to_string(bad) + ": " + errors[bad]->message};
  return list;
}

Result<ProofList> ParseProofFiles(const std::vector<ProofTexts>& files, int threads, ProofTextsFailure* where) {
  const size_t n = files.size();
  ProofList list;
  list.array = true;
  list.proofs.resize(n);
  list.publics.resize(n);
  std::vector<std::optional<EntryError>> errors;
  const size_t bad = ParseEach(n, threads, errors, [&](size_t i) {
    return ParseTexts(files[i].proof, files[i].pub, list.proofs[i], list.publics[i]);
  });
  if (bad == n) return list;
  // Written only on failure; the returned error itself does not name the entry.
  if (where != nullptr) *where = {bad, errors[bad]->pub};
  return errors[bad]->error;
}

}  // namespace g16::parsers
